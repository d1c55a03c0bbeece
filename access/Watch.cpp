/*
 * Checks and restores the campus connection. CheckConnection takes the single access slot and asks
 * the echo probe whether the network answers. Only when it does not does it log in again with the
 * stored credentials. Either way, SetLoggedIn records the outcome before the slot is freed and
 * `done` runs. GetExternalIP asks two echo services in turn for the public address. The two timers
 * lead into these paths: the keep-alive timer into a check, the disconnected timer straight to
 * logged out.
 */
#include "access/Session.h"

#include "access/Answers.h"
#include "access/Http.h"
#include "app/Text.h"
#include "campus/Campus.h"
#include "platform/Echo.h"

#include <QTimer>

bool CampusSession::IsOnline()
{
    // The probe blocks, so tray input waits; the two signals bracket the call for that reason.
    emit probing(true);
    const bool online = Echo::probe(Campus::CampusReferenceHost, 100);
    emit probing(false);
    return online;
}

void CampusSession::GetExternalIP(std::function<void(const QByteArray &)> done)
{
    static const QByteArray unknown = "?.?.?.?";
    // The field holds 31 characters; a longer text is cut, never overrun.
    auto report = [done](bool valid, const QByteArray &address) {
        done(valid ? Text::fixedField(address) : unknown);
    };
    emit stepped(QStringLiteral("public address"));
    HttpRequest(Campus::IPEchoURL1, nullptr, this, [this, report, done](const HttpResult &first) {
        bool valid = false;
        // A request that never started gives up without trying the second service; any other
        // failure falls through to it.
        if (first.outcome == HttpOutcome::NotStarted) {
            done(unknown);
            return;
        }
        if (first.outcome == HttpOutcome::Completed) {
            const QByteArray address = Answers::echoAddress1(LoginAnswer, &valid);
            report(valid, address);
            return;
        }
        HttpRequest(Campus::IPEchoURL2, nullptr, this, [report, done](const HttpResult &second) {
            if (second.outcome != HttpOutcome::Completed) {
                done(unknown);
                return;
            }
            bool valid = false;
            const QByteArray address = Answers::echoAddress2(LoginAnswer, &valid);
            report(valid, address);
        });
    });
}

void CampusSession::CheckConnection(std::function<void()> done)
{
    // Another access operation is running, but `done` still runs so the caller's chain goes on.
    if (!beginAccess()) {
        if (done)
            done();
        return;
    }
    auto end = [this, done](bool online) {
        // The slot is freed only after the state is set, so no other operation sees it half done.
        SetLoggedIn(online, [this, done] {
            endAccess();
            if (done)
                done();
        });
    };
    emit stepped(QStringLiteral("echo check"));
    if (IsOnline()) {
        end(true);
        return;
    }
    prepareRelogin([this, end](bool ready) {
        if (!ready) {
            end(false);
            return;
        }
        DoLogin(m_loginId, m_password, false, [this, end](int result, const QByteArray &) {
            const bool online = result == 0;
            if (online)
                emit balloon(3, QStringLiteral("Verbindung erneut"),
                             QStringLiteral("Sie sind jetzt wieder online."));
            else
                emit balloon(3, QStringLiteral("Verbindung unterbrochen"),
                             QStringLiteral("Wieder einloggen war nicht möglich."));
            // After a re-login the connection stays watched when the user wants to stay online.
            if (online)
                followKeepAliveSetting();
            end(online);
        });
    });
}

void CampusSession::tKeepAliveTimer()
{
    CheckConnection();
}

void CampusSession::tDisconnectedTimer()
{
    SetLoggedIn(false);
}
