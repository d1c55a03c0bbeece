/*
 * Appends a record to a log file with a single raw POSIX write, and when that write comes up short
 * it truncates the file back to the length it had before, so the caller sees either the whole
 * record or a failure with a reason.
 */
#include "platform/LogFile.h"

#include "platform/SystemError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace LogFile {

bool append(const QString &path, const QByteArray &record, QString *why)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (why)
            *why = SystemError::text(errno);
        return false;
    }
    // The end offset before writing, so that a short write can be cut back to it; when lseek
    // fails, nothing is cut.
    const off_t before = ::lseek(fd, 0, SEEK_END);
    // One write: a reader never sees a record in two pieces.
    const ssize_t written = ::write(fd, record.constData(), size_t(record.size()));
    // A short write sets no errno, so it is reported as a full disk.
    const int error = written < 0 ? errno : ENOSPC;
    const bool whole = written == ssize_t(record.size());
    if (!whole && before >= 0) [[maybe_unused]]
        const int cut = ::ftruncate(fd, before);
    ::close(fd);
    if (!whole && why)
        *why = SystemError::text(error);
    return whole;
}

} // namespace LogFile
