// The public address in the answers of both echo services, cut to its field as the program does.
#include "access/Answers.h"
#include "app/Text.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body = Fuzz::bytes(data, size);
    bool valid = true;
    const QByteArray first = Answers::echoAddress1(body, &valid);
    Fuzz::check(valid == (body.size() >= 7 && body.size() <= 15), "echo 1 validity");
    Fuzz::check(valid || first.isEmpty(), "echo 1 address without validity");
    // Reset so that echo 2's validity is its own and not a false left over from echo 1.
    valid = true;
    const QByteArray second = Answers::echoAddress2(body, &valid);
    Fuzz::check(valid || second.isEmpty(), "echo 2 address without validity");
    Fuzz::check(second.size() <= body.size(), "echo 2 address longer than its answer");
    for (const QByteArray &address : {first, second}) {
        // Both addresses, including an empty one from an invalid answer, must fit 31 bytes once
        // cut to the fixed field, with no NUL inside.
        const QByteArray field = Text::fixedField(address);
        Fuzz::check(field.size() <= 31 && !field.contains('\0'), "address over its field");
    }
    return 0;
}
