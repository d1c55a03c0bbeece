// The figures in the server's texts, read whatever the thousands separators and the locale.
#include "access/Answers.h"
#include "fuzz/FuzzSupport.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text = Fuzz::bytes(data, size);
    const double value = Answers::readLenientNumber(text);
    Fuzz::check(!std::isnan(value), "a number that is not a number");
    bool hasDigit = false;
    for (char c : text)
        hasDigit = hasDigit || (c >= '0' && c <= '9');
    Fuzz::check(hasDigit || value == 0, "a figure from text without digits");
    return 0;
}
