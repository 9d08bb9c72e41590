#include "database/journal/JournalDisk.h"

#include "database/journal/EventJournal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <ctime>
#include <random>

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
ssize_t JournalFiles::Pwrite(int fd, const void* data, std::size_t length, uint64_t offset)
{
    return ::pwrite(fd, data, length, static_cast<off_t>(offset));
}
ssize_t JournalFiles::Read(int fd, void* data, std::size_t length) { return ::read(fd, data, length); }
int JournalFiles::Fdatasync(int fd) { return ::fdatasync(fd); }
int JournalFiles::Fsync(int fd) { return ::fsync(fd); }
int JournalFiles::Ftruncate(int fd, uint64_t length) { return ::ftruncate(fd, static_cast<off_t>(length)); }
int JournalFiles::Fallocate(int fd, uint64_t offset, uint64_t length)
{
    return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(length));
}
void* JournalFiles::Map(int fd, uint64_t offset, uint64_t length)
{
    void* address = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                           static_cast<off_t>(offset));
    return address == MAP_FAILED ? nullptr : address;
}
int JournalFiles::Unmap(void* address, uint64_t length) { return ::munmap(address, static_cast<std::size_t>(length)); }
int JournalFiles::Msync(void* address, uint64_t length)
{
    return ::msync(address, static_cast<std::size_t>(length), MS_SYNC);
}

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

// The ring's head and entries carry this after their check word and size.
constexpr uint64_t kRingMagic = 0x31474e4952584b56ull;  // "VKXRING1"
// Sequences stay below this (the base is drawn under it at each start).
constexpr uint64_t kSequenceBits = (uint64_t(1) << 62) - 1;

void Store32(char* at, uint32_t v) { std::memcpy(at, &v, 4); }
void Store64(char* at, uint64_t v) { std::memcpy(at, &v, 8); }
uint32_t Load32(const char* at)
{
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}
uint64_t Load64(const char* at)
{
    uint64_t v;
    std::memcpy(&v, at, 8);
    return v;
}

// Only a plain name in the directory is written to by a replay.
bool PlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name != PosixJournalDisk::kRingName;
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
    if (!m_usable)
        return;
    std::lock_guard<std::mutex> hold(m_openLock);
    replayRing();
    makeRing();
}

PosixJournalDisk::~PosixJournalDisk()
{
    closeAll();
    std::lock_guard<std::mutex> hold(m_openLock);
    if (m_ring != nullptr)
        m_files->Unmap(m_ring, kRingBytes);
    if (m_ringFd >= 0)
        m_files->Close(m_ringFd);
    m_ring = nullptr;
    m_ringFd = -1;
}

bool PosixJournalDisk::Ringed() const
{
    std::lock_guard<std::mutex> hold(m_openLock);
    return m_ring != nullptr;
}

