#pragma once

#include <QObject>
#include <QString>

class CampusSession;

// The megabyte text of a byte count with a point as decimal separator, whatever the locale.
QString FormatMegabytes(qint64 bytes);

// A counter's state against its limit; the window paints it as the bar's colour, the tray as a dot.
enum class LimitState
{
    Normal,
    Warned,
    Over
};

// What the program does when a limit is passed, as the tray menu's radio items choose it.
enum class LimitAction
{
    Nothing,
    Logout,
    Restart,
    Shutdown
};

// The day's two counters against the daily limits: the warning balloon past the warning mark, the
// limit balloon and the chosen action past the limit, each once until the counter starts again at 0.
class Limits : public QObject
{
    Q_OBJECT
public:
    static constexpr double BytesPerMB = 1048576.0;
    static constexpr double DownloadLimitMB = 700;
    static constexpr double UploadLimitMB = 350;
    static constexpr double DownloadWarnMB = 650;
    static constexpr double UploadWarnMB = 320;

    // The marks of a direction (0 download, 1 upload) and what the balloons and the window say of them.
    static double limitMB(int direction) { return direction == 0 ? DownloadLimitMB : UploadLimitMB; }
    static double warnMB(int direction) { return direction == 0 ? DownloadWarnMB : UploadWarnMB; }
    static QString warnTitle(int direction);
    static QString warnText(int direction);
    static QString overTitle(int direction);
    // "Downloadlimit", "Uploadlimit"
    static QString limitName(int direction);
    static QString overText(int direction);
    // The window's label at the bar's right end.
    static QString limitLabel(int direction);

    // The counter nearer its limit against that limit in whole megabytes, "312/700 MB": a glance beside
    // the tray icon where the tray shows no tool tip.
    static QString glanceLabel(qint64 downloaded, qint64 uploaded);

    // The bar's position, 0 to 10000, of a byte count against a limit.
    static int barPosition(qint64 bytes, double limitMB);

    explicit Limits(CampusSession *session, QObject *parent = nullptr);
    // What the user chose in the tray menu; every start begins with "Nichts", as it is not stored.
    LimitAction limitAction() const { return m_limitAction; }
    void setLimitAction(LimitAction action);

    // The day's counters; this service alone changes them and their stored values.
    qint64 Downloaded() const { return m_downloaded; }
    qint64 Uploaded() const { return m_uploaded; }
    LimitState downloadState() const { return m_downloadState; }
    LimitState uploadState() const { return m_uploadState; }

    // The stored counters at start (below zero counts as zero), shown later by SetDownloaded/SetUploaded.
    void loadCounters();
    // Both counters 0, stored at once: days were closed before the start showed them.
    void clearCounters();

    void SetDownloaded(bool warn, qint64 value);
    void SetUploaded(bool warn, qint64 value);
    void DoLimitAction();
    // A limit action that waited for another access operation, once that one has ended.
    void runPendingAction();

signals:
    // direction 0 is the download, 1 the upload.
    void counterChanged(int direction, qint64 value);
    void stateChanged(int direction, LimitState state);
    void balloon(int kind, const QString &title, const QString &text);
    void limitActionChanged(LimitAction action);
    // The countdown before a restart (2) or power-off (8).
    void countdownRequested(quint32 mode);

private:
    void setCounter(int direction, bool warn, qint64 value);
    void setState(int direction, LimitState state);
    void runLimitAction();

    CampusSession *m_session;
    LimitAction m_limitAction = LimitAction::Nothing;
    qint64 m_downloaded = 0;
    qint64 m_uploaded = 0;
    LimitState m_downloadState = LimitState::Normal;
    LimitState m_uploadState = LimitState::Normal;
    bool m_limitActionPending = false;
};
