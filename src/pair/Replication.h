#pragma once
// What the pair replicates, seen through one small interface: a log of
// event records numbered without gaps, and one read mark per road. The
// active side reads its log and sends what the standby's log lacks; the
// standby appends the records with the active's numbers and takes the
// active's marks as they are. The event journal is such a log
// (JournalReplication); tests may use any other.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Gateway::Pair {

struct ReplicaRecord {
    static constexpr std::size_t kMaxPayload = 255;
    uint64_t sequence = 0;
    uint8_t kind = 0;
    uint32_t object = 0;
    uint32_t identity = 0;
    std::vector<uint8_t> payload;
};

struct ReplicaMark {
    std::string road;               // at most 255 bytes
    uint64_t mark = 1;              // the oldest sequence the road has not confirmed
    std::vector<uint64_t> ahead;    // confirmed at or above mark
    uint64_t dropped = 0;
    // A centre has taken an event of the road: it keeps its whole backlog
    // (a road never served keeps only its newest).
    bool served = false;
    bool operator==(const ReplicaMark& o) const
    {
        return road == o.road && mark == o.mark && ahead == o.ahead && dropped == o.dropped && served == o.served;
    }
};

// The pair thread's heartbeat never waits on the log: what a report needs
// (NextSequence, Tail) answers at once, the active's reads are tried
// (TryRead, TryMarks: "busy" instead of a wait) and tried again a moment
// later, the standby's appends, marks and starts anew run on a thread of the
// pair's own, and PartnerActs and SetServeLimit answer at once. A log in
// memory (the tests') never waits: the defaults call the plain forms.
class ReplicationLog {
public:
    virtual ~ReplicationLog() = default;
    // The sequence the next record gets.
    virtual uint64_t NextSequence() const = 0;
    // Where the log ends, as a report gives it: the next sequence, and the
    // record before it where Read(next - 1, 1) finds one.
    struct End {
        uint64_t next = 1;
        std::optional<ReplicaRecord> newest;
    };
    virtual End Tail() const
    {
        End end;
        end.next = NextSequence();
        std::vector<ReplicaRecord> tail;
        if (end.next > 1 && Read(end.next - 1, 1, tail) > 0)
            end.newest = std::move(tail.front());
        return end;
    }
    // Up to max records from sequence from on, appended to out; how many.
    // What is read never ends inside a group of the log (one value stored
    // into several objects), nor reaches into one still being stored: the
    // standby holds a value for all of its objects or for none. A group
    // that begins with the first record read comes whole, though longer
    // than max.
    virtual std::size_t Read(uint64_t from, std::size_t max, std::vector<ReplicaRecord>& out) const = 0;
    // As Read, or nothing at once (std::nullopt) while a writer of the log
    // holds it.
    virtual std::optional<std::size_t> TryRead(uint64_t from, std::size_t max, std::vector<ReplicaRecord>& out) const
    {
        return Read(from, max, out);
    }
    // The standby's append of the active's record; false when it does not
    // follow on (nothing appended).
    virtual bool AppendReplica(const ReplicaRecord& record) = 0;
    // The records of one frame, appended as one: no write, read or start of
    // the log finds a part of them. How many were appended (those before
    // the first that does not follow on).
    virtual std::size_t AppendReplicas(const std::vector<ReplicaRecord>& records)
    {
        std::size_t taken = 0;
        while (taken < records.size() && AppendReplica(records[taken]))
            ++taken;
        return taken;
    }
    virtual std::vector<ReplicaMark> Marks() const = 0;
    // As Marks, or std::nullopt at once while a writer of the log holds it.
    virtual std::optional<std::vector<ReplicaMark>> TryMarks() const { return Marks(); }
    virtual void SetMark(const ReplicaMark& mark) = 0;
    // Empties the log: the active's records are taken again from its first
    // (this log is not a copy of the active's). False: this log cannot.
    virtual bool Restart() { return false; }
    // While following (the standby), the log takes only the active's
    // records; its owner's own appends are dropped.
    virtual void SetFollowing(bool following) { (void)following; }
    // The partner reports itself active: what this side took of its own
    // since it began following is not the pair's (see
    // EventJournal::SetFollowing).
    virtual void PartnerActs() {}
    // The active's readers (its centres) get records below this sequence
    // only: what the standby holds; UINT64_MAX: all.
    virtual void SetServeLimit(uint64_t limit) { (void)limit; }
    // Calls hook (on the thread that changed the log, under no lock the
    // hook may take) after each record appended and each mark moved, until
    // set again; an empty hook ends it. The active side's pair thread
    // sleeps until then instead of looking for new records on a clock.
    virtual void SetChangeHook(std::function<void()> hook) { (void)hook; }
};

} // namespace Gateway::Pair
