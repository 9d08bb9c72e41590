#pragma once
// What the event journal needs of a disk: named files in one directory,
// appended to, synced, read whole, cut short, removed, small files replaced
// whole, and what cannot be read set aside. Production uses PosixJournalDisk
// on the data directory; tests use a disk in memory that can lose what was
// not synced (a power cut) or keep only part of the last write (a torn
// block), or PosixJournalDisk over JournalFiles that fail a chosen call.
//
// Every call answers false (or an empty result) on failure and never throws:
// the journal counts the failure and keeps the gateway serving.
//
// Sync may run on another thread than the other calls, at the same time as
// them (the journal syncs without its lock, so appends go on while the
// medium catches up); a file removed meanwhile is not made again by it.
//
// Files reach the medium in the order they were begun: a file opened for
// appends while another holds bytes not yet synced gets none of its bytes
// onto the medium before those (the journal's new segment never stands on
// the medium over an older one's lost tail). Its appends are taken at once
// all the same; the journal syncs the older file first.
#include <condition_variable>
#include <list>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Database::Journal {

class JournalDisk {
public:
    // The folder, inside the journal's directory, that holds what was set
    // aside (SetAside, KeepAside); never read back.
    static constexpr const char* kAsideFolder = "damaged";
    // At most this many files are kept aside: beyond it what cannot be read
    // is removed (SetAside) or not kept (KeepAside), so damage that comes
    // back at every start cannot fill the disk.
    static constexpr std::size_t kMaxAside = 64;

    virtual ~JournalDisk() = default;
    // The names of the entries in the directory (no order promised).
    virtual std::vector<std::string> List() = 0;
    // Appends the bytes at the end of the file, making it if needed; once it
    // answers true the OS holds them (a kill of the process keeps them), the
    // medium only after Sync. A partial write answers false; what it wrote
    // may stay, except in a file this call made: that is removed again, so a
    // refused block never leaves an empty or torn new file behind. A new
    // file's name reaches the medium (its directory is synced) before the
    // call answers true.
    virtual bool Append(const std::string& name, const void* data, std::size_t length) = 0;
    // Everything appended to the file before the call reaches the medium.
    virtual bool Sync(const std::string& name) = 0;
    // The whole file; false when it cannot be read.
    virtual bool Read(const std::string& name, std::string& out) = 0;
    // Whether the entry of that name is a directory (the journal makes
    // none among its files: one there holds none of its events).
    virtual bool IsDirectory(const std::string& name) { (void)name; return false; }
    // Cuts the file to length bytes (and syncs the cut).
    virtual bool Truncate(const std::string& name, uint64_t length) = 0;
    virtual bool Remove(const std::string& name) = 0;
    // Replaces the file with these bytes as one step: written to a temporary
    // file, synced, renamed over the old one (a crash leaves old or new).
    virtual bool Replace(const std::string& name, const void* data, std::size_t length) = 0;
    // Moves the entry (a file, or whatever stands under that name) into the
    // aside folder, under its name (with ".1", ".2", ... where taken);
    // beyond kMaxAside it is removed instead. False when it stays.
    virtual bool SetAside(const std::string& name) = 0;
    // Writes the bytes into the aside folder as a file named after name
    // (with ".1", ".2", ... where taken). False when not kept.
    virtual bool KeepAside(const std::string& name, const void* data, std::size_t length) = 0;

    // What the disk's own start found of appends an earlier run left for
    // it to write (a disk that defers its writes replays them before the
    // journal lists or reads anything).
    struct Replayed {
        uint64_t entries = 0;         // appends found, written where missing
        uint64_t unwrittenBytes = 0;  // bytes whose file was gone or shorter than their place
        bool lost = false;            // what held them could not be read: set aside, count unknown
    };
    virtual Replayed ReplayedAtStart() const { return {}; }
};

