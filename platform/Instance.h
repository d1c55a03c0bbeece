#pragma once

#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <map>
#include <optional>

class QLocalServer;
class QLocalSocket;

// One running instance per user: a lock file decides who is first, and the first instance's local
// socket carries the commands of later starts. A sender waits until its command was carried out. A query
// is a message whose word has a responder: it is answered at once with the responder's bytes instead.
class Instance : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<void(quint32 wParam, qint32 lParam)>;
    // A command that goes on after the handler returned calls `done` once it has been carried out.
    using AsyncHandler = std::function<void(quint32 wParam, qint32 lParam, std::function<void()> done)>;
    using Responder = std::function<QByteArray(qint32 lParam)>;

    explicit Instance(const QString &identity = QStringLiteral("ZEPA-Monitor"), QObject *parent = nullptr);
    ~Instance() override;

    // Decides once whether this process is the first instance; the first one listens from here on.
    bool isFirst();

    // Second instance: sends one command and returns once the first instance has carried it out.
    // False when the first instance could not be reached or went away meanwhile.
    bool send(quint32 wParam, qint32 lParam);
    // Second instance: sends one query and returns its answer; nothing when the first instance could not
    // be reached or gave no whole answer within msecs.
    std::optional<QByteArray> ask(quint32 wParam, qint32 lParam, int msecs);

    // First instance. Commands wait until a handler is set and holding is off, then run one at a time.
    void setHandler(Handler handler);
    void setAsyncHandler(AsyncHandler handler);
    void setHolding(bool holding);
    // From here on every command is answered without being carried out.
    void setDiscarding(bool discarding);
    // Messages with this word are answered as they arrive, ahead of waiting commands, also while holding
    // or while a command runs: a status bar polling every few seconds must not wait for a dialog to
    // close. A responder processes no events: it reads state, or shows a window at most. Each word has
    // its own.
    void setResponder(quint32 wParam, Responder responder);
    // Commands that arrived and wait to be carried out.
    std::size_t waiting() const { return m_queue.size(); }

    static QString runtimeDirectory();
    // Where the first instance listens: this one's own socket, or for a later start the one that answers,
    // or else where a first instance would listen.
    QString socketPath() const;

private:
    struct Pending
    {
        QLocalSocket *socket;
        quint32 wParam;
        qint32 lParam;
    };

    bool connectToFirst();
    // Listens in the first directory that takes the socket; false when none does.
    bool listenFirst();
    void onNewConnection();
    void onReadyRead(QLocalSocket *socket);
    void processQueue();
    static void reply(QLocalSocket *socket);
    void replyIfConnected(QLocalSocket *socket);
    bool connected();

    QString m_identity;
    int m_lockFd = -1;
    int m_decided = -1;
    QLocalServer *m_server = nullptr;
    QLocalSocket *m_client = nullptr;
    AsyncHandler m_handler;
    std::map<quint32, Responder> m_responders;
    std::deque<Pending> m_queue;
    bool m_holding = true;
    bool m_discarding = false;
    bool m_busy = false;
};
