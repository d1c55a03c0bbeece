#pragma once

#include "traffic/Flows.h"

#include <QObject>
#include <QString>

#include <memory>

// Names the program that owns a flow's socket, on a thread of its own, so the capture never waits for
// it. The capture announces a flow on its first packets, while its socket still lives, and again now
// and then while it goes on; each announcement is answered by resolved().
class FlowResolver : public QObject
{
    Q_OBJECT
public:
    // Flows of another user's processes (root's package updates, system services).
    static QString systemName();
    // Flows whose socket or process was gone before it could be named, and bytes no flow names.
    static QString unknownName();

    explicit FlowResolver(QObject *parent = nullptr);
    // Stops the thread, and joins it unless it hangs in a read: that one is left to end on its own.
    ~FlowResolver() override;

    // Thread-safe and cheap: queues the flow to be named. A flow already named is named again, as a
    // port may have been reused by another program. While 65536 flows wait (a flood of new flows from
    // outside), more are dropped unanswered: their bytes stay with the flows not named.
    void announce(const FlowKey &key);

signals:
    // From the resolver's thread: the flow's program, systemName(), or unknownName() when it cannot be
    // named any more.
    void resolved(const FlowKey &key, const QString &program);

private:
    struct Worker;
    // Shared with the thread, which may outlive this object.
    std::shared_ptr<Worker> m_worker;
};
