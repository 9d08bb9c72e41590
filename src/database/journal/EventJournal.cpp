#include "database/journal/EventJournal.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include <log4cxx/logger.h>

#include "system/ServiceStateWatch.h"

namespace Database::Journal {

// What the start found in one segment file.
struct ScannedRecord {
    std::size_t offset = 0;
    std::size_t size = 0;
    uint8_t type = 0;
    uint64_t sequence = 0;
};
// Good records one after the other, events in sequence from first.
struct ScannedRun {
    std::size_t begin = 0, end = 0;  // byte range in the file
    uint64_t first = 0;              // the sequence of its first event (or the one it expected)
    uint64_t events = 0;
    std::vector<ScannedRecord> records;
};
struct SegmentScan {
    std::vector<ScannedRun> runs;
    std::vector<std::pair<std::size_t, std::size_t>> damaged;  // byte ranges
    uint64_t tailBytes = 0;  // damaged bytes after the last run, up to the end
    // Zeros from a record's boundary to the end: space reserved for appends
    // and never written (a file not closed: a kill, a power cut). The file
    // ends before them; they are no damage.
    uint64_t zeroTail = 0;
};
// A segment the start repairs once everything is read.
struct SegmentRepair {
    std::string name;
    uint64_t first = 0;
    std::vector<ScannedRun> runs;
    std::vector<std::pair<std::size_t, std::size_t>> damaged;
    bool whole = false;  // set aside whole (nothing of it read)
    std::string content;
};
struct RecoveryLoss {
    uint64_t lost = 0;             // events known lost
    bool unknown = false;          // and a count not known
    uint64_t unknownBytes = 0;     // in so many bytes
    uint64_t asideBytes = 0;       // bytes set aside
    uint64_t asideFiles = 0;       // files set aside whole
    uint64_t damagedSegments = 0;  // segments with damage
};

namespace {

constexpr std::size_t kHeaderBytes = 24;
constexpr uint8_t kTypeEvent = 1;
constexpr uint8_t kTypeMark = 2;
// Ahead of a value stored into several objects: its sequence is the group's
// first event's, its object field the group's count of events. A start keeps
// the group only when every one of them follows whole.
constexpr uint8_t kTypeGroup = 3;
// The kind byte of a mark record: flags of the road (a reader that knows
// none passes them over).
constexpr uint8_t kMarkServed = 1;
// A mark record carries at most this many confirmations ahead of its mark;
// more (never seen with a 104 window) are delivered again after a restart.
constexpr std::size_t kMaxAheadWritten = 1024;
constexpr const char* kPrefix = "seg-";
constexpr const char* kSuffix = ".kvj";
// The gaps in the sequences the start found, so a later start does not
// count them again.
constexpr const char* kLostFile = "lost-sequences";
// A sequence beyond this is no journal's (a journal that took a million
// events a second would reach it after 146,000 years): a name or record
// that carries one is foreign.
constexpr uint64_t kMaxSequence = uint64_t(1) << 62;

uint32_t CrcTableEntry(uint32_t index)
{
    uint32_t crc = index;
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 1u) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    return crc;
}

// Eight tables: eight bytes a step (each record is checked when written
// and read back at every start).
struct CrcTable {
    uint32_t entries[8][256];
    CrcTable()
    {
        for (uint32_t i = 0; i < 256; ++i)
            entries[0][i] = CrcTableEntry(i);
        for (int k = 1; k < 8; ++k)
            for (uint32_t i = 0; i < 256; ++i)
                entries[k][i] = (entries[k - 1][i] >> 8) ^ entries[0][entries[k - 1][i] & 0xFF];
    }
};

void StoreLe(char* at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// A number's bytes go in with one append: a push per byte checks the
// string's room each time.
void PutLe(std::string& out, uint64_t v, int bytes)
{
    char at[8];
    StoreLe(at, v, bytes);
    out.append(at, static_cast<std::size_t>(bytes));
}
void Put16(std::string& out, uint16_t v) { PutLe(out, v, 2); }
void Put32(std::string& out, uint32_t v) { PutLe(out, v, 4); }
void Put64(std::string& out, uint64_t v) { PutLe(out, v, 8); }
uint64_t LoadLe(const unsigned char* p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// Writes the check word of the record that starts at offset start.
void Seal(std::string& out, std::size_t start)
{
    const uint32_t crc = Crc32c(out.data() + start + 4, out.size() - start - 4);
    for (int i = 0; i < 4; ++i)
        out[start + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
}

// Laid out in place and appended at once: a record is stored and its mark
// moved per event, and a push per byte (each with its own capacity check)
// cost more than the record's check word.
void PutHeader(std::string& out, uint16_t size, uint8_t type, uint8_t kind, uint64_t sequence, uint32_t object,
               uint32_t identity)
{
    char header[kHeaderBytes];
    StoreLe(header, 0, 4);  // sealed later
    StoreLe(header + 4, size, 2);
    header[6] = static_cast<char>(type);
    header[7] = static_cast<char>(kind);
    StoreLe(header + 8, sequence, 8);
    StoreLe(header + 16, object, 4);
    StoreLe(header + 20, identity, 4);
    out.append(header, sizeof header);
}

void EncodeEvent(const EventRecord& record, std::string& out)
{
    const std::size_t payload = std::min<std::size_t>(record.payloadLength, EventRecord::kMaxPayload);
    const std::size_t start = out.size();
    PutHeader(out, static_cast<uint16_t>(kHeaderBytes + payload), kTypeEvent, record.kind, record.sequence,
              record.object, record.identity);
    out.append(reinterpret_cast<const char*>(record.payload.data()), payload);
    Seal(out, start);
}

std::string SegmentName(uint64_t first)
{
    char name[48];
    std::snprintf(name, sizeof name, "%s%020" PRIu64 "%s", kPrefix, first, kSuffix);
    return name;
}

bool ParseSegmentName(const std::string& name, uint64_t& first)
{
    const std::size_t prefix = std::strlen(kPrefix), suffix = std::strlen(kSuffix);
    if (name.size() != prefix + 20 + suffix || name.compare(0, prefix, kPrefix) != 0 ||
        name.compare(prefix + 20, suffix, kSuffix) != 0)
        return false;
    first = 0;
    for (std::size_t i = prefix; i < prefix + 20; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        first = first * 10 + static_cast<uint64_t>(name[i] - '0');
        if (first >= kMaxSequence)
            return false;
    }
    return first > 0;
}

// The payload length that marks a hole: an event the start found lost,
// held in memory only so the records stay one per sequence. No road reads
// it, Get and Read pass it over, it is never written.
constexpr uint8_t kHolePayload = 0xFF;

bool LooksLikeSegment(const std::string& name)
{
    const std::size_t prefix = std::strlen(kPrefix), suffix = std::strlen(kSuffix);
    return name.size() >= prefix + suffix && name.compare(0, prefix, kPrefix) == 0 &&
           name.compare(name.size() - suffix, suffix, kSuffix) == 0;
}

EventRecord Hole(uint64_t sequence)
{
    EventRecord record;
    record.sequence = sequence;
    record.kind = 0xFF;
    record.payloadLength = kHolePayload;
    return record;
}

bool IsHole(const EventRecord& record) { return record.payloadLength == kHolePayload; }

bool ValidMarkRecord(const unsigned char* p, std::size_t size)
{
    const unsigned char* q = p + kHeaderBytes;
    const unsigned char* end = p + size;
    if (q >= end || static_cast<std::size_t>(end - q) < std::size_t(1) + q[0] + 8 + 2)
        return false;
    q += 1 + q[0];
    const std::size_t ahead = static_cast<std::size_t>(LoadLe(q + 8, 2));
    q += 10;
    return static_cast<std::size_t>(end - q) == 4 * ahead;
}

EventRecord DecodeEvent(const unsigned char* p, std::size_t size)
{
    EventRecord record;
    const std::size_t payload = size - kHeaderBytes;
    record.sequence = LoadLe(p + 8, 8);
    record.kind = p[7];
    record.object = static_cast<uint32_t>(LoadLe(p + 16, 4));
    record.identity = static_cast<uint32_t>(LoadLe(p + 20, 4));
    record.payloadLength = static_cast<uint8_t>(payload);
    std::memcpy(record.payload.data(), p + kHeaderBytes, payload);
    return record;
}

void DecodeMark(const unsigned char* p, std::size_t size, RoadMark& mark)
{
    const unsigned char* q = p + kHeaderBytes;
    const uint64_t sequence = LoadLe(p + 8, 8);
    mark.road.assign(reinterpret_cast<const char*>(q + 1), q[0]);
    mark.served = (p[7] & kMarkServed) != 0;
    q += 1 + q[0];
    mark.mark = sequence;
    mark.dropped = LoadLe(q, 8);
    const std::size_t ahead = static_cast<std::size_t>(LoadLe(q + 8, 2));
    q += 10;
    (void)size;
    for (std::size_t i = 0; i < ahead; ++i)
        mark.ahead.push_back(sequence + LoadLe(q + 4 * i, 4));
}

// The record at p (left bytes to the end of its file), when it is whole,
// passes its check and, for an event, carries the sequence expected.
bool ParseRecord(const unsigned char* p, std::size_t left, uint64_t expected, ScannedRecord& out)
{
    if (left < kHeaderBytes)
        return false;
    const std::size_t size = static_cast<std::size_t>(LoadLe(p + 4, 2));
    if (size < kHeaderBytes || size > left || static_cast<uint32_t>(LoadLe(p, 4)) != Crc32c(p + 4, size - 4))
        return false;
    out.size = size;
    out.type = p[6];
    out.sequence = LoadLe(p + 8, 8);
    if (out.type == kTypeEvent)
        return size - kHeaderBytes <= EventRecord::kMaxPayload && out.sequence == expected;
    if (out.type == kTypeMark)
        return out.sequence < kMaxSequence && ValidMarkRecord(p, size);
    return true;  // a later version's record, passed over
}

// Whether reading may go on at p after skipped damaged bytes: an event
// record that passes its check, whose sequence is the one expected or
// later by no more events than the damaged bytes could have held.
bool ResyncAt(const unsigned char* p, std::size_t left, uint64_t expected, std::size_t skipped)
{
    if (left < kHeaderBytes || p[6] != kTypeEvent)
        return false;
    const std::size_t size = static_cast<std::size_t>(LoadLe(p + 4, 2));
    if (size < kHeaderBytes || size > kHeaderBytes + EventRecord::kMaxPayload || size > left)
        return false;
    const uint64_t sequence = LoadLe(p + 8, 8);
    if (sequence < expected || sequence - expected > skipped / kHeaderBytes)
        return false;
    return static_cast<uint32_t>(LoadLe(p, 4)) == Crc32c(p + 4, size - 4);
}

// Whether the group record at head is followed, from offset, by its count
// of whole events in sequence from expected. end: where the group's whole
// events end (where reading may go on past a torn group).
bool GroupWhole(const unsigned char* bytes, std::size_t n, std::size_t offset, uint64_t expected,
                const unsigned char* head, std::size_t& end)
{
    const uint64_t count = LoadLe(head + 16, 4);
    const uint64_t first = LoadLe(head + 8, 8);
    end = offset;
    if (first != expected)
        return false;
    for (uint64_t k = 0; k < count; ++k) {
        ScannedRecord event;
        if (!ParseRecord(bytes + end, n - end, expected + k, event) || event.type != kTypeEvent)
            return false;
        end += event.size;
    }
    return true;
}

// The sequence of the file's first event, where the records from its start
// up to it are whole and pass their checks (marks, groups, a later
// version's records): a segment begins with its own first event, so a file
// whose first event lies below its name's sequence is a copy of a segment
// (or of its start) under a newer name.
bool FirstEvent(const std::string& content, uint64_t& sequence)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    const std::size_t n = content.size();
    for (std::size_t offset = 0; n - offset >= kHeaderBytes;) {
        const unsigned char* p = bytes + offset;
        const std::size_t size = static_cast<std::size_t>(LoadLe(p + 4, 2));
        if (size < kHeaderBytes || size > n - offset || static_cast<uint32_t>(LoadLe(p, 4)) != Crc32c(p + 4, size - 4))
            return false;
        if (p[6] == kTypeEvent) {
            sequence = LoadLe(p + 8, 8);
            return size - kHeaderBytes <= EventRecord::kMaxPayload && sequence > 0 && sequence < kMaxSequence;
        }
        offset += size;
    }
    return false;
}

// Whether the file holds nothing the journal wrote: no event or group
// record passes its check anywhere in it, and it does not begin as a record
// cut short would (a head of a known type whose size runs past the end, or
// too few bytes to tell). The journal writes a segment in whole records
// from its first byte, and what a power cut leaves unwritten reads as
// zeros: such a file (random bytes, another program's file) held none of
// the journal's events.
bool HoldsNoRecord(const std::string& content)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    const std::size_t n = content.size();
    if (n < 7)
        return false;
    const std::size_t firstSize = static_cast<std::size_t>(LoadLe(bytes + 4, 2));
    if ((bytes[6] == kTypeEvent || bytes[6] == kTypeMark || bytes[6] == kTypeGroup) && firstSize >= kHeaderBytes &&
        (n < kHeaderBytes || firstSize > n))
        return false;
    for (std::size_t at = 0; at + kHeaderBytes <= n; ++at) {
        const unsigned char* p = bytes + at;
        if (p[6] != kTypeEvent && p[6] != kTypeGroup)
            continue;
        const std::size_t size = static_cast<std::size_t>(LoadLe(p + 4, 2));
        if (size >= kHeaderBytes && size <= kHeaderBytes + EventRecord::kMaxPayload && size <= n - at &&
            static_cast<uint32_t>(LoadLe(p, 4)) == Crc32c(p + 4, size - 4))
            return false;
    }
    return true;
}

} // namespace

// One segment's content as read: runs of good records, and the damaged
// byte ranges between and after them.
SegmentScan ScanSegment(const std::string& content, uint64_t first)
{
    SegmentScan scan;
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    const std::size_t n = content.size();
    uint64_t expected = first;
    std::size_t offset = 0;
    bool inRun = false;
    while (offset < n) {
        ScannedRecord record;
        std::size_t groupEnd = 0;
        if (ParseRecord(bytes + offset, n - offset, expected, record) &&
            (record.type != kTypeGroup || GroupWhole(bytes, n, offset + record.size, expected, bytes + offset, groupEnd))) {
            if (!inRun) {
                scan.runs.push_back(ScannedRun{offset, offset, expected, 0, {}});
                inRun = true;
            }
            ScannedRun& run = scan.runs.back();
            record.offset = offset;
            run.records.push_back(record);
            if (record.type == kTypeEvent) {
                ++expected;
                ++run.events;
            }
            offset += record.size;
            run.end = offset;
            continue;
        }
        if (std::all_of(bytes + offset, bytes + n, [](unsigned char b) { return b == 0; })) {
            scan.zeroTail = n - offset;
            break;
        }
        // Damaged from here: the next record that is whole and whose
        // sequence fits is where reading goes on. A torn group is damaged as
        // a whole: its whole first events are no place to go on from.
        inRun = false;
        std::size_t at = offset + 1;
        if (groupEnd > offset)
            at = groupEnd;
        while (at + kHeaderBytes <= n && !ResyncAt(bytes + at, n - at, expected, at - offset))
            ++at;
        if (at + kHeaderBytes > n) {
            scan.damaged.emplace_back(offset, n);
            scan.tailBytes = n - offset;
            break;
        }
        scan.damaged.emplace_back(offset, at);
        expected = LoadLe(bytes + at + 8, 8);
        offset = at;
    }
    return scan;
}

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The processor's CRC32C instruction (SSE 4.2), eight bytes a step: every
// record is checked when written and at each start, and the disk's ring
// checks each entry it takes.
__attribute__((target("sse4.2"))) uint32_t Crc32cInstruction(const unsigned char* p, std::size_t length, uint32_t crc)
{
    uint64_t wide = crc;
    for (; length >= 8; p += 8, length -= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        wide = __builtin_ia32_crc32di(wide, v);
    }
    crc = static_cast<uint32_t>(wide);
    for (; length > 0; ++p, --length)
        crc = __builtin_ia32_crc32qi(crc, *p);
    return crc;
}
const bool g_crcInstruction = __builtin_cpu_supports("sse4.2");
#endif

} // namespace

