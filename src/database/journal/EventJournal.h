#pragma once
// The event journal: every event the gateway takes from the field, appended
// once to a log on disk before any road sends it, with one read mark per road
// (each 104/101 centre, the Sparkplug store, the page's trends) that moves
// only with that road's confirmation. After a restart (kill, watchdog,
// upgrade, power cut) every road gets again what it had not confirmed, in
// order, with its original time tag and quality.
//
// On disk: segment files "seg-<first sequence, 20 digits>.kvj" in the
// journal directory, each a run of records. A record is a 24-byte header
// (CRC32C of everything after the check word, total size, type, kind,
// sequence, object, identity) and its payload. Event records carry events;
// mark records carry one road's mark and the confirmations ahead of it. No
// content of the folder stops the start: a record that fails its check, its
// size or its sequence is damage, reading goes on at the next good record
// whose sequence fits, the events between are counted as lost in one ERROR
// (or the count is said to be unknown, with the bytes), and what could not
// be read is set aside in the folder's damaged/. Events found lost are held
// as holes, one per sequence, that Get and Read pass over and every road's
// mark passes. See docs/journal.md for the picture.
//
// Appends are gathered into a block and handed to the disk in one piece
// when a road reads (Flush), so nothing is handed to a road before the OS
// has it (a kill -9 loses nothing stored); fsync follows the sync policy
// (Tick).
// The journal keeps at most its capacity in events and bytes: when full, the
// oldest segment goes, and every road that had not confirmed its events is
// moved past them and told how many it lost (RoadMark::dropped).
//
// A failing disk never stops the gateway: the journal keeps serving from
// memory, says so once per burst, tries the disk again once a second, and
// writes the events it held in memory only as soon as the disk takes them.
//
// Thread safety: every call takes the journal's own lock, but for those
// said to answer at once. The hooks run with that lock held, on the
// caller's thread: they must not call back into the journal (copy what
// they need and return). An fsync is waited for without the lock: appends,
// reads and confirmations never wait on the medium, only the caller that
// syncs (the JournalSyncer's thread in the gateway, so its main tick does
// not wait either; a new segment's sync of the old one is that thread's
// too, the new segment's appends going on meanwhile). A store may still
// hold the lock while the medium holds it up (an append the disk's ring has
// no room for, a reservation of blocks, a new file's name synced with its
// folder): a caller that must never wait so
// (the pair's heartbeat) uses the calls that answer at once (Tail,
// NextSequence, SetServeLimit, PartnerActs, and the Try... reads, which
// answer "busy" instead of waiting).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/journal/JournalDisk.h"
#include "object/model/LoggerFwd.h"