void PosixJournalDisk::closeAll()
{
    std::lock_guard<std::mutex> hold(m_openLock);
    settleFlush();
    flushAll();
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

bool PosixJournalDisk::readAll(int fd, std::string& out)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = m_files->Read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

bool PosixJournalDisk::pwriteAll(int fd, const void* data, std::size_t length, uint64_t offset)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = m_files->Pwrite(fd, p, length, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        offset += static_cast<uint64_t>(n);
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

bool PosixJournalDisk::writeAt(OpenFile& file, uint64_t offset, const void* data, std::size_t length)
{
    bool cut = false;
    uint64_t end = 0;
    const bool ok = writeAtFd(file.fd, offset, data, length, cut, end);
    if (cut) {
        file.written = file.length = end;
        file.cut = true;
    }
    return ok;
}

bool PosixJournalDisk::writeAtFd(int fd, uint64_t offset, const void* data, std::size_t length, bool& cut,
                                 uint64_t& end)
{
    // A file shorter than what was written to it was cut from outside,
    // most likely inside a record: a block written behind the cut would
    // sit behind a torn record (or a hole), and a start sets aside
    // everything after that. Refused instead: the journal writes what it
    // holds into a new file, and only what the cut took is lost. Cut while
    // the block was written: it may sit behind the cut too.
    uint64_t size = 0;
    const bool cutBefore = shorterThan(fd, offset, &size);
    if (!cutBefore && !pwriteAll(fd, data, length, offset)) {
        // Refused part way (an I/O error): what it wrote does not stay.
        cutTail(fd, offset);
        return false;
    }
    if (cutBefore || shorterThan(fd, offset + length, &size)) {
        // What is there is where the file goes on; a block partly written
        // behind the cut does not stay.
        end = std::min(size, offset);
        cutTail(fd, end);
        cut = true;
        errno = EIO;
        return false;
    }
    return true;
}

PosixJournalDisk::OpenFile* PosixJournalDisk::find(const std::string& name)
{
    for (OpenFile& file : m_open)
        if (file.name == name)
            return &file;
    return nullptr;
}

PosixJournalDisk::OpenFile* PosixJournalDisk::open(const std::string& name, bool& made)
{
    made = false;
    if (OpenFile* file = find(name))
        return file;
    const std::string path = m_directory + "/" + name;
    // Opened without O_CREAT first: a file made here is known to be new, so
    // a refused first block can take it away again. Written at the places
    // the disk keeps (pwrite), never O_APPEND.
    int fd = m_files->Open(path, O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) {
        fd = m_files->Open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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
    // Only the newest files are appended to: keep two open at most, but for
    // one whose bytes cannot be written yet (a sync writes them now, or they
    // wait for a file they follow): closing it would wait for the medium.
    // One closed with bytes not on the medium yet is still followed (its
    // sync opens it again).
    Order closed;
    if (m_open.size() >= 2 && &m_open.front() != m_flushFile &&
        (m_open.front().pending.empty() || !follows(m_open.front().name))) {
        OpenFile& front = m_open.front();
        if (front.length > front.durable) {
            closed.before = front.name;
            closed.upTo = front.length;
        }
        close(front);
        m_open.pop_front();
    }
    OpenFile file;
    file.name = name;
    file.fd = fd;
    file.length = file.written = file.reserved = file.durable = static_cast<uint64_t>(st.st_size);
    m_open.push_back(std::move(file));
    if (!closed.before.empty()) {
        closed.after = name;
        addOrder(std::move(closed));
    }
    orderAfter(m_open.back());
    return &m_open.back();
}

bool PosixJournalDisk::followsOn(const std::string& later, const std::string& earlier) const
{
    std::vector<const std::string*> reached{&earlier};
    for (std::size_t i = 0; i < reached.size(); ++i)
        for (const Order& order : m_orders)
            if (order.before == *reached[i]) {
                if (order.after == later)
                    return true;
                if (std::none_of(reached.begin(), reached.end(), [&](const std::string* r) { return *r == order.after; }))
                    reached.push_back(&order.after);
            }
    return false;
}

void PosixJournalDisk::addOrder(Order order)
{
    // A file opened again while one that follows it still waits (a file
    // reopened behind a newer one): no order both ways, the other is
    // synced now instead.
    if (followsOn(order.before, order.after)) {
        syncHere(order.before);
        return;
    }
    m_orders.push_back(std::move(order));
    placeOrder(m_orders.back());
}

bool PosixJournalDisk::follows(const std::string& name) const
{
    return std::any_of(m_orders.begin(), m_orders.end(), [&](const Order& o) { return o.after == name; });
}

void PosixJournalDisk::orderAfter(const OpenFile& file)
{
    for (const OpenFile& other : m_open)
        if (&other != &file && other.length > other.durable) {
            Order order;
            order.before = other.name;
            order.upTo = other.length;
            order.after = file.name;
            addOrder(std::move(order));
        }
}

void PosixJournalDisk::placeOrder(Order& order)
{
    // Its entry goes into the ring ahead of the new file's first: a start's
    // replay writes nothing after it while the older file is shorter. No
    // room (or no ring): the older file is synced now instead.
    std::size_t size = 0;
    uint64_t position = 0;
    if (m_ring != nullptr && ringPlace(order.before.size(), 0, size, position)) {
        const uint64_t sequence = m_nextSeq;
        if (ringEntry(order.before, order.upTo, nullptr, 0, size, position)) {
            order.ringed = true;
            order.position = position;
            order.sequence = sequence;
            return;
        }
    }
    if (m_ring != nullptr)
        syncHere(order.before);
}

bool PosixJournalDisk::settleOrders(const std::string& name)
{
    // Only a Sync runs beside the other calls, and it closes no file: what
    // the caller holds of the file stays while this waits.
    for (;;) {
        auto order = std::find_if(m_orders.begin(), m_orders.end(), [&](const Order& o) { return o.after == name; });
        if (order == m_orders.end())
            return true;
        const std::string before = order->before;
        if (std::find(m_syncing.begin(), m_syncing.end(), before) != m_syncing.end()) {
            m_flushDone.wait(m_openLock);
            continue;
        }
        if (!syncHere(before))
            return false;
    }
}

bool PosixJournalDisk::syncHere(const std::string& name)
{
    settleFlush();
    bool ok = true;
    if (OpenFile* file = find(name)) {
        ok = flush(*file) && !file->cut && m_files->Fdatasync(file->fd) == 0;
        if (ok)
            file->durable = file->written;
    } else {
        const int fd = m_files->Open(m_directory + "/" + name, O_WRONLY | O_CLOEXEC, 0);
        if (fd < 0) {
            // Gone: nothing of it is left to come first.
            ok = errno == ENOENT;
        } else {
            ok = m_files->Fdatasync(fd) == 0;
            m_files->Close(fd);
        }
    }
    if (ok)
        synced(name, UINT64_MAX);
    return ok;
}

void PosixJournalDisk::dropOrders(const std::string& before)
{
    // The older file could not be synced: what follows it is not written
    // (the next sync of each is refused, and the journal writes again).
    for (const Order& order : m_orders)
        if (order.before == before)
            if (OpenFile* file = find(order.after)) {
                file->pending.clear();
                file->cut = true;
                file->length = file->written;
            }
    m_orders.erase(std::remove_if(m_orders.begin(), m_orders.end(), [&](const Order& o) { return o.before == before; }),
                   m_orders.end());
    moveHead();
    m_flushDone.notify_all();
}

void PosixJournalDisk::synced(const std::string& name, uint64_t length)
{
    const auto before = m_orders.size();
    m_orders.erase(std::remove_if(m_orders.begin(), m_orders.end(),
                                  [&](const Order& o) { return o.before == name && o.upTo <= length; }),
                   m_orders.end());
    if (m_orders.size() != before) {
        moveHead();
        m_flushDone.notify_all();
    }
}

bool PosixJournalDisk::reserve(OpenFile& file, uint64_t need)
{
    if (file.noReserve || need <= file.reserved)
        return true;
    const uint64_t want = (need + m_reserve - 1) / m_reserve * m_reserve;
    const uint64_t from = std::max(file.length, file.reserved);
    if (m_files->Fallocate(file.fd, from, want - from) != 0) {
        // A file system that reserves nothing (EOPNOTSUPP): this file is
        // written without a reservation from now on. A full disk refuses.
        if (errno == EOPNOTSUPP || errno == ENOSYS) {
            file.noReserve = true;
            return true;
        }
        return false;
    }
    file.reserved = want;
    return true;
}

bool PosixJournalDisk::flush(OpenFile& file)
{
    if (file.pending.empty())
        return true;
    if (!settleOrders(file.name)) {
        // What it follows could not be synced: its bytes must not stand on
        // the medium without that file's. Dropped, and the next sync refused:
        // the journal writes what it holds again.
        file.pending.clear();
        file.cut = true;
        file.length = file.written;
        moveHead();
        errno = EIO;
        return false;
    }
    // Written from the buffer, which keeps its room for the next bytes
    // (no heap growing and shrinking twice a second).
    const bool ok = writeAt(file, file.written, file.pending.data(), file.pending.size());
    if (ok)
        file.written += file.pending.size();
    file.pending.clear();
    if (!ok) {
        // Dropped: the next sync is refused, and the journal writes what it
        // holds again from its last good sync on.
        file.cut = true;
        file.length = file.written;
    }
    moveHead();
    return ok;
}

bool PosixJournalDisk::flushAll()
{
    bool ok = true;
    for (OpenFile& file : m_open)
        ok = flush(file) && ok;
    return ok;
}

void PosixJournalDisk::settleFlush()
{
    m_flushDone.wait(m_openLock, [this] { return !m_flushing; });
}

bool PosixJournalDisk::flushOutside(OpenFile& file, int fd)
{
    if (file.pending.empty())
        return true;
    // The bytes taken under the lock; the ring's entries of them stay
    // reachable from the head until they are written (a kill meanwhile
    // replays them). The two buffers take turns, each keeping its room.
    const uint64_t offset = file.written;
    m_flushBytes.clear();
    m_flushBytes.swap(file.pending);
    m_flushing = true;
    m_flushFile = &file;
    // Nothing that closes, removes, cuts or flushes a file, or moves the
    // ring's head, runs until the flush is marked written (they wait in
    // settleFlush): the file stays in m_open where it is, its bytes in
    // m_flushBytes, and the head short of their entries.
    bool cut = false;
    uint64_t end = 0;
    m_openLock.unlock();
    const bool ok = writeAtFd(fd, offset, m_flushBytes.data(), m_flushBytes.size(), cut, end);
    m_openLock.lock();
    if (cut)
        file.written = end;
    else if (ok)
        file.written += m_flushBytes.size();
    if (!ok) {
        // Dropped, with what was appended behind it meanwhile: the next
        // sync is refused, and the journal writes what it holds again from
        // its last good sync on.
        file.cut = true;
        file.length = file.written;
        file.pending.clear();
    }
    m_flushBytes.clear();
    m_flushing = false;
    m_flushFile = nullptr;
    moveHead();
    m_flushDone.notify_all();
    return ok;
}

void PosixJournalDisk::close(OpenFile& file)
{
    // A file closed with what it took refused (or found cut, not told yet)
    // still refuses its next sync: the journal learns it there.
    if (!flush(file) || file.cut)
        m_refused.push_back(file.name);
    m_files->Close(file.fd);
    file.fd = -1;
}

void PosixJournalDisk::cutTail(int fd, uint64_t length)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > length)
        m_files->Ftruncate(fd, length);
}

void PosixJournalDisk::forget(const std::string& name, bool drop)
{
    for (auto it = m_open.begin(); it != m_open.end(); ++it)
        if (it->name == name) {
            if (drop) {
                it->pending.clear();
                moveHead();
            }
            close(*it);
            m_open.erase(it);
            break;
        }
    // Cut, replaced or removed by the caller: nothing of it to tell.
    m_refused.erase(std::remove(m_refused.begin(), m_refused.end(), name), m_refused.end());
    // A file that goes follows nothing any more; one removed or replaced
    // holds nothing that must come first.
    const auto before = m_orders.size();
    m_orders.erase(std::remove_if(m_orders.begin(), m_orders.end(),
                                  [&](const Order& o) { return o.after == name || (drop && o.before == name); }),
                   m_orders.end());
    if (m_orders.size() != before) {
        moveHead();
        m_flushDone.notify_all();
    }
}

// ------------------------------------------------------------------ the ring

void PosixJournalDisk::replayRing()
{
    const std::string path = m_directory + "/" + kRingName;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;  // none: a first start, or a ring that was let go
    std::string ring;
    if (S_ISREG(st.st_mode) && st.st_size == 0)
        return;  // made and never sized (a kill at its making): nothing in it
    const uint64_t page = PageBytes();
    const uint64_t capacity = kRingBytes - page;
    bool good = S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == kRingBytes;
    if (good) {
        const int fd = m_files->Open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
        good = fd >= 0 && readAll(fd, ring);
        if (fd >= 0)
            m_files->Close(fd);
        good = good && ring.size() == kRingBytes;
    }
    // The head is written to two slots in turn: a kill inside one copy
    // leaves the other, the head before (entries it reaches again are in
    // their files already). The newer good one counts.
    const char* head = nullptr;
    for (int slot = 0; good && slot < 2; ++slot) {
        const char* h = ring.data() + slot * kHeadBytes;
        if (Load32(h) == Crc32c(h + 4, kHeadBytes - 4) && Load32(h + 4) == kRingBytes &&
            Load64(h + 8) == kRingMagic && (head == nullptr || Load64(h + 24) > Load64(head + 24)))
            head = h;
    }
    good = good && head != nullptr;
    if (!good) {
        // Garbage, a foreign file, a directory, refused: set aside like a
        // segment that cannot be read; what it held cannot be counted.
        m_replayed.lost = true;
        setAsideLocked(kRingName);
        return;
    }
    uint64_t position = Load64(head + 16);
    uint64_t sequence = Load64(head + 24);
    struct Target {
        std::string name;
        int fd;
        uint64_t size;
        bool written;
    };
    std::vector<Target> targets;
    bool stopped = false;
    const auto entryAt = [&](uint64_t at, uint64_t& size) -> const char* {
        const uint64_t offset = at % capacity;
        if (offset + kEntryHeader > capacity)
            return nullptr;
        const char* p = ring.data() + page + offset;
        size = Load32(p + 4);
        if (size < kEntryHeader || size % 8 != 0 || size > capacity - offset || Load64(p + 8) != sequence ||
            kEntryHeader + std::size_t(Load32(p + 24)) + Load32(p + 28) > size)
            return nullptr;
        return Load32(p) == Crc32c(p + 4, size - 4) ? p : nullptr;
    };
    for (;;) {
        uint64_t size = 0;
        const char* p = entryAt(position, size);
        if (p == nullptr && position % capacity != 0) {
            // An entry never straddles the ring's end: the next one may
            // have begun at its start.
            position = (position / capacity + 1) * capacity;
            p = entryAt(position, size);
        }
        if (p == nullptr)
            break;
        ++m_replayed.entries;
        const uint64_t offset = Load64(p + 16);
        const std::size_t nameBytes = Load32(p + 24), length = Load32(p + 28);
        const std::string name(p + kEntryHeader, nameBytes);
        const char* data = p + kEntryHeader + nameBytes;
        position += size;
        ++sequence;
        Target* target = nullptr;
        for (Target& t : targets)
            if (t.name == name)
                target = &t;
        if (target == nullptr && PlainName(name)) {
            const int fd = m_files->Open(m_directory + "/" + name, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
            struct stat fileStat {};
            if (fd >= 0 && (::fstat(fd, &fileStat) != 0 || !S_ISREG(fileStat.st_mode))) {
                m_files->Close(fd);
            } else if (fd >= 0) {
                targets.push_back(Target{name, fd, static_cast<uint64_t>(fileStat.st_size), false});
                target = &targets.back();
            }
        }
        // An entry of order: what follows belongs to files that must not
        // stand on the medium over what this file lost (it is shorter than
        // it was then): nothing more is written, and what the ring held
        // beyond it is counted as not written, so the start reports a loss.
        if (stopped) {
            m_replayed.unwrittenBytes += length;
            continue;
        }
        if (length == 0) {
            stopped = target == nullptr || target->size < offset;
            continue;
        }
        // Gone, or shorter than the entry's place: not written (a hole of
        // zeros would stand for what is lost), counted.
        if (target == nullptr || target->size < offset) {
            m_replayed.unwrittenBytes += length;
            continue;
        }
        if (target->size >= offset + length)
            continue;  // there already
        const uint64_t skip = target->size - offset;
        if (pwriteAll(target->fd, data + skip, length - skip, target->size)) {
            target->size = offset + length;
            target->written = true;
        } else {
            m_replayed.unwrittenBytes += length - skip;
        }
    }
    // On the medium before the ring is made anew.
    for (Target& t : targets) {
        if (t.written)
            m_files->Fdatasync(t.fd);
        m_files->Close(t.fd);
    }
}

void PosixJournalDisk::makeRing()
{
    const std::string path = m_directory + "/" + kRingName;
    const uint64_t page = PageBytes();
    // Sized, reserved, mapped with its pages populated, the head written
    // and the whole file synced: what the old ring held (replayed now) can
    // never come back.
    const int fd = m_files->Open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // An old ring that stays would be replayed again at the next start,
        // over files the journal may have changed since.
        if (errno != ENOENT && m_files->Unlink(path) == 0)
            m_files->SyncDirectory(m_directory);
        return;
    }
    // A base of its own each run: entries an earlier run left in the ring's
    // pages (a power cut brings back any mix of them) never follow on.
    uint64_t base = static_cast<uint64_t>(::time(nullptr)) * 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(this);
    try {
        std::random_device random;
        base ^= (uint64_t(random()) << 32) ^ random();
    } catch (...) {
    }
    base &= kSequenceBits;
    void* map = nullptr;
    if (kRingBytes > page && m_files->Ftruncate(fd, kRingBytes) == 0 && m_files->Fallocate(fd, 0, kRingBytes) == 0)
        map = m_files->Map(fd, 0, kRingBytes);
    m_ringFd = fd;
    m_ring = static_cast<char*>(map);
    m_tail = m_headPos = 0;
    m_nextSeq = m_headSeq = base;
    m_headSlot = 0;
    if (m_ring == nullptr || !writeHead(0, base) || m_files->Fdatasync(fd) != 0 || m_files->SyncDirectory(m_directory) != 0)
        dropRing();
}

bool PosixJournalDisk::writeHead(uint64_t position, uint64_t sequence)
{
    char head[kHeadBytes];
    Store32(head + 4, static_cast<uint32_t>(kRingBytes));
    Store64(head + 8, kRingMagic);
    Store64(head + 16, position);
    Store64(head + 24, sequence);
    Store32(head, Crc32c(head + 4, kHeadBytes - 4));
    if (!m_files->CopyToMap(m_ring + m_headSlot * kHeadBytes, head, kHeadBytes))
        return false;
    m_headSlot ^= 1;
    m_headPos = position;
    m_headSeq = sequence;
    return true;
}

void PosixJournalDisk::moveHead()
{
    if (m_ring == nullptr)
        return;
    uint64_t position = m_tail, sequence = m_nextSeq;
    for (const OpenFile& file : m_open)
        if (!file.pending.empty() && file.firstSeq < sequence) {
            position = file.firstPos;
            sequence = file.firstSeq;
        }
    for (const Order& order : m_orders)
        if (order.ringed && order.sequence < sequence) {
            position = order.position;
            sequence = order.sequence;
        }
    if (sequence != m_headSeq && !writeHead(position, sequence))
        dropRing();
}

void PosixJournalDisk::dropRing()
{
    // A copy that faulted while a sync's flush is under way: the flush
    // ends first (what it writes is held by the ring's entries).
    settleFlush();
    if (m_ring != nullptr)
        m_files->Unmap(m_ring, kRingBytes);
    m_ring = nullptr;
    if (m_ringFd >= 0) {
        m_files->Close(m_ringFd);
        // Nothing of it is replayed again: what it held is written below.
        const std::string path = m_directory + "/" + kRingName;
        if (m_files->Unlink(path) == 0 || errno == ENOENT)
            m_files->SyncDirectory(m_directory);
        else if (const int fd = m_files->Open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0); fd >= 0) {
            m_files->Ftruncate(fd, 0);
            m_files->Fsync(fd);
            m_files->Close(fd);
        }
    }
    m_ringFd = -1;
    m_sinceSynced.clear();
    for (Order& order : m_orders)
        order.ringed = false;
    flushAll();
}

