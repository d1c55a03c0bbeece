#pragma once

// The capture helper's count of the frames its filter passed, apart from the capture itself (no libpcap
// here), so that a capture file's records can be fed to it too.

#include "traffic/Flows.h"

#include <cstdint>
#include <cstring>

class FrameCounter
{
public:
    static constexpr std::uint32_t BatchBytes = 100000;

    virtual ~FrameCounter() = default;

    // 0 download, 1 upload: which end of a frame is the local one.
    void setDirection(int direction) { m_direction = direction; }
    int direction() const { return m_direction; }
    // Keep the bytes per flow beside the count.
    void keepFlows() { m_flows = true; }

    // One frame as captured: its bytes on the wire, the Ethernet header not counted (a runt adds nothing).
    void count(std::uint32_t wireLength, const unsigned char *frame, std::uint32_t capturedLength,
               int linkType)
    {
        if (wireLength <= 14)
            return;
        const std::uint32_t bytes = wireLength - 14;
        if (m_flows)
            addFlow(frame, capturedLength, bytes, linkType);
        m_pending += bytes;
        if (m_pending >= BatchBytes)
            batch();
    }

    // Hands what is pending over now; nothing when nothing is.
    void batch();

protected:
    // A batch: its bytes, and the same bytes per flow when flows are kept.
    virtual void batchCounted(std::uint64_t bytes, const FlowBatch &flows) = 0;
    // A flow with a readable header, new in the batch being counted.
    virtual void flowAdded(const FlowKey &key) = 0;

private:
    // A plain IPv4 frame over Ethernet, no options, not a later fragment: its flow is in bytes 23 and 26-37.
    static bool plainFrame(const unsigned char *frame, std::uint32_t capturedLength, int linkType)
    {
        return linkType == 1 && capturedLength >= 38 && frame[12] == 0x08 && frame[13] == 0x00 &&
               frame[14] == 0x45 && (frame[20] & 0x1f) == 0 && frame[21] == 0;
    }

    // Whether a plain frame names the flow kept in last (protocol, then addresses and ports); compared in
    // three loads rather than through a call to memcmp, as it is asked at nearly every packet.
    static bool sameFlow(const unsigned char *frame, const unsigned char *last)
    {
        std::uint64_t addresses = 0;
        std::uint64_t lastAddresses = 0;
        std::uint32_t ports = 0;
        std::uint32_t lastPorts = 0;
        std::memcpy(&addresses, frame + 26, sizeof addresses);
        std::memcpy(&lastAddresses, last + 1, sizeof lastAddresses);
        std::memcpy(&ports, frame + 34, sizeof ports);
        std::memcpy(&lastPorts, last + 9, sizeof lastPorts);
        return frame[23] == last[0] && addresses == lastAddresses && ports == lastPorts;
    }

    void addFlow(const unsigned char *frame, std::uint32_t capturedLength, std::uint32_t bytes, int linkType)
    {
        // Most packets continue the flow of the one before: the same bytes name it, without reading it again.
        const bool plain = plainFrame(frame, capturedLength, linkType);
        if (plain && m_lastPlain && sameFlow(frame, m_lastFlow) && m_table.addToLast(bytes))
            return;
        addNewFlow(frame, capturedLength, bytes, linkType, plain);
    }
    void addNewFlow(const unsigned char *frame, std::uint32_t capturedLength, std::uint32_t bytes,
                    int linkType, bool plain);

    int m_direction = 0;
    bool m_flows = false;
    std::uint64_t m_pending = 0;
    FlowTable m_table;
    FlowBatch m_batch;
    // The protocol, addresses and ports of the last plain frame, whose flow the table added to last.
    unsigned char m_lastFlow[13] = {};
    bool m_lastPlain = false;
};
