#pragma once

// What passes between the capture threads and the capture helper (capture/) on their socket pair
// (SOCK_SEQPACKET, one message per send). The threads send commands as text (capture/Commands.h). The
// helper answers with a line of text starting with a lower-case word, or with one of the records below,
// which start with an upper-case tag. No Qt here: the helper includes this too.

#include <cstddef>
#include <cstdint>

namespace CaptureProtocol {

inline constexpr char BatchTag = 'B';
inline constexpr char FlowTag = 'F';

// Bytes of one flow; addresses as the packet carries them, ports in host order.
struct FlowRecord
{
    std::uint32_t localAddress;
    std::uint32_t remoteAddress;
    std::uint16_t localPort;
    std::uint16_t remotePort;
    std::uint8_t protocol;
    std::uint8_t unused[3];
    std::uint64_t bytes;
};

// A batch: the bytes counted since the last one, the kernel's drops since the helper started, then
// flowCount FlowRecords whose bytes add up to `bytes` when flows are attributed.
struct BatchHeader
{
    char tag;
    std::uint8_t unused[3];
    std::uint32_t flowCount;
    std::uint64_t bytes;
    std::uint64_t drops;
};

// A new flow, announced at once so that its program can be found while its socket lives.
struct FlowAnnouncement
{
    char tag;
    std::uint8_t unused[7];
    FlowRecord flow;
};

// Flows one batch holds at most: what waits for the program is merged into this many, the rest of the
// bytes into the flow of unknown owner.
inline constexpr std::size_t MaxFlows = 1024;
inline constexpr std::size_t MaxMessage = sizeof(BatchHeader) + MaxFlows * sizeof(FlowRecord);

} // namespace CaptureProtocol
