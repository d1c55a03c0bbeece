#pragma once

#include "traffic/Flows.h"
#include "traffic/History.h"

#include <QDate>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class FlowResolver;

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
    // The counters were closed as the accounting day `day`: their shares become that day's and its
    // month's; flows not yet named stay unknown.
    void closeDay(QDate day);

    // The running counters' shares, largest first.
    QList<ProgramShare> current(qint64 downloaded, qint64 uploaded) const;
    // A chart slot's shares, largest first: a closed day's or month's as kept, a live slot's with the
    // running counters' added.
    QList<ProgramShare> shares(const History::Slot &slot) const;

    // The largest `count` shares and "Andere" for the rest.
    static QList<ProgramShare> top(const QList<ProgramShare> &shares, int count = 10);
    static QString otherName();

signals:
    // The running counters' shares changed.
    void changed();

private:
    struct Store;

    void resolved(const FlowKey &key, const QString &program);
    void credit(const QString &program, int direction, quint64 bytes);

    std::unique_ptr<Store> m_store;
    // Names the resolver gave, by flow.
    QHash<FlowKey, QString> m_names;
    // Counted bytes of flows not named yet, down and up.
    QHash<FlowKey, std::pair<qint64, qint64>> m_pending;
    QHash<QString, std::pair<qint64, qint64>> m_current;
};

size_t qHash(const FlowKey &key, size_t seed = 0) noexcept;
