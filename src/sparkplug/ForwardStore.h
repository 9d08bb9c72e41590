#pragma once
// The edge node's store-and-forward queue: the changes that could not be
// published (no broker, no primary host, or published but not yet
// confirmed when the connection went), oldest first, in memory. Appending
// to a full store drops the oldest change and counts it.
//
// What survives a restart is kept below it: each change names its source
// (the event journal's sequence of the event it came from, as the node's
// protocol encodes it), and the journal holds that event for the node's
// road until the store says the change left, confirmed or dropped. After a
// restart the journal hands the node every such event again. A change of no
// source (an output's result, or a gateway without its journal) lives in
// memory only.
//
// Three positions run over the queue: the oldest change kept (head), the
// next change to publish (sent) and the end (tail). Changes between head
// and sent are published and wait for their confirmation; Confirm moves
// head, Rewind moves sent back to head (the connection went before the
// confirmation).
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace Gateway::Sparkplug {

struct StoredChange {
    uint32_t device = 0;     // the device's index in the node's model
    uint32_t metric = 0;
    uint64_t timestamp = 0;  // UTC ms
    uint64_t bits = 0;       // the value: the double's, the integer's or the flag's bits
    int32_t quality = 0;
    // Where the change came from, for its confirmation (the protocol's
    // token); 0: nowhere to confirm.
    uint64_t source = 0;
};

class ForwardStore {
public:
    // A change leaves the store: confirmed by the broker (or sent, at QoS 0),
    // or dropped because the store was full.
    using Leaving = std::function<void(const StoredChange&, bool dropped)>;

    explicit ForwardStore(uint64_t capacity);

    void SetLeaving(Leaving leaving) { m_leaving = std::move(leaving); }
    // Appends; a full store drops its oldest change first (Dropped counts it).
    void Append(const StoredChange& change);
    // Up to max changes from sent on, in order; sent moves past them.
    std::size_t TakeUnsent(std::size_t max, std::vector<StoredChange>& out);
    // The count oldest published changes are confirmed: head moves on.
    void Confirm(uint64_t count);
    // Every published change not confirmed is to be published again.
    void Rewind() { m_sent = 0; }

    uint64_t Size() const { return m_changes.size(); }
    uint64_t Unsent() const { return m_changes.size() - m_sent; }
    uint64_t Capacity() const { return m_capacity; }
    uint64_t Dropped() const { return m_dropped; }

private:
    uint64_t m_capacity;
    std::deque<StoredChange> m_changes;  // head first
    std::size_t m_sent = 0;              // changes at the front published, not confirmed
    uint64_t m_dropped = 0;
    Leaving m_leaving;
};

} // namespace Gateway::Sparkplug