namespace Database::Journal {

struct SegmentRepair;

// One event as the journal keeps it.
struct EventRecord {
    static constexpr std::size_t kMaxPayload = 32;
    // 1, 2, 3, ... without gaps over the journal's life (assigned by Append).
    uint64_t sequence = 0;
    // What the payload holds, the appender's own code (the database: 0 digital
    // input, 1 analog input, 2 counter).
    uint8_t kind = 0;
    uint8_t payloadLength = 0;
    // The object's index in its table, and a key of its identity in the
    // plant, so events survive a plant change for the objects that kept it.
    uint32_t object = 0;
    uint32_t identity = 0;
    std::array<uint8_t, kMaxPayload> payload{};
};

// One road's position in the journal.
struct RoadMark {
    std::string road;
    // The oldest sequence the road has not confirmed: every record below it
    // is confirmed (or was dropped for want of room).
    uint64_t mark = 1;
    // Sequences at or above mark that the road has confirmed already
    // (ascending): a road may confirm out of the journal's order.
    std::vector<uint64_t> ahead;
    // Events dropped before the road confirmed them: the journal was full,
    // or the road, never served, kept only its newest (KeepWhileIdle).
    uint64_t dropped = 0;
    // A centre has taken or confirmed an event of the road at least once in
    // its life (kept in its mark record): its backlog is kept whole.
    bool served = false;
};

// Capacity and sync policy (the plant's journal keys).
struct JournalOptions {
    uint64_t capacityEvents = 100000;
    uint64_t capacityBytes = 16u << 20;
    uint64_t segmentBytes = 1u << 20;
    // fsync at most this long after the first unsynced append, or once this
    // many events are unsynced, whichever comes first. The worst case of a
    // power cut: the events of the last syncMs or syncEvents, and the marks
    // moved in that time (their events are delivered again).
    uint32_t syncMs = 500;
    uint32_t syncEvents = 1000;
};

// Counters for /metrics and the tests.
struct JournalCounters {
    uint64_t appended = 0;        // events appended since the start
    uint64_t bytesWritten = 0;    // bytes handed to the disk
    uint64_t writes = 0;          // Append calls to the disk (blocks)
    uint64_t syncs = 0;           // fsyncs
    uint64_t writeFailures = 0;   // blocks the disk refused, and syncs it failed (events kept in memory only)
    uint64_t memoryOnlyEvents = 0; // events held in memory only now (the disk refuses; written when it takes them)
    uint64_t droppedEvents = 0;   // events dropped from the journal for want of room (any road)
    uint64_t recoveredEvents = 0; // events read back at the start
    uint64_t damagedBytes = 0;    // bytes found damaged at the start and set aside
    uint64_t lostEvents = 0;      // events the start found lost (counted; more where the count is unknown)
    uint64_t events = 0;          // events held now
    uint64_t bytes = 0;           // bytes of the segments on disk now
};

class EventJournal {
public:
    using RoadId = uint32_t;
    using AppendHook = std::function<void(const EventRecord&)>;
    using MarkHook = std::function<void(const RoadMark&)>;

    // Reads back what the disk holds (logging one ERROR for any damage) and
    // is ready to append after it.
    EventJournal(std::shared_ptr<JournalDisk> disk, JournalOptions options, log4cxx::LoggerPtr logger);
    ~EventJournal();  // flushes and syncs
    EventJournal(const EventJournal&) = delete;
    EventJournal& operator=(const EventJournal&) = delete;

    // ---- roads
    // Finds the road of that name (its mark read back from the disk) or
    // makes it; a new road starts at NextSequence(): it gets what is
    // appended from now on. kinds: the record kinds the road reads, one bit
    // per kind (kind 0 the lowest bit); records of other kinds count as
    // confirmed for it, so its mark passes them on its own.
    RoadId Road(const std::string& name, uint32_t kinds = ~0u);
    RoadMark MarkOf(RoadId road) const;
    std::vector<RoadMark> Marks() const;
    // The road confirmed the record of that sequence (any order).
    void Confirm(RoadId road, uint64_t sequence);
    // Whether the road has confirmed that sequence.
    bool Confirmed(RoadId road, uint64_t sequence) const;
    // The records of the road's kinds it has not confirmed.
    uint64_t Unconfirmed(RoadId road) const;
    // A standby takes the active's mark as it is (the road is made if new).
    void SetMark(const RoadMark& mark);
    // A road that no centre has served since it was made (nothing taken,
    // nothing confirmed) keeps at most about this many unconfirmed events of
    // its kinds, the newest: older ones pass its mark and count as dropped
    // for it, with one INFO line. Serve or a confirmation ends the bound for
    // good. 0: no bound (the default). A following journal keeps its roads
    // where the active's marks put them: the bound acts once it stops
    // following.
    void KeepWhileIdle(RoadId road, uint64_t events);
    // A centre took an event of the road: it is served from now on, and
    // keeps its whole backlog. Its mark record is written at once (handed to
    // the OS before this returns), so a kill after the event left never
    // finds the road idle again.
    void Serve(RoadId road);

