#pragma once
// The database's side of the event journal: the input events it stores go
// into the journal, and the event buffers that are journal roads (the
// centres' and the edge node's) read their input events from it instead of
// the tables' histories. Such a road gets every event in the journal's order,
// as far back as the journal holds (not only a table's history depth), and
// after a restart everything it had not confirmed.
//
// A road has, per input kind, a cursor (the next sequence to look at) and
// the reads handed out and not yet acknowledged. An acknowledgement confirms
// the oldest read of that object in the journal; a release puts the cursor
// back to the oldest read not confirmed, so those events come again, oldest
// first, and each is confirmed once.
//
// No lock of its own: the engine calls it with its lock held. The journal
// takes its own lock inside.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/journal/EventJournal.h"
#include "database/table/DatabaseRecords.h"

namespace Database {

class JournalRoads {
public:
    // The input kinds, as the journal records them.
    enum Kind : uint8_t { DigitalInput = 0, AnalogInput = 1, CounterInput = 2, KindCount = 3 };

    explicit JournalRoads(std::shared_ptr<Journal::EventJournal> journal);
    Journal::EventJournal& GetJournal() { return *m_journal; }
    const std::shared_ptr<Journal::EventJournal>& SharedJournal() const { return m_journal; }

    // The identity keys of the objects of a kind, by database index. The
    // engine hands over the list it built and keeps pointing at it: one copy
    // of every object's key in the process.
    using Identities = std::shared_ptr<const std::vector<uint32_t>>;
    void SetIdentities(Kind kind, Identities identities);
    void SetIdentities(Kind kind, std::vector<uint32_t> identities);
    // The buffer reads its input events of the kinds it reads (one bit per
    // Kind) from the journal: one journal road per kind, named
    // "<road>/DI", "<road>/AI", "<road>/CI". With StoredTimeBit in kinds an
    // event without a time tag is read with the time it was stored (the
    // page's road: its trends place such a value where its history does).
    static constexpr uint32_t StoredTimeBit = 1u << 3;
    void Attach(uint32_t bufferId, const std::string& road, uint32_t kinds = 7);
    bool IsRoad(uint32_t bufferId) const { return bufferId < m_roads.size() && m_roads[bufferId].attached; }
    // Until a centre first confirms an event of the kind, the road keeps at
    // most about that many of its newest events (EventJournal::KeepWhileIdle).
    void KeepWhileIdle(uint32_t bufferId, Kind kind, uint64_t events);

    void Append(uint32_t index, const SDigitalInput& record);
    void Append(uint32_t index, const SAnalogInput& record);
    void Append(uint32_t index, const SCounterInput& record);
    // While held (nested holds count), appends wait for the last release,
    // which writes them with one write.
    void HoldWrites();
    void ReleaseWrites();

    // The object index of the next event of the kind (copied into out), or -1.
    int Read(uint32_t bufferId, SDigitalInput& out);
    int Read(uint32_t bufferId, SAnalogInput& out);
    int Read(uint32_t bufferId, SCounterInput& out);
    bool Has(uint32_t bufferId, Kind kind);
    // The kind whose next event for the road comes first in the journal (the
    // lowest sequence among the kinds it reads), or -1 when none waits: a
    // reader that takes that kind next takes the road's events in the
    // journal's order across kinds.
    int NextKind(uint32_t bufferId);
    // The journal sequence of the oldest read of the object handed out and
    // not yet acknowledged (the one Ack would confirm); 0 when there is none.
    uint64_t ReadSequence(uint32_t bufferId, Kind kind, uint32_t index) const;
    void Ack(uint32_t bufferId, Kind kind, uint32_t index);
    // A link that keeps the frames it took until its peer confirms them (the
    // 104 link) takes the oldest read of the object over: it is no longer
    // handed out again by a release, and is confirmed in the journal only
    // by Confirm, when the peer confirms its frame, or handed out again by
    // Return when the link dropped the frame: the event of that sequence
    // where one is given (a frame's own, while older frames with events of
    // the same object still wait for their confirmation), else the oldest
    // the object has handed over.
    // HandOver answers the journal sequence of the event taken over (0 when
    // there was none).
    uint64_t HandOver(uint32_t bufferId, Kind kind, uint32_t index);
    void Confirm(uint32_t bufferId, Kind kind, uint32_t index);
    // Confirms the event taken over with that sequence, whatever the order
    // of its object's other events (a reader that confirms a younger event
    // of an object before an older one, as the edge node does with its live
    // and its stored changes).
    void ConfirmSequence(uint32_t bufferId, Kind kind, uint64_t sequence);
    // The same for n sequences at once, with one flush of the moved marks
    // (a reader that confirms what one step sent).
    void ConfirmSequences(uint32_t bufferId, Kind kind, const uint64_t* sequences, std::size_t n);
    void Return(uint32_t bufferId, Kind kind, uint32_t index, uint64_t sequence = 0);
    void Release(uint32_t bufferId);
    // The first sequence of each kind the road has not confirmed (0 for a
    // kind it does not read); false when the buffer is no road.
    bool Marks(uint32_t bufferId, uint64_t (&marks)[KindCount]) const;
    // Events the road has not confirmed, and those it lost for want of room.
    uint64_t Backlog(uint32_t bufferId) const;
    uint64_t Lost(uint32_t bufferId) const;