bool PosixJournalDisk::ringPlace(std::size_t nameSize, std::size_t length, std::size_t& size, uint64_t& position) const
{
    const uint64_t capacity = kRingBytes - PageBytes();
    size = (kEntryHeader + nameSize + length + 7) / 8 * 8;
    position = m_tail;
    if (position % capacity + size > capacity)
        position = (position / capacity + 1) * capacity;
    return position + size - m_headPos <= capacity;
}

bool PosixJournalDisk::ringTakes(const std::string& name, std::size_t length)
{
    const uint64_t capacity = kRingBytes - PageBytes();
    if (m_ring == nullptr || length > capacity / 4)
        return false;
    std::size_t size = 0;
    uint64_t position = 0;
    if (find(name) != nullptr)
        return ringPlace(name.size(), length, size, position);
    // A file opened now: the file it closes (if any) has nothing to write
    // (a write now would move the ring's head past the flush under way),
    // and the ring holds its entries of order and its first entry as they
    // stand.
    if (m_open.size() >= 2 && &m_open.front() != m_flushFile && !m_open.front().pending.empty() &&
        !follows(m_open.front().name))
        return false;
    uint64_t tail = m_tail;
    const auto place = [&](std::size_t nameSize, std::size_t bytes) {
        const uint64_t entry = (kEntryHeader + nameSize + bytes + 7) / 8 * 8;
        uint64_t at = tail;
        if (at % capacity + entry > capacity)
            at = (at / capacity + 1) * capacity;
        tail = at + entry;
        return tail - m_headPos <= capacity;
    };
    for (const OpenFile& other : m_open)
        if (other.length > other.durable && !place(other.name.size(), 0))
            return false;
    return place(name.size(), length);
}

