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
    virtual ssize_t Read(int fd, void* data, std::size_t length);
    virtual int Fdatasync(int fd);
    virtual int Fsync(int fd);
    virtual int Ftruncate(int fd, uint64_t length);
    // Reserves the file's blocks from offset on for length bytes, the file
    // growing to cover them (reads as zeros until written).
    virtual int Fallocate(int fd, uint64_t offset, uint64_t length);
    // Maps length bytes of the file from offset (a multiple of the page
    // size) shared and writable (nullptr and errno on failure); Unmap lets
    // such a mapping, or its first pages, go.
    virtual void* Map(int fd, uint64_t offset, uint64_t length);
    virtual int Unmap(void* address, uint64_t length);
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
// A file appended to is mapped into memory (shared with the OS's page cache)
// and its blocks reserved ahead, kPrealloc bytes at a time: an append is a
// copy into the page cache, no system call, and what it copied survives a
// kill of the process as a write would; fdatasync takes it to the medium.
// A full disk refuses the reservation, never a copy. The file's reserved and
// unwritten tail reads as zeros: it is cut when the file is closed, and a
// start that finds one (after a kill) reads it as the file's end. Where the
// file system cannot reserve blocks, appends are written with write().
//
// A copy into a mapping can still fail: the file cut short from outside,
// a copy-on-write file system (btrfs) with no room for a page its
// reservation promised, an I/O error. The copy is then a refused append:
// the mapping goes, the file is cut back to what was appended (a reserved
// tail and a partly copied block do not stay), and this disk writes every
// file with write() from then on. A file found shorter than what was
// appended to it (cut from outside) before a copy or a write, after a write,
// or at a sync is treated the same way: the append or the sync is refused,
// so the journal writes what it holds into a new file and never appends
// behind a torn record.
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

    std::vector<std::string> List() override;
    bool Append(const std::string& name, const void* data, std::size_t length) override;
    bool Sync(const std::string& name) override;
    bool Read(const std::string& name, std::string& out) override;
    bool Truncate(const std::string& name, uint64_t length) override;
    bool Remove(const std::string& name) override;
    bool Replace(const std::string& name, const void* data, std::size_t length) override;
    bool SetAside(const std::string& name) override;
    bool KeepAside(const std::string& name, const void* data, std::size_t length) override;

    // Bytes reserved ahead of the appends at a time.
    static constexpr uint64_t kPrealloc = 64u << 10;
    // A mapping covers this many reservations (1 MiB, a segment, at the
    // default): the reservations inside it map nothing anew.
    static constexpr uint64_t kMapWindow = 16;

private:
    // A file open for appends.
    struct OpenFile {
        std::string name;
        int fd = -1;
        char* map = nullptr;   // its mapping: the file's bytes from base to mapped
        uint64_t base = 0;
        uint64_t mapped = 0;
        uint64_t reserved = 0; // reserved on disk up to here (at most mapped): copies stop there
        uint64_t length = 0;   // bytes appended (the file's end for a reader)
        bool writes = false;   // the file system reserves nothing: write()
        // Found cut from outside with copies into its mapping since the last
        // sync: they may have gone past the cut end (no fault in the page it
        // ends in), so the next sync is refused once.
        bool cut = false;
    };
    // The open file (opened, and made if missing); made: whether this call
    // made the file. nullptr when it cannot be opened.
    OpenFile* open(const std::string& name, bool& made);
    // Reserves and maps the file for at least need bytes; false when the
    // disk refuses (file.writes set where it cannot reserve at all).
    bool reserve(OpenFile& file, uint64_t need);
    // Lets the mapping go, cuts the reserved tail and closes.
    void close(OpenFile& file);
    // A copy into the file's mapping failed, or the file was found cut
    // short: the mapping goes, the file ends at its appends (or where it was
    // cut, if shorter), and every file is written with write() from now on.
    void dropMapping(OpenFile& file);
    // Cuts the file at length unless it is shorter already (cut from
    // outside): a cut never grows a file with zeros.
    void cutTail(int fd, uint64_t length);
    void forget(const std::string& name);
    void closeAll();
    bool writeAll(int fd, const void* data, std::size_t length);
    // Writes the block at the file's end with write(); refused (errno EIO)
    // where the file is found shorter than its appends, before or after the
    // write: cut from outside.
    bool writeAtEnd(OpenFile& file, const void* data, std::size_t length);
    // Whether the file is shorter than length bytes (its size in *size).
    static bool shorterThan(int fd, uint64_t length, uint64_t* size);
    // A free name in the aside folder for name (made if missing); empty when
    // the folder is full or cannot be made.
    std::string asideName(const std::string& name);

    std::string m_directory;
    std::shared_ptr<JournalFiles> m_files;
    uint64_t m_reserve;
    bool m_usable = false;
    // A copy into a mapping failed once: appends use write() from then on.
    bool m_writesOnly = false;
    // Files open for appends, few (the newest segment mostly), guarded for
    // Sync, which runs beside the other calls.
    std::mutex m_openLock;
    std::vector<OpenFile> m_open;
};

} // namespace Database::Journal
