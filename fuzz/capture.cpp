// A capture file replayed through the file:// source: malformed headers and records end the replay,
// never the program, and the bytes handed over are those of the records the filter passes, each of
// them with its flow.
#include "fuzz/FuzzSupport.h"
#include "traffic/Upcapthread.h"

#include <QDeadlineTimer>
#include <QFile>
#include <pcap/pcap.h>

#include <optional>
#include <unordered_map>

namespace {

QString capturePath;

// Counted apart from the thread: libpcap's own reader over the same file and filter, each passing record
// adding its wire length less the Ethernet header. A damaged record ends both reads at the same place.
// Empty when the filter does not compile for the file's link type, or the file does not open.
using FlowSums = std::unordered_map<FlowKey, quint64, FlowKeyHash>;

std::optional<quint64> independentCount(const QByteArray &path, const QByteArray &filter, int direction,
                                        FlowSums *flows)
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t *handle = pcap_open_offline(path.constData(), errbuf);
    if (!handle)
        return std::nullopt;
    bpf_program program = {};
    if (pcap_compile(handle, &program, filter.constData(), 1, PCAP_NETMASK_UNKNOWN) < 0) {
        pcap_close(handle);
        return std::nullopt;
    }
    quint64 sum = 0;
    pcap_pkthdr *header = nullptr;
    const u_char *packet = nullptr;
    while (pcap_next_ex(handle, &header, &packet) == 1) {
        if (pcap_offline_filter(&program, header, packet) != 0 && header->len > 14) {
            sum += header->len - 14;
            FlowKey key;
            readFlow(packet, header->caplen, pcap_datalink(handle), direction, &key);
            (*flows)[key] += header->len - 14;
        }
    }
    pcap_freecode(&program);
    pcap_close(handle);
    return sum;
}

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
    const QByteArray path = QFile::encodeName(capturePath);
    const QByteArray filters[] = {downloadFilter("10.0.0.2"), uploadFilter("10.0.0.2")};
    for (int direction = 0; direction < 2; ++direction) {
        FlowSums expectedFlows;
        const std::optional<quint64> expected =
            independentCount(path, filters[direction], direction, &expectedFlows);
        TPcapThread thread(true, "file://" + path, "10.0.0.2", direction);
        Fuzz::check(thread.OpenFailed() == !expected.has_value(), "opened where the reader did not, or not");
        if (thread.OpenFailed())
            continue;
        // Handed over on the capture thread itself, which is done with the sum once it has ended.
        quint64 handedOver = 0;
        bool wrongDirection = false;
        bool flowsDiffer = false;
        FlowSums handedOverFlows;
        bool unreadableAnnounced = false;
        thread.attributeFlows([&](const FlowKey &key) { unreadableAnnounced |= !key.readable(); });
        QObject::connect(
            &thread, &TPcapThread::trafficCounted, &thread,
            [&](quint32 count, int to, const FlowBatch &flows) {
                handedOver += count;
                wrongDirection = wrongDirection || to != direction;
                quint64 sum = 0;
                for (const FlowBytes &flow : flows) {
                    sum += flow.bytes;
                    handedOverFlows[flow.key] += flow.bytes;
                }
                flowsDiffer = flowsDiffer || sum != count;
            },
            Qt::DirectConnection);
        thread.start();
        Fuzz::check(thread.wait(QDeadlineTimer(10000)), "replay does not end");
        Fuzz::check(!wrongDirection, "bytes handed over for the other direction");
        Fuzz::check(handedOver == *expected, "bytes handed over differ from the file's");
        Fuzz::check(!flowsDiffer, "the flows of a hand-over do not add up to its count");
        Fuzz::check(handedOverFlows == expectedFlows, "bytes handed over with another flow than their own");
        Fuzz::check(!unreadableAnnounced, "a flow without a readable header announced");
    }
    return 0;
}
