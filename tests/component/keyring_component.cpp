// The password in a real Secret Service: gnome-keyring on the test's own session bus, which offers no
// other services, so a prompt to unlock cannot appear and counts as declined.
#include "settings/Keyring.h"
#include "settings/SavedCredentials.h"
#include "support/Campus.h"

#include <QCheckBox>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Checks where the program keeps a student's password when a real Secret Service is present,
// absent, locked, paused or cut off by an exit. A SessionBus object at namespace scope starts a
// private dbus-daemon before anything connects, and points DBUS_SESSION_BUS_ADDRESS at it.
// KeyringTest starts gnome-keyring-daemon on that bus already unlocked, and can lock it, unlock
// it, freeze it with SIGSTOP and thaw it. It inspects the results from outside, through
// secret-tool and by scanning every file under the config directory for the plain or scrambled
// password. Each test drives the program through CampusTest's forms and helpers, then checks
// whether the password sits in the keyring, in the store or in both. TearDown thaws a frozen
// daemon before the base teardown and stops it only afterwards.
const QString Secrets = QStringLiteral("org.freedesktop.secrets");
// The keyring's own password. startKeyring writes it to the daemon's stdin for --unlock, and
// unlockKeyring sends it again after a lock.
const QByteArray KeyringPassword = "Schlüssel";
// The value secretOf searches for; it must match what the program writes for the login "demo".
const QString DemoLabel = QStringLiteral("ZEPA-Monitor: Passwort für demo");

