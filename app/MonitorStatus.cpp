#include "app/Monitor.h"

#include "app/Status.h"
#include "app/Text.h"
#include "traffic/AccountingDay.h"
#include "traffic/LimitColours.h"
#include "traffic/Limits.h"

#include <QLabel>
#include <QProgressBar>

namespace {

// The limit state is the bar's colour, as the window and the tray picture show it.
StatusCounter counter(qint64 bytes, const QLabel *label, const QProgressBar *bar, double limitMB)
{
    const QColor state = bar->palette().color(QPalette::Highlight);
    return {bytes, label->text(), qint64(limitMB * Limits::BytesPerMB),
            state == Limits::Warned || state == Limits::Over, state == Limits::Over};
}

} // namespace

QByteArray TFrmMonitor::statusJson() const
{
    const TDateTime now = DateTime::now();
    // Until an overdue closing has run, the counters still belong to the day of their last traffic.
    const TDateTime start = AccountingDay::periodStart(closingOverdue(now) ? LastTransfer : now);
    Status status;
    status.download = counter(Downloaded, labDownload, barDownload, Limits::DownloadLimitMB);
    status.upload = counter(Uploaded, labUpload, barUpload, Limits::UploadLimitMB);
    status.loggedIn = LoggedIn;
    status.publicAddress = Text::fromCp1252(ExternalIP);
    status.periodStart = DateTime::toQDateTime(start);
    status.periodEnd = DateTime::toQDateTime(start + 1);
    // As the log file's record has it: a day without traffic has no last transfer.
    if (Downloaded > 0 || Uploaded > 0)
        status.lastTransfer = DateTime::toQDateTime(LastTransfer);
    status.version = QStringLiteral(ZEPA_VERSION);
    return ::statusJson(status);
}