uint32_t Crc32c(const void* data, std::size_t length, uint32_t crc)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (g_crcInstruction)
        return ~Crc32cInstruction(p, length, ~crc);
#endif
    static const CrcTable table;
    const auto& t = table.entries;
    crc = ~crc;
    for (; length >= 8; p += 8, length -= 8) {
        const uint32_t one = (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24) ^ crc;
        const uint32_t two = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
        crc = t[7][one & 0xFF] ^ t[6][(one >> 8) & 0xFF] ^ t[5][(one >> 16) & 0xFF] ^ t[4][one >> 24] ^
              t[3][two & 0xFF] ^ t[2][(two >> 8) & 0xFF] ^ t[1][(two >> 16) & 0xFF] ^ t[0][two >> 24];
    }
    for (; length > 0; ++p, --length)
        crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

EventJournal::EventJournal(std::shared_ptr<JournalDisk> disk, JournalOptions options, log4cxx::LoggerPtr logger)
    : m_disk(std::move(disk)), m_options(options), m_logger(std::move(logger))
{
    if (m_options.capacityEvents == 0)
        m_options.capacityEvents = 1;
    if (m_options.segmentBytes < 4096)
        m_options.segmentBytes = 4096;
    if (!m_logger)
        m_logger = log4cxx::Logger::getLogger("journal");
    std::lock_guard<std::mutex> hold(m_lock);
    recover();
    publishEndLocked();
}

EventJournal::~EventJournal()
{
    std::lock_guard<std::mutex> hold(m_lock);
    flushLocked(true);
    syncLocked();
    if (m_diskFailing)
        LOG4CXX_ERROR(m_logger, "Event journal closed while the disk refuses it: "
                                    << (m_next > m_unwrittenFrom ? m_next - std::max(m_unwrittenFrom, firstLocked()) : 0)
                                    << " event(s) from sequence " << m_unwrittenFrom
                                    << " were held in memory only and are lost");
}

// ------------------------------------------------------------------ recovery

