#include "traffic/ProgramUse.h"

#include "platform/ShareStore.h"
#include "traffic/FlowResolver.h"

#include <QTimer>

#include <algorithm>

namespace {

constexpr int TCP = 6;
constexpr int UDP = 17;
// Longer than the capture's minute between announcements of a flow that goes on: a name still in use is
// never forgotten, and a flow whose answer never came goes to the unknown bytes.
constexpr qint64 ForgetAfterMs = 3 * 60 * 1000;
// Shares not yet in the store at most: about a third of what the capture's ring holds, or a second's.
constexpr qint64 SaveEveryBytes = 1 << 20;
constexpr int SaveAfterMs = 1000;
// Flows held at most in each table: some thousand live connections of a busy computer, a few
// megabytes at the most.
constexpr std::size_t FlowsHeld = 8192;

QString dayKey(QDate day)
{
    return day.toString(QStringLiteral("yyyy-MM-dd"));
}

QString monthKey(QDate day)
{
    return day.toString(QStringLiteral("yyyy-MM"));
}

using Shares = ShareStore::Shares;

std::pair<qint64, qint64> totalOf(const Shares &shares)
{
    std::pair<qint64, qint64> total;
    for (const auto &share : shares) {
        total.first += share.first;
        total.second += share.second;
    }
    return total;
}

void addInto(Shares *target, const Shares &more)
{
    for (auto it = more.cbegin(); it != more.cend(); ++it) {
        (*target)[it.key()].first += it->first;
        (*target)[it.key()].second += it->second;
    }
}

} // namespace

ProgramUse::ProgramUse(FlowResolver *resolver, QObject *parent)
    : QObject(parent), m_store(std::make_unique<ShareStore>()), m_names(FlowsHeld), m_pending(FlowsHeld)
{
    m_clock.start();
    m_changed = new QTimer(this);
    m_changed->setSingleShot(true);
    m_changed->setInterval(1000);
    connect(m_changed, &QTimer::timeout, this, &ProgramUse::changed);
    m_saveLater = new QTimer(this);
    m_saveLater->setSingleShot(true);
    m_saveLater->setInterval(SaveAfterMs);
    connect(m_saveLater, &QTimer::timeout, this, &ProgramUse::flush);
    if (resolver)
        connect(resolver, &FlowResolver::resolved, this, &ProgramUse::resolved);
}

ProgramUse::~ProgramUse()
{
    flush();
}

bool ProgramUse::open(const QString &path)
{
    m_storing = m_store->open(path);
    if (!m_storing)
        return false;
    m_current = m_store->current();
    m_days = m_store->periods("days");
    m_months = m_store->periods("months");
    return true;
}

bool ProgramUse::storing() const
{
    return m_storing;
}

void ProgramUse::add(int direction, const FlowBatch &flows)
{
    const qint64 now = m_clock.elapsed();
    for (const FlowBytes &flow : flows) {
        // Without ports there is no socket to name: such bytes stay unknown.
        if (flow.key.protocol != TCP && flow.key.protocol != UDP)
            continue;
        if (const QString *named = m_names.find(flow.key, now)) {
            credit(*named, direction, qint64(flow.bytes));
            continue;
        }
        Pending &pending = m_pending.take(flow.key, now);
        (direction == 0 ? pending.downloaded : pending.uploaded) += qint64(flow.bytes);
    }
    save();
    if (now - m_lastForget > ForgetAfterMs / 3)
        forget();
}

void ProgramUse::resolved(const FlowKey &key, const QString &program)
{
    const qint64 now = m_clock.elapsed();
    if (QString *held = m_names.find(key, now))
        *held = program;
    else
        m_names.take(key, now) = program;
    const Pending *pending = m_pending.find(key);
    if (!pending)
        return;
    credit(program, 0, pending->downloaded);
    credit(program, 1, pending->uploaded);
    m_pending.erase(key);
    save();
}

void ProgramUse::credit(const QString &program, int direction, qint64 bytes)
{
    // The unknown bytes are what the counters hold beyond the named ones; they are never kept as such.
    if (bytes <= 0 || program == FlowResolver::unknownName())
        return;
    auto &share = m_current[program];
    (direction == 0 ? share.first : share.second) += bytes;
    m_unsaved.insert(program);
    m_unsavedBytes += bytes;
}