// One bus for the whole run, there before the application object: Qt and libsecret each keep their first
// connection to the session bus.
class SessionBus
{
public:
    // Each step that fails returns early, so a failed setup leaves DBUS_SESSION_BUS_ADDRESS as
    // inherited and m_pid at 0.
    SessionBus()
    {
        // mkdtemp rewrites the trailing six X characters in place, so this must be a writable
        // array rather than a string literal.
        char dir[] = "/tmp/zepa-keyring-bus-XXXXXX";
        if (!mkdtemp(dir))
            return;
        m_dir = dir;
        const std::string socket = m_dir + "/bus";
        const std::string config = m_dir + "/bus.conf";
        std::FILE *file = std::fopen(config.c_str(), "w");
        if (!file)
            return;
        // A session bus that listens only on the socket inside the temporary directory, with
        // EXTERNAL authentication and a policy that lets any client send to, eavesdrop on or own
        // any name; this is what lets gnome-keyring claim org.freedesktop.secrets.
        std::fprintf(file,
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>"
                     "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                     socket.c_str());
        std::fclose(file);
        const std::string configArg = "--config-file=" + config;
        // With --nofork the spawned process is the daemon itself, so m_pid is the pid the
        // destructor signals and reaps; --nopidfile keeps it from writing a pid file.
        const char *argv[] = {"dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile", nullptr};
        if (posix_spawnp(&m_pid, "dbus-daemon", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
            return;
        // Polls for the socket file for up to 500 × 20 ms = 10 s, then carries on whether or not
        // it appeared.
        for (int i = 0; i < 500 && access(socket.c_str(), F_OK) != 0; ++i)
            usleep(20000);
        // The third argument 1 overwrites any inherited address, and children started through
        // systemEnvironment() later inherit this one.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    }

    // Runs at static destruction after all tests; SIGTERM followed by waitpid reaps the daemon
    // before its directory, socket and config file are removed.
    ~SessionBus()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (!m_dir.empty())
            QDir(QString::fromStdString(m_dir)).removeRecursively();
    }

private:
    std::string m_dir;
    pid_t m_pid = 0;
};

// A namespace-scope object, so it is constructed during static initialisation, before main can
// create the application object.
const SessionBus bus;

// Used to wait for gnome-keyring to claim the Secret Service name on the private bus and, when
// stopping, to release it.
bool secretsOwned()
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(Secrets);
}

// The store's two blocks as the scramble writes them for this login.
QByteArray scrambledPasswordBlock(const QByteArray &loginId, const QByteArray &password)
{
    // The padding bytes differ between the two blocks. memcpy copies size()+1 bytes so that
    // QByteArray's terminating NUL lands in the block too. Both inputs must therefore be at most
    // 31 bytes long.
    QByteArray l(32, char(0x55));
    QByteArray p(32, char(0xAA));
    std::memcpy(l.data(), loginId.constData(), loginId.size() + 1);
    std::memcpy(p.data(), password.constData(), password.size() + 1);
    // Scrambles p in place with l over all 32 bytes. The returned block is the exact byte pattern
    // to search for in the store's files.
    ScramblePassword(reinterpret_cast<unsigned char *>(p.data()), reinterpret_cast<unsigned char *>(l.data()),
                     32);
    return p;
}

// A keyring call's answer, waited for.
template <typename T> T answerOf(const std::function<void(std::function<void(T)>)> &call)
{
    // The callback stores the answer, and qWaitFor keeps the event loop running for up to 60 s
    // until it arrives. On a timeout the expectation fails and a value-initialised T comes back.
    std::optional<T> answer;
    call([&answer](T given) { answer = given; });
    EXPECT_TRUE(QTest::qWaitFor([&answer] { return answer.has_value(); }, 60000)) << "no answer";
    return answer.value_or(T{});
}

// Waits for Keyring::write's result for this login and password.
Keyring::Result written(const QByteArray &loginId, const QByteArray &password)
{
    return answerOf<Keyring::Result>(
        [&](std::function<void(Keyring::Result)> done) { Keyring::write(loginId, password, nullptr, done); });
}

// Keeps only the result of the reading and drops the rest of Reading.
Keyring::Result readResult(const QByteArray &loginId)
{
    return answerOf<Keyring::Result>([&](std::function<void(Keyring::Result)> done) {
        Keyring::read(loginId, nullptr, [done](const Keyring::Reading &reading) { done(reading.result); });
    });
}

// save's completion callback carries no value, so the bool only marks that it has run.
void saved(const QByteArray &loginId, const QByteArray &password)
{
    answerOf<bool>([&](std::function<void(bool)> done) {
        SavedCredentials::save(loginId, password, nullptr, [done] { done(true); });
    });
}

class KeyringTest : public CampusTest
{
protected:
    // Each test starts without whatever SavedCredentials remembered from the previous one.
    void SetUp() override
    {
        CampusTest::SetUp();
        SavedCredentials::resetForTesting();
    }

    // The resume comes first so that calls to a frozen daemon can be answered during the base
    // teardown. The daemon is stopped only after that teardown, since the program may still use
    // it.
    void TearDown() override
    {
        resumeKeyring();
        CampusTest::TearDown();
        stopKeyring();
    }

    // Includes the DBUS_SESSION_BUS_ADDRESS that SessionBus set, so every child process uses the
    // private bus.
    QProcessEnvironment environment() const { return QProcessEnvironment::systemEnvironment(); }

    // A fresh login keyring, unlocked with its password as the desktop's login would.
    void startKeyring()
    {
        m_keyring.setProcessEnvironment(environment());
        m_keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // --unlock makes the daemon read the login keyring's password from stdin, and closing the
        // write channel ends that input. --components=secrets runs only the Secret Service part.
        m_keyring.start(QStringLiteral("gnome-keyring-daemon"),
                        {QStringLiteral("--foreground"), QStringLiteral("--components=secrets"),
                         QStringLiteral("--unlock")});
        ASSERT_TRUE(m_keyring.waitForStarted());
        m_keyring.write(KeyringPassword);
        m_keyring.waitForBytesWritten();
        m_keyring.closeWriteChannel();
        QElapsedTimer waited;
        waited.start();
        // A plain sleep loop without event processing, allowing up to 10 s for the name to be
        // registered; the ASSERT ends the test if it never is.
        while (!secretsOwned() && waited.elapsed() < 10000)
            QThread::msleep(20);
        ASSERT_TRUE(secretsOwned());
    }

    void stopKeyring()
    {
        // Tests that never start the keyring, or whose daemon already exited, have nothing to
        // stop.
        if (m_keyring.state() == QProcess::NotRunning)
            return;
        m_keyring.terminate();
        m_keyring.waitForFinished();
        QElapsedTimer waited;
        waited.start();
        // Waits for the name to be released so the next test's startKeyring cannot mistake the old
        // owner for its new daemon.
        while (secretsOwned() && waited.elapsed() < 10000)
            QThread::msleep(20);
    }

    void lockKeyring()
    {
        // Locks the login collection through the Secret Service's Lock method, so reading a secret
        // then needs an unlock.
        QDBusMessage lock = QDBusMessage::createMethodCall(
            Secrets, QStringLiteral("/org/freedesktop/secrets"),
            QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
        lock << QVariant::fromValue(QList<QDBusObjectPath>{
            QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login"))});
        const QDBusMessage reply = QDBusConnection::sessionBus().call(lock);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    // The student types the keyring's password into the unlock prompt.
    void unlockKeyring()
    {
        const QString service = QStringLiteral("/org/freedesktop/secrets");
        QDBusMessage open =
            QDBusMessage::createMethodCall(Secrets, service, QStringLiteral("org.freedesktop.Secret.Service"),
                                           QStringLiteral("OpenSession"));
        // A "plain" session carries the secret unencrypted, so the Secret struct built below can
        // hold the password as-is.
        open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
        const QDBusMessage opened = QDBusConnection::sessionBus().call(open);
        ASSERT_EQ(opened.type(), QDBusMessage::ReplyMessage) << opened.errorMessage().toStdString();
        QDBusArgument secret;
        secret.beginStructure();
        // The struct's fields are the session path, empty parameters, the value and its content
        // type. The session path is the second argument of OpenSession's reply; the first is its
        // output variant.
        secret << qvariant_cast<QDBusObjectPath>(opened.arguments().at(1)) << QByteArray() << KeyringPassword
               << QStringLiteral("text/plain");
        secret.endStructure();
        // gnome-keyring's own interface unlocks the collection with the password directly, with no
        // prompt involved.
        QDBusMessage unlock = QDBusMessage::createMethodCall(
            Secrets, service, QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
            QStringLiteral("UnlockWithMasterPassword"));
        unlock << QVariant::fromValue(
                      QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login")))
               << QVariant::fromValue(secret);
        const QDBusMessage reply = QDBusConnection::sessionBus().call(unlock);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    // What another client of the keyring finds under the item's label: its secret, or none.
    std::optional<QByteArray> secretOf(const QString &label)
    {
        QProcess tool;
        tool.setProcessEnvironment(environment());
        // Looks up the item whose "server" attribute equals the label. The secret comes back on
        // stdout, and a non-zero exit, as when nothing matches, yields nullopt.
        tool.start(QStringLiteral("secret-tool"),
                   {QStringLiteral("lookup"), QStringLiteral("server"), label});
        tool.waitForFinished();
        if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
            return std::nullopt;
        return tool.readAllStandardOutput();
    }

    // Every byte the store keeps on disk: the database, its journal and whatever waits beside it.
    QByteArray storeBytes() const
    {
        QByteArray all;
        // Hidden files and subdirectories are included, so journals and any copies moved aside are
        // searched too.
        QDirIterator it(configDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly))
                all += file.readAll();
        }
        // With no bytes at all, the contains checks that callers make would pass vacuously.
        EXPECT_FALSE(all.isEmpty());
        return all;
    }

    void expectNoPasswordInStore(const QByteArray &password)
    {
        const QByteArray bytes = storeBytes();
        EXPECT_FALSE(bytes.contains(password)) << password.constData();
        // Covers both forms a leftover copy could take: the plain bytes, and the scrambled block
        // for login "demo".
        EXPECT_FALSE(bytes.contains(scrambledPasswordBlock("demo", password))) << password.constData();
    }

    // Started, with a scrambled password's move into the keyring through: the start does not wait for it.
    void start()
    {
        createForms();
        TheProgram->setFormsReady();
        // Keyring::waiting() reaching 0 means no keyring call is outstanding. Tests rely on this
        // before they check the keyring and the store.
        EXPECT_TRUE(QTest::qWaitFor([] { return Keyring::waiting() == 0; }, 60000))
            << "the keyring never answered";
    }

    // A restart of the program: forms and what it remembered of the keyring go.
    void restart()
    {
        // Forms go first, then both remembered states, so the following start() reads everything
        // anew.
        DestroyForms();
        SavedCredentials::resetForTesting();
        Registry::resetForTesting();
        start();
    }

    // The settings dialog, from the tray, with `edit` done while it is shown.
    void inSettings(const std::function<void()> &edit)
    {
        // *ran counts how often edit ran; 1 confirms that the dialog was shown and edit ran
        // exactly once while the click was handled.
        const auto ran = Later(100, FrmSettings, edit);
        Monitor::click("miSettings");
        EXPECT_EQ(*ran, 1);
    }

    qint64 keyringPid() const { return m_keyring.processId(); }

    // One login post, with the keyring's password, which the settings dialog shows as well.
    void expectOneLoginWithTheKeyringsPassword()
    {
        // The ASSERT returns early, so the back() below always has a request to look at.
        ASSERT_EQ(loginPosts(), 1u);
        EXPECT_EQ(servers->requests(Server::Login).back().formValue("password"),
                  std::optional<std::string>("demo1234"));
        EXPECT_EQ(FrmSettings->editPassword->text(), QStringLiteral("demo1234"));
        EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    }

    // A keyring that takes calls but does not answer them yet.
    void pauseKeyring() { ::kill(pid_t(keyringPid()), SIGSTOP); }
    // The check skips a daemon that has exited; SIGCONT to a process that is not stopped changes
    // nothing.
    void resumeKeyring()
    {
        if (m_keyring.state() != QProcess::NotRunning)
            ::kill(pid_t(keyringPid()), SIGCONT);
    }

private:
    QProcess m_keyring;
};

TEST_F(KeyringTest, SettingsKeepThePasswordInTheKeyringAndRemoveItFromThere)
{
    startKeyring();
    start();
    // With a Secret Service on the bus, the note about a merely scrambled password stays hidden.
    EXPECT_FALSE(FrmSettings->labScrambled->isVisibleTo(FrmSettings));
    inSettings([] {
        QTest::keyClicks(FrmSettings->editLoginID, QStringLiteral("demo"));
        QTest::keyClicks(FrmSettings->editPassword, QStringLiteral("demo1234"));
        FrmSettings->btnOK->click();
    });
    EXPECT_EQ(secretOf(DemoLabel), std::optional<QByteArray>("demo1234"));
    // The store keeps the login, but with an empty password, while the secret lives in the
    // keyring.
    EXPECT_EQ(ReadCredentials(), std::make_pair(QByteArray("demo"), QByteArray()));
    EXPECT_TRUE(PasswordInKeyring());
    expectNoPasswordInStore("demo1234");
    EXPECT_EQ(TheProgram->session()->Password(), QByteArray("demo1234"));

    restart();
    EXPECT_EQ(FrmSettings->editPassword->text(), QStringLiteral("demo1234"));
    // After the restart, the password read back from the keyring must reach the session as well.
    FrmSettings->applyAtStart();
    settle();
    EXPECT_EQ(TheProgram->session()->Password(), QByteArray("demo1234"));

    inSettings([] {
        // Clearing the field and confirming removes the keyring item, and the login stays in the
        // store.
        FrmSettings->editPassword->clear();
        FrmSettings->btnOK->click();
    });
    EXPECT_EQ(secretOf(DemoLabel), std::nullopt);
    EXPECT_FALSE(PasswordInKeyring());
    EXPECT_EQ(ReadCredentials(), std::make_pair(QByteArray("demo"), QByteArray()));
    EXPECT_TRUE(TheProgram->session()->Password().isEmpty());
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(KeyringTest, WithoutAKeyringThePasswordStaysScrambledAndTheDialogSaysSo)
{
    // No startKeyring here, so no process owns the Secret Service name and Keyring reports
    // NoService.
    start();
    EXPECT_TRUE(FrmSettings->labScrambled->isVisibleTo(FrmSettings));
    EXPECT_EQ(FrmSettings->labScrambled->text(), QStringLiteral("Passwort nur verschleiert gespeichert."));
    // The line takes a row of its own below the check boxes.
    EXPECT_GE(FrmSettings->labScrambled->geometry().top(), FrmSettings->boxAutoRZText->geometry().bottom());
    // The OK button sits below the note and still fits inside the dialog.
    EXPECT_GE(FrmSettings->btnOK->geometry().top(), FrmSettings->labScrambled->geometry().bottom());
    EXPECT_LE(FrmSettings->btnOK->geometry().bottom(), FrmSettings->height());
    inSettings([] {
        QTest::keyClicks(FrmSettings->editLoginID, QStringLiteral("demo"));
        QTest::keyClicks(FrmSettings->editPassword, QStringLiteral("demo1234"));
        FrmSettings->btnOK->click();
    });
    EXPECT_EQ(ReadCredentials(), std::make_pair(QByteArray("demo"), QByteArray("demo1234")));
    EXPECT_FALSE(PasswordInKeyring());
    // With no keyring, the scrambled block is what the store keeps on disk.
    EXPECT_TRUE(storeBytes().contains(scrambledPasswordBlock("demo", "demo1234")));
    EXPECT_EQ(readResult("demo"), Keyring::Result::NoService);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(KeyringTest, AScrambledPasswordMovesIntoTheKeyringAtStartAndLeavesNoCopy)
{
    // An earlier password too, whose bytes an overwrite may have left in the file.
    WriteCredentials("demo", "alt12345");
    // The second write overwrites the first in the store, yet neither password may survive
    // anywhere on disk after the move.
    WriteCredentials("demo", "demo1234");
    startKeyring();
    start();
    EXPECT_EQ(secretOf(DemoLabel), std::optional<QByteArray>("demo1234"));
    EXPECT_EQ(ReadCredentials(), std::make_pair(QByteArray("demo"), QByteArray()));
    EXPECT_TRUE(PasswordInKeyring());
    EXPECT_EQ(FrmSettings->editPassword->text(), QStringLiteral("demo1234"));
    for (const QByteArray &password : {QByteArray("demo1234"), QByteArray("alt12345")})
        expectNoPasswordInStore(password);

    // Once: the next start finds it where it went.
    restart();
    EXPECT_EQ(FrmSettings->editPassword->text(), QStringLiteral("demo1234"));
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(KeyringTest, AKillBetweenKeyringAndStoreLosesNothing)
{
    WriteCredentials("demo", "demo1234");
    startKeyring();
    // A program that is killed right after the keyring confirmed the password.
    QProcess killed;
    killed.setProcessEnvironment(environment());
    killed.setProcessChannelMode(QProcess::ForwardedChannels);
    // A helper program that is expected to die after the keyring confirmed the password but before
    // the store was cleared.
    killed.start(QStringLiteral(ZEPA_KEYRING_KILLED_MIGRATION), {});
    ASSERT_TRUE(killed.waitForFinished(30000));
    // A crash, rather than a normal exit, shows that the helper got as far as the keyring's
    // confirmation.
    ASSERT_EQ(killed.exitStatus(), QProcess::CrashExit) << "the migration did not reach its second half";
    EXPECT_EQ(secretOf(DemoLabel), std::optional<QByteArray>("demo1234"));
    EXPECT_EQ(ReadCredentials(), std::make_pair(QByteArray("demo"), QByteArray("demo1234")));
    // At this point both the keyring and the store hold the password.
    EXPECT_FALSE(PasswordInKeyring());

    // A normal start finishes the interrupted move: the store is emptied and the keyring item
    // stays.
    start();
    EXPECT_EQ(ReadCredentials(), std::make_pair(QByteArray("demo"), QByteArray()));
    EXPECT_TRUE(PasswordInKeyring());
    EXPECT_EQ(secretOf(DemoLabel), std::optional<QByteArray>("demo1234"));
    FrmSettings->applyAtStart();
    settle();
    EXPECT_EQ(TheProgram->session()->Password(), QByteArray("demo1234"));
    expectNoPasswordInStore("demo1234");
}

TEST_F(KeyringTest, ALockedKeyringIsNoErrorTheLoginAsksAndTheNextLoginTriesAgain)
{
    startKeyring();
    saved("demo", "demo1234");
    ASSERT_TRUE(PasswordInKeyring());
    // Auto-login makes the start try to log in, and keep-alive lets CheckConnection log in again
    // later.
    WriteIntSetting(Stored::AutoLogin, 1);
    WriteIntSetting(Stored::KeepAlive, 1);
    lockKeyring();

    restart();
    // The locked keyring gives no password, so the field stays empty.
    EXPECT_TRUE(FrmSettings->editPassword->text().isEmpty());
    // The start-up login asks as without a stored password.
    const auto asked = Later(200, FrmLogin, [] {
        EXPECT_TRUE(FrmLogin->isVisible());
        EXPECT_EQ(FrmLogin->editLoginID->text(), QStringLiteral("demo"));
        FrmLogin->btnCancel->click();
    });
    // The Later job cancels the login dialog that the start opens, so no login is posted.
    FrmSettings->applyAtStart();
    settle();
    EXPECT_EQ(*asked, 1);
    EXPECT_EQ(loginPosts(), 0u);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();

    // An untouched empty field says nothing about a password the keyring kept from us.
    inSettings([] { FrmSettings->btnOK->click(); });
    // The item stays in the keyring.
    EXPECT_TRUE(PasswordInKeyring());

    // Without a password to hand, the reconnect tells the student to log in by hand and posts
    // nothing.
    TheProgram->session()->CheckConnection();
    settle();
    EXPECT_EQ(balloonText(), QStringLiteral("Bitte manuell wieder einloggen."));
    EXPECT_EQ(loginPosts(), 0u);

    // Once the collection is unlocked, the next check reads the keyring again and logs in with its
    // password.
    unlockKeyring();
    TheProgram->session()->CheckConnection();
    settle();
    EXPECT_EQ(balloonText(), QStringLiteral("Sie sind jetzt wieder online."));
    expectOneLoginWithTheKeyringsPassword();
}

TEST_F(KeyringTest, TheLoginDialogStoresOnlyWhenAskedTo)
{
    startKeyring();
    // The first pass leaves the box unchecked and the second checks it. Each pass starts its own
    // forms, because the pass ends with DestroyForms.
    for (const bool save : {false, true}) {
        SCOPED_TRACE(save);
        start();
        const auto asked = Later(200, FrmLogin, [save] {
            QTest::keyClicks(FrmLogin->editLoginID, QStringLiteral("demo"));
            QTest::keyClicks(FrmLogin->editPassword, QStringLiteral("demo1234"));
            FrmLogin->boxSave->setChecked(save);
            FrmLogin->btnOK->click();
        });
        Monitor::click("miLogInOut");
        settle();
        EXPECT_EQ(*asked, 1);
        EXPECT_EQ(balloonTitle(), QStringLiteral("Login erfolgreich"));
        EXPECT_EQ(secretOf(DemoLabel), save ? std::optional<QByteArray>("demo1234") : std::nullopt);
        EXPECT_EQ(PasswordInKeyring(), save);
        // Whether or not the box was checked, the store never holds the password.
        EXPECT_TRUE(ReadCredentials().second.isEmpty());
        expectNoPasswordInStore("demo1234");
        // Logs out before the forms are destroyed, so the next pass logs in from a clean state.
        Monitor::click("miLogInOut");
        settle();
        DestroyForms();
    }
}

TEST_F(KeyringTest, APasswordMovedWhileTheStoreRefusedLeavesNoCopyOnceTheWaitingWritesAreThrough)
{
    WriteCredentials("demo", "demo1234");
    const QString store = Registry::instance().path();
    // A store moved aside as damaged earlier, with its journal, which still holds the password.
    const QString aside = store + QStringLiteral(".beschaedigt-20261201-120000");
    // The main file and its -wal journal are copied under the aside name; storeBytes scans these
    // copies too.
    for (const QString &suffix : {QString(), QStringLiteral("-wal")})
        ASSERT_TRUE(QFile::copy(store + suffix, aside + suffix));
    // Makes sure the scan really sees the scrambled block before the move, so the later "no copy"
    // check means something.
    ASSERT_TRUE(storeBytes().contains(scrambledPasswordBlock("demo", "demo1234")));

    // Another program holds the store's lock while the password moves.
    sqlite3 *other = nullptr;
    // A second connection holds an exclusive transaction, so the program's writes to the store
    // cannot finish and stay pending.
    ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(store).constData(), &other, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    startKeyring();
    start();
    EXPECT_EQ(secretOf(DemoLabel), std::optional<QByteArray>("demo1234"));
    EXPECT_TRUE(Registry::instance().hasPending());
    // Rolling back and closing releases the lock, so the pending writes can go through.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(other);

    // Allows 5 s for the pending writes to be flushed.
    EXPECT_TRUE(QTest::qWaitFor([] { return !Registry::instance().hasPending(); }, 5000));
    EXPECT_TRUE(PasswordInKeyring());
    EXPECT_EQ(ReadCredentials(), std::make_pair(QByteArray("demo"), QByteArray()));
    expectNoPasswordInStore("demo1234");
    EXPECT_TRUE(QFile::exists(aside)) << "the damaged copy stays for the student";
}

TEST_F(KeyringTest, TheStartsLoginWaitsForTheKeyringWhileTheProgramGoesOn)
{
    startKeyring();
    saved("demo", "demo1234");
    ASSERT_TRUE(PasswordInKeyring());
    // Started by the setting at start, or by the tray's item clicked while the keyring is still asked: that
    // login waits for the keyring's password rather than doing nothing or asking for one.
    for (const bool autoLogin : {true, false}) {
        SCOPED_TRACE(autoLogin ? "login at start" : "login clicked meanwhile");
        servers->clearRequests();
        WriteIntSetting(Stored::AutoLogin, autoLogin ? 1 : 0);
        // Frozen before the forms exist, so the start's reading of the settings stays unanswered.
        pauseKeyring();
        ::createForms();
        TheProgram->setFormsReady();
        FrmSettings->applyAtStart();
        QTest::qWait(500);
        // Nothing has been loaded after 500 ms, because the keyring has not answered.
        EXPECT_FALSE(FrmSettings->loaded());
        // Commands are carried out and dialogs open meanwhile; OK stores nothing before the settings are
        // read.
        TheProgram->runCommand(2, 1, {});
        EXPECT_TRUE(Monitor::window()->isVisible());
        inSettings([] {
            EXPECT_FALSE(FrmSettings->btnOK->isEnabled());
            FrmSettings->btnCancel->click();
        });
        // In the second pass the login comes from the tray item, clicked while the reading is
        // still outstanding.
        if (!autoLogin)
            Monitor::click("miLogInOut");
        // Only a login under way holds the session's access: the start's reading does not.
        EXPECT_EQ(TheProgram->session()->accessBusy(), !autoLogin);
        QTest::qWait(300);
        // No login is posted while the keyring stays frozen.
        EXPECT_EQ(loginPosts(), 0u);

        // Once the keyring answers, exactly one login follows, with the keyring's password.
        resumeKeyring();
        settle();
        EXPECT_TRUE(FrmSettings->loaded());
        EXPECT_EQ(balloonTitle(), QStringLiteral("Login erfolgreich"));
        expectOneLoginWithTheKeyringsPassword();
        EXPECT_TRUE(TheProgram->session()->LoggedIn());
        // The forms, the test servers and the remembered credentials are reset before the next
        // pass.
        DestroyForms();
        servers->dropAll();
        SavedCredentials::resetForTesting();
    }
}

TEST_F(KeyringTest, AScrambledPasswordServesTheStartsLoginAtOnceAndMovesOnceTheKeyringAnswers)
{
    // The scrambled password in the store is enough for auto-login, so the login need not wait for
    // the frozen keyring.
    WriteCredentials("demo", "demo1234");
    WriteIntSetting(Stored::AutoLogin, 1);
    startKeyring();
    pauseKeyring();
    ::createForms();
    TheProgram->setFormsReady();
    FrmSettings->applyAtStart();
    EXPECT_TRUE(QTest::qWaitFor([] { return TheProgram->session()->LoggedIn(); }, 10000));
    expectOneLoginWithTheKeyringsPassword();
    // Still where it was until the keyring confirms it; OK stores nothing while it moves.
    EXPECT_FALSE(PasswordInKeyring());
    EXPECT_EQ(ReadCredentials(), std::make_pair(QByteArray("demo"), QByteArray("demo1234")));
    inSettings([] {
        EXPECT_FALSE(FrmSettings->btnOK->isEnabled());
        FrmSettings->btnCancel->click();
    });

    // The move completes once the keyring answers, and no second login is posted.
    resumeKeyring();
    settle();
    EXPECT_EQ(secretOf(DemoLabel), std::optional<QByteArray>("demo1234"));
    EXPECT_TRUE(PasswordInKeyring());
    expectNoPasswordInStore("demo1234");
    EXPECT_TRUE(FrmSettings->btnOK->isEnabled());
    EXPECT_EQ(loginPosts(), 1u);
}

TEST_F(KeyringTest, OKClickedAgainWhileTheKeyringTakesThePasswordStoresOnce)
{
    startKeyring();
    start();
    // Counts the changes the choices report, which must be exactly one despite two clicks.
    QSignalSpy changed(TheProgram->choices(), &UserChoices::changed);
    pauseKeyring();
    inSettings([this] {
        QTest::keyClicks(FrmSettings->editLoginID, QStringLiteral("demo"));
        QTest::keyClicks(FrmSettings->editPassword, QStringLiteral("demo1234"));
        FrmSettings->btnOK->click();
        // The second click comes while the first save is still waiting on the frozen keyring.
        FrmSettings->btnOK->click();
        QTest::qWait(300);
        EXPECT_TRUE(FrmSettings->isVisible());
        EXPECT_FALSE(FrmSettings->btnOK->isEnabled());
        // Nothing reaches the store before the keyring has answered.
        EXPECT_EQ(ReadCredentials(), std::make_pair(QByteArray(), QByteArray()));
        // The keyring is resumed inside edit, so the pending save can finish and close the dialog.
        resumeKeyring();
    });
    settle();
    EXPECT_FALSE(FrmSettings->isVisible());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(secretOf(DemoLabel), std::optional<QByteArray>("demo1234"));
    EXPECT_EQ(ReadCredentials(), std::make_pair(QByteArray("demo"), QByteArray()));
    EXPECT_TRUE(PasswordInKeyring());
    EXPECT_EQ(TheProgram->session()->Password(), QByteArray("demo1234"));
    // Enabled again for the next time.
    EXPECT_TRUE(FrmSettings->btnOK->isEnabled());
}

TEST_F(KeyringTest, ASaveThatTheExitCutsShortKeepsThePasswordScrambled)
{
    startKeyring();
    start();
    pauseKeyring();
    bool applied = false;
    // Applies the credentials while the keyring is frozen. The event loop then runs until an exit
    // 300 ms later.
    TheProgram->choices()->applyCredentials({"demo", "demo1234"}, [&applied] { applied = true; });
    QTimer::singleShot(300, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    // The callback ran even though the keyring never answered, and the password stays scrambled in
    // the store.
    EXPECT_TRUE(applied);
    EXPECT_EQ(ReadCredentials(), std::make_pair(QByteArray("demo"), QByteArray("demo1234")));
    EXPECT_FALSE(PasswordInKeyring());

    // What the keyring does after the exit changes nothing in the store.
    resumeKeyring();
    QTest::qWait(1500);
    EXPECT_EQ(ReadCredentials(), std::make_pair(QByteArray("demo"), QByteArray("demo1234")));
    EXPECT_FALSE(PasswordInKeyring());
    // No keyring call is still counted as waiting.
    EXPECT_EQ(Keyring::waiting(), 0);
}

TEST_F(KeyringTest, ACallThatTheExitCutsShortIsNotDoneAndItsJobOutlivesIt)
{
    startKeyring();
    // An item must already exist, so that read and remove have something to act on.
    ASSERT_EQ(written("demo", "alt12345"), Keyring::Result::Stored);
    for (const char *call : {"write", "read", "remove"}) {
        SCOPED_TRACE(call);
        // A keyring that has not answered yet when the program ends.
        ::kill(pid_t(keyringPid()), SIGSTOP);
        QProcess exiting;
        exiting.setProcessEnvironment(environment());
        exiting.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The helper gets the call to make and the keyring's pid. It has to exit with the call
        // still unanswered, and report that on stdout.
        exiting.start(QStringLiteral(ZEPA_KEYRING_EXIT_DURING_CALL),
                      {QString::fromLatin1(call), QString::number(keyringPid())});
        EXPECT_TRUE(exiting.waitForFinished(30000));
        ::kill(pid_t(keyringPid()), SIGCONT);
        EXPECT_EQ(exiting.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(exiting.exitCode(), 0);
        EXPECT_EQ(exiting.readAllStandardOutput().trimmed(), QByteArray("Unfinished"));
    }
}

} // namespace
