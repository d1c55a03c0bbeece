#include "settings/Keyring.h"

#include "app/Text.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEventLoop>
#include <QLibrary>
#include <QMap>
#include <qt6keychain/keychain.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

namespace {

const QString SecretsService = QStringLiteral("org.freedesktop.secrets");

// Runs `start` and waits in a local event loop until `finished` has been seen; false when the program's
// exit ended the wait first. A job may finish inside start() already (no backend at all): then there is
// nothing to wait for.
template <typename Sender, typename Signal>
bool waitFor(Sender *sender, Signal finished, const std::function<void()> &start)
{
    QEventLoop loop;
    bool done = false;
    QObject::connect(sender, finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    start();
    if (!done)
        loop.exec();
    return done;
}

// Empty when the program's exit ended the wait.
std::optional<QDBusMessage> call(const QDBusMessage &message)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return QDBusMessage::createError(QDBusError::Disconnected, QString());
    QDBusPendingCallWatcher watcher(bus.asyncCall(message));
    if (!waitFor(&watcher, &QDBusPendingCallWatcher::finished, [] {}))
        return std::nullopt;
    return watcher.reply();
}

QDBusMessage askBus(const QString &method)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                          QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), method);
}

bool hasOwner(const QString &name)
{
    const auto reply = call(askBus(QStringLiteral("NameHasOwner")) << name);
    return reply && reply->type() == QDBusMessage::ReplyMessage && reply->arguments().value(0).toBool();
}

bool secretsServiceRuns()
{
    return hasOwner(SecretsService);
}

// QtKeychain reports an item in a locked collection as missing, and a removal from one as done. The
// Secret Service tells locked items apart: QtKeychain files its items under these two attributes. Empty
// when the program's exit ended the wait.
std::optional<bool> lockedItemExists(const QByteArray &loginId)
{
    qDBusRegisterMetaType<QMap<QString, QString>>();
    QDBusMessage search = QDBusMessage::createMethodCall(
        SecretsService, QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    const QMap<QString, QString> attributes{{QStringLiteral("user"), Text::fromCp1252(loginId)},
                                            {QStringLiteral("server"), Keyring::label(loginId)}};
    search << QVariant::fromValue(attributes);
    const auto reply = call(search);
    if (!reply)
        return std::nullopt;
    if (reply->type() != QDBusMessage::ReplyMessage || reply->arguments().size() != 2)
        return false;
    return !qdbus_cast<QList<QDBusObjectPath>>(reply->arguments().at(1)).isEmpty();
}

Keyring::Result failure(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return Keyring::Result::Refused;
    case QKeychain::NoBackendAvailable:
        return Keyring::Result::NoService;
    default:
        // A service that is not there shows up only in the error's text, which differs by backend.
        return secretsServiceRuns() ? Keyring::Result::Failed : Keyring::Result::NoService;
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

// Runs a fresh job from `make`, once more after dropping a session that failed it. Null when the exit
// ended the wait: the job says nothing yet, and the library still holds it, so it is left to delete
// itself once it finishes.
template <typename Job>
std::unique_ptr<Job> run(const QByteArray &loginId, const std::function<std::unique_ptr<Job>()> &make)
{
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Job> job = make();
        job->setAutoDelete(false);
        job->setKey(Text::fromCp1252(loginId));
        if (!waitFor(job.get(), &QKeychain::Job::finished, [&job] { job->start(); })) {
            job.release()->setAutoDelete(true);
            return nullptr;
        }
        if (job->error() != QKeychain::OtherError || attempt > 0)
            return job;
        dropSecretSession();
    }
}

} // namespace

namespace Keyring {

QString label(const QByteArray &loginId)
{
    return QStringLiteral("ZEPA-Monitor: Passwort für %1").arg(Text::fromCp1252(loginId));
}

bool offered()
{
    // QtKeychain takes KWallet on Plasma and the Secret Service elsewhere.
    const QStringList names{SecretsService, QStringLiteral("org.kde.kwalletd5"),
                            QStringLiteral("org.kde.kwalletd6")};
    for (const QString &name : names) {
        if (hasOwner(name))
            return true;
    }
    const auto reply = call(askBus(QStringLiteral("ListActivatableNames")));
    if (!reply || reply->type() != QDBusMessage::ReplyMessage)
        return false;
    const QStringList activatable = reply->arguments().value(0).toStringList();
    return std::any_of(names.begin(), names.end(),
                       [&activatable](const QString &name) { return activatable.contains(name); });
}

Reading read(const QByteArray &loginId)
{
    // Asked of the bus first: without a keyring, QtKeychain would still load libsecret and GIO, some
    // megabytes resident for the rest of the program's life, only to find none.
    if (!offered())
        return {Result::NoService, {}};
    const auto job = run<QKeychain::ReadPasswordJob>(
        loginId, [&] { return std::make_unique<QKeychain::ReadPasswordJob>(label(loginId)); });
    if (!job)
        return {Result::Unfinished, {}};
    switch (job->error()) {
    case QKeychain::NoError:
        return {Result::Stored, Text::toCp1252(job->textData())};
    case QKeychain::EntryNotFound: {
        const std::optional<bool> locked = lockedItemExists(loginId);
        if (!locked)
            return {Result::Unfinished, {}};
        return {*locked ? Result::Refused : Result::Absent, {}};
    }
    default:
        return {failure(job->error()), {}};
    }
}

Result write(const QByteArray &loginId, const QByteArray &password)
{
    if (!offered())
        return Result::NoService;
    const auto job = run<QKeychain::WritePasswordJob>(loginId, [&] {
        auto made = std::make_unique<QKeychain::WritePasswordJob>(label(loginId));
        made->setTextData(Text::fromCp1252(password));
        return made;
    });
    if (!job)
        return Result::Unfinished;
    return job->error() == QKeychain::NoError ? Result::Stored : failure(job->error());
}

Result remove(const QByteArray &loginId)
{
    if (!offered())
        return Result::NoService;
    const auto job = run<QKeychain::DeletePasswordJob>(
        loginId, [&] { return std::make_unique<QKeychain::DeletePasswordJob>(label(loginId)); });
    if (!job)
        return Result::Unfinished;
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        return failure(job->error());
    const std::optional<bool> locked = lockedItemExists(loginId);
    if (!locked)
        return Result::Unfinished;
    return *locked ? Result::Refused : Result::Stored;
}

} // namespace Keyring