void ProgramUse::save()
{
    if (m_unsaved.isEmpty())
        return;
    // A write at each hand-over would cost the program as much again as the counters' own writes. The
    // capture's ring holds as much unsaved as this: a crash costs the counts no less, and the shares'
    // loss only makes bytes unknown.
    if (m_unsavedBytes >= SaveEveryBytes)
        flush();
    else if (!m_saveLater->isActive())
        m_saveLater->start();
    announceChange();
}

void ProgramUse::flush()
{
    m_saveLater->stop();
    if (m_unsaved.isEmpty())
        return;
    Shares changed;
    for (const QString &program : std::as_const(m_unsaved))
        changed.insert(program, m_current.value(program));
    m_unsaved.clear();
    m_unsavedBytes = 0;
    if (m_storing && !m_store->setCurrent(changed)) {
        // Written again in full at the next change, should the store take it then.
        m_storing = false;
    } else if (!m_storing && m_store->isOpen()) {
        m_storing = m_store->setCurrent(m_current, true);
    }
}

void ProgramUse::announceChange()
{
    if (!m_changed->isActive())
        m_changed->start();
}

void ProgramUse::forget()
{
    const qint64 now = m_clock.elapsed();
    m_lastForget = now;
    m_names.forgetBefore(now - ForgetAfterMs);
    m_pending.forgetBefore(now - ForgetAfterMs);
}

void ProgramUse::fitTo(qint64 downloaded, qint64 uploaded)
{
    const auto [namedDown, namedUp] = totalOf(m_current);
    if (namedDown <= downloaded && namedUp <= uploaded)
        return;
    m_current.clear();
    m_unsaved.clear();
    m_unsavedBytes = 0;
    if (m_storing)
        m_storing = m_store->setCurrent({}, true);
    announceChange();
}

void ProgramUse::closeDay(QDate day)
{
    // Bytes of the closed day still waiting for their name are that day's unknown ones.
    m_pending.clear();
    flush();
    const QDate firstDay = day.addDays(-31);
    const QDate firstMonth = QDate(day.year(), day.month(), 1).addMonths(-11);
    addInto(&m_days[dayKey(day)], m_current);
    addInto(&m_months[monthKey(day)], m_current);
    m_days.removeIf([&](const auto &it) { return it.key() < dayKey(firstDay); });
    m_months.removeIf([&](const auto &it) { return it.key() < monthKey(firstMonth); });
    if (m_storing)
        m_storing = m_store->closeCurrent(dayKey(day), monthKey(day), dayKey(firstDay), monthKey(firstMonth));
    m_current.clear();
    announceChange();
}

QList<ProgramShare> ProgramUse::sorted(const Shares &shares, qint64 downloaded, qint64 uploaded)
{
    QList<ProgramShare> list;
    for (auto it = shares.cbegin(); it != shares.cend(); ++it)
        list.append({it.key(), it->first, it->second});
    const auto [namedDown, namedUp] = totalOf(shares);
    const ProgramShare rest{FlowResolver::unknownName(), std::max<qint64>(0, downloaded - namedDown),
                            std::max<qint64>(0, uploaded - namedUp)};
    if (rest.total() > 0)
        list.append(rest);
    std::sort(list.begin(), list.end(), [](const ProgramShare &a, const ProgramShare &b) {
        return a.total() != b.total() ? a.total() > b.total() : a.program < b.program;
    });
    return list;
}

QList<ProgramShare> ProgramUse::current(qint64 downloaded, qint64 uploaded) const
{
    return sorted(m_current, downloaded, uploaded);
}

QList<ProgramShare> ProgramUse::shares(const History::Slot &slot) const
{
    Shares shares =
        (slot.month ? m_months : m_days).value(slot.month ? monthKey(slot.first) : dayKey(slot.first));
    if (slot.live)
        addInto(&shares, m_current);
    return sorted(shares, slot.downloaded, slot.uploaded);
}

QString ProgramUse::otherName()
{
    return QStringLiteral("Andere");
}

QList<ProgramShare> ProgramUse::top(const QList<ProgramShare> &shares, int count)
{
    if (shares.size() <= count + 1)
        return shares;
    QList<ProgramShare> top = shares.mid(0, count);
    ProgramShare other{otherName(), 0, 0};
    for (qsizetype i = count; i < shares.size(); ++i) {
        other.downloaded += shares[i].downloaded;
        other.uploaded += shares[i].uploaded;
    }
    top.append(other);
    return top;
}