bool PosixJournalDisk::ringAppend(OpenFile& file, const void* data, std::size_t length)
{
    std::size_t size = 0;
    uint64_t position = 0;
    if (!ringPlace(file.name.size(), length, size, position)) {
        // A flood: the ring is full of what no sync wrote yet. Everything
        // pending is written now, and the head moves to the end; an entry of
        // order that still holds it has its older file synced here.
        flushAll();
        while (m_ring != nullptr && !m_orders.empty() && !ringPlace(file.name.size(), length, size, position)) {
            const std::string before = m_orders.front().before;
            if (!syncHere(before))
                dropOrders(before);
        }
        if (m_ring == nullptr || file.cut || !ringPlace(file.name.size(), length, size, position))
            return false;
    }
    const uint64_t sequence = m_nextSeq;
    if (!ringEntry(file.name, file.length, data, length, size, position))
        return false;
    if (file.pending.empty()) {
        file.firstPos = position;
        file.firstSeq = sequence;
    }
    file.pending.append(static_cast<const char*>(data), length);
    return true;
}

bool PosixJournalDisk::ringEntry(const std::string& name, uint64_t offset, const void* data, std::size_t length,
                                 std::size_t size, uint64_t position)
{
    const uint64_t capacity = kRingBytes - PageBytes();
    m_entry.resize(size);
    char* e = &m_entry[0];
    Store32(e + 4, static_cast<uint32_t>(size));
    Store64(e + 8, m_nextSeq);
    Store64(e + 16, offset);
    Store32(e + 24, static_cast<uint32_t>(name.size()));
    Store32(e + 28, static_cast<uint32_t>(length));
    std::memcpy(e + kEntryHeader, name.data(), name.size());
    if (length > 0)
        std::memcpy(e + kEntryHeader + name.size(), data, length);
    std::memset(e + kEntryHeader + name.size() + length, 0, size - kEntryHeader - name.size() - length);
    Store32(e, Crc32c(e + 4, size - 4));
    if (!m_files->CopyToMap(m_ring + PageBytes() + position % capacity, e, size)) {
        dropRing();
        return false;
    }
    m_tail = position + size;
    ++m_nextSeq;
    if (std::find(m_sinceSynced.begin(), m_sinceSynced.end(), name) == m_sinceSynced.end())
        m_sinceSynced.push_back(name);
    return true;
}