void EventJournal::recover()
{
    // What the folder holds, oldest segment first. A name of the segments'
    // form whose number is out of range is no segment of this journal: it is
    // set aside with the unreadable ones.
    std::vector<std::pair<uint64_t, std::string>> files;
    std::vector<std::string> names = m_disk->List();
    std::sort(names.begin(), names.end());
    RecoveryLoss loss;
    // The disk's own start wrote back what an earlier run appended and had
    // not written yet; what it could not read, or could not write, is
    // damage whose events cannot be counted.
    const JournalDisk::Replayed replayed = m_disk->ReplayedAtStart();
    if (replayed.lost) {
        ++loss.asideFiles;
        loss.unknown = true;
    }
    if (replayed.unwrittenBytes > 0) {
        loss.unknown = true;
        loss.unknownBytes += replayed.unwrittenBytes;
    }
    for (const std::string& name : names) {
        uint64_t first = 0;
        if (ParseSegmentName(name, first))
            files.emplace_back(first, name);
        else if (LooksLikeSegment(name)) {
            ++loss.asideFiles;
            loss.unknown = true;
            m_disk->SetAside(name);
        }
    }
    std::sort(files.begin(), files.end());

    std::map<std::string, RoadMark> marks;  // the newest mark record of each road
    bool haveExpected = false;
    uint64_t expected = 0;  // the sequence the next event must carry
    // Damage at the end of what was read whose events cannot be counted yet:
    // a later segment's first sequence bounds it.
    bool pendingUnknown = false;
    uint64_t pendingBytes = 0;
    uint64_t emptyFiles = 0;
    std::vector<SegmentRepair> repairs;
    std::string content;
    // The gaps an earlier start found ("first last" a line, inclusive).
    std::vector<std::pair<uint64_t, uint64_t>> known, gaps;
    uint64_t knownLost = 0;
    if (m_disk->Read(kLostFile, content)) {
        std::istringstream lines(content);
        unsigned long long a = 0, b = 0;
        while (lines >> a >> b)
            known.emplace_back(a, b);
    }
    // Damage whose events nothing bounds: from the sequence where it would
    // begin, so many bytes. A good run that begins at or after it bounds it
    // (the gap before that run counts its events).
    std::vector<std::pair<uint64_t, uint64_t>> unbounded;
    struct FileScan {
        std::string name;
        uint64_t first;
        std::string content;
        SegmentScan scan;
    };
    std::vector<FileScan> scanned;
    // Copies of segments under a newer name (scanned at their own first
    // event): they add nothing, neither events nor marks.
    std::vector<FileScan> copies;
    for (const auto& [first, name] : files) {
        if (!m_disk->Read(name, content)) {
            // Unreadable: set aside whole. A directory the journal never
            // made held none of its events; what a file that could not be
            // read held (refused, an I/O error) is counted by a later
            // segment, if any.
            ++loss.asideFiles;
            ++loss.damagedSegments;
            if (!m_disk->IsDirectory(name))
                unbounded.emplace_back(first, 0);
            repairs.push_back(SegmentRepair{name, first, {}, {}, true, {}});
            continue;
        }
        if (content.empty()) {
            // Made and never written (a refused first block of an earlier
            // version): it holds nothing, and says nothing of any sequence.
            ++emptyFiles;
            m_disk->Remove(name);
            continue;
        }
        uint64_t firstEvent = 0;
        if (FirstEvent(content, firstEvent) && firstEvent < first) {
            // Its events begin below its name: a copy of a segment, or of
            // its start, whose sequences are read (or counted lost) from the
            // segment of their own name. Nothing of it is taken: its marks
            // are as old as the copy, older than the roads' (a road brought
            // back to them would get again what its centre confirmed, or
            // seem never served and lose its backlog).
            ++loss.asideFiles;
            ++loss.damagedSegments;
            loss.asideBytes += content.size();
            repairs.push_back(SegmentRepair{name, first, {}, {}, true, {}});
            copies.push_back(FileScan{name, firstEvent, content, ScanSegment(content, firstEvent)});
            continue;
        }
        SegmentScan scan = ScanSegment(content, first);
        if (scan.zeroTail > 0) {
            // Reserved and never written: cut, so appends (to a segment of
            // marks only) go on right after the last record.
            content.resize(content.size() - scan.zeroTail);
            if (content.empty()) {
                ++emptyFiles;
                m_disk->Remove(name);
                continue;
            }
            m_disk->Truncate(name, content.size());
        }
        if (scan.runs.empty()) {
            // Not one record of this journal in it: foreign, or all damaged.
            // A file that holds nothing the journal writes held none of its
            // events; one that may (a record cut short, records whose
            // sequences do not fit) held an unknown number.
            ++loss.asideFiles;
            ++loss.damagedSegments;
            loss.asideBytes += content.size();
            if (!HoldsNoRecord(content))
                unbounded.emplace_back(first, content.size());
            repairs.push_back(SegmentRepair{name, first, {}, {}, true, {}});
            continue;
        }
        if (!scan.damaged.empty())
            ++loss.damagedSegments;
        if (scan.tailBytes > 0)
            unbounded.emplace_back(scan.runs.back().first + scan.runs.back().events, scan.tailBytes);
        for (const auto& range : scan.damaged)
            loss.asideBytes += range.second - range.first;
        scanned.push_back(FileScan{name, first, content, std::move(scan)});
    }
    // The runs of every file in the order of their first sequences (a file
    // may hold a run further on than a later file's): a gap before a run is
    // then final, as no run read after it begins earlier.
    std::vector<std::pair<std::size_t, std::size_t>> order;  // file, run
    for (std::size_t f = 0; f < scanned.size(); ++f)
        for (std::size_t r = 0; r < scanned[f].scan.runs.size(); ++r)
            order.emplace_back(f, r);
    std::stable_sort(order.begin(), order.end(), [&scanned](const auto& a, const auto& b) {
        return scanned[a.first].scan.runs[a.second].first < scanned[b.first].scan.runs[b.second].first;
    });
    uint64_t lastRunFirst = 0;
    uint64_t runsEnd = 0;  // the sequence after the last event any run holds
    for (const auto& [f, r] : order) {
        const ScannedRun& run = scanned[f].scan.runs[r];
        const std::string& bytes = scanned[f].content;
        lastRunFirst = run.first;
        runsEnd = std::max(runsEnd, run.first + run.events);
        if (!haveExpected) {
            expected = run.first;
            haveExpected = true;
        } else if (run.first > expected) {
            // The events between are gone: a segment before lost its tail,
            // or the damage before this run held them. A gap an earlier
            // start counted is not counted again.
            gaps.emplace_back(expected, run.first - 1);
            if (std::find(known.begin(), known.end(), gaps.back()) != known.end())
                knownLost += run.first - expected;
            else
                loss.lost += run.first - expected;
            if (run.first - expected > m_options.capacityEvents) {
                m_records.clear();  // all of them would go for want of room
                m_holes = 0;
            } else if (!m_records.empty()) {
                for (uint64_t s = expected; s < run.first; ++s)
                    m_records.push_back(Hole(s));
                m_holes += run.first - expected;
            }
            expected = run.first;
        }
        for (const ScannedRecord& found : run.records) {
            const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + found.offset;
            if (found.type == kTypeEvent) {
                // An overlap (a block written again after a refused one)
                // holds events already read.
                if (found.sequence < expected)
                    continue;
                m_records.push_back(DecodeEvent(p, found.size));
                ++expected;
            } else if (found.type == kTypeMark) {
                RoadMark mark;
                DecodeMark(p, found.size, mark);
                marks[mark.road] = mark;
            } else if (found.type == kTypeGroup && found.sequence >= expected) {
                holdGroupLocked(found.sequence, LoadLe(p + 16, 4));
            }
        }
    }
    // Damage from a sequence on is bounded by a run that begins at or after
    // it (the gap before that run counts its events), or that holds events
    // from it on (its events were written again there: none is lost).
    for (const auto& [from, bytes] : unbounded)
        if (order.empty() || (lastRunFirst < from && runsEnd <= from)) {
            pendingUnknown = true;
            pendingBytes += bytes;
        }
    // A copy that holds events past every segment's end holds events the
    // journal now has not: counted lost (their sequences go to new events).
    for (const FileScan& copy : copies)
        for (const ScannedRun& run : copy.scan.runs)
            if (run.first + run.events > expected)
                loss.lost += run.first + run.events - std::max(run.first, expected);
    // The good segments, and the events each holds from its first sequence.
    std::map<std::string, uint64_t> covering;
    for (const FileScan& file : scanned)
        if (file.scan.damaged.empty())
            covering[file.name] = file.scan.runs.front().events;
    for (FileScan& file : scanned) {
        if (file.scan.damaged.empty()) {
            m_segments.push_back(Segment{file.name, file.first, file.content.size()});
            continue;
        }
        SegmentRepair repair{file.name, file.first, file.scan.runs, file.scan.damaged, false, {}};
        repair.content = std::move(file.content);
        repairs.push_back(std::move(repair));
    }
    if (pendingUnknown) {
        loss.unknown = true;
        loss.unknownBytes += pendingBytes;
    }
    if (!haveExpected)
        expected = 1;
    m_next = expected;
    repairLocked(repairs, files, std::move(covering));
    std::sort(m_segments.begin(), m_segments.end(),
              [](const Segment& a, const Segment& b) { return a.first < b.first || (a.first == b.first && a.name < b.name); });
    m_segments.erase(std::unique(m_segments.begin(), m_segments.end(),
                                 [](const Segment& a, const Segment& b) { return a.name == b.name; }),
                     m_segments.end());

    uint64_t held = 0;
    for (const EventRecord& record : m_records)
        held += !IsHole(record);
    m_counters.recoveredEvents = held;
    m_counters.damagedBytes = loss.asideBytes;
    m_counters.lostEvents = loss.lost;
    if (loss.damagedSegments > 0 || loss.asideFiles > 0 || loss.lost > 0 || loss.unknown) {
        std::ostringstream line;
        line << "Event journal damaged: " << loss.asideBytes << " byte(s) of " << loss.damagedSegments
             << " segment(s) set aside in " << JournalDisk::kAsideFolder << "/, " << loss.lost << " event(s) lost";
        if (loss.unknown)
            line << " and an unknown number more (in the last " << loss.unknownBytes
                 << " byte(s) read, or in files that could not be read)";
        line << "; " << held << " event(s) kept";
        if (held > 0)
            line << ", sequences " << firstLocked() << " to " << m_next - 1;
        LOG4CXX_ERROR(m_logger, line.str());
    } else if (held > 0)
        LOG4CXX_INFO(m_logger, "Event journal: " << held << " event(s) read back, sequences " << firstLocked()
                                   << " to " << m_next - 1);
    if (knownLost > 0)
        LOG4CXX_INFO(m_logger, "Event journal: " << knownLost << " event(s) an earlier start found lost leave gaps in "
                                   << "the sequences (" << kLostFile << ")");
    // The gaps are kept for the next start, as long as they lie within what
    // the journal holds.
    if (gaps != known) {
        std::ostringstream list;
        for (const auto& gap : gaps)
            list << gap.first << ' ' << gap.second << '\n';
        if (gaps.empty())
            m_disk->Remove(kLostFile);
        else
            m_disk->Replace(kLostFile, list.str().data(), list.str().size());
    }
    if (emptyFiles > 0)
        LOG4CXX_INFO(m_logger, "Event journal: " << emptyFiles << " empty segment file(s) removed");
    for (auto& [name, mark] : marks) {
        Road_ road;
        road.mark = mark;
        // A mark never points past the journal's end.
        if (road.mark.mark > m_next)
            road.mark.mark = m_next;
        road.mark.ahead.erase(std::remove_if(road.mark.ahead.begin(), road.mark.ahead.end(),
                                             [this](uint64_t s) { return s >= m_next; }),
                              road.mark.ahead.end());
        // A mark that stands on events found lost passes them: the road
        // counts them as lost to it.
        const uint64_t before = road.mark.mark;
        if (m_holes > 0 && advanceLocked(road)) {
            for (uint64_t s = before; s < road.mark.mark; ++s)
                if (s >= firstLocked() && IsHole(m_records[static_cast<std::size_t>(s - firstLocked())]))
                    ++road.mark.dropped;
            road.moved = true;
        }
        m_roads.push_back(road);
    }
    // Appends go on in the last segment when it begins at the next sequence
    // (it holds marks only) and was read whole; otherwise in a new one.
    if (m_segments.empty() || m_segments.back().first != m_next || m_lastSegmentRepaired)
        startSegmentLocked(m_next);
    m_writtenNext = m_next;
    m_durableNext = m_next;
    while (m_segments.size() > 1) {
        const uint64_t events = m_next - m_segments[1].first;
        uint64_t bytes = 0;
        for (const Segment& s : m_segments)
            bytes += s.bytes;
        if (events < m_options.capacityEvents && bytes <= m_options.capacityBytes)
            break;
        dropOldestSegmentLocked();
    }
}

