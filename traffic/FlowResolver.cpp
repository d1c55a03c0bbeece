#include "traffic/FlowResolver.h"

#include "platform/SocketOwners.h"
#include "traffic/ProgramNames.h"

#include <QMetaType>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr quint8 tcp = 6;
constexpr quint8 udp = 17;
// Flows waiting to be named. A flood of new flows beyond it (a port scan from outside) goes unanswered;
// the receiver keeps their bytes unknown.
constexpr std::size_t queueLimit = 65536;
// Sockets whose program is known, so a flow announced again costs one question to the kernel.
constexpr std::size_t namedLimit = 4096;
// Sockets taken from one scan of /proc; a browser holds a few hundred.
constexpr std::size_t scannedLimit = 65536;
// How long the end waits for the thread: a read that hangs (a desktop file on a network share that went
// away) must not hold the program's exit, which a session's end gives a few seconds in all.
constexpr auto stopLimit = std::chrono::milliseconds(500);

} // namespace

struct FlowResolver::Worker
{
    explicit Worker(FlowResolver *resolver) : q(resolver), names(&stop) {}

    void run();
    void serve();
    QString resolve(const FlowKey &key, bool *scanned);
    QString programOf(quint64 inode, bool *scanned);
    void remember(quint64 inode, const QString &program);

    FlowResolver *const q;

    std::mutex mutex;
    std::condition_variable wake;
    std::vector<FlowKey> queue;
    std::atomic<bool> stop{false};
    bool finished = false;
    std::condition_variable ended;
    // Held while a result goes out: once the end has set `stop` and taken it, none follows.
    std::mutex emitting;

    // The thread's own from here on.
    SocketOwners owners;
    ProgramNames names;
    const quint32 uid = SocketOwners::ownUid();
    // Socket inode -> a process holding it, from the latest scan.
    std::unordered_map<quint64, ProcessSockets::Process> sockets;
    // Socket inode -> its program, oldest first in `order`.
    std::unordered_map<quint64, QString> named;
    std::deque<quint64> order;

    std::thread thread;
};

void FlowResolver::Worker::run()
{
    serve();
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    ended.notify_one();
}

void FlowResolver::Worker::serve()
{
    for (;;) {
        std::vector<FlowKey> batch;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stop.load() || !queue.empty(); });
            if (stop.load())
                return;
            batch.swap(queue);
        }
        // Flows of one batch that no scan knows are new sockets of the same moment: one scan serves them.
        bool scanned = false;
        for (const FlowKey &key : batch) {
            if (stop.load(std::memory_order_relaxed))
                return;
            const QString program = resolve(key, &scanned);
            std::lock_guard lock(emitting);
            if (stop.load())
                return;
            emit q->resolved(key, program);
        }
    }
}

QString FlowResolver::Worker::resolve(const FlowKey &key, bool *scanned)
{
    if (key.protocol != tcp && key.protocol != udp)
        return unknownName();
    SocketOwners::Socket socket;
    if (!owners.find(key.protocol, key.localAddress, key.localPort, key.remoteAddress, key.remotePort,
                     &socket))
        return unknownName();
    if (socket.uid != uid)
        return systemName();
    if (const auto known = named.find(socket.inode); known != named.end())
        return known->second;
    const QString program = programOf(socket.inode, scanned);
    if (!program.isEmpty()) {
        remember(socket.inode, program);
        return program;
    }
    // No process in a whole scan made after the socket: one whose /proc entry is not ours to read (ssh
    // and other programs that make themselves undumpable) holds it, and will as long as it lives.
    if (!sockets.contains(socket.inode) && sockets.size() < scannedLimit)
        remember(socket.inode, unknownName());
    return unknownName();
}

QString FlowResolver::Worker::programOf(quint64 inode, bool *scanned)
{
    for (;;) {
        if (const auto holder = sockets.find(inode); holder != sockets.end()) {
            // Empty when the process has ended: the socket lives on in another, a child perhaps.
            const QString executable = ProcessSockets::executable(holder->second);
            if (!executable.isEmpty())
                return names.name(executable);
        }
        if (*scanned)
            return {};
        sockets = ProcessSockets::scan(scannedLimit, stop);
        *scanned = true;
    }
}

void FlowResolver::Worker::remember(quint64 inode, const QString &program)
{
    if (named.size() >= namedLimit) {
        named.erase(order.front());
        order.pop_front();
    }
    named.emplace(inode, program);
    order.push_back(inode);
}

QString FlowResolver::systemName()
{
    return QStringLiteral("System");
}

QString FlowResolver::unknownName()
{
    return QStringLiteral("Unbekannt");
}

FlowResolver::FlowResolver(QObject *parent) : QObject(parent), m_worker(std::make_shared<Worker>(this))
{
    qRegisterMetaType<FlowKey>();
    m_worker->thread = std::thread([worker = m_worker] { worker->run(); });
}

FlowResolver::~FlowResolver()
{
    {
        std::lock_guard lock(m_worker->mutex);
        m_worker->stop = true;
    }
    m_worker->wake.notify_one();
    {
        // A result going out now is through once this is held; none follows.
        std::lock_guard held(m_worker->emitting);
    }
    std::unique_lock lock(m_worker->mutex);
    if (m_worker->ended.wait_for(lock, stopLimit, [this] { return m_worker->finished; })) {
        lock.unlock();
        m_worker->thread.join();
        return;
    }
    // It touches nothing of this object any more, and takes its state with it when it ends.
    lock.unlock();
    m_worker->thread.detach();
}

void FlowResolver::announce(const FlowKey &key)
{
    bool first = false;
    {
        std::lock_guard lock(m_worker->mutex);
        if (m_worker->queue.size() >= queueLimit)
            return;
        m_worker->queue.push_back(key);
        first = m_worker->queue.size() == 1;
    }
    // The thread sleeps only on an empty queue.
    if (first)
        m_worker->wake.notify_one();
}