// The system calls under PosixJournalDisk, each a virtual call: this class
// makes the real ones; a test derives from it to fail a chosen call with a
// chosen errno (a full disk, an I/O error, a refused open). Each answers as
// the system call does (-1 and errno on failure).
class JournalFiles {
public:
    virtual ~JournalFiles() = default;
    virtual int Open(const std::string& path, int flags, unsigned mode);
    virtual ssize_t Write(int fd, const void* data, std::size_t length);
    virtual ssize_t Pwrite(int fd, const void* data, std::size_t length, uint64_t offset);
    virtual ssize_t Read(int fd, void* data, std::size_t length);
    virtual int Fdatasync(int fd);
    virtual int Fsync(int fd);
    virtual int Ftruncate(int fd, uint64_t length);
    // Reserves the file's blocks from offset on for length bytes; the
    // file's size stays (FALLOC_FL_KEEP_SIZE): writes into them later need
    // no block of a full disk.
    virtual int Fallocate(int fd, uint64_t offset, uint64_t length);
    // Maps length bytes of the file from offset (a multiple of the page
    // size) shared and writable (nullptr and errno on failure); Unmap lets
    // such a mapping, or its first pages, go.
    virtual void* Map(int fd, uint64_t offset, uint64_t length);
    virtual int Unmap(void* address, uint64_t length);
    // Takes length bytes of a mapping made by Map (from a page's start) to
    // the medium, and waits for it.
    virtual int Msync(void* address, uint64_t length);
    // Copies length bytes into a mapping made by Map. A page the file cannot
    // back (the file cut short from outside, a copy-on-write file system
    // with no room left, an I/O error) raises SIGBUS: the copy is guarded,
    // stops there and answers false (errno EIO); what it copied may stay.
    virtual bool CopyToMap(void* to, const void* from, std::size_t length);
    virtual int Close(int fd);
    virtual int Rename(const std::string& from, const std::string& to);
    virtual int Unlink(const std::string& path);
    // Removes an empty directory.
    virtual int RemoveDirectory(const std::string& path);
    virtual int MakeDirectory(const std::string& path);
    // Opens the directory, fsyncs it (the names in it reach the medium) and
    // closes it.
    virtual int SyncDirectory(const std::string& path);
    // The system's calls, shared.
    static std::shared_ptr<JournalFiles> System();
};

// The real disk: files in a directory, made if missing (one level).
//
// Appends go into a small ring file of the disk's own in the directory
// (kRingName, never listed), mapped shared once and never unmapped or synced
// while the disk runs: an append is a copy of one entry into the ring (a
// check word, a sequence that goes on without a gap from a random base
// each run, the file's name, the place in the file, the bytes), no system
// call, and the ring's pages belong to the OS's page cache, so a kill of
// the process keeps it. The bytes are also held in memory, and written to
// their file with one pwrite per flush: at each Sync (before its
// fdatasync), and by Append when the ring would overflow. After a flush
// the ring's head (its first page: where the live entries start, and their
// first sequence) moves past them.
//
// A sync's flush is written without the disk's lock: the bytes are taken
// under it, written, and marked written under it again, so a medium that
// holds the write up (a throttled or stalled disk) holds up only the
// syncing thread. Appends that go into the ring as it stands go on
// meanwhile (a file's first append too, where it closes no file that waits
// to be written); every other call (one that removes, replaces, cuts, closes or
// flushes a file, or an append the ring has no room for) waits for the
// flush under way first. A ring full of what no flush wrote yet makes its
// appends wait for the medium: the disk is behind by the whole ring. The file's blocks are reserved ahead
// (kPrealloc bytes at a time, its size kept) when the append is taken: a
// full disk refuses the Append, and the deferred write does not meet it.
//
// At a start, before anything else, the disk replays the ring: the entries
// from the head whose check holds and whose sequence follows on are
// written where their file shows them missing (the file's length at or
// inside the entry), the files synced, and the ring made anew. A ring
// that cannot be read is set aside (ReplayedAtStart says so). A file
// removed, replaced or cut by the journal first has the ring's head moved
// past its entries and the head's page synced: a power cut cannot bring
// back an entry for an older file of that name.
//
// A file opened while another holds bytes not yet on the medium follows it:
// an entry of order (the other file's name, its length then, no bytes) goes
// into the ring ahead of the new file's first entry, and holds the ring's
// head until a sync of the other file has taken that length to the medium;
// the new file's bytes are written only after that sync (a write that
// cannot wait for it, a full ring's or a closing file's, syncs the older
// file first itself). A start's replay stops at an entry of order whose
// file is shorter than its length: what follows it was never meant to
// reach the medium before what the power cut took.
//
// Where no ring can be made or mapped, or a copy into it faults (the ring
// cut from outside), appends are written with one pwrite each. A file
// found shorter than what was written to it (cut from outside), before or
// after a write, refuses that write: an append written at once is refused,
// a flush at a sync refuses the sync (once), and what the flush held is
// dropped (the journal writes what it holds into a new file); the file is
// then written at its present end.
class PosixJournalDisk : public JournalDisk {
public:
    // reserveBytes: the blocks reserved ahead at a time (a test takes fewer,
    // to meet a refused reservation more often).
    explicit PosixJournalDisk(std::string directory, std::shared_ptr<JournalFiles> files = JournalFiles::System(),
                              uint64_t reserveBytes = kPrealloc);
    ~PosixJournalDisk() override;
    const std::string& Directory() const { return m_directory; }
    // Whether the directory exists (or could be made).
    bool Usable() const { return m_usable; }
    // Whether appends go through the ring (else one pwrite each).
    bool Ringed() const;

