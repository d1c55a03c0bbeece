#include "app/gui/Application.h"

#include "access/Http.h"
#include "app/Lifetime.h"
#include "platform/Process.h"
#include "platform/Registry.h"

#include <QDialog>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

Application::Application(int &argc, char **argv) : QApplication(argc, argv)
{
    // No display name: Qt would append it to every other window's caption on X11 and Wayland.
    setApplicationName(QStringLiteral("ZEPA-Monitor"));
    setQuitOnLastWindowClosed(false);
    // Once, before any exchange: the in-process test servers use OpenSSL too.
    Http::globalInit();
    Process::ignoreBrokenPipes();
    // Exchanges give up once the program is asked to end, until the exit sequence runs its own.
    Http::setAbortCheck([this] { return m_exchangesAborted; });
}

Application::~Application()
{
    Http::setAbortCheck(nullptr);
}

Application *Application::get()
{
    return qobject_cast<Application *>(QCoreApplication::instance());
}

void Application::loadGermanTranslations()
{
    auto *translator = new QTranslator(this);
    if (translator->load(QLocale(QLocale::German, QLocale::Germany), QStringLiteral("qtbase"),
                         QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        installTranslator(translator);
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
}

void Application::installTerminationSignals()
{
    auto *watcher = new TerminationSignals;
    watcher->setParent(this);
    if (TerminationSignals::install(watcher))
        connect(watcher, &TerminationSignals::received, this, &Application::requestTermination);
}

bool Application::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const RegistryError &error) {
        showException(error.message());
    } catch (const std::exception &error) {
        showException(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        showException(QString());
    }
    return false;
}

void Application::showException(const QString &message)
{
    ::showException(message);
}

void Application::requestTermination()
{
    if (Lifetime::terminationRequested())
        return;
    Lifetime::setTerminationRequested(true);
    m_exchangesAborted = !Lifetime::exiting();
    // Running exchanges fail at once: their sequences end and the exit's own logout can begin.
    if (m_exchangesAborted)
        Http::abortRunning();
    // Dialogs close as cancelled; their loops end before the exit sequence needs the message loop.
    const auto widgets = topLevelWidgets();
    for (QWidget *widget : widgets) {
        auto *dialog = qobject_cast<QDialog *>(widget);
        if (dialog && dialog->isVisible())
            dialog->reject();
    }
    if (m_inLoop)
        startExitSequence();
    emit terminating();
}

void Application::startExitSequence()
{
    if (m_exitStarted)
        return;
    m_exitStarted = true;
    if (!m_exitSequence) {
        m_exitDone = true;
        exit(0);
        return;
    }
    m_exitSequence([this] {
        m_exitDone = true;
        exit(0);
    });
}

void Application::beginExit()
{
    Lifetime::setExiting(true);
    m_exchangesAborted = false;
}

int Application::runMessageLoop()
{
    int code = 0;
    m_inLoop = true;
    if (!Lifetime::terminationRequested())
        code = exec();
    // The exit sequence runs on the message loop too: its logout and the capture's stop report back.
    if (!m_exitDone) {
        startExitSequence();
        if (!m_exitDone)
            exec();
    }
    m_inLoop = false;
    return code;
}

void Application::resetForTesting()
{
    Lifetime::resetForTesting();
    m_exchangesAborted = false;
    m_exitSequence = nullptr;
    m_exitStarted = false;
    m_exitDone = false;
}