void EventJournal::repairLocked(const std::vector<SegmentRepair>& repairs,
                                const std::vector<std::pair<uint64_t, std::string>>& files,
                                std::map<std::string, uint64_t> covering)
{
    m_lastSegmentRepaired = false;
    const auto listed = [&files](const std::string& name) {
        for (const auto& file : files)
            if (file.second == name)
                return true;
        return false;
    };
    for (const SegmentRepair& repair : repairs) {
        if (repair.whole) {
            m_disk->SetAside(repair.name);
            continue;
        }
        // The damaged bytes are kept aside for a look, then the runs read
        // are made segments of their own (each begins at its first
        // sequence) and the damaged file is cut to its first run.
        std::string damaged;
        for (const auto& range : repair.damaged)
            damaged.append(repair.content, range.first, range.second - range.first);
        m_disk->KeepAside(repair.name, damaged.data(), damaged.size());
        // Each run goes to the segment named after its first sequence; the
        // first run (from the file's start) and a run that begins at the
        // file's own first sequence stay in the file.
        std::vector<std::pair<std::string, std::string>> outputs;  // name, bytes
        std::vector<uint64_t> firsts, events;
        for (const ScannedRun& run : repair.runs) {
            const std::string runName = run.begin == 0 ? repair.name : SegmentName(run.first);
            const std::string bytes = repair.content.substr(run.begin, run.end - run.begin);
            if (!outputs.empty() && outputs.back().first == runName) {
                outputs.back().second += bytes;
                events.back() += run.events;
                continue;
            }
            outputs.emplace_back(runName, bytes);
            firsts.push_back(runName == repair.name ? repair.first : run.first);
            events.push_back(run.events);
        }
        bool allWritten = true;
        std::vector<Segment> made;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const std::string& runName = outputs[i].first;
            const std::string& bytes = outputs[i].second;
            if (runName == repair.name)
                continue;
            // A segment of that name (a good one of the folder, or one made
            // here from another file) that holds as many events from the
            // same first sequence holds these: the same events. A longer
            // run replaces a shorter one made here; a file of the folder
            // that is not good is not written over.
            const auto holding = covering.find(runName);
            if (holding != covering.end() && holding->second >= events[i])
                continue;
            if ((holding == covering.end() && listed(runName)) ||
                !m_disk->Replace(runName, bytes.data(), bytes.size())) {
                allWritten = false;
                continue;
            }
            covering[runName] = events[i];
            made.erase(std::remove_if(made.begin(), made.end(), [&runName](const Segment& m) { return m.name == runName; }),
                       made.end());
            m_segments.erase(std::remove_if(m_segments.begin(), m_segments.end(),
                                            [&runName](const Segment& m) { return m.name == runName; }),
                             m_segments.end());
            made.push_back(Segment{runName, firsts[i], bytes.size()});
        }
        m_segments.insert(m_segments.end(), made.begin(), made.end());
        if (!allWritten) {
            // Left as it is: read again (and repaired) at the next start.
            m_segments.push_back(Segment{repair.name, repair.first, repair.content.size()});
            m_lastSegmentRepaired = true;
            continue;
        }
        bool kept = false;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const auto& [runName, bytes] = outputs[i];
            if (runName != repair.name)
                continue;
            kept = true;
            const bool prefix = repair.content.compare(0, bytes.size(), bytes) == 0;
            const bool done = prefix ? m_disk->Truncate(repair.name, bytes.size())
                                     : m_disk->Replace(repair.name, bytes.data(), bytes.size());
            m_segments.push_back(Segment{repair.name, repair.first, done ? bytes.size() : repair.content.size()});
        }
        if (!kept)
            m_disk->Remove(repair.name);
        m_lastSegmentRepaired = true;
    }
    // Whether the newest segment is one that was repaired: nothing is
    // appended to it.
    if (!repairs.empty() && !files.empty())
        m_lastSegmentRepaired = repairs.back().name == files.back().second;
}

// ------------------------------------------------------------------ roads

EventJournal::RoadId EventJournal::Road(const std::string& name, uint32_t kinds)
{
    std::lock_guard<std::mutex> hold(m_lock);
    for (std::size_t i = 0; i < m_roads.size(); ++i)
        if (m_roads[i].mark.road == name) {
            m_roads[i].kinds = kinds;
            if (advanceLocked(m_roads[i])) {
                m_roads[i].moved = true;
                notifyMark(m_roads[i]);
            }
            return static_cast<RoadId>(i);
        }
    Road_ road;
    road.kinds = kinds;
    road.mark.road = name.substr(0, 255);
    road.mark.mark = m_next;
    // Its mark goes ahead of any event appended from now on: a cut that
    // keeps those events keeps the road, which gets them after a restart.
    std::string record;
    encodeMark(road.mark, record);
    m_block.insert(0, record);
    m_roads.push_back(road);
    notifyMark(m_roads.back());
    return static_cast<RoadId>(m_roads.size() - 1);
}

RoadMark EventJournal::MarkOf(RoadId road) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return road < m_roads.size() ? m_roads[road].mark : RoadMark{};
}

std::vector<RoadMark> EventJournal::Marks() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<RoadMark> marks;
    for (const Road_& road : m_roads)
        marks.push_back(road.mark);
    return marks;
}

void EventJournal::Confirm(RoadId road, uint64_t sequence)
{
    std::lock_guard<std::mutex> hold(m_lock);
    // A following journal's marks are the active's: what a reader of its
    // own takes meanwhile (a centre link of the standby draining its
    // buffer) confirms nothing.
    if (m_following)
        return;
    if (road < m_roads.size())
        confirmLocked(m_roads[road], sequence);
}

bool EventJournal::Confirmed(RoadId road, uint64_t sequence) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (road >= m_roads.size())
        return false;
    const RoadMark& mark = m_roads[road].mark;
    return sequence < mark.mark || std::binary_search(mark.ahead.begin(), mark.ahead.end(), sequence);
}

uint64_t EventJournal::Unconfirmed(RoadId road) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (road >= m_roads.size())
        return 0;
    return unconfirmedLocked(m_roads[road]);
}

uint64_t EventJournal::unconfirmedLocked(const Road_& r) const
{
    uint64_t count = 0;
    for (uint64_t s = std::max(r.mark.mark, firstLocked()); s < m_next; ++s)
        if (readsLocked(r, s) && !std::binary_search(r.mark.ahead.begin(), r.mark.ahead.end(), s))
            ++count;
    return count;
}

void EventJournal::KeepWhileIdle(RoadId road, uint64_t events)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (road >= m_roads.size())
        return;
    Road_& r = m_roads[road];
    r.idleKeep = events;
    if (r.mark.served || events == 0)
        return;
    r.idleHeld = unconfirmedLocked(r);
    // A following journal's marks are the active's, trimmed there.
    if (!m_following)
        trimIdleLocked(r);
}

void EventJournal::Serve(RoadId road)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (road >= m_roads.size() || m_roads[road].mark.served)
        return;
    m_roads[road].mark.served = true;
    m_roads[road].moved = true;
    notifyMark(m_roads[road]);
    // The served mark reaches the OS before the event that made the road
    // served leaves: a centre confirms only every few frames, and the tick
    // may come late while the link sends on. Killed before either, the next
    // start would find the road never served and keep only its newest
    // events, so the centre would miss those between what it got and them.
    flushLocked();
}