    std::vector<std::string> List() override;
    bool Append(const std::string& name, const void* data, std::size_t length) override;
    bool Sync(const std::string& name) override;
    bool Read(const std::string& name, std::string& out) override;
    bool IsDirectory(const std::string& name) override;
    bool Truncate(const std::string& name, uint64_t length) override;
    bool Remove(const std::string& name) override;
    bool Replace(const std::string& name, const void* data, std::size_t length) override;
    bool SetAside(const std::string& name) override;
    bool KeepAside(const std::string& name, const void* data, std::size_t length) override;
    Replayed ReplayedAtStart() const override { return m_replayed; }

    // Bytes reserved ahead of the appends at a time.
    static constexpr uint64_t kPrealloc = 64u << 10;
    // The ring file: its name in the directory, and its size (its first
    // page the head, the rest the entries).
    static constexpr const char* kRingName = "appends.ring";
    static constexpr uint64_t kRingBytes = 128u << 10;
    // An entry's fixed part: check word, size, sequence, place, lengths.
    static constexpr std::size_t kEntryHeader = 32;
    // The head (two slots, written in turn): check word, ring size, magic,
    // head position, head sequence.
    static constexpr std::size_t kHeadBytes = 32;

private:
    // A file open for appends.
    struct OpenFile {
        std::string name;
        int fd = -1;
        uint64_t length = 0;    // bytes appended (the file's end once written)
        uint64_t written = 0;   // bytes in the file: length less pending (and a flush under way)
        uint64_t reserved = 0;  // blocks reserved up to here
        uint64_t durable = 0;   // bytes known on the medium (its last good sync)
        bool noReserve = false; // the file system reserves nothing
        std::string pending;    // appended into the ring, not yet written
        uint64_t firstPos = 0;  // the ring position and sequence of pending's first entry
        uint64_t firstSeq = 0;
        // Found cut from outside (or a flush refused): the next sync is
        // refused once, as what was appended since the last may be gone.
        bool cut = false;
    };
    // A file that must not reach the medium before another does (see the
    // class comment): after's bytes wait until before is synced up to upTo;
    // its ring entry (at position, sequence; ringed false: none) holds the
    // head until then.
    struct Order {
        std::string before;
        uint64_t upTo = 0;
        std::string after;
        bool ringed = false;
        uint64_t position = 0;
        uint64_t sequence = 0;
    };
    // The open file (opened, and made if missing); made: whether this call
    // made the file. nullptr when it cannot be opened.
    OpenFile* open(const std::string& name, bool& made);
    // The file was opened: it follows every other with bytes not yet on the
    // medium.
    void orderAfter(const OpenFile& file);
    // Whether the file's bytes wait for another's sync.
    bool follows(const std::string& name) const;
    // Whether later follows earlier, directly or through others.
    bool followsOn(const std::string& later, const std::string& earlier) const;
    // Keeps the order (see placeOrder), or where it would close a circle,
    // syncs its older file at once.
    void addOrder(Order order);
    // Before any byte of the file is written: every file it follows is on
    // the medium up to its order (a sync under way is waited for, else the
    // file is synced here). False when that sync fails: the bytes must not
    // be written.
    bool settleOrders(const std::string& name);
    // A sync of the file reached the medium up to length bytes (all of it:
    // UINT64_MAX): the orders it held are let go.
    void synced(const std::string& name, uint64_t length);
    // Syncs the file here, the lock held (flushed first when open).
    bool syncHere(const std::string& name);
    // The file could not be synced: the files that follow it are not
    // written (their next sync refused), and its orders go.
    void dropOrders(const std::string& before);
    // Writes an order's entry into the ring (or syncs its file at once).
    void placeOrder(Order& order);
    OpenFile* find(const std::string& name);
    // Reserves the file's blocks for at least need bytes; false when the
    // disk refuses (a full disk).
    bool reserve(OpenFile& file, uint64_t need);
    // Flushes and closes.
    void close(OpenFile& file);
    void forget(const std::string& name, bool drop);
    void closeAll();
    bool writeAll(int fd, const void* data, std::size_t length);
    // Reads from fd to its end into out; false on a read error.
    bool readAll(int fd, std::string& out);
    bool pwriteAll(int fd, const void* data, std::size_t length, uint64_t offset);
    // Writes the bytes at offset; refused (errno EIO) where the file is
    // found shorter than offset before, or than its end after: cut from
    // outside (file.cut set, and the file's end taken from its size).
    bool writeAt(OpenFile& file, uint64_t offset, const void* data, std::size_t length);
    // As writeAt, on a descriptor of the file, touching no OpenFile (it
    // runs without the lock): cut says it was found cut, end where it goes
    // on.
    bool writeAtFd(int fd, uint64_t offset, const void* data, std::size_t length, bool& cut, uint64_t& end);
    // Writes the file's pending bytes; false when refused (they are
    // dropped, and the next sync refused). The ring's head follows.
    bool flush(OpenFile& file);
    bool flushAll();
    // A sync's flush: the pending bytes written on fd (the file's, dup'ed)
    // with the lock let go meanwhile (held again on return).
    bool flushOutside(OpenFile& file, int fd);
    // Waits, the lock let go meanwhile, until no flush is under way.
    void settleFlush();
    // Cuts the file at length unless it is shorter already (cut from
    // outside): a cut never grows a file with zeros.
    void cutTail(int fd, uint64_t length);
    // Whether the file is shorter than length bytes (its size in *size).
    static bool shorterThan(int fd, uint64_t length, uint64_t* size);
    // A free name in the aside folder for name (made if missing); empty when
    // the folder is full or cannot be made.
    std::string asideName(const std::string& name);
    bool setAsideLocked(const std::string& name);

