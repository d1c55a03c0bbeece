#include "notices/NoticeCheck.h"

#include "access/Http.h"
#include "campus/Campus.h"
#include "settings/Options.h"
#include "settings/Store.h"

#include <QTimer>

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
    char stored[SeenSize + 1] = {};
    if (!ReadBinarySetting("last_rztext", nullptr, stored, SeenSize))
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

QByteArray NoticeCheck::FetchNotice()
{
    emit fetching(true);
    NoticeText.clear();
    const HttpResult result = HttpRequest(Campus::NoticeURL);
    if (result.outcome == HttpOutcome::Completed)
        NoticeText = LoginAnswer;
    else if (result.outcome == HttpOutcome::Failed)
        NoticeText = "Fehler:\n\n" + result.error;
    emit fetching(false);
    return NoticeText;
}

bool NoticeCheck::IsNewNotice() const
{
    return isUnseenNotice(NoticeText);
}

void NoticeCheck::tRZTextTimer()
{
    if (!m_options || !m_options->autoRZText())
        return;
    FetchNotice();
    if (IsNewNotice())
        emit newNotice();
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
    if (NoticeText.startsWith(Marker)) {
        const QByteArray block = seenBlock(NoticeText);
        WriteBinarySetting("last_rztext", block.constData(), SeenSize);
    }
}
