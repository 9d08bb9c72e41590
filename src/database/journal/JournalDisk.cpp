#include "database/journal/JournalDisk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Database::Journal {

// ------------------------------------------------------------------ system calls

int JournalFiles::Open(const std::string& path, int flags, unsigned mode)
{
    return ::open(path.c_str(), flags, static_cast<mode_t>(mode));
}
ssize_t JournalFiles::Write(int fd, const void* data, std::size_t length) { return ::write(fd, data, length); }
ssize_t JournalFiles::Read(int fd, void* data, std::size_t length) { return ::read(fd, data, length); }
int JournalFiles::Fdatasync(int fd) { return ::fdatasync(fd); }
int JournalFiles::Fsync(int fd) { return ::fsync(fd); }
int JournalFiles::Ftruncate(int fd, uint64_t length) { return ::ftruncate(fd, static_cast<off_t>(length)); }
int JournalFiles::Fallocate(int fd, uint64_t offset, uint64_t length)
{
    return ::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length));
}
void* JournalFiles::Map(int fd, uint64_t offset, uint64_t length)
{
    void* address = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                           static_cast<off_t>(offset));
    return address == MAP_FAILED ? nullptr : address;
}
int JournalFiles::Unmap(void* address, uint64_t length) { return ::munmap(address, static_cast<std::size_t>(length)); }

namespace {

// A copy into a mapping under way on this thread: the bytes it writes and
// where to go back to when one of them faults.
struct CopyGuard {
    sigjmp_buf back;
    const char* begin = nullptr;
    const char* end = nullptr;
};

thread_local CopyGuard* t_copy = nullptr;
// The SIGBUS handling found at installation, for every fault that is not
// a guarded copy's.
struct sigaction g_busBefore;

// Async-signal-safe: only siglongjmp, sigaction and raise. A fault raised
// by the hardware inside the guarded range ends the copy; anything else
// (a fault elsewhere, a SIGBUS sent by kill) goes to what was installed
// before, as if this handler had never been: it is put back and the signal
// raised again, so a real crash still crashes (and is reported as before).
extern "C" void OnBusFault(int signal, siginfo_t* info, void*)
{
    CopyGuard* copy = t_copy;
    if (copy != nullptr && info != nullptr && info->si_code > 0) {
        const char* at = static_cast<const char*>(info->si_addr);
        if (at >= copy->begin && at < copy->end) {
            t_copy = nullptr;
            siglongjmp(copy->back, 1);
        }
    }
    ::sigaction(signal, &g_busBefore, nullptr);
    ::raise(signal);
}

bool InstallBusGuard()
{
    struct sigaction action {};
    action.sa_sigaction = OnBusFault;
    // SA_NODEFER: the handler runs with SIGBUS not blocked, so a jump out
    // of it leaves the thread's signal mask as the copy found it, and the
    // copy need not save and restore the mask (a system call each way, on
    // every append).
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    ::sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &g_busBefore) == 0;
}

} // namespace

bool JournalFiles::CopyToMap(void* to, const void* from, std::size_t length)
{
    // Installed once, at the first copy: a handler installed before it
    // (a sanitizer's, a crash reporter's) stays in charge of every other
    // SIGBUS.
    static const bool guarded = InstallBusGuard();
    if (!guarded) {
        std::memcpy(to, from, length);
        return true;
    }
    CopyGuard copy;
    copy.begin = static_cast<const char*>(to);
    copy.end = copy.begin + length;
    // The mask is not saved: the handler blocks nothing (SA_NODEFER).
    if (sigsetjmp(copy.back, 0) != 0) {
        errno = EIO;
        return false;
    }
    t_copy = &copy;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(to, from, length);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_copy = nullptr;
    return true;
}
int JournalFiles::Close(int fd) { return ::close(fd); }
int JournalFiles::Rename(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); }
int JournalFiles::Unlink(const std::string& path) { return ::unlink(path.c_str()); }
int JournalFiles::RemoveDirectory(const std::string& path) { return ::rmdir(path.c_str()); }
int JournalFiles::MakeDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0700); }

int JournalFiles::SyncDirectory(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    errno = error;
    return result;
}

std::shared_ptr<JournalFiles> JournalFiles::System()
{
    static const std::shared_ptr<JournalFiles> system = std::make_shared<JournalFiles>();
    return system;
}

// ------------------------------------------------------------------ the disk

namespace {

uint64_t PageBytes()
{
    static const uint64_t bytes = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<uint64_t>(n) : uint64_t(4096);
    }();
    return bytes;
}

} // namespace