    // ---- appending
    // Appends the event (its sequence is assigned and written back); answers
    // the sequence, or 0 while the journal follows another's (nothing
    // appended).
    uint64_t Append(EventRecord& record);
    // A standby appends the active's record with the active's sequence: it
    // must be NextSequence(), or anything on an empty journal (which then
    // starts there). False (nothing appended) otherwise.
    bool AppendReplica(const EventRecord& record);
    // The records of one frame of the active's, appended as AppendReplica
    // would, one after the other, under one hold of the lock and written as
    // one group (see BeginGroup): no write, read or start ever finds a part
    // of them. Answers how many were appended (those before the first that
    // does not follow on).
    std::size_t AppendReplicas(const std::vector<EventRecord>& records);
    // The appends between BeginGroup and EndGroup are one store of a value
    // into several objects: nothing of them is written before EndGroup, and
    // a group of two or more goes out behind a group record that counts
    // them, so a start that finds the group torn (a kill inside its copy)
    // drops all of it rather than keeping its first events. Groups do not
    // nest (the engine's store scope opens one).
    void BeginGroup();
    void EndGroup();

    // ---- following another journal (the standby of a pair)
    // While following, the journal takes records only by AppendReplica and
    // marks only by SetMark: its own appends and confirmations are dropped,
    // since the active side's records come with the active's sequences and
    // its roads' marks with the active's confirmations. Each change of following, and each Clear, starts a
    // new epoch: what readers handed out before it is void.
    //
    // A side that stops acting while no other side acts (its lease lapsed
    // on a loaded machine, its partner standby) still takes the answers its
    // masters had asked for while it could act. Its own appends while it
    // follows are therefore kept aside, up to kMaxHeldOwn, and appended when
    // it stops following, unless another side's journal spoke meanwhile
    // (AppendReplica, SetMark, Clear or PartnerActs): then the other side
    // acted, its journal is the pair's, and they are dropped.
    //
    // A side that heard its partner act while it followed, and whose journal
    // the partner's never reached since (no record taken, no mark, no start
    // anew: the two were not compared), holds records beyond its roads' marks
    // from before the partner acted: what the partner held of them it served,
    // the rest no centre got (held back for a partner that lacked them), and
    // the partner's centres got newer values since. When it stops following,
    // every road's mark moves to the end (one WARN with the count): those
    // records are not sent, so no centre gets a value older than one it
    // already has; they stay in the journal.
    //
    // The partner's marks come ahead of its records, so a partner that
    // stopped between the two left marks (or confirmations) past this
    // journal's end: what it confirmed there this side never held. When it
    // stops following, such a mark comes back to the journal's end and such
    // confirmations go (one INFO line): this side's own records, which take
    // those sequences from now on, all go to the centres.
    void SetFollowing(bool following);
    bool Following() const;
    // The partner reports itself active: what this journal kept aside of
    // its own is dropped, and nothing more is kept until following begins
    // anew. Answers at once: where the lock is held, it is noted and takes
    // effect before the next call that looks at what it changes.
    void PartnerActs();
    static constexpr std::size_t kMaxHeldOwn = 1024;
    // While the disk refuses, it is tried again at most this often (a
    // Flush or Tick); Sync tries at once.
    static constexpr uint64_t kRetryMs = 1000;
    uint64_t Epoch() const;
    // Counts AppendReplica and Clear calls, lock-free: a reader of the
    // records (the database's image) learns cheaply that the other side's
    // records came.
    uint64_t ReplicaChanges() const { return m_replicaChanges.load(std::memory_order_acquire); }
    // Counts Clear calls, lock-free: a reader of the records learns that
    // what it took before is not the journal's any more.
    uint64_t Clears() const { return m_clears.load(std::memory_order_acquire); }
    // The roads read records below this sequence only (the active side of
    // a pair: what the standby's journal holds, so no centre gets an event
    // the standby lacks); the default: no limit. Answers at once.
    void SetServeLimit(uint64_t limit);
    // The end of what roads may read: NextSequence(), or the serve limit
    // where that is lower.
    uint64_t ServeEnd() const;
    // Drops every record (from memory and disk); NextSequence() is 1 again
    // and every road's mark stands there until it is set again. The next
    // AppendReplica starts the journal at its sequence.
    void Clear();

