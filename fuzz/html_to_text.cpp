// The login server's HTML pieces turned into the text the user sees.
#include "access/Http.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray html = Fuzz::bytes(data, size);
    const QByteArray text = HtmlToText(html);
    // Every replacement is shorter than what it replaces.
    Fuzz::check(text.size() <= html.size(), "text longer than its HTML");
    Fuzz::check(!text.contains("<br>"), "a <br> left in the text");
    return 0;
}
