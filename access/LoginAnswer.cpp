/*
 * Maps the login server's page title to a LoginReading: 0 on success, with the statistics address
 * only when asked for; 2 when refused; 3 when blocked, with the days added to the message. Any
 * other title keeps result 1.
 */
#include "access/LoginAnswer.h"

#include "access/Answers.h"
#include "access/Http.h"

LoginReading readLoginAnswer(const QByteArray &answer, bool wantStatistic)
{
    const AnswerPage page = ParseAnswerPage(answer);
    LoginReading reading;
    reading.message = page.message;
    if (page.title == "Authentisierung gelungen") {
        reading.result = 0;
        if (wantStatistic)
            reading.statisticUrl = Answers::statisticAddress(answer);
    } else if (page.title == "Authentisierung fehlgeschlagen") {
        reading.result = 2;
    } else if (page.title == "Account gesperrt") {
        reading.result = 3;
        reading.message = Answers::withDaysUntilUnblocked(page.message);
    }
    return reading;
}