PosixJournalDisk::PosixJournalDisk(std::string directory, std::shared_ptr<JournalFiles> files, uint64_t reserveBytes)
    : m_directory(std::move(directory)), m_files(files ? std::move(files) : JournalFiles::System()),
      m_reserve(reserveBytes > 0 ? reserveBytes : kPrealloc)
{
    struct stat st {};
    if (::stat(m_directory.c_str(), &st) != 0)
        m_files->MakeDirectory(m_directory);
    m_usable = ::stat(m_directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

PosixJournalDisk::~PosixJournalDisk() { closeAll(); }

void PosixJournalDisk::closeAll()
{
    std::lock_guard<std::mutex> hold(m_openLock);
    for (OpenFile& file : m_open)
        close(file);
    m_open.clear();
}

bool PosixJournalDisk::writeAll(int fd, const void* data, std::size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = m_files->Write(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool PosixJournalDisk::shorterThan(int fd, uint64_t length, uint64_t* size)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    if (size != nullptr)
        *size = static_cast<uint64_t>(st.st_size);
    return static_cast<uint64_t>(st.st_size) < length;
}

bool PosixJournalDisk::writeAtEnd(OpenFile& file, const void* data, std::size_t length)
{
    // A file shorter than what was appended to it was cut from outside,
    // most likely inside a record: a block written at its present end would
    // sit behind a torn record, and a start sets aside everything after
    // that. Refused instead: the journal writes what it holds into a new
    // file, and only what the cut took is lost.
    uint64_t size = 0;
    // What was written since the last sync may have gone with the cut too:
    // the next sync says so (file.cut).
    if (shorterThan(file.fd, file.length, &size)) {
        file.length = size;
        file.cut = true;
        errno = EIO;
        return false;
    }
    if (!writeAll(file.fd, data, length))
        return false;
    // Cut while the block was written: it may sit behind the cut.
    if (shorterThan(file.fd, file.length + length, &size)) {
        file.length = size;
        file.cut = true;
        errno = EIO;
        return false;
    }
    return true;
}

PosixJournalDisk::OpenFile* PosixJournalDisk::open(const std::string& name, bool& made)
{
    made = false;
    for (OpenFile& file : m_open)
        if (file.name == name)
            return &file;
    const std::string path = m_directory + "/" + name;
    // Opened without O_CREAT first: a file made here is known to be new, so
    // a refused first block can take it away again. Read and write: a
    // shared writable mapping needs both.
    int fd = m_files->Open(path, O_RDWR | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) {
        fd = m_files->Open(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        made = fd >= 0;
    }
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        m_files->Close(fd);
        errno = EINVAL;
        return nullptr;
    }
    // Only the newest files are appended to: keep two open at most.
    if (m_open.size() >= 2) {
        close(m_open.front());
        m_open.erase(m_open.begin());
    }
    OpenFile file;
    file.name = name;
    file.fd = fd;
    file.length = static_cast<uint64_t>(st.st_size);
    file.writes = m_writesOnly;
    m_open.push_back(file);
    return &m_open.back();
}

bool PosixJournalDisk::reserve(OpenFile& file, uint64_t need)
{
    const uint64_t want = (need + m_reserve - 1) / m_reserve * m_reserve;
    // A file shorter than what was appended (or reserved) was cut from
    // outside: a reservation from its old end would leave a hole of zeros
    // before the next records. Refused; the file is written from now on.
    struct stat st {};
    if (::fstat(file.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < std::max(file.length, file.reserved)) {
        dropMapping(file);
        errno = EIO;
        return false;
    }
    if (m_files->Fallocate(file.fd, file.length, want - file.length) != 0) {
        // A file system that reserves nothing (EOPNOTSUPP): this file is
        // written with write() from now on. A full disk refuses the block.
        if ((errno == EOPNOTSUPP || errno == ENOSYS) && file.map == nullptr)
            file.writes = true;
        return false;
    }
    // Inside the mapping already: the reservation alone. Each new mapping
    // (and the old one's going) changes the page tables, and the TLB
    // flush of an unmapping is dear (in a paravirtualised guest, a call
    // into the host): one mapping serves kMapWindow reservations.
    if (file.map != nullptr && want <= file.mapped) {
        file.reserved = want;
        return true;
    }
    // Mapped from the page the appends are in (the pages before it are
    // full), kMapWindow reservations ahead. What lies beyond the file's end
    // is never copied into: appends stop at the reservation.
    const uint64_t base = file.length / PageBytes() * PageBytes();
    const uint64_t window = std::max(want, base + m_reserve * kMapWindow);
    void* map = m_files->Map(file.fd, base, window - base);
    if (map == nullptr) {
        // The reservation goes again: the file ends where its appends do.
        cutTail(file.fd, std::max(file.length, file.reserved));
        return false;
    }
    if (file.map != nullptr)
        m_files->Unmap(file.map, file.mapped - file.base);
    file.map = static_cast<char*>(map);
    file.base = base;
    file.mapped = window;
    file.reserved = want;
    return true;
}

void PosixJournalDisk::close(OpenFile& file)
{
    if (file.map != nullptr) {
        m_files->Unmap(file.map, file.mapped - file.base);
        // The reserved tail was never written: the file ends at its appends.
        if (file.reserved > file.length)
            cutTail(file.fd, file.length);
        file.map = nullptr;
    }
    m_files->Close(file.fd);
    file.fd = -1;
}

void PosixJournalDisk::cutTail(int fd, uint64_t length)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > length)
        m_files->Ftruncate(fd, length);
}

void PosixJournalDisk::dropMapping(OpenFile& file)
{
    if (file.map != nullptr)
        m_files->Unmap(file.map, file.mapped - file.base);
    file.map = nullptr;
    // Cut from outside: the appends go on at the file's present end. What
    // was appended since the last sync may have gone with the cut (a copy
    // into the page the cut ends in raises no fault): the next sync says so.
    struct stat st {};
    if (::fstat(file.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < file.length) {
        file.length = static_cast<uint64_t>(st.st_size);
        file.cut = true;
    }
    cutTail(file.fd, file.length);
    file.base = 0;
    file.mapped = 0;
    file.reserved = 0;
    file.writes = true;
    m_writesOnly = true;
}

void PosixJournalDisk::forget(const std::string& name)
{
    for (auto it = m_open.begin(); it != m_open.end(); ++it)
        if (it->name == name) {
            close(*it);
            m_open.erase(it);
            return;
        }
}

std::vector<std::string> PosixJournalDisk::List()
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(m_directory.c_str());
    if (dir == nullptr)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

bool PosixJournalDisk::Append(const std::string& name, const void* data, std::size_t length)
{
    std::lock_guard<std::mutex> hold(m_openLock);
    bool made = false;
    OpenFile* file = open(name, made);
    if (file == nullptr)
        return false;
    bool written = false;
    const bool mapped = !file->writes;
    if (mapped && (file->length + length <= file->reserved || reserve(*file, file->length + length))) {
        written = m_files->CopyToMap(file->map + (file->length - file->base), data, length);
        // A page the file could not back: this block is refused (the
        // journal keeps it in memory and writes it again) and the mapping
        // goes, with the part of the block it took.
        if (!written)
            dropMapping(*file);
    } else if (file->writes && !(mapped && m_writesOnly)) {
        // Also at once where this block found the file system reserving
        // nothing; not where it found the mapping unusable (refused above).
        written = writeAtEnd(*file, data, length);
    }
    if (written)
        file->length += length;
    // A new file counts only with its first block written and its name on
    // the medium (a power cut would otherwise lose the whole file even after
    // its data were synced). When either fails it goes again: a full disk
    // leaves no empty segment behind.
    if (written && (!made || m_files->SyncDirectory(m_directory) == 0))
        return true;
    if (made) {
        forget(name);
        m_files->Unlink(m_directory + "/" + name);
    }
    return false;
}

bool PosixJournalDisk::Sync(const std::string& name)
{
    // The medium is waited for on a descriptor of our own, without the lock:
    // appends go on meanwhile, and a file removed meanwhile stays removed.
    // fdatasync takes the file's pages in the page cache to the medium,
    // those copied into its mapping as those written.
    int fd = -1;
    bool open = false;
    {
        std::lock_guard<std::mutex> hold(m_openLock);
        for (OpenFile& file : m_open)
            if (file.name == name) {
                open = true;
                // The full pages leave the mapping before the sync: the
                // writeback then write-protects only the page appended to
                // (each page it cleans in a mapping costs a TLB flush).
                const uint64_t base = file.length / PageBytes() * PageBytes();
                if (file.map != nullptr && base > file.base && m_files->Unmap(file.map, base - file.base) == 0) {
                    file.map += base - file.base;
                    file.base = base;
                }
                fd = ::fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
                break;
            }
        if (fd < 0)
            fd = m_files->Open(m_directory + "/" + name, O_WRONLY | O_CLOEXEC, 0);
    }
    if (fd < 0)
        return false;
    bool ok = m_files->Fdatasync(fd) == 0;
    m_files->Close(fd);
    if (!open)
        return ok;
    // A file found shorter than what was appended to it (now, or by an
    // append since the last sync) was cut from outside: what was appended
    // since the last sync may be gone (a copy into the mapped page the cut
    // ends in reaches no file, and raises no fault), so the sync counts as
    // refused, once, and the journal writes those events again, into a new
    // file. The file is treated as after a refused copy: written from its
    // present end.
    std::lock_guard<std::mutex> hold(m_openLock);
    for (OpenFile& file : m_open) {
        if (file.name != name)
            continue;
        if (shorterThan(file.fd, file.length, nullptr))
            dropMapping(file);
        if (file.cut)
            ok = false;
        file.cut = false;
    }
    return ok;
}

bool PosixJournalDisk::Read(const std::string& name, std::string& out)
{
    out.clear();
    const int fd = m_files->Open(m_directory + "/" + name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0)
        return false;
    struct stat st {};
    // Only a plain file is a segment (a directory opens, a FIFO would block).
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        m_files->Close(fd);
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = m_files->Read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    m_files->Close(fd);
    return ok;
}

bool PosixJournalDisk::Truncate(const std::string& name, uint64_t length)
{
    // A mapping of the file goes first: a copy past a cut end would fault.
    std::lock_guard<std::mutex> hold(m_openLock);
    forget(name);
    const int fd = m_files->Open(m_directory + "/" + name, O_WRONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Never grown: a file cut shorter from outside keeps its end.
    struct stat st {};
    const bool shorter = ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) <= length;
    const bool ok = (shorter || m_files->Ftruncate(fd, length) == 0) && m_files->Fdatasync(fd) == 0;
    m_files->Close(fd);
    return ok;
}

bool PosixJournalDisk::Remove(const std::string& name)
{
    std::lock_guard<std::mutex> hold(m_openLock);
    forget(name);
    const bool ok = m_files->Unlink(m_directory + "/" + name) == 0 || errno == ENOENT;
    m_files->SyncDirectory(m_directory);
    return ok;
}

bool PosixJournalDisk::Replace(const std::string& name, const void* data, std::size_t length)
{
    std::lock_guard<std::mutex> hold(m_openLock);
    forget(name);
    const std::string path = m_directory + "/" + name;
    const std::string temporary = path + ".tmp";
    const int fd = m_files->Open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, data, length) && m_files->Fsync(fd) == 0;
    m_files->Close(fd);
    if (!written || m_files->Rename(temporary, path) != 0) {
        m_files->Unlink(temporary);
        return false;
    }
    return m_files->SyncDirectory(m_directory) == 0;
}

std::string PosixJournalDisk::asideName(const std::string& name)
{
    const std::string folder = m_directory + "/" + kAsideFolder;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        m_files->MakeDirectory(folder);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return {};
    std::vector<std::string> taken;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string n = entry->d_name;
        if (n != "." && n != "..")
            taken.push_back(n);
    }
    ::closedir(dir);
    if (taken.size() >= kMaxAside)
        return {};
    std::string candidate = name;
    for (std::size_t i = 1; i <= kMaxAside; ++i) {
        bool free = true;
        for (const std::string& t : taken)
            free = free && t != candidate;
        if (free)
            return folder + "/" + candidate;
        candidate = name + "." + std::to_string(i);
    }
    return {};
}

bool PosixJournalDisk::SetAside(const std::string& name)
{
    std::lock_guard<std::mutex> hold(m_openLock);
    forget(name);
    const std::string path = m_directory + "/" + name;
    const std::string to = asideName(name);
    bool moved = !to.empty() && m_files->Rename(path, to) == 0;
    if (!moved)
        moved = m_files->Unlink(path) == 0 || m_files->RemoveDirectory(path) == 0;
    if (moved)
        m_files->SyncDirectory(m_directory);
    return moved;
}

bool PosixJournalDisk::KeepAside(const std::string& name, const void* data, std::size_t length)
{
    std::lock_guard<std::mutex> hold(m_openLock);
    const std::string to = asideName(name);
    if (to.empty())
        return false;
    const int fd = m_files->Open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, data, length) && m_files->Fsync(fd) == 0;
    m_files->Close(fd);
    if (!written)
        m_files->Unlink(to);
    return written;
}

} // namespace Database::Journal
