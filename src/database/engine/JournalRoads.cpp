/*
 * Writes input events into one shared journal and lets several readers, called roads, take them
 * from it at their own pace. Append encodes a record and stores it; a read moves the road's cursor
 * for that kind and notes the event as pending. A pending event is confirmed by Ack or moved by
 * HandOver to a second list, which the Confirm calls settle and Return gives back to the cursor.
 * Reading, confirming, returning and releasing first compare the journal's epoch, because a change
 * voids both lists. Attach must come before a road can read, and SetIdentities before stored
 * events can be matched to objects.
 */
#include "database/engine/JournalRoads.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "system/time/Clock.h"

namespace Database {

using JournalRoadsPending = JournalRoads::PendingRead;

namespace {

namespace pt = boost::posix_time;

// The lowest int64 marks a missing time, so zero and negative counts stay usable for 1970 and
// earlier.
constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();

// Microseconds since 1970-01-01: one and a half seconds after that midnight gives 1500000. Every
// special value, the infinities included, becomes kNoTime and so comes back from MicrosToTime as
// not_a_date_time.
int64_t TimeToMicros(const Time& time)
{
    if (time.is_special())
        return kNoTime;
    static const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return (time - epoch).total_microseconds();
}

// The sentinel has to be tested before the addition, since as an ordinary count it would be taken
// for a real offset from 1970.
Time MicrosToTime(int64_t micros)
{
    if (micros == kNoTime)
        return Time(boost::date_time::not_a_date_time);
    static const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return epoch + pt::microseconds(micros);
}

// Little-endian fields at a position of the payload.
struct Writer {
    // Held by reference, so the record must outlive the writer.
    Journal::EventRecord& record;
    // Starting at a record's payloadLength instead of 0 adds fields behind those already there, as
    // appendKind does for the stored time.
    std::size_t at = 0;
    // Writes the low byte first: put(258, 2) stores 2, then 1. There is no bounds check here, so
    // the payload has to hold the longest record, a counter's 14 bytes of fields plus 8 of stored
    // time, 22 in all.
    void put(uint64_t v, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            record.payload[at++] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
        // Updated after every field, so the length matches what has been written without a closing
        // call.
        record.payloadLength = static_cast<uint8_t>(at);
    }
};

// Reads back what Writer wrote. The ok flag stays false once a field did not fit, so a caller can
// fetch all its fields and test ok once at the end.
struct Reader {
    const Journal::EventRecord& record;
    std::size_t at = 0;
    bool ok = true;
    uint64_t get(int bytes)
    {
        // A field that would run past the payload gives 0 and leaves the position where it is; the
        // 0 means nothing until ok has been checked.
        if (at + static_cast<std::size_t>(bytes) > record.payloadLength) {
            ok = false;
            return 0;
        }
        uint64_t v = 0;
        // Goes from the highest byte down: the bytes 2, 1 give first 1, then 1 * 256 + 2 = 258.
        for (int i = bytes - 1; i >= 0; --i)
            v = v << 8 | record.payload[at + static_cast<std::size_t>(i)];
        at += static_cast<std::size_t>(bytes);
        return v;
    }
};

// Copies the bit pattern instead of converting the number, so fractions, infinities and NaN come
// back from BitsFloat as they were.
uint32_t FloatBits(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

float BitsFloat(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

} // namespace

// The journal must not be null, and m_journal has to be declared ahead of m_epoch in the class,
// because the epoch is read through the member.
JournalRoads::JournalRoads(std::shared_ptr<Journal::EventJournal> journal)
    : m_journal(std::move(journal)), m_epoch(m_journal->Epoch())
{
    // Each kind starts with an empty list, not a null pointer: Resolve and appendKind dereference
    // it without a test.
    for (Identities& identities : m_identities)
        identities = std::make_shared<const std::vector<uint32_t>>();
}

void JournalRoads::followEpoch()
{
    const uint64_t epoch = m_journal->Epoch();
    if (epoch == m_epoch)
        return;
    // The journal began or ended following another's, or was emptied: what
    // was handed out before is void, and each road reads again from its
    // mark (the active side's mark where the journal followed it).
    m_epoch = epoch;
    for (Road& road : m_roads) {
        if (!road.attached)
            continue;
        // Sequences on both lists belong to the old epoch; confirming one now could confirm a
        // different event, so they go before the cursor is set anew.
        for (int k = 0; k < KindCount; ++k) {
            road.pending[k].clear();
            road.handedOver[k].clear();
            if (road.reads[k])
                road.cursor[k] = m_journal->MarkOf(road.id[k]).mark;
        }
    }
}

void JournalRoads::SetIdentities(Kind kind, std::vector<uint32_t> identities)
{
    SetIdentities(kind, std::make_shared<const std::vector<uint32_t>>(std::move(identities)));
}

// A null list counts as an empty one. The call replaces the whole list of the kind and rebuilds
// the sorted index that Resolve searches; the two must change together.
void JournalRoads::SetIdentities(Kind kind, Identities identities)
{
    m_identities[kind] = identities ? std::move(identities) : std::make_shared<const std::vector<uint32_t>>();
    // Taken from the member, because the parameter has been moved from by now.
    const std::vector<uint32_t>& keys = *m_identities[kind];
    std::vector<uint32_t>& order = m_byIdentity[kind];
    order.resize(keys.size());
    order.shrink_to_fit();
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<uint32_t>(i);
    // Sorts object indexes by their identity: identities 30, 10, 20 give the order 1, 2, 0. Equal
    // identities end up side by side, which lets Resolve count them; the index as second key makes
    // the order definite.
    std::sort(order.begin(), order.end(),
              [&keys](uint32_t a, uint32_t b) { return keys[a] != keys[b] ? keys[a] < keys[b] : a < b; });
}

// Bit k of kinds asks for kind k, and StoredTimeBit asks for the storage time on events without
// their own. Attaching again drops the pending reads and starts from the mark, so events read but
// not confirmed are read once more.
void JournalRoads::Attach(uint32_t bufferId, const std::string& road, uint32_t kinds)
{
    static const char* const names[KindCount] = {"/DI", "/AI", "/CI"};
    // Growing the vector may move the roads, so no reference to a Road may be kept across this
    // call.
    if (bufferId >= m_roads.size())
        m_roads.resize(bufferId + 1);
    Road& r = m_roads[bufferId];
    r.attached = true;
    r.storedTime = (kinds & StoredTimeBit) != 0;
    for (int k = 0; k < KindCount; ++k) {
        r.reads[k] = (kinds >> k & 1u) != 0;
        r.pending[k].clear();
        r.served[k] = false;
        // The id and cursor of a kind that is not read are not set here, so other methods must
        // test reads before using them.
        if (!r.reads[k])
            continue;
        // Each kind is a road of its own in the journal, with its own mark: a road named "x"
        // becomes "x/DI", "x/AI" and "x/CI".
        r.id[k] = m_journal->Road(road + names[k], 1u << k);
        r.cursor[k] = m_journal->MarkOf(r.id[k]).mark;
    }
}

// Finds the time appendKind added to an event that had none. An event with its own tag ends right
// after its fields and yields not_a_date_time.
Time JournalRoads::StoredTime(const Journal::EventRecord& record)
{
    // The fields' length of each kind; the stored time follows them.
    static const std::size_t fields[KindCount] = {10, 13, 14};
    if (record.kind >= KindCount || record.payloadLength < fields[record.kind] + 8)
        return Time(boost::date_time::not_a_date_time);
    Reader r{record, fields[record.kind]};
    return MicrosToTime(static_cast<int64_t>(r.get(8)));
}

void JournalRoads::KeepWhileIdle(uint32_t bufferId, Kind kind, uint64_t events)
{
    if (IsRoad(bufferId) && m_roads[bufferId].reads[kind])
        m_journal->KeepWhileIdle(m_roads[bufferId].id[kind], events);
}

// Finds the object's present index for a stored event, since objects may have changed places after
// it was written. With identities 30, 10, 20, a record of object 0 with identity 20 resolves to 2.
// Gives -1 for an unknown kind, an absent identity or one that several objects share.
int JournalRoads::Resolve(const Journal::EventRecord& record) const
{
    if (record.kind >= KindCount)
        return -1;
    const std::vector<uint32_t>& identities = *m_identities[record.kind];
    // The usual case, an object still in its old place, needs no search. It also settles a shared
    // identity when the record's own place still carries it.
    if (record.object < identities.size() && identities[record.object] == record.identity)
        return static_cast<int>(record.object);
    const std::vector<uint32_t>& order = m_byIdentity[record.kind];
    // The two searches call their comparison with the arguments in opposite order, index first
    // here and key first below.
    const auto first = std::lower_bound(order.begin(), order.end(), record.identity,
                                        [&identities](uint32_t index, uint32_t key) { return identities[index] < key; });
    const auto last = std::upper_bound(first, order.end(), record.identity,
                                       [&identities](uint32_t key, uint32_t index) { return key < identities[index]; });
    // Shared: no object is taken for the other's events.
    return last - first == 1 ? static_cast<int>(*first) : -1;
}

// ---------------------------------------------------------------- codec

void JournalRoads::Encode(const SDigitalInput& r, Journal::EventRecord& out)
{
    out.kind = DigitalInput;
    Writer w{out};
    w.put(r.value, 1);
    // The bit positions are the stored format and must agree with Decode: invalid and timeInvalid
    // together give 1 + 8 = 9. Moving a bit would change the meaning of records already in the
    // journal.
    w.put(uint64_t(r.invalid) | uint64_t(r.notTopical) << 1 | uint64_t(r.single) << 2 | uint64_t(r.timeInvalid) << 3 |
              uint64_t(r.substituted) << 4 | uint64_t(r.blocked) << 5,
          1);
    w.put(static_cast<uint64_t>(TimeToMicros(r.time)), 8);
}

void JournalRoads::Encode(const SAnalogInput& r, Journal::EventRecord& out)
{
    out.kind = AnalogInput;
    Writer w{out};
    w.put(FloatBits(r.value), 4);
    w.put(uint64_t(r.normalized) | uint64_t(r.overflow) << 1 | uint64_t(r.step) << 2 | uint64_t(r.invalid) << 3 |
              uint64_t(r.notTopical) << 4 | uint64_t(r.timeInvalid) << 5 | uint64_t(r.substituted) << 6 |
              uint64_t(r.blocked) << 7,
          1);
    w.put(static_cast<uint64_t>(TimeToMicros(r.time)), 8);
}

void JournalRoads::Encode(const SCounterInput& r, Journal::EventRecord& out)
{
    out.kind = CounterInput;
    Writer w{out};
    // Keeps the 32-bit pattern: -1 is stored as four bytes of 255, and the cast in Decode turns it
    // back into -1.
    w.put(static_cast<uint32_t>(r.value), 4);
    w.put(uint64_t(r.invalid) | uint64_t(r.notTopical) << 1 | uint64_t(r.overflow) << 2 | uint64_t(r.adjusted) << 3 |
              uint64_t(r.timeInvalid) << 4,
          1);
    w.put(r.sequence, 1);
    w.put(static_cast<uint64_t>(TimeToMicros(r.time)), 8);
}

// Fails on a short payload or another kind and then leaves out untouched, as all fields are read
// before the first is assigned. Bytes after the fields, such as a stored time, are no error.
bool JournalRoads::Decode(const Journal::EventRecord& record, SDigitalInput& out)
{
    Reader r{record};
    const uint8_t value = static_cast<uint8_t>(r.get(1));
    const uint64_t flags = r.get(1);
    const int64_t micros = static_cast<int64_t>(r.get(8));
    if (!r.ok || record.kind != DigitalInput)
        return false;
    out.value = value;
    out.invalid = flags & 1;
    out.notTopical = flags & 2;
    out.single = flags & 4;
    out.timeInvalid = flags & 8;
    out.substituted = flags & 16;
    out.blocked = flags & 32;
    out.time = MicrosToTime(micros);
    return true;
}

bool JournalRoads::Decode(const Journal::EventRecord& record, SAnalogInput& out)
{
    // The fields have to be fetched in the order Encode put them, because the reader knows only
    // its position.
    Reader r{record};
    const uint32_t bits = static_cast<uint32_t>(r.get(4));
    const uint64_t flags = r.get(1);
    const int64_t micros = static_cast<int64_t>(r.get(8));
    if (!r.ok || record.kind != AnalogInput)
        return false;
    out.value = BitsFloat(bits);
    out.normalized = flags & 1;
    out.overflow = flags & 2;
    out.step = flags & 4;
    out.invalid = flags & 8;
    out.notTopical = flags & 16;
    out.timeInvalid = flags & 32;
    out.substituted = flags & 64;
    out.blocked = flags & 128;
    out.time = MicrosToTime(micros);
    return true;
}

bool JournalRoads::Decode(const Journal::EventRecord& record, SCounterInput& out)
{
    Reader r{record};
    const uint32_t value = static_cast<uint32_t>(r.get(4));
    const uint64_t flags = r.get(1);
    const uint8_t sequence = static_cast<uint8_t>(r.get(1));
    const int64_t micros = static_cast<int64_t>(r.get(8));
    if (!r.ok || record.kind != CounterInput)
        return false;
    out.value = static_cast<int32_t>(value);
    out.invalid = flags & 1;
    out.notTopical = flags & 2;
    out.overflow = flags & 4;
    out.adjusted = flags & 8;
    out.timeInvalid = flags & 16;
    out.sequence = sequence;
    out.time = MicrosToTime(micros);
    return true;
}

// ---------------------------------------------------------------- append and read

template <class Record>
void JournalRoads::appendKind(Kind kind, uint32_t index, const Record& record)
{
    Journal::EventRecord out;
    Encode(record, out);
    // An event without a time tag keeps the time it was stored after its
    // fields, for the readers of the history (the page's trends); the
    // roads that send it know it has no time tag of its own.
    if (record.time.is_special()) {
        const timeval now = Gateway::System::Now();
        // Starts behind the encoded fields and extends payloadLength by 8, which is how StoredTime
        // tells that the time is there.
        Writer w{out, out.payloadLength};
        // Widened before multiplying, so the product is computed in 64 bits whatever the width of
        // tv_sec.
        w.put(static_cast<uint64_t>(int64_t(now.tv_sec) * 1000000 + now.tv_usec), 8);
    }
    out.object = index;
    const std::vector<uint32_t>& identities = *m_identities[kind];
    // An index beyond the list is stored as its own identity; Resolve can then match it only to an
    // object whose identity is that number.
    out.identity = index < identities.size() ? identities[index] : index;
    m_journal->Append(out);
    // Handed to the OS before the store returns: a kill -9 right after the
    // field's frame was confirmed loses none of its events. The medium sees
    // only the syncs of the policy; the OS gathers these writes into pages.
    // Marks moved since the last tick are not carried along: the tick (or
    // the next confirmation that writes) takes every road's in one record.
    if (m_writesHeld == 0)
        m_journal->FlushAppends();
}

void JournalRoads::HoldWrites()
{
    // Holds nest, and only the outermost one opens the journal's group. Until the matching
    // release, appendKind does not flush.
    if (m_writesHeld++ == 0)
        m_journal->BeginGroup();
}

void JournalRoads::ReleaseWrites()
{
    // A release without a hold does nothing. The last one closes the group first and then flushes
    // once for all events appended meanwhile.
    if (m_writesHeld > 0 && --m_writesHeld == 0) {
        m_journal->EndGroup();
        m_journal->FlushAppends();
    }
}

void JournalRoads::Append(uint32_t index, const SDigitalInput& record) { appendKind(DigitalInput, index, record); }
void JournalRoads::Append(uint32_t index, const SAnalogInput& record) { appendKind(AnalogInput, index, record); }
void JournalRoads::Append(uint32_t index, const SCounterInput& record) { appendKind(CounterInput, index, record); }

// Moves the cursor to the next event the road can take and leaves it there, so a second call finds
// the same event. That lets Has and NextKind look ahead without consuming it; readKind does the
// step past it.
bool JournalRoads::seek(Road& road, Kind kind, Journal::EventRecord& record, int& index)
{
    const uint64_t end = m_journal->ServeEnd();
    uint64_t& cursor = road.cursor[kind];
    const uint64_t first = m_journal->FirstSequence();
    if (cursor < first)
        cursor = first;  // dropped for want of room: the journal counted them for the road
    for (; cursor < end; ++cursor) {
        // Confirmed events turn up here after Return or Release has set the cursor back, and must
        // not be delivered twice.
        if (!m_journal->Get(cursor, record) || record.kind != kind || m_journal->Confirmed(road.id[kind], cursor))
            continue;
        index = Resolve(record);
        if (index < 0) {
            // An object the plant no longer has: nothing can take it.
            m_journal->Confirm(road.id[kind], cursor);
            continue;
        }
        return true;
    }
    return false;
}

template <class Record>
int JournalRoads::readKind(uint32_t bufferId, Kind kind, Record& out)
{
    // Gives the object's index with the event in out, or -1 when there is nothing to take. The
    // epoch is checked first, as a cursor from an old epoch would point at the wrong events.
    followEpoch();
    if (!IsRoad(bufferId) || !m_roads[bufferId].reads[kind])
        return -1;
    Road& road = m_roads[bufferId];
    Journal::EventRecord record;
    int index = -1;
    while (seek(road, kind, record, index)) {
        // Stepping past the event before decoding keeps an undecodable record from being met again
        // in this loop.
        const uint64_t sequence = road.cursor[kind]++;
        if (!Decode(record, out)) {
            m_journal->Confirm(road.id[kind], sequence);  // a record of another layout: passed over
            continue;
        }
        // Only for a road attached with StoredTimeBit; for the others the event keeps its missing
        // time.
        if (road.storedTime && out.time.is_special())
            out.time = StoredTime(record);
        // Remembered until Ack or HandOver takes it, or Release returns it to the cursor.
        road.pending[kind].push_back(Pending{sequence, static_cast<uint32_t>(index)});
        if (!road.served[kind]) {
            // A centre takes the road's events: its backlog is kept whole,
            // of every kind it reads. A kind that had no event to take yet
            // (counters that change once an hour) is served as well: a
            // centre away later must find all of its kinds' changes, not
            // only the newest few of those it had not happened to read.
            for (int k = 0; k < KindCount; ++k) {
                if (road.reads[k] && !road.served[k]) {
                    road.served[k] = true;
                    m_journal->Serve(road.id[k]);
                }
            }
        }
        return index;
    }
    return -1;
}

int JournalRoads::Read(uint32_t bufferId, SDigitalInput& out) { return readKind(bufferId, DigitalInput, out); }
int JournalRoads::Read(uint32_t bufferId, SAnalogInput& out) { return readKind(bufferId, AnalogInput, out); }
int JournalRoads::Read(uint32_t bufferId, SCounterInput& out) { return readKind(bufferId, CounterInput, out); }

// Not const: looking ahead moves the cursor over events that are not for this road and confirms
// those of objects that no longer exist.
bool JournalRoads::Has(uint32_t bufferId, Kind kind)
{
    followEpoch();
    if (!IsRoad(bufferId) || !m_roads[bufferId].reads[kind])
        return false;
    Journal::EventRecord record;
    int index = -1;
    return seek(m_roads[bufferId], kind, record, index);
}

// Lets a caller read the kinds in the order the events were stored: with the next digital event at
// sequence 12, the next analog one at 9 and no counter, it returns the analog kind. Gives -1 when
// no kind has an event.
int JournalRoads::NextKind(uint32_t bufferId)
{
    followEpoch();
    if (!IsRoad(bufferId))
        return -1;
    Road& road = m_roads[bufferId];
    int next = -1;
    uint64_t lowest = 0;
    for (int k = 0; k < KindCount; ++k) {
        Journal::EventRecord record;
        int index = -1;
        // seek leaves the cursor on the kind's next event.
        if (road.reads[k] && seek(road, static_cast<Kind>(k), record, index) && (next < 0 || road.cursor[k] < lowest)) {
            next = k;
            lowest = road.cursor[k];
        }
    }
    return next;
}

// Sequence of the object's earliest pending read, the one Ack or HandOver would take next; 0
// stands for none.
uint64_t JournalRoads::ReadSequence(uint32_t bufferId, Kind kind, uint32_t index) const
{
    if (!IsRoad(bufferId) || !m_roads[bufferId].reads[kind])
        return 0;
    for (const Pending& p : m_roads[bufferId].pending[kind])
        if (p.index == index)
            return p.sequence;
    return 0;
}

// Confirms a read directly, without HandOver. If an object was read at sequences 10 and 15, the
// first call confirms 10 and the second 15. Unlike Confirm, it does not flush the journal itself.
void JournalRoads::Ack(uint32_t bufferId, Kind kind, uint32_t index)
{
    followEpoch();
    if (!IsRoad(bufferId) || !m_roads[bufferId].reads[kind])
        return;
    Road& road = m_roads[bufferId];
    std::vector<Pending>& pending = road.pending[kind];
    // The oldest read of that object: one object's events are confirmed in
    // their order. An acknowledgement without a read consumes nothing.
    const auto it =
        std::find_if(pending.begin(), pending.end(), [index](const Pending& p) { return p.index == index; });
    if (it == pending.end())
        return;
    m_journal->Confirm(road.id[kind], it->sequence);
    pending.erase(it);
}

namespace {

// Takes the oldest entry of the object out of the list; false when it has none.
bool TakeOldest(std::vector<JournalRoadsPending>& list, uint32_t index, uint64_t& sequence)
{
    // Reads are added at the end, so the first match is the earliest read. When there is none,
    // sequence keeps its value.
    const auto it = std::find_if(list.begin(), list.end(),
                                 [index](const JournalRoadsPending& p) { return p.index == index; });
    if (it == list.end())
        return false;
    sequence = it->sequence;
    list.erase(it);
    return true;
}

} // namespace

// Moves the object's earliest pending read to the handed-over list without confirming it. The
// sequence returned can later be given to ConfirmSequences or Return; 0 means there was no such
// read.
uint64_t JournalRoads::HandOver(uint32_t bufferId, Kind kind, uint32_t index)
{
    if (!IsRoad(bufferId) || !m_roads[bufferId].reads[kind])
        return 0;
    Road& road = m_roads[bufferId];
    uint64_t sequence = 0;
    if (!TakeOldest(road.pending[kind], index, sequence))
        return 0;
    road.handedOver[kind].push_back(Pending{sequence, index});
    return sequence;
}

void JournalRoads::ConfirmSequence(uint32_t bufferId, Kind kind, uint64_t sequence)
{
    ConfirmSequences(bufferId, kind, &sequence, 1);
}

// The sequences may come in any order and repeat; one that is not on the handed-over list is
// ignored.
void JournalRoads::ConfirmSequences(uint32_t bufferId, Kind kind, const uint64_t* sequences, std::size_t n)
{
    followEpoch();
    if (n == 0 || !IsRoad(bufferId) || !m_roads[bufferId].reads[kind])
        return;
    std::vector<Pending>& list = m_roads[bufferId].handedOver[kind];
    // One pass over the handed-over list: each event of a sequence asked
    // for is confirmed and leaves it, the others keep their order.
    std::vector<uint64_t>& wanted = m_sequenceScratch;
    // A sorted copy makes each lookup a binary search. The buffer is a member reused by every
    // call, so two calls must not overlap.
    wanted.assign(sequences, sequences + n);
    std::sort(wanted.begin(), wanted.end());
    std::size_t kept = 0;
    bool confirmed = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (std::binary_search(wanted.begin(), wanted.end(), list[i].sequence)) {
            m_journal->Confirm(m_roads[bufferId].id[kind], list[i].sequence);
            confirmed = true;
        } else {
            // Closes the gaps in place: from 10, 11, 12 with 11 confirmed, 12 moves to the second
            // place and the list is cut to two.
            list[kept++] = list[i];
        }
    }
    list.resize(kept);
    // One flush serves the whole batch, and none is made when nothing matched.
    if (confirmed)
        m_journal->Flush();
}

// For a caller that knows only the object, not the sequence: settles the event handed over
// earliest for it, and does nothing when there is none.
void JournalRoads::Confirm(uint32_t bufferId, Kind kind, uint32_t index)
{
    followEpoch();
    if (!IsRoad(bufferId) || !m_roads[bufferId].reads[kind])
        return;
    Road& road = m_roads[bufferId];
    uint64_t sequence = 0;
    if (TakeOldest(road.handedOver[kind], index, sequence)) {
        m_journal->Confirm(road.id[kind], sequence);
        // The moved mark reaches the OS now, on the thread that confirms:
        // the main tick may come late while this link sends on.
        m_journal->Flush();
    }
}

// Gives a handed-over event back to be read again. A sequence must match together with its index;
// 0 picks the object's earliest entry, and TakeOldest then fills in the sequence used below.
void JournalRoads::Return(uint32_t bufferId, Kind kind, uint32_t index, uint64_t sequence)
{
    followEpoch();
    if (!IsRoad(bufferId) || !m_roads[bufferId].reads[kind])
        return;
    Road& road = m_roads[bufferId];
    std::vector<Pending>& list = road.handedOver[kind];
    if (sequence != 0) {
        const auto it = std::find_if(list.begin(), list.end(), [index, sequence](const Pending& p) {
            return p.index == index && p.sequence == sequence;
        });
        if (it == list.end())
            return;
        list.erase(it);
    } else if (!TakeOldest(list, index, sequence)) {
        return;
    }
    // The cursor may only move back here: at 20 with sequence 12 returned it goes to 12. Later
    // events still unconfirmed are then read again too, while seek skips the confirmed ones.
    road.cursor[kind] = std::min(road.cursor[kind], sequence);
}

// Undoes the reads neither acknowledged nor handed over: with 7 and 9 pending and the cursor at
// 10, it goes back to 7. Handed-over events stay on their list and can still be confirmed or
// returned.
void JournalRoads::Release(uint32_t bufferId)
{
    followEpoch();
    if (!IsRoad(bufferId))
        return;
    Road& road = m_roads[bufferId];
    for (int k = 0; k < KindCount; ++k) {
        for (const Pending& p : road.pending[k])
            road.cursor[k] = std::min(road.cursor[k], p.sequence);
        road.pending[k].clear();
    }
}

// Fills in one mark for each kind, 0 for a kind the road does not read. On false the array is left
// as it was.
bool JournalRoads::Marks(uint32_t bufferId, uint64_t (&marks)[KindCount]) const
{
    if (!IsRoad(bufferId))
        return false;
    for (int k = 0; k < KindCount; ++k)
        marks[k] = m_roads[bufferId].reads[k] ? m_journal->MarkOf(m_roads[bufferId].id[k]).mark : 0;
    return true;
}

// Adds up the unconfirmed events of the kinds read, so events pending or handed over still count.
// An unknown road gives 0.
uint64_t JournalRoads::Backlog(uint32_t bufferId) const
{
    uint64_t backlog = 0;
    if (IsRoad(bufferId))
        for (int k = 0; k < KindCount; ++k)
            if (m_roads[bufferId].reads[k])
                backlog += m_journal->Unconfirmed(m_roads[bufferId].id[k]);
    return backlog;
}

// Sums the journal's dropped counts over the kinds this road reads; like Backlog it gives 0 for an
// unknown road.
uint64_t JournalRoads::Lost(uint32_t bufferId) const
{
    uint64_t lost = 0;
    if (IsRoad(bufferId))
        for (int k = 0; k < KindCount; ++k)
            if (m_roads[bufferId].reads[k])
                lost += m_journal->MarkOf(m_roads[bufferId].id[k]).dropped;
    return lost;
}

} // namespace Database
