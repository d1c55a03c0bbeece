// The days until a blocked account is free again, from the message of the "Account gesperrt" page.
#include "access/Answers.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray message = Fuzz::bytes(data, size);
    const int days = Answers::daysUntilUnblocked(message);
    Fuzz::check(days >= 0 && days <= Answers::MaxDays, "days out of range");
    const QByteArray shown = Answers::withDaysUntilUnblocked(message);
    Fuzz::check(shown.startsWith(message), "message lost");
    Fuzz::check(days == 0 ? shown == message : shown.size() - message.size() < 64, "days line wrong");
    return 0;
}
