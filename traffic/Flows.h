#pragma once

// Qt's names for the fixed sizes, declared as Qt does: the capture helper, which has no Qt, counts flows
// with this file too.
typedef unsigned char quint8;
typedef unsigned short quint16;
typedef unsigned int quint32;
typedef unsigned long long quint64;

#include <array>
#include <cstddef>
#include <vector>

// One direction of a connection as the capture sees it. Addresses as the packet carries them (network
// byte order), ports in host order.
struct FlowKey
{
    quint32 localAddress = 0;
    quint32 remoteAddress = 0;
    quint16 localPort = 0;
    quint16 remotePort = 0;
    // The IP protocol (6 TCP, 17 UDP, others without ports); 0 for a packet whose header the snapshot
    // does not hold: its bytes count, but no program can be named for them.
    quint8 protocol = 0;

    bool operator==(const FlowKey &) const = default;
    bool readable() const { return protocol != 0; }
};

struct FlowKeyHash
{
    std::size_t operator()(const FlowKey &key) const noexcept;
};

// The bytes of one flow within a hand-over.
struct FlowBytes
{
    FlowKey key;
    quint64 bytes = 0;
};
using FlowBatch = std::vector<FlowBytes>;

// The bytes per flow of one hand-over, cheap enough to add to at every packet.
class FlowTable
{
public:
    // Flows a hand-over holds at most: a burst of many small flows hands its batch over earlier.
    static constexpr int Capacity = 256;

    // False when the table is full and key is new: the batch goes first. added says the key is new.
    bool add(const FlowKey &key, quint32 bytes, bool *added);
    // Adds to the flow added to last; false when the table was emptied since.
    bool addToLast(quint32 bytes)
    {
        if (m_last < 0)
            return false;
        m_slots[m_last].bytes += bytes;
        return true;
    }
    // Moves the flows to batch (emptied first) and empties the table.
    void takeInto(FlowBatch *batch);
    bool empty() const { return m_count == 0; }

private:
    static constexpr int SlotCount = 2 * Capacity;
    struct Slot
    {
        FlowKey key;
        quint64 bytes = 0;
        bool used = false;
    };
    std::array<Slot, SlotCount> m_slots{};
    std::array<quint16, Capacity> m_used{};
    int m_count = 0;
    int m_last = -1;
};

// The flow of a captured frame. linkType is the capture's (1: Ethernet; others are not read); in
// direction 0 (download) the destination is the local end, in direction 1 the source. False, with the
// unreadable key, when the snapshot holds no IPv4 header; ports stay 0 where it holds none.
bool readFlow(const unsigned char *frame, quint32 capturedLength, int linkType, int direction, FlowKey *key);