void EventJournal::trimIdleLocked(Road_& road)
{
    RoadMark& mark = road.mark;
    if (mark.served || road.idleKeep == 0 || road.idleHeld <= road.idleKeep)
        return;
    const uint64_t before = mark.dropped;
    while (road.idleHeld > road.idleKeep && mark.mark < m_next) {
        if (readsLocked(road, mark.mark) && !std::binary_search(mark.ahead.begin(), mark.ahead.end(), mark.mark)) {
            ++mark.dropped;
            --road.idleHeld;
        }
        ++mark.mark;
    }
    advanceLocked(road);
    road.moved = true;
    if (!road.idleLogged) {
        road.idleLogged = true;
        LOG4CXX_INFO(m_logger, "Event journal: no centre has taken an event of " << mark.road << " yet: it keeps its newest "
                                   << road.idleKeep << " event(s), older ones count as lost ("
                                   << mark.dropped - before << " now)");
    }
    notifyMark(road);
}

void EventJournal::confirmLocked(Road_& road, uint64_t sequence)
{
    RoadMark& mark = road.mark;
    if (sequence < mark.mark || sequence >= m_next)
        return;
    // The first confirmation: a centre serves the road, which keeps its
    // whole backlog from now on.
    mark.served = true;
    if (sequence == mark.mark) {
        ++mark.mark;
        advanceLocked(road);
    } else {
        const auto at = std::lower_bound(mark.ahead.begin(), mark.ahead.end(), sequence);
        if (at != mark.ahead.end() && *at == sequence)
            return;
        mark.ahead.insert(at, sequence);
        // The mark may stand on records of kinds the road does not read:
        // it passes them up to this confirmation, so it never waits on a
        // record the road will never confirm (its confirmations would
        // pile up ahead of it without end).
        advanceLocked(road);
    }
    road.moved = true;
    notifyMark(road);
}

bool EventJournal::readsLocked(const Road_& road, uint64_t sequence) const
{
    if (m_records.empty() || sequence < m_records.front().sequence)
        return true;
    const uint64_t offset = sequence - m_records.front().sequence;
    if (offset >= m_records.size())
        return true;
    const EventRecord& record = m_records[static_cast<std::size_t>(offset)];
    // A hole is no road's: every mark passes it.
    if (IsHole(record))
        return false;
    return road.kinds == ~0u || record.kind >= 32 || (road.kinds >> record.kind & 1u) != 0;
}

bool EventJournal::advanceLocked(Road_& road)
{
    RoadMark& mark = road.mark;
    const uint64_t before = mark.mark;
    std::size_t taken = 0;
    while (mark.mark < m_next) {
        if (taken < mark.ahead.size() && mark.ahead[taken] == mark.mark) {
            ++taken;
            ++mark.mark;
        } else if (!readsLocked(road, mark.mark)) {
            ++mark.mark;
        } else {
            break;
        }
    }
    // Confirmations the mark passed over (a kind the road does not read)
    // are dropped with those it took.
    while (taken < mark.ahead.size() && mark.ahead[taken] < mark.mark)
        ++taken;
    mark.ahead.erase(mark.ahead.begin(), mark.ahead.begin() + static_cast<std::ptrdiff_t>(taken));
    return mark.mark != before;
}

void EventJournal::SetMark(const RoadMark& mark)
{
    std::lock_guard<std::mutex> hold(m_lock);
    partnerJournalSpokeLocked();
    Road_* found = nullptr;
    for (Road_& road : m_roads)
        if (road.mark.road == mark.road)
            found = &road;
    if (found == nullptr) {
        m_roads.emplace_back();
        found = &m_roads.back();
    }
    found->mark = mark;
    found->mark.road = mark.road.substr(0, 255);
    std::sort(found->mark.ahead.begin(), found->mark.ahead.end());
    // The active trims a never-served road; the standby follows its mark.
    if (!found->mark.served && found->idleKeep != 0)
        found->idleHeld = unconfirmedLocked(*found);
    found->moved = true;
    notifyMark(*found);
}

void EventJournal::notifyMark(const Road_& road)
{
    if (m_markHook)
        m_markHook(road.mark);
}

void EventJournal::encodeMark(const RoadMark& mark, std::string& out) const
{
    const std::size_t ahead = std::min(mark.ahead.size(), kMaxAheadWritten);
    std::size_t written = 0;
    while (written < ahead && mark.ahead[written] - mark.mark <= 0xFFFFFFFFu)
        ++written;
    const std::size_t start = out.size();
    const std::size_t size = kHeaderBytes + 1 + mark.road.size() + 8 + 2 + 4 * written;
    PutHeader(out, static_cast<uint16_t>(size), kTypeMark, mark.served ? kMarkServed : 0, mark.mark, 0, 0);
    out.push_back(static_cast<char>(mark.road.size()));
    out.append(mark.road);
    Put64(out, mark.dropped);
    Put16(out, static_cast<uint16_t>(written));
    for (std::size_t i = 0; i < written; ++i)
        Put32(out, static_cast<uint32_t>(mark.ahead[i] - mark.mark));
    Seal(out, start);
}

// ------------------------------------------------------------------ appending

uint64_t EventJournal::Append(EventRecord& record)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_following) {
        takePartnerActsLocked();
        if (!m_partnerSpoke && m_heldOwn.size() < kMaxHeldOwn)
            m_heldOwn.push_back(record);
        return 0;
    }
    record.sequence = m_next;
    appendLocked(record);
    return record.sequence;
}

void EventJournal::SetFollowing(bool following)
{
    std::lock_guard<std::mutex> hold(m_lock);
    takePartnerActsLocked();
    if (m_following == following)
        return;
    m_following = following;
    ++m_epoch;
    if (following) {
        m_partnerSpoke = false;
        m_partnerActed = false;
        m_inStep = false;
        m_heldOwn.clear();
        return;
    }
    // The partner acted since this side last did, and its journal never
    // spoke here since: what this journal holds beyond the roads' marks was
    // taken before the partner acted. What the partner held of it, it served
    // when it took over; the rest no centre got (held back for the partner,
    // which lacked it), and the partner's centres got newer values since.
    // Sent now, it would come after those: the roads start at the end, and
    // the records stay.
    if (m_partnerActed && !m_inStep)
        passOwnRecordsLocked();
    // The partner's marks come ahead of its records: a partner that stopped
    // in between left marks past this journal's end. This side's own records
    // take those sequences from now on; counted as confirmed under the
    // partner's mark, no centre would get them.
    markPastEndLocked();
    // No other side acted while this one followed: what it took meanwhile
    // is its own journal's, after what it held.
    for (EventRecord& record : m_heldOwn) {
        record.sequence = m_next;
        appendLocked(record);
    }
    m_heldOwn.clear();
}

void EventJournal::PartnerActs()
{
    // The pair thread calls it with each report of an active partner: it
    // never waits behind a store held up by the medium. Noted, it takes
    // effect here if the lock is free, else before the next call that looks
    // at what it changes (an append while following, a change of following).
    m_partnerActsNoted.store(true, std::memory_order_release);
    std::unique_lock<std::mutex> hold(m_lock, std::try_to_lock);
    if (hold.owns_lock())
        takePartnerActsLocked();
}

void EventJournal::takePartnerActsLocked()
{
    if (!m_partnerActsNoted.exchange(false, std::memory_order_acq_rel))
        return;
    m_partnerActed = true;
    partnerSpokeLocked();
}

void EventJournal::partnerSpokeLocked()
{
    m_partnerSpoke = true;
    m_heldOwn.clear();
}

void EventJournal::partnerJournalSpokeLocked()
{
    m_inStep = true;
    partnerSpokeLocked();
}

void EventJournal::passOwnRecordsLocked()
{
    uint64_t lowest = m_next;
    for (const Road_& road : m_roads)
        lowest = std::min(lowest, road.mark.mark);
    // The records some road had still to send, and the first of them.
    uint64_t unsent = 0, from = 0;
    for (uint64_t s = std::max(lowest, firstLocked()); s < m_next; ++s)
        for (const Road_& road : m_roads)
            if (s >= road.mark.mark && readsLocked(road, s) &&
                !std::binary_search(road.mark.ahead.begin(), road.mark.ahead.end(), s)) {
                from = unsent++ == 0 ? s : from;
                break;
            }
    if (unsent == 0)
        return;
    for (Road_& road : m_roads) {
        if (road.mark.mark == m_next && road.mark.ahead.empty())
            continue;
        road.mark.mark = m_next;
        road.mark.ahead.clear();
        road.idleHeld = 0;
        road.moved = true;
        notifyMark(road);
    }
    LOG4CXX_WARN(m_logger, "Event journal: " << unsent << " record(s) from sequence " << from
                               << " are not sent: this side took them before its partner acted, and its journal "
                                  "was not compared with the partner's since; every road starts at "
                               << m_next);
}

void EventJournal::markPastEndLocked()
{
    std::size_t roads = 0;
    uint64_t furthest = 0;
    for (Road_& road : m_roads) {
        RoadMark& mark = road.mark;
        const auto past = std::lower_bound(mark.ahead.begin(), mark.ahead.end(), m_next);
        if (mark.mark <= m_next && past == mark.ahead.end())
            continue;
        furthest = std::max(furthest, std::max(mark.mark, mark.ahead.empty() ? 0 : mark.ahead.back() + 1));
        mark.ahead.erase(past, mark.ahead.end());
        mark.mark = std::min(mark.mark, m_next);
        if (!mark.served && road.idleKeep != 0)
            road.idleHeld = unconfirmedLocked(road);
        road.moved = true;
        ++roads;
        notifyMark(road);
    }
    if (roads > 0)
        LOG4CXX_INFO(m_logger, "Event journal: the partner's marks of " << roads << " road(s) reach sequence "
                                   << furthest - 1 << ", past this journal's end (its records up to there never "
                                      "came): the roads send this side's records from "
                                   << m_next);
}

