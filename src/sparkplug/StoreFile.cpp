#include "sparkplug/StoreFile.h"

#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace Gateway::Sparkplug {

namespace {

constexpr uint64_t kMagic = 0x3153464658564b00ull;  // "\0KVXFFS1"
constexpr std::size_t kHeaderBytes = 64;

struct Header {
    uint64_t magic;
    uint64_t capacity;
    uint64_t fingerprint;
    uint64_t head;
    uint64_t tail;
    uint64_t dropped;
    uint64_t check;  // the other fields' sum: a header half written reads as damaged
    uint64_t spare;
};
static_assert(sizeof(Header) == kHeaderBytes);

uint64_t CheckOf(const Header& h)
{
    return (h.magic ^ 0x5a5a5a5a5a5a5a5aull) + h.capacity * 3 + h.fingerprint * 5 + h.head * 7 + h.tail * 11 +
           h.dropped * 13;
}

bool WriteAll(int fd, const void* data, std::size_t length, off_t offset)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, p, length, offset);
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

} // namespace

StoreFile::StoreFile(const std::string& path, uint64_t capacity, uint64_t fingerprint)
    : m_capacity(capacity == 0 ? 1 : capacity), m_fingerprint(fingerprint)
{
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0)
        throw std::runtime_error("Cannot open the store file " + path + ": " + std::strerror(errno));
    Header h{};
    const ssize_t n = ::pread(m_fd, &h, sizeof h, 0);
    if (n == 0) {
        m_opened = Opened::New;
    } else if (n == static_cast<ssize_t>(sizeof h) && h.magic == kMagic && h.check == CheckOf(h) &&
               h.capacity == m_capacity && h.fingerprint == m_fingerprint && h.head <= h.tail &&
               h.tail - h.head <= m_capacity) {
        m_opened = Opened::Kept;
        m_head = m_sent = h.head;
        m_tail = h.tail;
        m_dropped = h.dropped;
    } else {
        m_opened = Opened::Discarded;
    }
    m_pendingStart = m_tail;
    if (m_opened != Opened::Kept) {
        if (::ftruncate(m_fd, static_cast<off_t>(kHeaderBytes)) != 0)
            throw std::runtime_error("Cannot size the store file " + path);
        writeHeader();
    }
}

StoreFile::~StoreFile()
{
    if (m_fd >= 0) {
        Sync();
        ::close(m_fd);
    }
}

void StoreFile::Append(const FileChange& change)
{
    if (m_tail - m_head == m_capacity) {
        // Full: the oldest goes, also when it was published and waits for
        // its confirmation.
        ++m_head;
        if (m_sent < m_head)
            m_sent = m_head;
        ++m_dropped;
    }
    if (m_pending.empty())
        m_pendingStart = m_tail;
    m_pending.push_back(change);
    ++m_tail;
    m_headerDirty = true;
    // Pending records beyond the capacity would overwrite each other's
    // slot: write them out first (while writes fail, Sync keeps only those
    // the ring still holds).
    if (m_pending.size() >= m_capacity || (m_pending.size() >= 4096 && !m_failing))
        Sync();
}

void StoreFile::readRecord(uint64_t position, FileChange& out)
{
    if (!m_pending.empty() && position >= m_pendingStart) {
        out = m_pending[position - m_pendingStart];
        return;
    }
    const off_t offset = static_cast<off_t>(kHeaderBytes + (position % m_capacity) * kRecordBytes);
    if (::pread(m_fd, &out, sizeof out, offset) != static_cast<ssize_t>(sizeof out))
        out = FileChange{};
}

std::size_t StoreFile::TakeUnsent(std::size_t max, std::vector<FileChange>& out)
{
    std::size_t taken = 0;
    while (taken < max && m_sent < m_tail) {
        FileChange change;
        readRecord(m_sent, change);
        out.push_back(change);
        ++m_sent;
        ++taken;
    }
    return taken;
}

void StoreFile::Confirm(uint64_t count)
{
    const uint64_t published = m_sent - m_head;
    m_head += count < published ? count : published;
    m_headerDirty = true;
}

void StoreFile::Sync()
{
    bool written = true;
    if (!m_pending.empty()) {
        // Records the ring has dropped since they were appended need no
        // writing (and are not kept in memory while writes fail).
        if (m_pendingStart < m_head) {
            const uint64_t gone = std::min<uint64_t>(m_head - m_pendingStart, m_pending.size());
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(gone));
            m_pendingStart += gone;
        }
        // The pending run may wrap around the ring's end: written in up to
        // two pieces.
        std::size_t done = 0;
        while (written && done < m_pending.size()) {
            const uint64_t position = m_pendingStart + done;
            const uint64_t slot = position % m_capacity;
            const std::size_t run = static_cast<std::size_t>(
                std::min<uint64_t>(m_pending.size() - done, m_capacity - slot));
            // Records already dropped again (more appended than the ring
            // holds) are skipped by the write of their successors.
            written = WriteAll(m_fd, &m_pending[done], run * kRecordBytes,
                               static_cast<off_t>(kHeaderBytes + slot * kRecordBytes));
            done += run;
        }
        // Not written (a full or failing disk): the records stay in memory,
        // where they are read from, and are written by a later Sync.
        if (written) {
            m_pending.clear();
            m_pendingStart = m_tail;
        }
    }
    if (written && m_headerDirty)
        written = writeHeader();
    if (!written)
        ++m_writeFailures;
    m_failing = !written;
}

bool StoreFile::writeHeader()
{
    Header h{};
    h.magic = kMagic;
    h.capacity = m_capacity;
    h.fingerprint = m_fingerprint;
    h.head = m_head;
    h.tail = m_tail;
    h.dropped = m_dropped;
    h.check = CheckOf(h);
    if (!WriteAll(m_fd, &h, sizeof h, 0))
        return false;
    m_headerDirty = false;
    return true;
}

} // namespace Gateway::Sparkplug