void PosixJournalDisk::settleRing(const std::string& name)
{
    if (m_ring == nullptr || std::find(m_sinceSynced.begin(), m_sinceSynced.end(), name) == m_sinceSynced.end())
        return;
    // Every entry is written and the head moved past them all, its page on
    // the medium: no head a power cut brings back reaches an entry of this
    // name. Refused: no ring rather than one that could.
    flushAll();
    if (m_ring == nullptr)
        return;
    if (m_files->Msync(m_ring, PageBytes()) != 0) {
        dropRing();
        return;
    }
    m_sinceSynced.clear();
}

// ------------------------------------------------------------------ the calls

std::vector<std::string> PosixJournalDisk::List()
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(m_directory.c_str());
    if (dir == nullptr)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != kRingName)
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

bool PosixJournalDisk::Append(const std::string& name, const void* data, std::size_t length)
{
    std::lock_guard<std::mutex> hold(m_openLock);
    // While a sync's flush is written, an append the ring takes as it
    // stands goes on (a held-up medium does not hold up the appender);
    // any other waits for the flush first.
    if (m_flushing && !ringTakes(name, length))
        settleFlush();
    bool made = false;
    OpenFile* file = open(name, made);
    if (file == nullptr)
        return false;
    // What was appended to it last could not be written (a flush for
    // another call met a cut or an I/O error): nothing goes behind that
    // until a sync has told the journal (it then writes what it holds into
    // a new file) or the file is cut, replaced or removed.
    if (file->cut) {
        errno = EIO;
        return false;
    }
    // A new file counts only with its name on the medium (a power cut
    // would otherwise lose the whole file even after its data were synced).
    bool written = (!made || m_files->SyncDirectory(m_directory) == 0) && reserve(*file, file->length + length);
    if (written) {
        // Large blocks (and every block without a ring) are written at
        // once, after what is pending for the file.
        const bool ringed = m_ring != nullptr && length <= (kRingBytes - PageBytes()) / 4;
        if (ringed)
            written = ringAppend(*file, data, length);
        else
            written = settleOrders(name) && flush(*file) && writeAt(*file, file->length, data, length);
        if (written && !ringed)
            file->written += length;
    }
    if (written) {
        file->length += length;
        return true;
    }
    // A refused block never leaves an empty new file behind.
    if (made && file->length == 0) {
        forget(name, true);
        m_files->Unlink(m_directory + "/" + name);
    }
    return false;
}

