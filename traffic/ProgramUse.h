#pragma once

#include "traffic/Flows.h"
#include "traffic/History.h"

#include <QDate>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <list>
#include <memory>
#include <unordered_map>

class FlowResolver;
class ShareStore;

// Per-flow values, at most `limit` of them, oldest first: anyone on the network can send new flows
// faster than any age clears them. A flow beyond the limit gives up the oldest.
template <typename Value> class FlowAges
{
public:
    struct Entry
    {
        FlowKey key;
        qint64 since = 0;
        Value value{};
    };

    explicit FlowAges(std::size_t limit) : m_limit(limit) {}

    // nullptr when the flow is not held; with `now`, it becomes the newest.
    Value *find(const FlowKey &key, qint64 now = -1)
    {
        const auto found = m_index.find(key);
        if (found == m_index.end())
            return nullptr;
        if (now >= 0) {
            found->second->since = now;
            m_order.splice(m_order.end(), m_order, found->second);
        }
        return &found->second->value;
    }

    // The flow's value, held from `now` on when it is new.
    Value &take(const FlowKey &key, qint64 now)
    {
        if (Value *held = find(key))
            return *held;
        if (m_index.size() >= m_limit)
            pop();
        m_order.push_back({key, now, Value{}});
        m_index.emplace(key, std::prev(m_order.end()));
        return m_order.back().value;
    }

    void erase(const FlowKey &key)
    {
        if (const auto found = m_index.find(key); found != m_index.end()) {
            m_order.erase(found->second);
            m_index.erase(found);
        }
    }

    // Gives up the flows held since before `before`.
    void forgetBefore(qint64 before)
    {
        while (!m_order.empty() && m_order.front().since < before)
            pop();
    }

    void clear()
    {
        m_index.clear();
        m_order.clear();
    }

    std::size_t size() const { return m_index.size(); }

private:
    void pop()
    {
        m_index.erase(m_order.front().key);
        m_order.pop_front();
    }

    std::size_t m_limit;
    std::list<Entry> m_order;
    std::unordered_map<FlowKey, typename std::list<Entry>::iterator, FlowKeyHash> m_index;
};

// A program's part of a day's or a month's counts.
struct ProgramShare
{
    QString program;
    qint64 downloaded = 0;
    qint64 uploaded = 0;

    qint64 total() const { return downloaded + uploaded; }
};

// Which programs used the counted traffic: the running counters' shares, and those of each closed
// accounting day (kept 31 days) and month (kept 12 months) in a store of their own beside the log file.
// The counts themselves stay the counters' and the log file's: what no program was found for is
// FlowResolver::unknownName(), so the shares always add up to the counts. A store that refuses costs
// only the shares.
class ProgramUse : public QObject
{
    Q_OBJECT
public:
    explicit ProgramUse(FlowResolver *resolver, QObject *parent = nullptr);
    ~ProgramUse() override;

    // Opens the store and takes the running counters' shares from it. False: the shares of this run
    // are kept in memory only.
    bool open(const QString &path);
    bool storing() const;

    // The flows of a hand-over that counted (direction 0 download, 1 upload).
    void add(int direction, const FlowBatch &flows);
    // The running counters as the store gave them at the start: shares larger than them belong to
    // other counters (a store of settings started anew) and are dropped.
    void fitTo(qint64 downloaded, qint64 uploaded);
    // The counters were closed as the accounting day `day`: their shares become that day's and its
    // month's; flows not yet named stay unknown.
    void closeDay(QDate day);

    // Writes the shares not yet in the store (at the exit, after the last hand-over).
    void flush();

    // The running counters' shares, largest first.
    QList<ProgramShare> current(qint64 downloaded, qint64 uploaded) const;
    // A chart slot's shares, largest first: a closed day's or month's as kept, a live slot's with the
    // running counters' added.
    QList<ProgramShare> shares(const History::Slot &slot) const;

    // The largest `count` shares and "Andere" for the rest.
    static QList<ProgramShare> top(const QList<ProgramShare> &shares, int count = 10);
    static QString otherName();

signals:
    // The running counters' shares changed; at most once a second.
    void changed();

private:
    using Shares = QHash<QString, std::pair<qint64, qint64>>;
    struct Pending
    {
        qint64 downloaded = 0;
        qint64 uploaded = 0;
    };

    void resolved(const FlowKey &key, const QString &program);
    void credit(const QString &program, int direction, qint64 bytes);
    // Into the store once enough is unsaved, or a second later.
    void save();
    void forget();
    void announceChange();
    static QList<ProgramShare> sorted(const Shares &shares, qint64 downloaded, qint64 uploaded);

    std::unique_ptr<ShareStore> m_store;
    bool m_storing = false;
    // Names in the order of their last use; flows given up are named again at their next announcement.
    FlowAges<QString> m_names;
    // Counted bytes of flows not named yet, oldest first; those given up stay unknown.
    FlowAges<Pending> m_pending;
    Shares m_current;
    QSet<QString> m_unsaved;
    qint64 m_unsavedBytes = 0;
    QHash<QString, Shares> m_days;
    QHash<QString, Shares> m_months;
    QElapsedTimer m_clock;
    qint64 m_lastForget = 0;
    class QTimer *m_changed = nullptr;
    class QTimer *m_saveLater = nullptr;
};