    // ---- reading
    // The oldest sequence held and the one the next append gets; equal when
    // the journal is empty.
    uint64_t FirstSequence() const;
    // Answers at once (from Tail).
    uint64_t NextSequence() const;
    // The journal's end as a report of the pair gives it: the sequence the
    // next append gets, and the newest record where ReadWhole(next - 1, 1)
    // finds it (held: not a hole, not in a group still open). Kept beside
    // the lock, published with each change under it (a sequence count
    // around atomic words: a reader that meets a change under way reads
    // again), so no wait on the medium holds it: answers at once.
    struct End {
        uint64_t next = 1;
        bool held = false;
        EventRecord newest;
    };
    End Tail() const;
    // Up to max records from sequence from on (from below FirstSequence reads
    // from the first), appended to out; answers how many. The sequences of
    // events the start found lost are passed over (they leave a gap).
    std::size_t Read(uint64_t from, std::size_t max, std::vector<EventRecord>& out) const;
    // As Read, for a copy of the journal taken in parts (the pair's
    // replication): what it reads never ends inside a group, and never
    // reaches into a group still open. A group that begins with the first
    // record read comes whole even when it holds more than max.
    std::size_t ReadWhole(uint64_t from, std::size_t max, std::vector<EventRecord>& out) const;
    // As ReadWhole and Marks, but at once: false (nothing read) where
    // another caller holds the lock; the caller tries again later.
    bool TryReadWhole(uint64_t from, std::size_t max, std::vector<EventRecord>& out, std::size_t& taken) const;
    bool TryMarks(std::vector<RoadMark>& out) const;
    // The record of that sequence, when the journal holds it (false for
    // one the start found lost).
    bool Get(uint64_t sequence, EventRecord& out) const;

    // ---- hooks (see the thread rule above); an empty function switches off.
    // The append hook runs with each record appended, and with a group's
    // last record again when the group ends (ReadWhole reads it from then).
    void SetAppendHook(AppendHook hook);
    void SetMarkHook(MarkHook hook);

    // ---- disk
    // Writes the gathered block (events and moved marks) with one write.
    void Flush();
    // Writes the gathered events only: moved marks wait for the next Flush
    // or Tick (a store need not carry a mark moved since the last one: a
    // kill loses at most the marks of the last tick, whose events come
    // again). Confirmations between two ticks so go out as one mark record
    // per road, not one with each store.
    void FlushAppends();
    // Flush and fsync.
    void Sync();
    // The sync policy: nowMs is any steady millisecond count.
    void Tick(uint64_t nowMs);
    // Whether appended records wait for a Flush.
    bool HasUnwritten() const;
    // Where a sync the policy calls for (in Tick, or Flush at the events
    // bound) is asked for: it runs under the lock and must only note it and
    // have Sync called on another thread (JournalSyncer). None: the caller
    // of Tick or Flush syncs.
    void SetSyncHandOff(std::function<void()> request);
    // Who runs Tick is told, under the lock, when the sync policy next needs
    // a Tick: at once when a block is written and its time is not counted
    // yet (the clock of the power-cut bound starts at that Tick), and from
    // each Tick that leaves a sync to come, in how many milliseconds it
    // falls due. A caller that ticks only when something is due keeps the
    // bound so (syncMs after the block, not after a later tick). It must
    // only note it (no call into the journal).
    void SetSyncWake(std::function<void(uint64_t inMs)> wake);

