/*
 * Decides whether a fetched page is a notice not yet shown and drives the hourly fetch.
 * isUnseenNotice compares the NUL-padded first 32 bytes of a page starting with " RZTEXT" against
 * the block stored under Stored::LastNotice, and markSeen writes that same block, so a marked page
 * stops counting as new. NoticeCheck fetches on the event loop, queues each caller's callback
 * while a fetch runs, and runs them all once m_noticeText holds the result.
 */
#include "notices/NoticeCheck.h"

#include "access/Http.h"
#include "campus/Campus.h"
#include "settings/Options.h"
#include "settings/Store.h"

#include <QTimer>

#include <utility>

namespace {

constexpr const char *Marker = " RZTEXT";
constexpr int SeenSize = 32;

QByteArray seenBlock(const QByteArray &text)
{
    QByteArray block = text.left(SeenSize);
    block.append(QByteArray(SeenSize - block.size(), '\0'));
    return block;
}

} // namespace

bool isUnseenNotice(const QByteArray &page)
{
    if (!page.startsWith(Marker))
        return false;
    // One byte more than is read, all zero, so qstrcmp finds a terminator even when the store
    // fills all 32 bytes.
    char stored[SeenSize + 1] = {};
    if (!ReadBinarySetting(Stored::LastNotice, nullptr, stored, SeenSize))
        return true;
    const QByteArray current = seenBlock(page);
    return qstrcmp(stored, current.constData()) != 0;
}

NoticeCheck::NoticeCheck(QObject *parent) : QObject(parent)
{
    tRZText = new QTimer(this);
    tRZText->setObjectName(QStringLiteral("tRZText"));
    tRZText->setInterval(3600000);
    connect(tRZText, &QTimer::timeout, this, &NoticeCheck::tRZTextTimer);
}

void NoticeCheck::FetchNotice(std::function<void()> done)
{
    if (done)
        m_waiting.append(std::move(done));
    // One fetch at a time: who asks meanwhile gets its result.
    if (m_fetching)
        return;
    m_fetching = true;
    emit fetching(true);
    m_noticeText.clear();
    HttpRequest(Campus::NoticeURL, nullptr, this, [this](const HttpResult &result) {
        // Any other outcome leaves the text empty; without the marker, IsNewNotice then reports
        // false.
        if (result.outcome == HttpOutcome::Completed)
            m_noticeText = LoginAnswer;
        else if (result.outcome == HttpOutcome::Failed)
            m_noticeText = "Fehler:\n\n" + result.error;
        m_fetching = false;
        emit fetching(false);
        // The list is emptied before the callbacks run, so a callback that fetches again queues
        // for that new fetch instead of this loop.
        const QList<std::function<void()>> waiting = std::exchange(m_waiting, {});
        for (const std::function<void()> &report : waiting)
            report();
    });
}

bool NoticeCheck::IsNewNotice() const
{
    return isUnseenNotice(m_noticeText);
}

void NoticeCheck::tRZTextTimer()
{
    if (!m_options || !m_options->autoRZText())
        return;
    FetchNotice([this] {
        if (IsNewNotice())
            emit newNotice();
    });
}

void NoticeCheck::checkAtStart()
{
    tRZText->start();
    tRZTextTimer();
}

void NoticeCheck::stopTimers()
{
    tRZText->stop();
}

void NoticeCheck::markSeen()
{
    if (m_noticeText.startsWith(Marker)) {
        const QByteArray block = seenBlock(m_noticeText);
        WriteBinarySetting(Stored::LastNotice, block.constData(), SeenSize);
    }
}
