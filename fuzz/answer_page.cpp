// The login server's answer page: title and message, and the result the program reads from them.
#include "access/Http.h"
#include "access/LoginAnswer.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray page = Fuzz::bytes(data, size);
    const AnswerPage answer = ParseAnswerPage(page);
    // Title and message end within 512 bytes of their start marker.
    Fuzz::check(answer.title.size() <= 512 && answer.message.size() <= 512, "title or message too long");

    for (const bool wantStatistic : {false, true}) {
        const LoginReading reading = readLoginAnswer(page, wantStatistic);
        Fuzz::check(reading.result >= 0 && reading.result <= 3, "result code out of range");
        Fuzz::check((reading.result == 0) == (answer.title == "Authentisierung gelungen"),
                    "logged in without the success title");
        Fuzz::check(reading.statisticUrl.isEmpty() || (wantStatistic && reading.result == 0),
                    "statistics address where none was asked for");
        Fuzz::check(reading.statisticUrl.size() < 200, "statistics address over its window");
        if (reading.result != 3)
            Fuzz::check(reading.message == answer.message, "message changed");
        else
            Fuzz::check(reading.message.startsWith(answer.message), "blocked message lost its text");
    }
    return 0;
}
