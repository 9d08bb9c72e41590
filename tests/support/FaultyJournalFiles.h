#pragma once
// The journal's system calls with faults planted: every call is counted and
// traced (kind and path), and a chosen one fails with a chosen errno — the
// Nth call of any kind (failAt, 1-based), every call of a kind from then on
// (failKind with failFrom), or every open of a path (refusedPath, as mode
// 000 refuses it to anyone but root). Otherwise the real call is made.
// A chosen kind of call can also be held (Hold): each such call waits,
// before it is made, until Release, as a disk the kernel throttles or a
// stalled card holds its caller up. A pwrite and an fdatasync are traced
// with the file their descriptor names and when they began and returned
// (one count over both), so a test sees which file reached the medium
// before which.
//
// Header only: a test executable that links the database library uses it.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "database/journal/JournalDisk.h"

namespace kavex::test {

class FaultyJournalFiles : public Database::Journal::JournalFiles {
public:
    enum Kind { kOpen, kWrite, kRead, kFdatasync, kFsync, kFtruncate, kClose, kRename, kUnlink, kRemoveDirectory,
                kMakeDirectory, kSyncDirectory, kFallocate, kMap, kPwrite, kMsync, KindCount };
    static const char* Name(Kind kind)
    {
        static const char* const names[KindCount] = {"open",   "write", "read",  "fdatasync", "fsync",
                                                      "ftruncate", "close", "rename", "unlink", "rmdir",
                                                      "mkdir",  "dirsync", "fallocate", "mmap", "pwrite", "msync"};
        return names[kind];
    }
    // How many calls of that kind were made (failed or not).
    uint64_t Count(Kind kind) const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        uint64_t n = 0;
        for (const Call& call : m_trace)
            n += call.kind == kind;
        return n;
    }
    struct Call {
        Kind kind;
        std::string path;  // empty for calls on a descriptor
        int flags;         // open's flags
        bool failed;
        // A pwrite's or an fdatasync's: the descriptor's file, and the
        // instants (one count) it began and returned (0: not yet).
        std::string file = {};
        uint64_t began = 0;
        uint64_t returned = 0;
    };

    // 0: none. The call of that number (1-based, over every kind but Close).
    uint64_t failAt = 0;
    // From call number failFrom on, every call of this kind fails (KindCount:
    // none); kWrite means a full disk: write and fallocate fail.
    Kind failKind = KindCount;
    uint64_t failFrom = 1;
    int error = ENOSPC;
    // Every open of this path fails with EACCES.
    std::string refusedPath;
    // 0: none. The copy into a mapping of that number (1-based, counted
    // apart from the calls above) takes the first half of its bytes and
    // fails, as a page the file cannot back stops a copy with SIGBUS.
    uint64_t failCopyAt = 0;
    // Whether the syncs reach the medium: a test of refused calls (no power
    // cut) needs only their answers, and runs faster without the waits.
    bool realSyncs = false;