    // The newest journal event of every object still in the plant, oldest
    // first, for the restored image; answers how many events belong to
    // objects the plant no longer has.
    template <class Visit>
    uint64_t ForEachNewest(Visit visit);

    // The record's payload codec (the journal's format of the three kinds).
    static void Encode(const SDigitalInput& record, Journal::EventRecord& out);
    static void Encode(const SAnalogInput& record, Journal::EventRecord& out);
    static void Encode(const SCounterInput& record, Journal::EventRecord& out);
    static bool Decode(const Journal::EventRecord& record, SDigitalInput& out);
    static bool Decode(const Journal::EventRecord& record, SAnalogInput& out);
    static bool Decode(const Journal::EventRecord& record, SCounterInput& out);

    // The time an event without a time tag of its own was stored (not a
    // date time for one with a time tag, or a record of an earlier layout).
    static Time StoredTime(const Journal::EventRecord& record);

    // The database index of the record's object in this plant, or -1.
    int Resolve(const Journal::EventRecord& record) const;

    // A read handed out (or over) and not yet confirmed.
    struct PendingRead {
        uint64_t sequence;
        uint32_t index;
    };

private:
    using Pending = PendingRead;
    struct Road {
        bool attached = false;
        bool reads[KindCount] = {false, false, false};
        bool storedTime = false;
        bool served[KindCount] = {false, false, false};  // Serve told in this run
        Journal::EventJournal::RoadId id[KindCount] = {0, 0, 0};
        uint64_t cursor[KindCount] = {0, 0, 0};
        std::vector<Pending> pending[KindCount];
        std::vector<Pending> handedOver[KindCount];
    };

    template <class Record>
    int readKind(uint32_t bufferId, Kind kind, Record& out);
    template <class Record>
    void appendKind(Kind kind, uint32_t index, const Record& record);
    // Moves the cursor to the next record of the kind the road has not
    // confirmed and whose object exists; false at the journal's end.
    bool seek(Road& road, Kind kind, Journal::EventRecord& record, int& index);
    // A new epoch of the journal (see EventJournal::SetFollowing): every
    // road's reads are void and its cursor goes back to its mark.
    void followEpoch();

    std::shared_ptr<Journal::EventJournal> m_journal;
    uint32_t m_writesHeld = 0;
    uint64_t m_epoch = 0;
    std::vector<Road> m_roads;  // by buffer id
    std::vector<uint64_t> m_sequenceScratch;  // ConfirmSequences' sorted sequences, kept for its next call
    Identities m_identities[KindCount];  // never null
    // The indexes of a kind's objects ordered by identity (then index): an
    // object that moved is found by a binary search, 4 bytes an object; an
    // identity two objects share finds neither.
    std::vector<uint32_t> m_byIdentity[KindCount];
};

template <class Visit>
uint64_t JournalRoads::ForEachNewest(Visit visit)
{
    std::vector<uint64_t> newest[KindCount];
    for (int k = 0; k < KindCount; ++k)
        newest[k].assign(m_identities[k]->size(), 0);
    uint64_t gone = 0;
    Journal::EventRecord record;
    const uint64_t end = m_journal->NextSequence();
    for (uint64_t s = m_journal->FirstSequence(); s < end; ++s) {
        if (!m_journal->Get(s, record) || record.kind >= KindCount)
            continue;
        const int index = Resolve(record);
        if (index < 0)
            ++gone;
        else
            newest[record.kind][static_cast<std::size_t>(index)] = s;
    }
    for (int k = 0; k < KindCount; ++k)
        for (std::size_t i = 0; i < newest[k].size(); ++i)
            if (newest[k][i] != 0 && m_journal->Get(newest[k][i], record))
                visit(static_cast<Kind>(k), static_cast<uint32_t>(i), record);
    return gone;
}

} // namespace Database
