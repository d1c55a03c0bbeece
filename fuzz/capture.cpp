// A capture file's records through the capture helper's counter (capture/Counter.h), both directions,
// each record as the helper's filter passes it: the bytes handed over are those of the passing records
// (a record claiming almost 4 GiB included), each of them with its flow, and no flow without a readable
// header is announced.
#include "campus/Campus.h"
#include "capture/Commands.h"
#include "capture/Counter.h"
#include "fuzz/FuzzSupport.h"

#include <QFile>
#include <pcap/pcap.h>

#include <arpa/inet.h>
#include <string>
#include <unordered_map>

namespace {

QString capturePath;

using FlowSums = std::unordered_map<FlowKey, quint64, FlowKeyHash>;

class Counted : public FrameCounter
{
public:
    quint64 bytes = 0;
    FlowSums flows;
    bool flowsDiffer = false;
    bool unreadableAnnounced = false;

protected:
    void batchCounted(std::uint64_t batchBytes, const FlowBatch &batch) override
    {
        bytes += batchBytes;
        quint64 sum = 0;
        for (const FlowBytes &flow : batch) {
            sum += flow.bytes;
            flows[flow.key] += flow.bytes;
        }
        flowsDiffer = flowsDiffer || sum != batchBytes;
    }
    void flowAdded(const FlowKey &key) override
    {
        unreadableAnnounced = unreadableAnnounced || !key.readable();
    }
};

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
    in_addr local = {};
    inet_pton(AF_INET, "10.0.0.2", &local);
    for (int direction = 0; direction < 2; ++direction) {
        char errbuf[PCAP_ERRBUF_SIZE] = {};
        pcap_t *handle = pcap_open_offline(path.constData(), errbuf);
        if (!handle)
            return 0;
        bpf_program program = {};
        const std::string filter = captureFilter(direction, local.s_addr, Campus::CampusNetPrefix);
        if (pcap_compile(handle, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) < 0) {
            pcap_close(handle);
            continue;
        }
        Counted counted;
        counted.setDirection(direction);
        counted.keepFlows();
        // Counted apart from the counter: each passing record adds its wire length less the Ethernet
        // header to the sum and to its flow.
        quint64 expected = 0;
        FlowSums expectedFlows;
        const int linkType = pcap_datalink(handle);
        pcap_pkthdr *header = nullptr;
        const u_char *packet = nullptr;
        while (pcap_next_ex(handle, &header, &packet) == 1) {
            if (pcap_offline_filter(&program, header, packet) == 0)
                continue;
            counted.count(header->len, packet, header->caplen, linkType);
            if (header->len > 14) {
                expected += header->len - 14;
                FlowKey key;
                readFlow(packet, header->caplen, linkType, direction, &key);
                expectedFlows[key] += header->len - 14;
            }
        }
        counted.batch();
        pcap_freecode(&program);
        pcap_close(handle);
        Fuzz::check(counted.bytes == expected, "bytes handed over differ from the file's");
        Fuzz::check(!counted.flowsDiffer, "the flows of a hand-over do not add up to its count");
        Fuzz::check(counted.flows == expectedFlows, "bytes handed over with another flow than their own");
        Fuzz::check(!counted.unreadableAnnounced, "a flow without a readable header announced");
    }
    return 0;
}
