#include "traffic/Limits.h"

#include "app/Monitor.h"
#include "settings/Store.h"
#include "traffic/LimitColours.h"
#include "traffic/Shutdown.h"

#include <QAction>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QTimer>

#include <cmath>

namespace {

struct Counter
{
    const char *setting;
    double limitMB;
    double warnMB;
    const char *warnTitle;
    const char *warnText;
    const char *overTitle;
    const char *overText;
};

const Counter DownloadCounter = {"downloaded",
                                 Limits::DownloadLimitMB,
                                 650,
                                 "Vorsicht mit dem Download!",
                                 "Sie können nur noch 50MB gefahrlos downloaden!",
                                 "Downloadlimit überschritten!",
                                 "Sie haben mehr als 700MB gedownloaded!"};
const Counter UploadCounter = {"uploaded",
                               Limits::UploadLimitMB,
                               320,
                               "Vorsicht mit dem Upload!",
                               "Sie können nur noch 30MB gefahrlos uploaden!",
                               "Uploadlimit überschritten!",
                               "Sie haben mehr als 350MB geuploaded!"};

// The limit state is the bar's fill colour.
QColor fillColour(const QProgressBar *bar)
{
    return bar->palette().color(QPalette::Highlight);
}

// The tray icon shows the state too, from the moment it changes.
void setFillColour(TFrmMonitor *monitor, QProgressBar *bar, const QColor &colour)
{
    QPalette palette = bar->palette();
    palette.setColor(QPalette::Highlight, colour);
    bar->setPalette(palette);
    monitor->UpdateTrayPicture();
}

} // namespace

namespace {

void setCounter(TFrmMonitor *monitor, const Counter &counter, qint64 &field, QLabel *label, QProgressBar *bar,
                bool warn, qint64 value)
{
    field = value;
    WriteInt64Setting(counter.setting, value);
    label->setText(FormatMegabytes(value));
    const double mb = double(value) / Limits::BytesPerMB;
    const double position = std::trunc(mb * 10000.0 / counter.limitMB);
    bar->setValue(int(std::clamp(position, 0.0, 10000.0)));
    if (value == 0)
        setFillColour(monitor, bar, Limits::Normal);
    if (mb > counter.warnMB && fillColour(bar) == Limits::Normal) {
        setFillColour(monitor, bar, Limits::Warned);
        if (warn)
            monitor->ShowBalloon(2, QString::fromUtf8(counter.warnTitle),
                                 QString::fromUtf8(counter.warnText));
    }
    if (mb > counter.limitMB && fillColour(bar) == Limits::Warned) {
        setFillColour(monitor, bar, Limits::Over);
        if (warn)
            monitor->ShowBalloon(2, QString::fromUtf8(counter.overTitle),
                                 QString::fromUtf8(counter.overText));
        monitor->DoLimitAction();
    }
}

} // namespace

void TFrmMonitor::SetDownloaded(bool warn, qint64 value)
{
    setCounter(this, DownloadCounter, Downloaded, labDownload, barDownload, warn, value);
}

void TFrmMonitor::SetUploaded(bool warn, qint64 value)
{
    setCounter(this, UploadCounter, Uploaded, labUpload, barUpload, warn, value);
}

void TFrmMonitor::DoLimitAction()
{
    if (miOLoff->isChecked())
        return;
    // A login or check running now would swallow the logout: act as soon as it has ended.
    if (accessBusy()) {
        m_limitActionPending = true;
        return;
    }
    runLimitAction();
}

void TFrmMonitor::runLimitAction()
{
    // The program is ending: no countdown and no dialog any more, and the exit has already logged out
    // when its setting asks for it; only a student who would stay logged in past the limit is logged out.
    if (m_destroyed) {
        if (LoggedIn && !AutoLogout)
            DoLogout();
        return;
    }
    if (LoggedIn) {
        miLogInOutClick();
        tKeepAlive->stop();
    }
    if (miOLrestart->isChecked())
        FrmShutdown->StartCountdown(2);
    else if (miOLshutdown->isChecked())
        FrmShutdown->StartCountdown(8);
}