bool PosixJournalDisk::Sync(const std::string& name)
{
    // The bytes pending for the file are taken under the lock and written
    // without it (into the page cache: fast, unless the medium holds the
    // writer up), and the medium is waited for on a descriptor of our own,
    // without the lock: appends go on meanwhile, and a file removed
    // meanwhile stays removed. A file that follows another has that one
    // synced first (the journal syncs them in their order, so this only
    // waits where another caller's sync of it runs).
    int fd = -1;
    bool open = false;
    bool ok = true;
    uint64_t reached = UINT64_MAX;
    {
        std::lock_guard<std::mutex> hold(m_openLock);
        const bool ordered = settleOrders(name);
        settleFlush();
        if (OpenFile* file = find(name)) {
            open = true;
            if (!ordered) {
                // Its bytes never go to the medium ahead of what it follows.
                file->pending.clear();
                file->length = file->written;
                file->cut = false;
                moveHead();
                errno = EIO;
                return false;
            }
            fd = ::fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
            ok = fd >= 0 ? flushOutside(*file, fd) : flush(*file);
            reached = file->written;
        }
        if (!open) {
            const auto refused = std::find(m_refused.begin(), m_refused.end(), name);
            if (refused != m_refused.end()) {
                m_refused.erase(refused);
                errno = EIO;
                return false;
            }
        }
        if (fd < 0)
            fd = m_files->Open(m_directory + "/" + name, O_WRONLY | O_CLOEXEC, 0);
        if (fd < 0)
            return false;
        m_syncing.push_back(name);
    }
    ok = m_files->Fdatasync(fd) == 0 && ok;
    m_files->Close(fd);
    std::lock_guard<std::mutex> hold(m_openLock);
    m_syncing.erase(std::find(m_syncing.begin(), m_syncing.end(), name));
    m_flushDone.notify_all();
    if (ok) {
        if (OpenFile* file = find(name))
            file->durable = std::max(file->durable, std::min(reached, file->written));
        synced(name, reached);
    }
    if (!open)
        return ok;
    // A file found shorter than what was written to it (now, or by a write
    // since the last sync) was cut from outside: what was appended since
    // the last sync may be gone, so the sync counts as refused, once, and
    // the journal writes those events again, into a new file.
    settleFlush();
    if (OpenFile* file = find(name)) {
        uint64_t size = 0;
        if (shorterThan(file->fd, file->written, &size)) {
            // What was appended meanwhile is not written behind the cut
            // either: the journal writes it again with the rest.
            file->written = file->length = size;
            file->pending.clear();
            moveHead();
            file->cut = true;
        }
        if (file->cut)
            ok = false;
        file->cut = false;
    }
    return ok;
}