    // The ring.
    void replayRing();
    void makeRing();
    // Copies one entry for the file into the ring; false when the copy
    // faulted (the ring is let go).
    bool ringAppend(OpenFile& file, const void* data, std::size_t length);
    // The ring's size of an entry, and where it goes: false when the ring
    // has no room for it (what no flush wrote yet fills it).
    bool ringPlace(std::size_t nameSize, std::size_t length, std::size_t& size, uint64_t& position) const;
    // Whether an append of length bytes to the file goes into the ring as
    // it stands (no flush, no file that waits to be written closed).
    bool ringTakes(const std::string& name, std::size_t length);
    // Copies one entry into the ring at the tail; false when the copy
    // faulted (the ring is let go).
    bool ringEntry(const std::string& name, uint64_t offset, const void* data, std::size_t length,
                   std::size_t size, uint64_t position);
    // Moves the head to the oldest entry still pending (or the end).
    void moveHead();
    bool writeHead(uint64_t position, uint64_t sequence);
    // Before a file's name takes other bytes (removed, replaced, cut): no
    // entry of it stays reachable from the head on the medium.
    void settleRing(const std::string& name);
    // The ring is let go: what it held is written, the ring file removed,
    // and appends are written with pwrite from now on.
    void dropRing();

    std::string m_directory;
    std::shared_ptr<JournalFiles> m_files;
    uint64_t m_reserve;
    bool m_usable = false;
    Replayed m_replayed;
    // Files open for appends, few (the newest segment mostly), guarded for
    // Sync, which runs beside the other calls; the ring under the same lock.
    mutable std::mutex m_openLock;
    // A list: a file keeps its place while a sync's flush of another runs
    // without the lock and a new file is opened beside it.
    std::list<OpenFile> m_open;
    int m_ringFd = -1;
    char* m_ring = nullptr;          // nullptr: no ring, appends written at once
    uint64_t m_tail = 0;             // the next entry's position (logical: the ring's data area, wrapping)
    uint64_t m_nextSeq = 0;          // and its sequence
    uint64_t m_headPos = 0;          // the head as written
    uint64_t m_headSeq = 0;
    unsigned m_headSlot = 0;         // the head's slot written next (of two)
    // Files closed with a write refused that no sync has told yet.
    std::vector<std::string> m_refused;
    // Files with entries since the head was last synced.
    std::vector<std::string> m_sinceSynced;
    std::string m_entry;             // an entry being built
    // A sync's flush under way without the lock (one at a time), its bytes,
    // and its end told to the calls that wait for it.
    bool m_flushing = false;
    const OpenFile* m_flushFile = nullptr;
    std::string m_flushBytes;
    // The orders still held, oldest first, and the files whose sync runs
    // without the lock now (an order on one of them waits for its end).
    std::vector<Order> m_orders;
    std::vector<std::string> m_syncing;
    std::condition_variable_any m_flushDone;
};

} // namespace Database::Journal
