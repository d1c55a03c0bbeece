// A capture file replayed through the file:// source: malformed headers and records end the replay,
// never the program.
#include "fuzz/FuzzSupport.h"
#include "traffic/Upcapthread.h"

#include <QDeadlineTimer>
#include <QFile>
#include <pcap/pcap.h>

namespace {

QString capturePath;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz::setUp();
    capturePath = Fuzz::privateDirectory() + QStringLiteral("/replay.pcap");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    {
        QFile file(capturePath);
        Fuzz::check(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "capture file not written");
        file.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    const QByteArray device = "file://" + QFile::encodeName(capturePath);
    for (const QByteArray &filter : {downloadFilter("10.0.0.2"), uploadFilter("10.0.0.2")}) {
        TPcapThread thread(false, device, filter, PCAP_NETMASK_UNKNOWN, 0);
        if (!thread.OpenFailed)
            Fuzz::check(thread.wait(QDeadlineTimer(10000)), "replay does not end");
    }
    return 0;
}