bool EventJournal::Following() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_following;
}

uint64_t EventJournal::Epoch() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_epoch;
}

void EventJournal::Clear()
{
    std::lock_guard<std::mutex> hold(m_lock);
    partnerJournalSpokeLocked();
    m_block.clear();
    m_blockEvents = 0;
    for (const Segment& segment : m_segments)
        m_disk->Remove(segment.name);
    m_segments.clear();
    m_sealed.clear();
    m_records.clear();
    m_groups.clear();
    m_holes = 0;
    // Empty, holding nothing of anyone's: where it stands says so, and the
    // next AppendReplica starts it at the active's sequence. Every road
    // stands at the end until that or a SetMark moves it.
    m_next = 1;
    for (Road_& road : m_roads) {
        road.mark.mark = m_next;
        road.mark.ahead.clear();
    }
    m_unwrittenFrom = m_next;
    m_writtenNext = m_durableNext = m_next;
    startSegmentLocked(m_next);
    ++m_epoch;
    m_clears.fetch_add(1, std::memory_order_release);
    m_replicaChanges.fetch_add(1, std::memory_order_release);
    publishEndLocked();
}

void EventJournal::SetServeLimit(uint64_t limit)
{
    m_serveLimit.store(limit, std::memory_order_release);
}

uint64_t EventJournal::ServeEnd() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return std::min(m_next, m_serveLimit.load(std::memory_order_acquire));
}

bool EventJournal::DiskFailing() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_diskFailing;
}

void EventJournal::BeginGroup()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_groupOpen = true;
    m_groupStart = m_block.size();
    m_groupFirst = m_next;
}

void EventJournal::EndGroup()
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_groupOpen)
        return;
    m_groupOpen = false;
    groupLocked(m_groupStart, m_groupFirst, m_next - m_groupFirst);
    publishEndLocked();
    // Its records are whole now: a reader that found it open (ReadWhole)
    // hears of them again.
    if (m_appendHook && m_next > m_groupFirst && !m_records.empty())
        m_appendHook(m_records.back());
}

void EventJournal::groupLocked(std::size_t start, uint64_t first, uint64_t count)
{
    if (count < 2)
        return;
    holdGroupLocked(first, count);
    // The block holds the group from where it began (nothing cleared it
    // meanwhile), so the count stands right ahead of its first event.
    if (m_diskFailing || start + kHeaderBytes > m_block.size() ||
        LoadLe(reinterpret_cast<const unsigned char*>(m_block.data()) + start + 8, 8) != first)
        return;
    std::string head;
    PutHeader(head, static_cast<uint16_t>(kHeaderBytes), kTypeGroup, 0, first, static_cast<uint32_t>(count), 0);
    Seal(head, 0);
    m_block.insert(start, head);
}

void EventJournal::holdGroupLocked(uint64_t first, uint64_t count)
{
    while (!m_groups.empty() && m_groups.back().first >= first)
        m_groups.pop_back();
    m_groups.emplace_back(first, count);
}

bool EventJournal::AppendReplica(const EventRecord& record)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (!replicaFollowsLocked(record))
        return false;
    appendLocked(record);
    replicaTakenLocked();
    return true;
}

std::size_t EventJournal::AppendReplicas(const std::vector<EventRecord>& records)
{
    std::lock_guard<std::mutex> hold(m_lock);
    std::size_t taken = 0;
    std::size_t start = 0;
    for (const EventRecord& record : records) {
        if (!replicaFollowsLocked(record))
            break;
        if (taken++ == 0)
            start = m_block.size();
        appendLocked(record);
    }
    if (taken == 0)
        return 0;
    // A group of the engine's own open meanwhile (a store on the standby,
    // whose events are not kept) takes these records into its own when it
    // ends; a group record of theirs would stand inside it.
    if (!m_groupOpen)
        groupLocked(start, records.front().sequence, taken);
    replicaTakenLocked();
    return taken;
}

bool EventJournal::replicaFollowsLocked(const EventRecord& record)
{
    partnerSpokeLocked();
    if (record.sequence != m_next) {
        if (!m_records.empty() || record.sequence == 0)
            return false;
        // An empty journal starts at the active's sequence: roads that were
        // at its old end move along, having nothing unconfirmed.
        flushLocked();
        for (Road_& road : m_roads)
            if (road.mark.mark == m_next) {
                road.mark.mark = record.sequence;
                road.moved = true;
            }
        m_next = record.sequence;
        publishEndLocked();
        syncLocked();
        // The segments so far hold no record of this journal's (it is
        // empty): only marks, which the new segment opens with. Left on
        // disk, they would read at the next start as a gap before the
        // active's first sequence, counted as events lost that this side
        // never held.
        for (const Segment& segment : m_segments)
            m_disk->Remove(segment.name);
        m_segments.clear();
        m_sealed.clear();
        m_unwrittenFrom = m_next;
        m_writtenNext = m_durableNext = std::max(m_durableNext, m_next);
        startSegmentLocked(m_next);
    }
    return true;
}

void EventJournal::replicaTakenLocked()
{
    m_inStep = true;
    m_replicaChanges.fetch_add(1, std::memory_order_release);
}

void EventJournal::appendLocked(const EventRecord& record)
{
    const std::size_t payload = std::min<std::size_t>(record.payloadLength, EventRecord::kMaxPayload);
    EncodeEvent(record, m_block);
    m_records.push_back(record);
    m_records.back().payloadLength = static_cast<uint8_t>(payload);
    m_next = record.sequence + 1;
    ++m_blockEvents;
    ++m_counters.appended;
    publishEndLocked();
    // A never-served road is trimmed in steps, so its mark record is
    // written once per step rather than with every event. A following
    // journal only counts: its marks are the active's, which trims its own
    // (a standby that trimmed would move a mark past events the active's
    // centre has not confirmed, and lose them when it takes over).
    for (Road_& road : m_roads)
        if (road.idleKeep != 0 && !road.mark.served && readsLocked(road, record.sequence) &&
            ++road.idleHeld > road.idleKeep + std::max<uint64_t>(16, road.idleKeep / 8) && !m_following)
            trimIdleLocked(road);
    if (m_appendHook)
        m_appendHook(m_records.back());
}

// ------------------------------------------------------------------ reading

uint64_t EventJournal::FirstSequence() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return firstLocked();
}

uint64_t EventJournal::firstLocked() const { return m_records.empty() ? m_next : m_records.front().sequence; }

uint64_t EventJournal::NextSequence() const
{
    return m_endNext.load(std::memory_order_acquire);
}

EventJournal::End EventJournal::Tail() const
{
    End end;
    for (;;) {
        const uint64_t before = m_endChanges.load(std::memory_order_acquire);
        if (before % 2 != 0) {
            std::this_thread::yield();
            continue;
        }
        end.next = m_endNext.load(std::memory_order_relaxed);
        const uint64_t ids = m_endWords[1].load(std::memory_order_relaxed);
        const uint64_t kind = m_endWords[2].load(std::memory_order_relaxed);
        end.newest.sequence = m_endWords[0].load(std::memory_order_relaxed);
        end.newest.object = static_cast<uint32_t>(ids);
        end.newest.identity = static_cast<uint32_t>(ids >> 32);
        end.newest.kind = static_cast<uint8_t>(kind);
        end.newest.payloadLength = static_cast<uint8_t>(kind >> 8);
        end.held = (kind >> 16 & 1) != 0;
        for (std::size_t w = 0; w < EventRecord::kMaxPayload / 8; ++w) {
            const uint64_t word = m_endWords[3 + w].load(std::memory_order_relaxed);
            std::memcpy(end.newest.payload.data() + w * 8, &word, 8);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (m_endChanges.load(std::memory_order_relaxed) == before)
            return end;
    }
}

void EventJournal::publishEndLocked()
{
    static_assert(EventRecord::kMaxPayload % 8 == 0, "the newest record's payload is published in whole words");
    // What ReadWhole(m_next - 1, 1) reads: the newest record, unless it is
    // a hole or belongs to a group still being stored. Written only here,
    // under the lock: one writer at a time.
    const bool held = !m_records.empty() && !IsHole(m_records.back()) &&
                      !(m_groupOpen && m_records.back().sequence >= m_groupFirst);
    const uint64_t changes = m_endChanges.load(std::memory_order_relaxed);
    m_endChanges.store(changes + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    m_endNext.store(m_next, std::memory_order_release);
    if (held) {
        const EventRecord& r = m_records.back();
        m_endWords[0].store(r.sequence, std::memory_order_relaxed);
        m_endWords[1].store(r.object | static_cast<uint64_t>(r.identity) << 32, std::memory_order_relaxed);
        m_endWords[2].store(r.kind | static_cast<uint64_t>(r.payloadLength) << 8 | 1u << 16,
                            std::memory_order_relaxed);
        for (std::size_t w = 0; w < EventRecord::kMaxPayload / 8; ++w) {
            uint64_t word;
            std::memcpy(&word, r.payload.data() + w * 8, 8);
            m_endWords[3 + w].store(word, std::memory_order_relaxed);
        }
    } else {
        m_endWords[2].store(0, std::memory_order_relaxed);
    }
    m_endChanges.store(changes + 2, std::memory_order_release);
}

std::size_t EventJournal::Read(uint64_t from, std::size_t max, std::vector<EventRecord>& out) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    std::size_t i = indexLocked(from);
    return readLocked(i, UINT64_MAX, max, out);
}

std::size_t EventJournal::indexLocked(uint64_t from) const
{
    const uint64_t first = firstLocked();
    return from <= first ? 0 : static_cast<std::size_t>(std::min<uint64_t>(from - first, m_records.size()));
}

std::size_t EventJournal::readLocked(std::size_t& i, uint64_t end, std::size_t max, std::vector<EventRecord>& out) const
{
    std::size_t taken = 0;
    for (; i < m_records.size() && m_records[i].sequence < end && taken < max; ++i) {
        if (IsHole(m_records[i]))
            continue;
        out.push_back(m_records[i]);
        ++taken;
    }
    return taken;
}

std::size_t EventJournal::ReadWhole(uint64_t from, std::size_t max, std::vector<EventRecord>& out) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return readWholeLocked(from, max, out);
}

