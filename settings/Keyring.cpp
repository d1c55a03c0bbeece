#include "settings/Keyring.h"

#include "app/Text.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLibrary>
#include <QMap>
#include <QPointer>
#include <qt6keychain/keychain.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace {

const QString SecretsService = QStringLiteral("org.freedesktop.secrets");

int waitingCalls = 0;

// Gives `then` the answer handed over from the event loop, outside the library's own callback (a job may
// even finish inside its start). The program's exit ends the wait: `then` runs from it, with the answer
// if one was handed over meanwhile and with nothing otherwise.
template <typename T> std::function<void(T)> handover(std::function<void(std::optional<T>)> then)
{
    auto *wait = new QObject;
    auto answer = std::make_shared<std::optional<T>>();
    auto given = std::make_shared<bool>(false);
    auto give = [wait, answer, given, then = std::move(then)] {
        if (*given)
            return;
        *given = true;
        wait->deleteLater();
        then(*answer);
    };
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, wait, give);
    return [wait = QPointer<QObject>(wait), answer, give](T value) {
        if (!wait)
            return;
        *answer = std::move(value);
        QMetaObject::invokeMethod(wait, give, Qt::QueuedConnection);
    };
}

// Waits for `finished` of `sender`; `take` reads the answer the moment it comes, since the sender may go
// right after.
template <typename T, typename Sender, typename Signal>
void await(Sender *sender, Signal finished, std::function<T()> take,
           std::function<void(std::optional<T>)> then)
{
    QObject::connect(sender, finished, sender,
                     [take = std::move(take), hand = handover<T>(std::move(then))] { hand(take()); });
}

// Nothing when the program's exit ended the wait.
void call(const QDBusMessage &message, std::function<void(std::optional<QDBusMessage>)> done)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        handover<QDBusMessage>(std::move(done))(
            QDBusMessage::createError(QDBusError::Disconnected, QString()));
        return;
    }
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message));
    await<QDBusMessage>(
        watcher, &QDBusPendingCallWatcher::finished, [watcher] { return watcher->reply(); },
        [watcher, done = std::move(done)](std::optional<QDBusMessage> reply) {
            watcher->deleteLater();
            done(std::move(reply));
        });
}

QDBusMessage askBus(const QString &method)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                          QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), method);
}

// Nothing when the program's exit ended the wait.
void hasOwner(const QString &name, std::function<void(std::optional<bool>)> done)
{
    call(askBus(QStringLiteral("NameHasOwner")) << name,
         [done = std::move(done)](std::optional<QDBusMessage> reply) {
             if (!reply)
                 done(std::nullopt);
             else
                 done(reply->type() == QDBusMessage::ReplyMessage && reply->arguments().value(0).toBool());
         });
}

// QtKeychain takes KWallet on Plasma and the Secret Service elsewhere.
const QStringList &keyringNames()
{
    static const QStringList names{SecretsService, QStringLiteral("org.kde.kwalletd5"),
                                   QStringLiteral("org.kde.kwalletd6")};
    return names;
}

void offeredFrom(int index, std::function<void(bool)> done)
{
    const QStringList &names = keyringNames();
    if (index < names.size()) {
        hasOwner(names.at(index), [index, done = std::move(done)](std::optional<bool> owned) {
            if (!owned || *owned)
                done(owned.value_or(false));
            else
                offeredFrom(index + 1, done);
        });
        return;
    }
    call(askBus(QStringLiteral("ListActivatableNames")),
         [done = std::move(done)](std::optional<QDBusMessage> reply) {
             if (!reply || reply->type() != QDBusMessage::ReplyMessage) {
                 done(false);
                 return;
             }
             const QStringList activatable = reply->arguments().value(0).toStringList();
             const QStringList &names = keyringNames();
             done(std::any_of(names.begin(), names.end(),
                              [&activatable](const QString &name) { return activatable.contains(name); }));
         });
}

