/*
 * Counts a frame's bytes into its flow and remembers the last frame's plain header bytes. When the
 * flow table is full, it first hands the table over as a batch, then adds the frame again. batch()
 * reports pending bytes together with the flows taken.
 */
#include "capture/Counter.h"

void FrameCounter::addNewFlow(const unsigned char *frame, std::uint32_t capturedLength, std::uint32_t bytes,
                              int linkType, bool plain)
{
    m_lastPlain = plain;
    if (plain) {
        m_lastFlow[0] = frame[23];
        std::memcpy(m_lastFlow + 1, frame + 26, 12);
    }
    FlowKey key;
    readFlow(frame, capturedLength, linkType, m_direction, &key);
    bool added = false;
    if (!m_table.add(key, bytes, &added)) {
        // More flows than a batch holds: the batch goes first, so every byte keeps its flow.
        batch();
        m_table.add(key, bytes, &added);
    }
    if (added && key.readable())
        flowAdded(key);
}

void FrameCounter::batch()
{
    m_table.takeInto(&m_batch);
    const std::uint64_t bytes = m_pending;
    m_pending = 0;
    // With no bytes and no flows there is nothing to report, and no signal is sent.
    if (bytes == 0 && m_batch.empty())
        return;
    batchCounted(bytes, m_batch);
}