    // From now on every call of this kind waits until Release (at most
    // limit, so a test that fails never hangs); Held says how many are
    // waiting or have waited since.
    void Hold(Kind kind, std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_holdKind = kind;
        m_holdLimit = limit;
        m_held = 0;
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_holdKind = KindCount;
        }
        m_released.notify_all();
    }
    uint64_t Held() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_held;
    }

    uint64_t Calls() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_calls;
    }
    std::vector<Call> Trace() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_trace;
    }
    // Whether the file after (a path, as traced) was first written only
    // once the file before was synced to its end: an fdatasync of before
    // began after its last pwrite returned, and returned before after's
    // first pwrite began. True when after was never written.
    bool SyncedBeforeWritten(const std::string& before, const std::string& after) const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        uint64_t lastWrite = 0, firstWrite = UINT64_MAX;
        for (const Call& call : m_trace)
            if (call.kind == kPwrite && call.file == before)
                lastWrite = std::max(lastWrite, call.returned);
            else if (call.kind == kPwrite && call.file == after)
                firstWrite = std::min(firstWrite, call.began);
        if (firstWrite == UINT64_MAX)
            return true;
        for (const Call& call : m_trace)
            if (call.kind == kFdatasync && call.file == before && call.began > lastWrite && call.returned != 0 &&
                call.returned < firstWrite)
                return true;
        return false;
    }
    uint64_t Failed() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_failed;
    }

    int Open(const std::string& path, int flags, unsigned mode) override
    {
        if (!refusedPath.empty() && path == refusedPath) {
            note(kOpen, path, flags);
            errno = EACCES;
            return -1;
        }
        return fault(kOpen, path, flags) ? -1 : JournalFiles::Open(path, flags, mode);
    }
    ssize_t Write(int fd, const void* data, std::size_t length) override
    {
        wait(kWrite);
        return fault(kWrite) ? -1 : JournalFiles::Write(fd, data, length);
    }
    ssize_t Pwrite(int fd, const void* data, std::size_t length, uint64_t offset) override
    {
        wait(kPwrite);
        std::size_t at = 0;
        if (faultOn(kPwrite, fd, at))
            return -1;
        const ssize_t result = JournalFiles::Pwrite(fd, data, length, offset);
        returned(at);
        return result;
    }
    ssize_t Read(int fd, void* data, std::size_t length) override
    {
        wait(kRead);
        return fault(kRead) ? -1 : JournalFiles::Read(fd, data, length);
    }
    int Fdatasync(int fd) override
    {
        wait(kFdatasync);
        std::size_t at = 0;
        if (faultOn(kFdatasync, fd, at))
            return -1;
        const int result = realSyncs ? JournalFiles::Fdatasync(fd) : 0;
        returned(at);
        return result;
    }
    int Fsync(int fd) override { return fault(kFsync) ? -1 : realSyncs ? JournalFiles::Fsync(fd) : 0; }
    int Ftruncate(int fd, uint64_t length) override { return fault(kFtruncate) ? -1 : JournalFiles::Ftruncate(fd, length); }
    int Fallocate(int fd, uint64_t offset, uint64_t length) override
    {
        wait(kFallocate);
        return fault(kFallocate) ? -1 : JournalFiles::Fallocate(fd, offset, length);
    }
    void* Map(int fd, uint64_t offset, uint64_t length) override
    {
        return fault(kMap) ? nullptr : JournalFiles::Map(fd, offset, length);
    }
    int Unmap(void* address, uint64_t length) override { return JournalFiles::Unmap(address, length); }
    int Msync(void* address, uint64_t length) override
    {
        return fault(kMsync) ? -1 : realSyncs ? JournalFiles::Msync(address, length) : 0;
    }
    bool CopyToMap(void* to, const void* from, std::size_t length) override
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (++m_copies == failCopyAt) {
                JournalFiles::CopyToMap(to, from, length / 2);
                errno = EIO;
                return false;
            }
        }
        return JournalFiles::CopyToMap(to, from, length);
    }
    uint64_t Copies() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_copies;
    }
    int Close(int fd) override { return JournalFiles::Close(fd); }
    int Rename(const std::string& from, const std::string& to) override
    {
        return fault(kRename, from) ? -1 : JournalFiles::Rename(from, to);
    }
    int Unlink(const std::string& path) override { return fault(kUnlink, path) ? -1 : JournalFiles::Unlink(path); }
    int RemoveDirectory(const std::string& path) override
    {
        return fault(kRemoveDirectory, path) ? -1 : JournalFiles::RemoveDirectory(path);
    }
    int MakeDirectory(const std::string& path) override
    {
        return fault(kMakeDirectory, path) ? -1 : JournalFiles::MakeDirectory(path);
    }
    int SyncDirectory(const std::string& path) override
    {
        return fault(kSyncDirectory, path) ? -1 : realSyncs ? JournalFiles::SyncDirectory(path) : 0;
    }

private:
    void wait(Kind kind)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        if (kind != m_holdKind)
            return;
        ++m_held;
        m_released.wait_for(hold, m_holdLimit, [&] { return kind != m_holdKind; });
    }
    void note(Kind kind, const std::string& path, int flags, bool failed = true)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_trace.push_back(Call{kind, path, flags, failed});
    }
    bool fault(Kind kind, const std::string& path = {}, int flags = 0, std::size_t* at = nullptr)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        const uint64_t number = ++m_calls;
        const bool full = failKind == kWrite && kind == kFallocate;
        const bool failed = number == failAt || ((kind == failKind || full) && number >= failFrom);
        if (at != nullptr)
            *at = m_trace.size();
        m_trace.push_back(Call{kind, path, flags, failed});
        if (failed) {
            ++m_failed;
            errno = error;
        }
        return failed;
    }

    // As fault, for a call on a descriptor whose file and instants are
    // traced; at: its place in the trace.
    bool faultOn(Kind kind, int fd, std::size_t& at)
    {
        char link[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
        const std::string file = n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
        const bool failed = fault(kind, {}, 0, &at);
        std::lock_guard<std::mutex> hold(m_lock);
        m_trace[at].file = file;
        m_trace[at].began = ++m_instant;
        if (failed)
            m_trace[at].returned = ++m_instant;
        return failed;
    }
    void returned(std::size_t at)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_trace[at].returned = ++m_instant;
    }

    mutable std::mutex m_lock;
    uint64_t m_instant = 0;
    uint64_t m_calls = 0;
    uint64_t m_failed = 0;
    uint64_t m_copies = 0;
    std::vector<Call> m_trace;
    Kind m_holdKind = KindCount;
    std::chrono::milliseconds m_holdLimit{0};
    uint64_t m_held = 0;
    std::condition_variable m_released;
};

} // namespace kavex::test