    JournalCounters Counters() const;
    // Whether the disk refuses (the latest block or sync failed, and no
    // block since took the events kept in memory only). Each change is
    // reported to Gateway::System::ServiceStateChanged.
    bool DiskFailing() const;
    const JournalOptions& Options() const { return m_options; }

private:
    struct Segment {
        std::string name;
        uint64_t first = 0;   // sequence of its first event
        uint64_t bytes = 0;   // bytes on disk (or meant to be)
    };
    struct Road_ {
        RoadMark mark;
        uint32_t kinds = ~0u;
        bool moved = false;  // a mark record is due
        uint64_t idleKeep = 0;   // KeepWhileIdle's bound, 0 none
        uint64_t idleHeld = 0;   // unconfirmed events of its kinds while not served
        bool idleLogged = false;
    };

    void recover();
    void repairLocked(const std::vector<SegmentRepair>& repairs,
                      const std::vector<std::pair<uint64_t, std::string>>& files,
                      std::map<std::string, uint64_t> covering);
    // The disk refused a block or a sync: from sequence from on the events
    // are in memory only.
    void failedLocked(uint64_t from, const char* what);
    // Writes every road's mark and the events held in memory only to a new
    // segment; answers whether the disk took them.
    bool resumeLocked();
    // Drops the records below end from memory, counting for each road what
    // it had not confirmed.
    void dropBelowLocked(uint64_t end);
    void keepCapacityLocked();
    uint64_t firstLocked() const;
    // Where the record of sequence from is held (or would be).
    std::size_t indexLocked(uint64_t from) const;
    // The records from index i on below sequence end, at most max, holes
    // passed over, appended to out; i is left after the last looked at.
    std::size_t readLocked(std::size_t& i, uint64_t end, std::size_t max, std::vector<EventRecord>& out) const;
    void appendLocked(const EventRecord& record);
    // Whether the active's record follows on (an empty journal starts at its
    // sequence).
    bool replicaFollowsLocked(const EventRecord& record);
    // The active's records came: the two journals are in step.
    void replicaTakenLocked();
    // The count events from sequence first, encoded in the block from
    // start, are one group: held as one, and written behind a group record
    // where the block still holds them.
    void groupLocked(std::size_t start, uint64_t first, uint64_t count);
    // Holds the group of count events from sequence first (after any held
    // that begin before it).
    void holdGroupLocked(uint64_t first, uint64_t count);
    void partnerSpokeLocked();
    // The partner's journal spoke (a record taken, a mark, a start anew):
    // this journal is in step with the partner's.
    void partnerJournalSpokeLocked();
    // Moves every road's mark to the end (see SetFollowing).
    void passOwnRecordsLocked();
    // Brings back to the journal's end every mark, and drops every
    // confirmation, that the partner set past it (see SetFollowing).
    void markPastEndLocked();
    // A PartnerActs noted while the lock was held takes effect.
    void takePartnerActsLocked();
    // Publishes the journal's end (Tail): after every change of m_next, of
    // the newest record, or of an open group.
    void publishEndLocked();
    std::size_t readWholeLocked(uint64_t from, std::size_t max, std::vector<EventRecord>& out) const;
    void confirmLocked(Road_& road, uint64_t sequence);
    // Moves the mark over what the road confirmed and what it does not read;
    // answers whether it moved.
    bool advanceLocked(Road_& road);
    bool readsLocked(const Road_& road, uint64_t sequence) const;
    // Writes the gathered block (with the moved marks, unless marks is
    // false); while the disk refuses, tries it again when due (or at once:
    // retryNow).
    void flushLocked(bool retryNow = false, bool marks = true);
    void syncLocked();
    // Syncs the segments begun after (oldest first), then the newest where
    // it was written to; false at the first the disk refuses.
    bool syncSegmentsLocked();
    bool holdsSegmentLocked(const std::string& name) const;
    // A sync answered: what it covered is durable, or the disk refuses.
    void syncedLocked(bool synced, uint64_t covered);
    // Syncs what is written with the lock let go meanwhile (held again on
    // return).
    void syncUnlocked(std::unique_lock<std::mutex>& hold);
    // A sync the policy calls for: handed off, or made here.
    void syncDueLocked(std::unique_lock<std::mutex>& hold);
    void dropOldestSegmentLocked();
    // Moves a never-served road's mark past its oldest events beyond its
    // idle bound.
    void trimIdleLocked(Road_& road);
    uint64_t unconfirmedLocked(const Road_& road) const;
    void startSegmentLocked(uint64_t first);
    // Writes the newest segment, which holds marks only, anew with every
    // road's present mark.
    void compactMarksLocked();
    void encodeMark(const RoadMark& mark, std::string& out) const;
    void notifyMark(const Road_& road);