bool EventJournal::TryReadWhole(uint64_t from, std::size_t max, std::vector<EventRecord>& out, std::size_t& taken) const
{
    std::unique_lock<std::mutex> hold(m_lock, std::try_to_lock);
    if (!hold.owns_lock())
        return false;
    taken = readWholeLocked(from, max, out);
    return true;
}

bool EventJournal::TryMarks(std::vector<RoadMark>& out) const
{
    std::unique_lock<std::mutex> hold(m_lock, std::try_to_lock);
    if (!hold.owns_lock())
        return false;
    out.clear();
    for (const Road_& road : m_roads)
        out.push_back(road.mark);
    return true;
}

std::size_t EventJournal::readWholeLocked(uint64_t from, std::size_t max, std::vector<EventRecord>& out) const
{
    // A group still storing is not read: its first events are in memory
    // already, the rest not yet.
    const uint64_t end = m_groupOpen ? std::min(m_next, m_groupFirst) : m_next;
    std::size_t i = indexLocked(from);
    const std::size_t begin = out.size();
    std::size_t taken = readLocked(i, end, max, out);
    if (taken == 0)
        return 0;
    // Ending inside a group: the group is left for the next read, unless it
    // began with this one, then it comes whole.
    const uint64_t last = out.back().sequence;
    auto group = std::upper_bound(m_groups.begin(), m_groups.end(), last,
                                  [](uint64_t s, const std::pair<uint64_t, uint64_t>& g) { return s < g.first; });
    if (group == m_groups.begin())
        return taken;
    --group;
    const uint64_t groupEnd = group->first + group->second;
    if (last + 1 >= groupEnd)
        return taken;
    if (group->first > out[begin].sequence) {
        while (out.size() > begin && out.back().sequence >= group->first) {
            out.pop_back();
            --taken;
        }
        return taken;
    }
    return taken + readLocked(i, std::min(groupEnd, end), SIZE_MAX, out);
}

bool EventJournal::Get(uint64_t sequence, EventRecord& out) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_records.empty() || sequence < m_records.front().sequence)
        return false;
    const uint64_t offset = sequence - m_records.front().sequence;
    if (offset >= m_records.size() || IsHole(m_records[static_cast<std::size_t>(offset)]))
        return false;
    out = m_records[static_cast<std::size_t>(offset)];
    return true;
}

void EventJournal::SetAppendHook(AppendHook hook)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_appendHook = std::move(hook);
}

void EventJournal::SetMarkHook(MarkHook hook)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_markHook = std::move(hook);
}

// ------------------------------------------------------------------ disk

bool EventJournal::HasUnwritten() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_block.empty())
        return true;
    for (const Road_& road : m_roads)
        if (road.moved)
            return true;
    return false;
}

void EventJournal::Flush()
{
    std::unique_lock<std::mutex> hold(m_lock);
    flushLocked();
    if (m_unsyncedEvents >= m_options.syncEvents && !m_diskFailing)
        syncDueLocked(hold);
}

void EventJournal::FlushAppends()
{
    std::unique_lock<std::mutex> hold(m_lock);
    flushLocked(false, false);
    if (m_unsyncedEvents >= m_options.syncEvents && !m_diskFailing)
        syncDueLocked(hold);
}

void EventJournal::Sync()
{
    std::unique_lock<std::mutex> hold(m_lock);
    flushLocked(true);
    syncUnlocked(hold);
}

void EventJournal::Tick(uint64_t nowMs)
{
    std::unique_lock<std::mutex> hold(m_lock);
    m_nowMs = nowMs;
    m_ticking = true;
    flushLocked();
    m_ticking = false;
    // While the disk refuses, the flush above tries it again when due.
    if (!m_unsynced || m_diskFailing)
        return;
    if (!m_haveUnsyncedTime) {
        m_firstUnsyncedMs = nowMs;
        m_haveUnsyncedTime = true;
    }
    if (nowMs - m_firstUnsyncedMs >= m_options.syncMs || m_unsyncedEvents >= m_options.syncEvents)
        syncDueLocked(hold);
    else if (m_syncWake)
        m_syncWake(m_firstUnsyncedMs + m_options.syncMs - nowMs);
}

void EventJournal::SetSyncWake(std::function<void(uint64_t inMs)> wake)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_syncWake = std::move(wake);
}

void EventJournal::SetSyncHandOff(std::function<void()> request)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_syncHandOff = std::move(request);
}

void EventJournal::syncDueLocked(std::unique_lock<std::mutex>& hold)
{
    if (m_syncHandOff)
        m_syncHandOff();
    else
        syncUnlocked(hold);
}

void EventJournal::syncUnlocked(std::unique_lock<std::mutex>& hold)
{
    if ((!m_unsynced && m_sealed.empty()) || m_segments.empty() || m_diskFailing)
        return;
    // What is written so far is what this sync covers: later blocks count
    // as unsynced again. The lock is let go while the medium catches up, so
    // appends, reads and confirmations go on (a slow disk under load holds
    // up only this caller), and a new segment's appends with them: the
    // segments it began after are synced first, oldest first, and the disk
    // writes none of the new one's bytes before their sync returned.
    std::vector<std::string> names = m_sealed;
    if (m_unsynced)
        names.push_back(m_segments.back().name);
    const uint64_t covered = m_writtenNext;
    m_unsynced = false;
    m_unsyncedEvents = 0;
    m_haveUnsyncedTime = false;
    ++m_syncsRunning;
    hold.unlock();
    std::size_t done = 0;
    while (done < names.size() && m_disk->Sync(names[done]))
        ++done;
    hold.lock();
    --m_syncsRunning;
    for (std::size_t i = 0; i < done; ++i)
        m_sealed.erase(std::remove(m_sealed.begin(), m_sealed.end(), names[i]), m_sealed.end());
    if (done < names.size() && !holdsSegmentLocked(names[done])) {
        // Dropped for want of room while its sync ran: nothing of it is
        // owed. The rest is synced by the next sync.
        m_unsynced = true;
        return;
    }
    syncedLocked(done == names.size(), covered);
}

bool EventJournal::holdsSegmentLocked(const std::string& name) const
{
    for (const Segment& segment : m_segments)
        if (segment.name == name)
            return true;
    return false;
}

bool EventJournal::syncSegmentsLocked()
{
    // A sync running without the lock may not have reached the medium yet:
    // this one waits for it (fdatasync returns once everything written
    // before it is on the medium).
    const bool back = (m_unsynced || m_syncsRunning > 0) && m_segments.back().bytes > 0;
    for (std::size_t i = 0; i < m_sealed.size(); ++i)
        if (!m_disk->Sync(m_sealed[i])) {
            m_sealed.erase(m_sealed.begin(), m_sealed.begin() + static_cast<std::ptrdiff_t>(i));
            return false;
        }
    m_sealed.clear();
    return !back || m_disk->Sync(m_segments.back().name);
}

void EventJournal::syncedLocked(bool synced, uint64_t covered)
{
    if (synced) {
        ++m_counters.syncs;
        m_durableNext = std::max(m_durableNext, covered);
        return;
    }
    // What the sync covered may not be on the medium (an I/O error drops
    // the pages it could not write): the events from the last good sync on
    // are written again once the disk takes them.
    if (!m_diskFailing || m_durableNext < m_unwrittenFrom)
        failedLocked(m_durableNext, "sync");
}

void EventJournal::failedLocked(uint64_t from, const char* what)
{
    ++m_counters.writeFailures;
    ++m_burstFailures;
    m_retryAtMs = m_nowMs + kRetryMs;
    if (m_diskFailing) {
        m_unwrittenFrom = std::min(m_unwrittenFrom, from);
        return;
    }
    m_diskFailing = true;
    Gateway::System::ServiceStateChanged();
    m_unwrittenFrom = from;
    m_burstFailures = 1;
    LOG4CXX_WARN(m_logger, "Event journal cannot " << what << " " << (m_segments.empty() ? "" : m_segments.back().name)
                               << ": events are kept in memory only and served from there; the disk is tried again "
                                  "every "
                               << kRetryMs << " ms");
}

void EventJournal::flushLocked(bool retryNow, bool marks)
{
    // A group's records go out whole, with EndGroup: the tick and the syncer
    // write without the engine's lock, and so could meet one half stored.
    if (m_groupOpen)
        return;
    if (m_diskFailing) {
        // Nothing is written until the disk takes what is held in memory
        // only: the events are written again from there, so the block
        // gathered meanwhile is not needed.
        m_block.clear();
        m_blockEvents = 0;
        if ((!retryNow && m_nowMs < m_retryAtMs) || !resumeLocked()) {
            keepCapacityLocked();
            return;
        }
    } else {
        for (Road_& road : m_roads)
            if (marks && road.moved) {
                encodeMark(road.mark, m_block);
                road.moved = false;
            }
        if (m_block.empty())
            return;
        Segment& segment = m_segments.back();
        const uint64_t events = m_blockEvents;
        const uint64_t from = m_next - events;  // the block's first event
        const bool written = m_disk->Append(segment.name, m_block.data(), m_block.size());
        const std::size_t length = m_block.size();
        m_block.clear();
        m_blockEvents = 0;
        if (!written) {
            // A full or failing disk: the events stay in memory and are
            // served; they are written again when the disk takes them.
            failedLocked(from, "write to");
            keepCapacityLocked();
            return;
        }
        segment.bytes += length;
        m_counters.bytesWritten += length;
        ++m_counters.writes;
        m_writtenNext = m_next;
        m_unsynced = true;
        m_unsyncedEvents += events;
        // The sync's clock starts at the next Tick: it is wanted now
        // (within a Tick, that Tick starts it).
        if (!m_haveUnsyncedTime && !m_ticking && m_syncWake)
            m_syncWake(0);
    }
    // The events bound is kept by Flush and Tick, which sync without the lock.
    // Roll over and keep the capacity. A segment that holds marks only (no
    // event came since it began) is written anew with the present marks
    // instead: confirmations alone never grow the journal beyond one segment.
    if (m_segments.back().bytes >= m_options.segmentBytes) {
        if (m_segments.back().first < m_next)
            startSegmentLocked(m_next);
        else
            compactMarksLocked();
    }
    keepCapacityLocked();
}

