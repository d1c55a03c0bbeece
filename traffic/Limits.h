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

class LimitActionChoice
{
public:
    virtual ~LimitActionChoice() = default;
    virtual LimitAction chosenLimitAction() const = 0;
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

    // The bar's position, 0 to 10000, of a byte count against a limit.
    static int barPosition(qint64 bytes, double limitMB);

    explicit Limits(CampusSession *session, QObject *parent = nullptr);
    void setChoice(const LimitActionChoice *choice) { m_choice = choice; }

    qint64 Downloaded = 0;
    qint64 Uploaded = 0;
    LimitState downloadState = LimitState::Normal;
    LimitState uploadState = LimitState::Normal;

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
    // The countdown before a restart (2) or power-off (8).
    void countdownRequested(quint32 mode);

private:
    void setCounter(int direction, bool warn, qint64 value);
    void setState(int direction, LimitState state);
    void runLimitAction();

    CampusSession *m_session;
    const LimitActionChoice *m_choice = nullptr;
    bool m_limitActionPending = false;
};
