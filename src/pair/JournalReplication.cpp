/*
 * Presents an event journal as a replication log by translating between the journal's EventRecord
 * and RoadMark and the replication side's ReplicaRecord and ReplicaMark. Reads go to the journal
 * first and convert what comes back, while appends convert first and pass on only records that
 * fit. The shared journal pointer is the only member used here, so sequence numbers, marks and
 * limits live in the journal. The methods use that pointer unchecked, so it must not be null.
 */
#include "pair/JournalReplication.h"

#include <algorithm>

#include "database/journal/EventJournal.h"

namespace Gateway::Pair {

using Database::Journal::EventRecord;
using Database::Journal::RoadMark;

JournalReplication::JournalReplication(std::shared_ptr<Database::Journal::EventJournal> journal)
    : m_journal(std::move(journal))
{
}

uint64_t JournalReplication::NextSequence() const
{
    return m_journal->NextSequence();
}

namespace {

// The active's record as the journal keeps it; false when its payload is
// longer than a journal's record takes.
bool ToEvent(const ReplicaRecord& c, EventRecord& r)
{
    // Tested before anything is copied, since the length is narrowed to eight bits and the copy
    // below has no bound of its own. A refused record leaves r untouched.
    if (c.payload.size() > EventRecord::kMaxPayload)
        return false;
    r.sequence = c.sequence;
    r.kind = c.kind;
    r.object = c.object;
    r.identity = c.identity;
    r.payloadLength = static_cast<uint8_t>(c.payload.size());
    std::copy(c.payload.begin(), c.payload.end(), r.payload.begin());
    return true;
}

ReplicaRecord FromEvent(const EventRecord& r)
{
    ReplicaRecord c;
    c.sequence = r.sequence;
    c.kind = r.kind;
    c.object = r.object;
    c.identity = r.identity;
    // The stored length is capped at the array's size, so an oversized value cannot make the copy
    // run past the payload.
    c.payload.assign(r.payload.begin(), r.payload.begin() + std::min<std::size_t>(r.payloadLength, r.payload.size()));
    return c;
}

std::vector<ReplicaMark> FromMarks(const std::vector<RoadMark>& marks)
{
    std::vector<ReplicaMark> out;
    // The values are matched by position, so their order must follow the field order of
    // ReplicaMark.
    for (const RoadMark& m : marks)
        out.push_back(ReplicaMark{m.road, m.mark, m.ahead, m.dropped, m.served});
    return out;
}

} // namespace

ReplicationLog::End JournalReplication::Tail() const
{
    const Database::Journal::EventJournal::End end = m_journal->Tail();
    End out;
    out.next = end.next;
    // When the journal holds no record, newest keeps its initial value and only next is filled in.
    if (end.held)
        out.newest = FromEvent(end.newest);
    return out;
}

std::size_t JournalReplication::Read(uint64_t from, std::size_t max, std::vector<ReplicaRecord>& out) const
{
    std::vector<EventRecord> records;
    const std::size_t n = m_journal->ReadWhole(from, max, records);
    // Appends to out without clearing it. The count returned is the journal's own.
    for (const EventRecord& r : records)
        out.push_back(FromEvent(r));
    return n;
}

std::optional<std::size_t> JournalReplication::TryRead(uint64_t from, std::size_t max,
                                                       std::vector<ReplicaRecord>& out) const
{
    std::vector<EventRecord> records;
    std::size_t n = 0;
    // An empty optional means the journal declined the attempt, which differs from a read that
    // returns 0; out is unchanged then.
    if (!m_journal->TryReadWhole(from, max, records, n))
        return std::nullopt;
    for (const EventRecord& r : records)
        out.push_back(FromEvent(r));
    return n;
}

bool JournalReplication::AppendReplica(const ReplicaRecord& c)
{
    EventRecord r;
    // An oversized record stops here and never reaches the journal.
    return ToEvent(c, r) && m_journal->AppendReplica(r);
}

std::size_t JournalReplication::AppendReplicas(const std::vector<ReplicaRecord>& records)
{
    std::vector<EventRecord> events(records.size());
    std::size_t n = 0;
    // Stops at the first record that does not fit, so only an unbroken leading part is appended.
    // If the third of five is too long, n is 2 and the last three are left out, even if they would
    // fit.
    while (n < records.size() && ToEvent(records[n], events[n]))
        ++n;
    events.resize(n);
    return m_journal->AppendReplicas(events);
}

std::vector<ReplicaMark> JournalReplication::Marks() const
{
    return FromMarks(m_journal->Marks());
}

std::optional<std::vector<ReplicaMark>> JournalReplication::TryMarks() const
{
    std::vector<RoadMark> marks;
    if (!m_journal->TryMarks(marks))
        return std::nullopt;
    return FromMarks(marks);
}

void JournalReplication::SetMark(const ReplicaMark& c)
{
    RoadMark m;
    m.road = c.road;
    m.mark = c.mark;
    m.ahead = c.ahead;
    m.dropped = c.dropped;
    m.served = c.served;
    m_journal->SetMark(m);
}

bool JournalReplication::Restart()
{
    m_journal->Clear();
    return true;
}

void JournalReplication::SetFollowing(bool following)
{
    m_journal->SetFollowing(following);
}

void JournalReplication::PartnerActs()
{
    m_journal->PartnerActs();
}

void JournalReplication::SetServeLimit(uint64_t limit)
{
    m_journal->SetServeLimit(limit);
}

void JournalReplication::SetChangeHook(std::function<void()> hook)
{
    // An empty hook has to be handled apart: wrapped in the lambdas below it would look set and
    // throw when called. Otherwise both lambdas keep a copy and drop the argument, so the hook
    // learns that something changed but not what.
    if (!hook) {
        m_journal->SetAppendHook(nullptr);
        m_journal->SetMarkHook(nullptr);
        return;
    }
    m_journal->SetAppendHook([hook](const EventRecord&) { hook(); });
    m_journal->SetMarkHook([hook](const RoadMark&) { hook(); });
}

} // namespace Gateway::Pair
