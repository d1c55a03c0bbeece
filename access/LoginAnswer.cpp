#include "access/LoginAnswer.h"

#include "access/Answers.h"
#include "access/Http.h"

LoginReading ReadLoginAnswer(const QByteArray &answer, bool wantStatistic)
{
    const AnswerPage page = ParseAnswerPage(answer);
    LoginReading reading;
    reading.message = page.message;
    if (page.title == "Authentisierung gelungen") {
        reading.result = 0;
        if (wantStatistic)
            reading.statisticUrl = Answers::StatisticAddress(answer);
    } else if (page.title == "Authentisierung fehlgeschlagen") {
        reading.result = 2;
    } else if (page.title == "Account gesperrt") {
        reading.result = 3;
        reading.message = Answers::WithDaysUntilUnblocked(page.message);
    }
    return reading;
}
