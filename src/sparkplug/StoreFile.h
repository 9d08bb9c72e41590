#pragma once
// The store file of the edge node's earlier versions
// ("sparkplug-<edge node>.store" in the data directory): the changes that
// could not be published, oldest first, in a ring of fixed-size records
// behind a header. The node keeps its store in the event journal now; this
// class reads such a file once when the node starts, so an upgrade loses
// none of its changes: they are published first, and the file is
// confirmed as they are, and removed when all are (a restart before that
// finds the rest still in it).
//
// Three positions run over the ring: the oldest record kept (head), the
// next record to publish (sent) and the end (tail). Records between head and
// sent are published and wait for their confirmation; Confirm moves head,
// Rewind moves sent back to head. Head and tail are kept in the header.
//
// The header carries a fingerprint of the metrics' names: a file made for
// another set of metrics is never read as this one's.
#include <cstdint>
#include <string>
#include <vector>

namespace Gateway::Sparkplug {

struct FileChange {
    uint32_t device = 0;     // the device's index in the node's model
    uint32_t metric = 0;
    uint64_t timestamp = 0;  // UTC ms
    uint64_t bits = 0;       // the value: the double's, the integer's or the flag's bits
    int32_t quality = 0;
    uint32_t spare = 0;
};

class StoreFile {
public:
    static constexpr std::size_t kRecordBytes = sizeof(FileChange);
    // What opening found.
    enum class Opened { New, Kept, Discarded };

    // Opens (or makes) the file with room for capacity records. A file with
    // another fingerprint or capacity, or a damaged header, is started
    // anew (Discarded). Throws std::runtime_error when the file cannot be
    // made at all.
    StoreFile(const std::string& path, uint64_t capacity, uint64_t fingerprint);
    ~StoreFile();
    StoreFile(const StoreFile&) = delete;
    StoreFile& operator=(const StoreFile&) = delete;

    Opened HowOpened() const { return m_opened; }
    // Appends; a full ring drops its oldest record first (Dropped counts
    // it). Buffered until Sync.
    void Append(const FileChange& change);
    // Up to max records from sent on, in order; sent moves past them.
    std::size_t TakeUnsent(std::size_t max, std::vector<FileChange>& out);
    // The count oldest published records are confirmed: head moves on.
    void Confirm(uint64_t count);
    // Every published record not confirmed is to be published again.
    void Rewind() { m_sent = m_head; }
    // Writes the buffered records and the header. A write that fails (a
    // full or failing disk) keeps the records in memory, where they are
    // read from, for the next Sync; it is counted.
    void Sync();
    // The last Sync could not write everything.
    bool Failing() const { return m_failing; }
    // Syncs that could not write everything, since the store was opened.
    uint64_t WriteFailures() const { return m_writeFailures; }

    uint64_t Size() const { return m_tail - m_head; }
    uint64_t Unsent() const { return m_tail - m_sent; }
    uint64_t Capacity() const { return m_capacity; }
    uint64_t Dropped() const { return m_dropped; }

private:
    bool writeHeader();
    void readRecord(uint64_t position, FileChange& out);

    int m_fd = -1;
    uint64_t m_capacity;
    uint64_t m_fingerprint;
    uint64_t m_head = 0, m_sent = 0, m_tail = 0;  // running positions; the slot is position % capacity
    uint64_t m_dropped = 0;
    Opened m_opened = Opened::New;
    // Appended records not yet written: they start at position m_pendingStart.
    std::vector<FileChange> m_pending;
    uint64_t m_pendingStart = 0;
    bool m_headerDirty = false;
    bool m_failing = false;
    uint64_t m_writeFailures = 0;
};

} // namespace Gateway::Sparkplug
