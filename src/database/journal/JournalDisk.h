#pragma once
// What the event journal needs of a disk: named files in one directory,
// appended to, synced, read whole, cut short, removed, and small files
// replaced whole. Production uses PosixJournalDisk on the data directory;
// tests use a disk in memory that can lose what was not synced (a power cut)
// or keep only part of the last write (a torn block).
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

namespace Database::Journal {

class JournalDisk {
public:
    virtual ~JournalDisk() = default;
    // The names of the files in the directory (no order promised).
    virtual std::vector<std::string> List() = 0;
    // Appends the bytes at the end of the file, making it if needed. A
    // partial write answers false; what it wrote may stay.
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
};

// The real disk: files in a directory, made if missing (one level).
class PosixJournalDisk : public JournalDisk {
public:
    explicit PosixJournalDisk(std::string directory);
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

private:
    int descriptor(const std::string& name);
    void closeAll();

    std::string m_directory;
    bool m_usable = false;
    // Open append descriptors by name, few (the newest segment mostly),
    // guarded for Sync, which runs beside the other calls.
    std::mutex m_openLock;
    std::vector<std::pair<std::string, int>> m_open;
};

} // namespace Database::Journal