    mutable std::mutex m_lock;
    std::shared_ptr<JournalDisk> m_disk;
    JournalOptions m_options;
    log4cxx::LoggerPtr m_logger;

    std::deque<EventRecord> m_records;  // the events held, oldest first, one per sequence
    uint64_t m_holes = 0;               // of them, events the start found lost
    uint64_t m_next = 1;                // the next sequence
    std::vector<Road_> m_roads;
    std::vector<Segment> m_segments;    // oldest first; the last is appended to
    std::string m_block;                // gathered, not yet written
    uint64_t m_blockEvents = 0;
    bool m_groupOpen = false;           // BeginGroup: the block waits for EndGroup
    std::size_t m_groupStart = 0;       // where the group's records begin in the block
    uint64_t m_groupFirst = 0;          // the group's first sequence
    // The groups held (first sequence, count of events), in the order of
    // their sequences: a deque, so a store adds no allocation of its own.
    std::deque<std::pair<uint64_t, uint64_t>> m_groups;
    uint64_t m_unsyncedEvents = 0;
    bool m_unsynced = false;
    uint32_t m_syncsRunning = 0;  // syncs waiting on the medium without the lock
    // Segments a new one began after before their last writes were synced
    // (oldest first): the next sync syncs them ahead of the newest.
    std::vector<std::string> m_sealed;
    std::function<void()> m_syncHandOff;
    uint64_t m_firstUnsyncedMs = 0;
    std::function<void(uint64_t inMs)> m_syncWake;
    bool m_ticking = false;  // Tick's own flush runs
    bool m_haveUnsyncedTime = false;
    bool m_diskFailing = false;
    // While failing: the first event not on the disk, the refused blocks and
    // syncs of the burst, and when the disk is tried again (Tick's clock).
    uint64_t m_unwrittenFrom = 0;
    uint64_t m_burstFailures = 0;
    uint64_t m_nowMs = 0;
    uint64_t m_retryAtMs = 0;
    // The sequence after the last event written, and after the last synced.
    uint64_t m_writtenNext = 1;
    uint64_t m_durableNext = 1;
    bool m_lastSegmentRepaired = false;
    bool m_following = false;
    // Own appends kept aside while following, and whether another side's
    // journal spoke since following began (nothing more is kept).
    std::vector<EventRecord> m_heldOwn;
    bool m_partnerSpoke = false;
    // Since following began: the partner reported itself active, and its
    // journal spoke here (this journal was brought in step with it).
    bool m_partnerActed = false;
    bool m_inStep = false;
    uint64_t m_epoch = 0;
    std::atomic<uint64_t> m_replicaChanges{0};
    std::atomic<uint64_t> m_clears{0};
    std::atomic<uint64_t> m_serveLimit{UINT64_MAX};
    std::atomic<bool> m_partnerActsNoted{false};
    // The journal's end as last published (Tail): m_endChanges is odd
    // while a change is written; the words hold next, the newest record's
    // sequence, object and identity, kind, length and held, and payload.
    std::atomic<uint64_t> m_endChanges{0};
    std::atomic<uint64_t> m_endNext{1};
    std::atomic<uint64_t> m_endWords[3 + EventRecord::kMaxPayload / 8]{};
    JournalCounters m_counters;
    AppendHook m_appendHook;
    MarkHook m_markHook;
};

// CRC32C (Castagnoli), the records' check.
uint32_t Crc32c(const void* data, std::size_t length, uint32_t crc = 0);

} // namespace Database::Journal
