#pragma once

#include "platform/gui/Layer.h"

#include "app/Lifetime.h"
#include "platform/gui/MessageBox.h"

#include <QApplication>
#include <functional>

class Instance;

// The application object: the default error display for the registry layer's errors, and the
// program's end, which SIGTERM and the session's end request like "Beenden".
class Application : public QApplication
{
    Q_OBJECT
public:
    Application(int &argc, char **argv);
    ~Application() override;

    static Application *get();

    bool notify(QObject *receiver, QEvent *event) override;

    // The default error display; one box at a time, so a repeating error never piles up boxes.
    static void showException(const QString &message);

    // Ends the message loop (or keeps it from starting), closes an open dialog as cancelled and makes
    // running exchanges fail. The exit sequence runs afterwards, outside all of them.
    void requestTermination();
    bool terminationRequested() const { return Lifetime::terminationRequested(); }
    // True while exchanges are to give up: from the request until the exit sequence begins.
    bool exchangesAborted() const { return m_exchangesAborted; }
    // The exit sequence has begun: commands are answered without being carried out.
    void beginExit();
    bool exiting() const { return Lifetime::exiting(); }
    bool inMessageLoop() const { return m_inLoop; }

    // The message loop, and after it the exit sequence, which also runs when the end came before the loop.
    int runMessageLoop();
    // The exit sequence: it calls its argument once it has ended; the message loop then ends.
    void setExitSequence(std::function<void(std::function<void()> done)> sequence)
    {
        m_exitSequence = std::move(sequence);
    }
    // Tests build and end the forms many times in one process.
    void resetForTesting();

    void setInstance(Instance *instance) { m_instance = instance; }
    Instance *instance() const { return m_instance; }

    void installTerminationSignals();
    void loadGermanTranslations();

signals:
    // The end was asked for; a wait of its own that runs before the message loop ends with it.
    void terminating();

private:
    Instance *m_instance = nullptr;
    bool m_exchangesAborted = false;
    bool m_inLoop = false;
    std::function<void(std::function<void()>)> m_exitSequence;
    bool m_exitStarted = false;
    bool m_exitDone = false;

    void startExitSequence();
};
