#include "traffic/Flows.h"

namespace {

constexpr int LinkEthernet = 1;
constexpr quint32 EthernetHeader = 14;
constexpr quint32 VlanTag = 4;

quint16 read16(const unsigned char *p)
{
    return quint16(p[0] << 8 | p[1]);
}

quint32 readRaw32(const unsigned char *p)
{
    // As the packet holds it: the address stays in network byte order.
    quint32 value;
    __builtin_memcpy(&value, p, sizeof value);
    return value;
}

} // namespace

std::size_t FlowKeyHash::operator()(const FlowKey &key) const noexcept
{
    // The remote end varies most between flows; the multiplier spreads it over the high bits too.
    const quint64 ports = quint64(key.localPort) << 16 | key.remotePort;
    const quint64 mixed = (quint64(key.remoteAddress) << 32 | ports) ^ (quint64(key.localAddress) << 8) ^
                          quint64(key.protocol) << 56;
    const quint64 spread = mixed * 0x9E3779B97F4A7C15ULL;
    return std::size_t(spread ^ spread >> 29);
}

bool readFlow(const unsigned char *frame, quint32 capturedLength, int linkType, int direction, FlowKey *key)
{
    *key = FlowKey();
    if (linkType != LinkEthernet || capturedLength < EthernetHeader)
        return false;
    quint32 ip = EthernetHeader;
    quint16 type = read16(frame + 12);
    if (type == 0x8100 && capturedLength >= EthernetHeader + VlanTag) {
        type = read16(frame + 16);
        ip += VlanTag;
    }
    if (type != 0x0800 || capturedLength < ip + 20)
        return false;
    const unsigned char *header = frame + ip;
    const quint32 headerLength = (header[0] & 0x0f) * 4u;
    if (header[0] >> 4 != 4 || headerLength < 20)
        return false;
    const quint32 source = readRaw32(header + 12);
    const quint32 destination = readRaw32(header + 16);
    key->protocol = header[9];
    key->localAddress = direction == 0 ? destination : source;
    key->remoteAddress = direction == 0 ? source : destination;
    // A later fragment carries no ports; neither does a protocol without them.
    const bool laterFragment = (read16(header + 6) & 0x1fff) != 0;
    const bool hasPorts = key->protocol == 6 || key->protocol == 17;
    if (hasPorts && !laterFragment && capturedLength >= ip + headerLength + 4) {
        const quint16 sourcePort = read16(header + headerLength);
        const quint16 destinationPort = read16(header + headerLength + 2);
        key->localPort = direction == 0 ? destinationPort : sourcePort;
        key->remotePort = direction == 0 ? sourcePort : destinationPort;
    }
    // Protocol 0 is IPv6 hop-by-hop options, never seen over IPv4: it stays the unreadable mark.
    return key->protocol != 0;
}

bool FlowTable::add(const FlowKey &key, quint32 bytes, bool *added)
{
    *added = false;
    // Most packets belong to the flow of the packet before.
    if (m_last >= 0 && m_slots[m_last].key == key) {
        m_slots[m_last].bytes += bytes;
        return true;
    }
    std::size_t index = FlowKeyHash()(key) & (SlotCount - 1);
    while (m_slots[index].used) {
        if (m_slots[index].key == key) {
            m_slots[index].bytes += bytes;
            m_last = int(index);
            return true;
        }
        index = (index + 1) & (SlotCount - 1);
    }
    if (m_count == Capacity)
        return false;
    m_slots[index] = {key, bytes, true};
    m_used[m_count++] = quint16(index);
    m_last = int(index);
    *added = true;
    return true;
}

void FlowTable::takeInto(FlowBatch *batch)
{
    batch->clear();
    for (int i = 0; i < m_count; ++i) {
        Slot &slot = m_slots[m_used[i]];
        batch->push_back({slot.key, slot.bytes});
        slot = Slot();
    }
    m_count = 0;
    m_last = -1;
}