bool PosixJournalDisk::Read(const std::string& name, std::string& out)
{
    out.clear();
    {
        std::lock_guard<std::mutex> hold(m_openLock);
        settleFlush();
        if (OpenFile* file = find(name))
            flush(*file);
    }
    const int fd = m_files->Open(m_directory + "/" + name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0)
        return false;
    struct stat st {};
    // Only a plain file is a segment (a directory opens, a FIFO would block).
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        m_files->Close(fd);
        return false;
    }
    const bool ok = readAll(fd, out);
    m_files->Close(fd);
    return ok;
}

bool PosixJournalDisk::IsDirectory(const std::string& name)
{
    const int fd = m_files->Open(m_directory + "/" + name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0)
        return false;
    m_files->Close(fd);
    return true;
}

bool PosixJournalDisk::Truncate(const std::string& name, uint64_t length)
{
    std::lock_guard<std::mutex> hold(m_openLock);
    settleFlush();
    forget(name, false);
    settleRing(name);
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
    settleFlush();
    forget(name, true);
    settleRing(name);
    const bool ok = m_files->Unlink(m_directory + "/" + name) == 0 || errno == ENOENT;
    m_files->SyncDirectory(m_directory);
    return ok;
}

bool PosixJournalDisk::Replace(const std::string& name, const void* data, std::size_t length)
{
    std::lock_guard<std::mutex> hold(m_openLock);
    settleFlush();
    forget(name, true);
    settleRing(name);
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

bool PosixJournalDisk::setAsideLocked(const std::string& name)
{
    forget(name, true);
    settleRing(name);
    const std::string path = m_directory + "/" + name;
    const std::string to = asideName(name);
    bool moved = !to.empty() && m_files->Rename(path, to) == 0;
    if (!moved)
        moved = m_files->Unlink(path) == 0 || m_files->RemoveDirectory(path) == 0;
    if (moved)
        m_files->SyncDirectory(m_directory);
    return moved;
}

bool PosixJournalDisk::SetAside(const std::string& name)
{
    std::lock_guard<std::mutex> hold(m_openLock);
    settleFlush();
    return setAsideLocked(name);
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