void EventJournal::compactMarksLocked()
{
    // What was written before reaches the medium first, as at a new
    // segment; the segment is then replaced as one step (a crash leaves the
    // old marks or the new ones, never neither).
    syncLocked();
    if (m_diskFailing)
        return;
    Segment& segment = m_segments.back();
    std::string marks;
    for (const Road_& road : m_roads)
        encodeMark(road.mark, marks);
    // Refused: the segment keeps what it holds (every mark in it is good)
    // and is tried again with the next block.
    if (!m_disk->Replace(segment.name, marks.data(), marks.size()))
        return;
    for (Road_& road : m_roads)
        road.moved = false;
    segment.bytes = marks.size();
    m_counters.bytesWritten += marks.size();
    ++m_counters.writes;
}

bool EventJournal::resumeLocked()
{
    // The older segments' tails reach the medium first (as at any new
    // segment); a sync the disk refuses is counted with the burst.
    if (!m_segments.empty() && (m_unsynced || m_syncsRunning > 0 || !m_sealed.empty())) {
        if (!syncSegmentsLocked()) {
            // As any refused sync: the events since the last good one may
            // not be on the medium (or were cut from outside), so they are
            // written again with the rest.
            m_unwrittenFrom = std::min(m_unwrittenFrom, m_durableNext);
            ++m_counters.writeFailures;
            ++m_burstFailures;
            m_retryAtMs = m_nowMs + kRetryMs;
            return false;
        }
        ++m_counters.syncs;
        m_unsynced = false;
        m_unsyncedEvents = 0;
        m_haveUnsyncedTime = false;
        m_durableNext = std::max(m_durableNext, m_writtenNext);
    }
    const uint64_t from = std::max(m_unwrittenFrom, firstLocked());
    const std::string name = SegmentName(from);
    // The segments the refused blocks were meant for hold nothing the disk
    // keeps of those events (a segment begun after an older one whose sync
    // was refused was never written): they are made again with them. An
    // older one is cut to what it took (a torn block goes).
    while (!m_segments.empty() && m_segments.back().first >= from) {
        m_disk->Remove(m_segments.back().name);
        m_segments.pop_back();
    }
    m_sealed.clear();
    if (!m_segments.empty())
        m_disk->Truncate(m_segments.back().name, m_segments.back().bytes);
    std::string block;
    for (Road_& road : m_roads)
        encodeMark(road.mark, block);
    uint64_t events = 0;
    if (!m_records.empty())
        for (std::size_t i = static_cast<std::size_t>(from - m_records.front().sequence); i < m_records.size(); ++i) {
            EncodeEvent(m_records[i], block);
            ++events;
        }
    if (!m_disk->Append(name, block.data(), block.size())) {
        ++m_counters.writeFailures;
        ++m_burstFailures;
        m_retryAtMs = m_nowMs + kRetryMs;
        return false;
    }
    for (Road_& road : m_roads)
        road.moved = false;
    m_segments.push_back(Segment{name, from, block.size()});
    m_counters.bytesWritten += block.size();
    ++m_counters.writes;
    m_writtenNext = m_next;
    m_unsynced = true;
    m_unsyncedEvents += events;
    m_diskFailing = false;
    Gateway::System::ServiceStateChanged();
    LOG4CXX_WARN(m_logger, "Event journal writes again after " << m_burstFailures << " refused write(s) or sync(s): "
                               << events << " event(s) held in memory only meanwhile are written now");
    m_burstFailures = 0;
    return true;
}

void EventJournal::syncLocked()
{
    if ((!m_unsynced && m_syncsRunning == 0 && m_sealed.empty()) || m_segments.empty() || m_diskFailing)
        return;
    const uint64_t covered = m_writtenNext;
    const bool synced = syncSegmentsLocked();
    m_unsynced = false;
    m_unsyncedEvents = 0;
    m_haveUnsyncedTime = false;
    syncedLocked(synced, covered);
}

void EventJournal::startSegmentLocked(uint64_t first)
{
    // What was written to the segment before reaches the medium first, so a
    // power cut never keeps a newer segment over an older one's lost tail.
    // Where a thread of its own syncs, that sync is asked for now and the
    // new segment's appends go on meanwhile: the disk writes none of the new
    // file's bytes before the old one's sync returned, and the next sync
    // syncs the old segment first. Otherwise the caller syncs here, as it
    // does at the sync policy's bounds.
    const std::string name = SegmentName(first);
    if (!m_segments.empty() && m_segments.back().name == name)
        return;
    if (!m_segments.empty() && !m_diskFailing && (m_unsynced || m_syncsRunning > 0)) {
        if (m_syncHandOff) {
            m_sealed.push_back(m_segments.back().name);
            m_unsynced = false;
            m_syncHandOff();
        } else {
            syncLocked();
        }
    }
    m_segments.push_back(Segment{name, first, 0});
    // Each segment opens with every road's mark, so dropping older segments
    // never loses a mark.
    std::string marks;
    for (Road_& road : m_roads) {
        encodeMark(road.mark, marks);
        road.moved = false;
    }
    m_block.insert(0, marks);
}

void EventJournal::keepCapacityLocked()
{
    for (;;) {
        if (m_segments.size() < 2)
            break;
        uint64_t bytes = 0;
        for (const Segment& s : m_segments)
            bytes += s.bytes;
        const uint64_t withoutOldest = m_next - m_segments[1].first;
        if (withoutOldest < m_options.capacityEvents && bytes <= m_options.capacityBytes)
            break;
        dropOldestSegmentLocked();
    }
    // While the disk refuses, what is held in memory only keeps the bound
    // too: the segments below it go first, then its oldest events, an
    // eighth of the bound at a time.
    while (m_diskFailing && m_next - firstLocked() > m_options.capacityEvents) {
        if (!m_segments.empty() && m_segments.front().first < m_unwrittenFrom &&
            (m_segments.size() < 2 || m_segments[1].first >= m_unwrittenFrom)) {
            const std::string name = m_segments.front().name;
            m_segments.erase(m_segments.begin());
            m_sealed.erase(std::remove(m_sealed.begin(), m_sealed.end(), name), m_sealed.end());
            m_disk->Remove(name);
            dropBelowLocked(m_unwrittenFrom);
            continue;
        }
        const uint64_t step = std::max<uint64_t>(1, m_options.capacityEvents / 8);
        const uint64_t first = firstLocked();
        const uint64_t over = m_next - m_options.capacityEvents - first;
        dropBelowLocked(std::min(m_next, first + (over + step - 1) / step * step));
        m_unwrittenFrom = std::max(m_unwrittenFrom, firstLocked());
    }
}

void EventJournal::dropOldestSegmentLocked()
{
    const Segment oldest = m_segments.front();
    const uint64_t end = m_segments[1].first;  // first sequence kept
    m_segments.erase(m_segments.begin());
    m_sealed.erase(std::remove(m_sealed.begin(), m_sealed.end(), oldest.name), m_sealed.end());
    m_disk->Remove(oldest.name);
    dropBelowLocked(end);
}

void EventJournal::dropBelowLocked(uint64_t end)
{
    for (Road_& road : m_roads) {
        RoadMark& mark = road.mark;
        if (mark.mark >= end)
            continue;
        // The events of the kinds the road reads that it had not confirmed.
        uint64_t lost = 0;
        for (uint64_t s = mark.mark; s < end; ++s)
            if (readsLocked(road, s) && !std::binary_search(mark.ahead.begin(), mark.ahead.end(), s))
                ++lost;
        mark.ahead.erase(mark.ahead.begin(), std::lower_bound(mark.ahead.begin(), mark.ahead.end(), end));
        mark.mark = end;
        advanceLocked(road);
        mark.dropped += lost;
        road.idleHeld -= std::min(lost, road.idleHeld);
        road.moved = true;
        if (lost > 0)
            LOG4CXX_WARN(m_logger, "Event journal full: " << lost << " event(s) of " << mark.road
                                       << " dropped unconfirmed, " << mark.dropped << " in all");
        notifyMark(road);
    }
    while (!m_groups.empty() && m_groups.front().first < end)
        m_groups.pop_front();
    uint64_t dropped = 0;
    while (!m_records.empty() && m_records.front().sequence < end) {
        if (IsHole(m_records.front()))
            --m_holes;
        else
            ++dropped;
        m_records.pop_front();
    }
    m_counters.droppedEvents += dropped;
    publishEndLocked();
}

JournalCounters EventJournal::Counters() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    JournalCounters counters = m_counters;
    counters.events = m_records.size() - m_holes;
    counters.memoryOnlyEvents = m_diskFailing && m_next > m_unwrittenFrom ? m_next - std::max(m_unwrittenFrom, firstLocked()) : 0;
    for (const Segment& segment : m_segments)
        counters.bytes += segment.bytes;
    return counters;
}

} // namespace Database::Journal
