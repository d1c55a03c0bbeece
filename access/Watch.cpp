#include "access/Session.h"

#include "access/Answers.h"
#include "access/Http.h"
#include "app/Text.h"
#include "campus/Campus.h"
#include "platform/Echo.h"

#include <QTimer>

bool CampusSession::IsOnline()
{
    emit probing(true);
    const bool online = Echo::probe(Campus::CampusReferenceHost, 100);
    emit probing(false);
    return online;
}

QByteArray CampusSession::GetExternalIP()
{
    static const QByteArray unknown = "?.?.?.?";
    const HttpResult first = HttpRequest(Campus::IPEchoURL1);
    bool valid = false;
    QByteArray address;
    if (first.outcome == HttpOutcome::NotStarted)
        return unknown;
    if (first.outcome == HttpOutcome::Completed) {
        address = Answers::echoAddress1(LoginAnswer, &valid);
    } else {
        const HttpResult second = HttpRequest(Campus::IPEchoURL2);
        if (second.outcome != HttpOutcome::Completed)
            return unknown;
        address = Answers::echoAddress2(LoginAnswer, &valid);
    }
    // The field holds 31 characters; a longer text is cut, never overrun.
    return valid ? Text::fixedField(address) : unknown;
}

void CampusSession::CheckConnection()
{
    if (!beginAccess())
        return;
    bool online = IsOnline();
    if (!online) {
        SetLoggedIn(false);
        recallPassword();
        if (!Password.isEmpty()) {
            online = DoLogin(LoginID, Password) == 0;
            if (online)
                emit balloon(3, QStringLiteral("Verbindung erneut"),
                             QStringLiteral("Sie sind jetzt wieder online."));
            else
                emit balloon(3, QStringLiteral("Verbindung unterbrochen"),
                             QStringLiteral("Wieder einloggen war nicht möglich."));
        } else {
            emit balloon(3, QStringLiteral("Verbindung unterbrochen"),
                         QStringLiteral("Bitte manuell wieder einloggen."));
        }
        // After a re-login the connection stays watched when the user wants to stay online.
        if (online)
            followKeepAliveSetting();
    }
    SetLoggedIn(online);
    endAccess();
}

void CampusSession::tKeepAliveTimer()
{
    CheckConnection();
}

void CampusSession::tDisconnectedTimer()
{
    SetLoggedIn(false);
}
