#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>

#include <functional>

class Options;
class QTimer;

// Whether a fetched page is a notice other than the one last shown, as the store remembers it.
bool isUnseenNotice(const QByteArray &page);

// The computing centre's notice: fetched at start and every hour while "RZ Mitteilungen anzeigen" is
// ticked, announced when unseen, and marked seen once the user was shown it.
class NoticeCheck : public QObject
{
    Q_OBJECT
public:
    explicit NoticeCheck(QObject *parent = nullptr);
    void setOptions(const Options *options) { m_options = options; }

    // The last fetch's result: the page as received, or "Fehler:\n\n" and the error text.
    const QByteArray &NoticeText() const { return m_noticeText; }
    // The hourly check.
    const QTimer *noticeTimer() const { return tRZText; }
    void setNoticeTextForTesting(const QByteArray &text) { m_noticeText = text; }

    // The fetch runs on the event loop; `done` runs once NoticeText holds its result.
    void FetchNotice(std::function<void()> done = {});
    bool isFetching() const { return m_fetching; }
    bool IsNewNotice() const;
    void tRZTextTimer();
    // Once all six forms exist: the first check, then every hour.
    void checkAtStart();
    void stopTimers();
    // The notice fetched last was shown to the user.
    void markSeen();

signals:
    // A fetch runs: what could start another one waits.
    void fetching(bool running);
    void newNotice();

private:
    const Options *m_options = nullptr;
    QByteArray m_noticeText;
    QTimer *tRZText = nullptr;
    bool m_fetching = false;
    QList<std::function<void()>> m_waiting;
};
