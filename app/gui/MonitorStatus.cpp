/*
 * Builds the monitor's status report by filling a Status from the limits, session, accounting,
 * capture and program-use objects, then serialising it with the global statusJson. The helper
 * counter turns one direction's byte count and limit state into a StatusCounter.
 */
#include "app/gui/Monitor.h"

#include "app/Status.h"
#include "app/Text.h"
#include "traffic/AccountingDay.h"
#include "traffic/Limits.h"
#include "traffic/ProgramUse.h"

namespace {

StatusCounter counter(qint64 bytes, LimitState state, double limitMB)
{
    // The limit goes from megabytes to bytes; any state but Normal marks the counter warned, and
    // only Over marks it over. For example, Warned gives warned true and over false.
    return {bytes, FormatMegabytes(bytes), qint64(limitMB * Limits::BytesPerMB), state != LimitState::Normal,
            state == LimitState::Over};
}

} // namespace

QByteArray TFrmMonitor::statusJson() const
{
    const TDateTime now = DateTime::now();
    // Until an overdue closing has run, the counters still belong to the day of their last traffic.
    const TDateTime start =
        AccountingDay::periodStart(accounting->closingOverdue(now) ? accounting->LastTransfer : now);
    // Read once, so the counters and the program shares below rest on the same totals.
    const qint64 downloaded = limits->Downloaded();
    const qint64 uploaded = limits->Uploaded();
    Status status;
    status.download = counter(downloaded, limits->downloadState, Limits::DownloadLimitMB);
    status.upload = counter(uploaded, limits->uploadState, Limits::UploadLimitMB);
    status.loggedIn = session->LoggedIn;
    status.publicAddress = Text::fromCp1252(session->ExternalIP);
    status.periodStart = DateTime::toQDateTime(start);
    status.periodEnd = DateTime::toQDateTime(start + 1);
    // As the log file's record has it: a day without traffic has no last transfer.
    if (downloaded > 0 || uploaded > 0)
        status.lastTransfer = DateTime::toQDateTime(accounting->LastTransfer);
    status.version = QStringLiteral(ZEPA_VERSION);
    status.droppedPackets = capture->droppedPackets();
    status.captureRestarts = capture->helperRestarts();
    status.countingPaused = capture->paused();
    // Without programUse, the programs list stays empty.
    if (programUse) {
        for (const ProgramShare &share : ProgramUse::top(programUse->current(downloaded, uploaded)))
            status.programs.append({share.program, share.downloaded, share.uploaded});
    }
    return ::statusJson(status);
}