// QtKeychain reports an item in a locked collection as missing, and a removal from one as done. The
// Secret Service tells locked items apart: QtKeychain files its items under these two attributes. Nothing
// when the program's exit ended the wait.
void lockedItemExists(const QByteArray &loginId, std::function<void(std::optional<bool>)> done)
{
    qDBusRegisterMetaType<QMap<QString, QString>>();
    QDBusMessage search = QDBusMessage::createMethodCall(
        SecretsService, QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    const QMap<QString, QString> attributes{{QStringLiteral("user"), Text::fromCp1252(loginId)},
                                            {QStringLiteral("server"), Keyring::label(loginId)}};
    search << QVariant::fromValue(attributes);
    call(search, [done = std::move(done)](std::optional<QDBusMessage> reply) {
        if (!reply)
            done(std::nullopt);
        else if (reply->type() != QDBusMessage::ReplyMessage || reply->arguments().size() != 2)
            done(false);
        else
            done(!qdbus_cast<QList<QDBusObjectPath>>(reply->arguments().at(1)).isEmpty());
    });
}

void failure(QKeychain::Error error, std::function<void(Keyring::Result)> done)
{
    switch (error) {
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        done(Keyring::Result::Refused);
        return;
    case QKeychain::NoBackendAvailable:
        done(Keyring::Result::NoService);
        return;
    default:
        // A service that is not there shows up only in the error's text, which differs by backend.
        hasOwner(SecretsService, [done = std::move(done)](std::optional<bool> runs) {
            done(runs.value_or(false) ? Keyring::Result::Failed : Keyring::Result::NoService);
        });
    }
}

// libsecret keeps its session with the keyring for the life of the process: once the keyring has
// restarted (or was not there), every call fails with a session the new one never made. Dropping it makes
// the next call open a fresh one.
void dropSecretSession()
{
    using Disconnect = void (*)();
    if (const auto disconnect = reinterpret_cast<Disconnect>(
            QLibrary::resolve(QStringLiteral("secret-1"), 0, "secret_service_disconnect")))
        disconnect();
}

// What a finished job tells.
struct JobAnswer
{
    QKeychain::Error error = QKeychain::OtherError;
    QString text;
};

// Runs a fresh job from `make`, once more after dropping a session that failed it. Nothing when the exit
// ended the wait: the library still holds the job, which deletes itself once it finishes.
void run(const QByteArray &loginId, const std::function<QKeychain::Job *()> &make,
         std::function<void(std::optional<JobAnswer>)> done, int attempt = 0)
{
    QKeychain::Job *job = make();
    job->setAutoDelete(true);
    job->setKey(Text::fromCp1252(loginId));
    await<JobAnswer>(
        job, &QKeychain::Job::finished,
        [job] {
            const auto *reading = qobject_cast<QKeychain::ReadPasswordJob *>(job);
            return JobAnswer{job->error(), reading ? reading->textData() : QString()};
        },
        [loginId, make, attempt, done = std::move(done)](std::optional<JobAnswer> answer) {
            if (answer && answer->error == QKeychain::OtherError && attempt == 0) {
                dropSecretSession();
                run(loginId, make, done, attempt + 1);
                return;
            }
            done(std::move(answer));
        });
    job->start();
}

// `done` once, unless `context` has gone meanwhile; counted as waiting until then.
template <typename T> std::function<void(T)> finisher(QObject *context, std::function<void(T)> done)
{
    ++waitingCalls;
    const bool bound = context != nullptr;
    return [bound, context = QPointer<QObject>(context), done = std::move(done)](T value) {
        --waitingCalls;
        if (!bound || context)
            done(value);
    };
}

} // namespace

namespace Keyring {

QString label(const QByteArray &loginId)
{
    return QStringLiteral("ZEPA-Monitor: Passwort für %1").arg(Text::fromCp1252(loginId));
}

void offered(QObject *context, std::function<void(bool)> done)
{
    offeredFrom(0, finisher<bool>(context, std::move(done)));
}

void read(const QByteArray &loginId, QObject *context, std::function<void(const Reading &)> done)
{
    auto finish = finisher<const Reading &>(context, std::move(done));
    // Asked of the bus first: without a keyring, QtKeychain would still load libsecret and GIO, some
    // megabytes resident for the rest of the program's life, only to find none.
    offeredFrom(0, [loginId, finish](bool offered) {
        if (!offered) {
            finish({Result::NoService, {}});
            return;
        }
        run(
            loginId, [loginId] { return new QKeychain::ReadPasswordJob(label(loginId)); },
            [loginId, finish](std::optional<JobAnswer> answer) {
                if (!answer) {
                    finish({Result::Unfinished, {}});
                    return;
                }
                switch (answer->error) {
                case QKeychain::NoError:
                    finish({Result::Stored, Text::toCp1252(answer->text)});
                    return;
                case QKeychain::EntryNotFound:
                    lockedItemExists(loginId, [finish](std::optional<bool> locked) {
                        if (!locked)
                            finish({Result::Unfinished, {}});
                        else
                            finish({*locked ? Result::Refused : Result::Absent, {}});
                    });
                    return;
                default:
                    failure(answer->error, [finish](Result result) { finish({result, {}}); });
                }
            });
    });
}

void write(const QByteArray &loginId, const QByteArray &password, QObject *context,
           std::function<void(Result)> done)
{
    auto finish = finisher<Result>(context, std::move(done));
    offeredFrom(0, [loginId, password, finish](bool offered) {
        if (!offered) {
            finish(Result::NoService);
            return;
        }
        run(
            loginId,
            [loginId, password] {
                auto *job = new QKeychain::WritePasswordJob(label(loginId));
                job->setTextData(Text::fromCp1252(password));
                return job;
            },
            [finish](std::optional<JobAnswer> answer) {
                if (!answer)
                    finish(Result::Unfinished);
                else if (answer->error == QKeychain::NoError)
                    finish(Result::Stored);
                else
                    failure(answer->error, finish);
            });
    });
}

void remove(const QByteArray &loginId, QObject *context, std::function<void(Result)> done)
{
    auto finish = finisher<Result>(context, std::move(done));
    offeredFrom(0, [loginId, finish](bool offered) {
        if (!offered) {
            finish(Result::NoService);
            return;
        }
        run(
            loginId, [loginId] { return new QKeychain::DeletePasswordJob(label(loginId)); },
            [loginId, finish](std::optional<JobAnswer> answer) {
                if (!answer) {
                    finish(Result::Unfinished);
                    return;
                }
                if (answer->error != QKeychain::NoError && answer->error != QKeychain::EntryNotFound) {
                    failure(answer->error, finish);
                    return;
                }
                lockedItemExists(loginId, [finish](std::optional<bool> locked) {
                    if (!locked)
                        finish(Result::Unfinished);
                    else
                        finish(*locked ? Result::Refused : Result::Stored);
                });
            });
    });
}

int waiting()
{
    return waitingCalls;
}

} // namespace Keyring
