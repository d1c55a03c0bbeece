#include "app/gui/Entry.h"

#include "app/gui/Application.h"
#include "app/gui/Monitor.h"
#include "app/program/Program.h"
#include "notices/NoticeCheck.h"
#include "notices/gui/Rztext.h"
#include "notices/gui/Statistic.h"
#include "platform/Instance.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "settings/gui/Login.h"
#include "settings/gui/Settings.h"
#include "traffic/gui/Shutdown.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QMessageBox>

#include <cstdio>
#include <memory>
#include <optional>

namespace {

// Only the first instance is a form; its creation order is the one every other part relies on.
template <typename Form> void CreateForm(Form *&global)
{
    global = new Form();
}

bool FirstInstanceAnswers(const QString &socketPath)
{
    QLocalSocket probe;
    probe.connectToServer(socketPath);
    const bool answered = probe.waitForConnected(2000);
    probe.abort();
    return answered;
}

// Without a display and without starting the program: a status bar polls this, also when the program
// is not running.
int PrintStatus()
{
    Instance sender;
    if (!FirstInstanceAnswers(sender.socketPath())) {
        std::fputs("ZEPA-Monitor läuft nicht.\n", stderr);
        return 1;
    }
    // Answered at once by a running program; a bound all the same, so that a poll never hangs.
    const std::optional<QByteArray> answer = sender.ask(Entry::StatusQuery, 0, 5000);
    if (!answer) {
        std::fputs("ZEPA-Monitor antwortet nicht.\n", stderr);
        return 1;
    }
    if (answer->isEmpty()) {
        std::fputs("ZEPA-Monitor startet gerade oder beendet sich.\n", stderr);
        return 1;
    }
    std::fwrite(answer->constData(), 1, size_t(answer->size()), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

int ForwardCommand(Instance &window, QByteArray &commandLine)
{
    // The session's autostart when the program runs already (an entry of the system's and the user's).
    if (Entry::isAutostart(commandLine))
        return 0;
    const int index = Entry::switchIndex(commandLine);
    Entry::keepFirstWord(commandLine);

    if (index < 0) {
        // Without a tray the menu entry is the only way back to the window.
        if (window.ask(Entry::PlainStartQuery, 0, 5000) == QByteArray("1"))
            return 0;
        QApplication::beep();
        QMessageBox box(QMessageBox::Information, QStringLiteral("ZEPA-Monitor"),
                        QString::fromUtf8(Entry::AlreadyRunningText), QMessageBox::Ok);
        box.exec();
        return 0;
    }
    const Entry::Switch &s = Entry::switchAt(index);
    for (int i = 0; i < s.count; ++i) {
        if (!window.send(s.messages[i].wParam, s.messages[i].lParam))
            break;
    }
    return 0;
}

int runProgram(int argc, char **argv)
{
    {
        // A second start with a switch only forwards it: from a script, cron or an SSH shell there is no
        // display, and the GUI application would abort on that. So the sender decides without one;
        // the GUI is built only for a first instance or to explain the switches.
        QCoreApplication core(argc, argv);
        QByteArray commandLine = Entry::commandLine(argc, argv);
        if (Entry::isStatusQuery(commandLine))
            return PrintStatus();
        if (Entry::switchIndex(commandLine) >= 0) {
            Instance sender;
            // Asking first keeps this short-lived application from becoming the first instance itself.
            if (FirstInstanceAnswers(sender.socketPath()) && !sender.isFirst())
                return ForwardCommand(sender, commandLine);
        }
    }

    Application app(argc, argv);
    app.loadGermanTranslations();

    Instance instance;
    if (!instance.isFirst()) {
        QByteArray commandLine = Entry::commandLine(argc, argv);
        return ForwardCommand(instance, commandLine);
    }

    // Best effort, as a nice value: a real-time class could starve the desktop.
    Process::raisePriority();
    app.setInstance(&instance);
    app.installTerminationSignals();
    instance.setAsyncHandler([](quint32 wParam, qint32 lParam, std::function<void()> done) {
        if (TheProgram)
            TheProgram->runCommand(wParam, lParam, std::move(done));
        else
            done();
    });
    // Until the monitor stands, and after it has gone, there is no state to give: an empty answer.
    // A start that waits for the campus network, or stopped at its message, has no state yet either.
    instance.setResponder(Entry::StatusQuery, [](qint32) {
        return TheProgram && TheProgram->isStarted() ? TheProgram->statusJson() : QByteArray();
    });
    instance.setResponder(Entry::PlainStartQuery, [](qint32) {
        return FrmMonitor && FrmMonitor->showWithoutTray() ? QByteArray("1") : QByteArray("0");
    });

    try {
        Registry &store = Registry::instance();
        if (!store.isOpen()) {
            // Counting without a store would lose every count at exit; the cause is the user's to mend.
            ShowMessageBox(
                QMessageBox::Critical, QMessageBox::Ok,
                QStringLiteral("Die Einstellungen in %1 können nicht geöffnet werden: %2.\n\n"
                               "ZEPA-Monitor wird beendet, damit keine Zählerstände verloren gehen.")
                    .arg(store.path(), store.openError()));
            return 0;
        }
        if (!store.movedAsidePath().isEmpty()) {
            ShowMessageBox(QMessageBox::Warning, QMessageBox::Ok,
                           QStringLiteral("Die gespeicherten Einstellungen waren beschädigt und wurden "
                                          "beiseitegelegt:\n%1\n\nZEPA-Monitor beginnt mit leeren "
                                          "Einstellungen.")
                               .arg(store.movedAsidePath()));
        }
        createForms(Entry::isAutostart(Entry::commandLine(argc, argv)));
        app.setExitSequence([](std::function<void()> done) {
            if (TheProgram)
                TheProgram->exit(std::move(done));
            else
                done();
        });
        // After a fatal start-up error nothing goes over the network any more; a start that waits for the
        // campus network goes on from the message loop.
        TheProgram->whenStarted([&app] {
            if (app.terminationRequested())
                return;
            TheProgram->setFormsReady();
            // The notice is checked once the start's login has its outcome, as the forms' creation
            // order had it when every exchange waited.
            FrmSettings->applyAtStart([&app] {
                if (!app.terminationRequested())
                    TheProgram->noticeCheck()->checkAtStart();
            });
        });
        app.runMessageLoop();
    } catch (const RegistryError &error) {
        Application::showException(error.message());
    } catch (const std::exception &error) {
        Application::showException(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        Application::showException(QString());
    }
    // An error that left the loop before the exit sequence: it still runs, on a loop of its own.
    if (TheProgram && !TheProgram->exitStarted()) {
        app.requestTermination();
        app.runMessageLoop();
    }

    endForms();
    return 0;
}

void createForms(bool startedBySession)
{
    // The order the rest of the program relies on; a form that throws leaves the ones after it
    // uncreated. The start may throw from the store: the globals are set only once program and window
    // stand.
    auto program = std::make_unique<Program>();
    auto monitor = std::make_unique<TFrmMonitor>(*program);
    if (Application *app = Application::get()) {
        program->setInstance(app->instance());
        QObject::connect(app, &Application::terminating, program.get(), &Program::stopWaitingForCampus);
        QObject::connect(program.get(), &Program::exitBegins, app, &Application::beginExit);
    }
    // The timers of the forms stop with those of the rules.
    QObject::connect(program.get(), &Program::exitBegins, monitor.get(), [] {
        if (FrmShutdown)
            FrmShutdown->stopTimers();
        if (FrmStatistic)
            FrmStatistic->stopTimers();
    });
    program->setStartedBySession(startedBySession);
    program->start();
    TheProgram = program.release();
    FrmMonitor = monitor.release();
    FrmSettings = new TFrmSettings(TheProgram->session(), TheProgram->choices());
    FrmLogin = new TFrmLogin(TheProgram->choices(), TheProgram->session());
    FrmRZText = new TFrmRZText(TheProgram->noticeCheck());
    FrmShutdown = new TFrmShutdown();
    FrmStatistic = new TFrmStatistic(TheProgram->session());
    FrmMonitor->connectForms();
}

void endForms()
{
    if (TheProgram)
        TheProgram->exit();
    // The last hand-over is done: what waited for the store gets its last chance.
    Registry::flushAtExit();
    Registry::setTroubleHook(nullptr);
    delete FrmStatistic;
    delete FrmShutdown;
    delete FrmRZText;
    delete FrmLogin;
    delete FrmSettings;
    delete FrmMonitor;
    delete TheProgram;
    FrmStatistic = nullptr;
    FrmShutdown = nullptr;
    FrmRZText = nullptr;
    FrmLogin = nullptr;
    FrmSettings = nullptr;
    FrmMonitor = nullptr;
    TheProgram = nullptr;
}
