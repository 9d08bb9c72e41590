#include "database/journal/EventJournal.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include <log4cxx/logger.h>

namespace Database::Journal {

namespace {

constexpr std::size_t kHeaderBytes = 24;
constexpr uint8_t kTypeEvent = 1;
constexpr uint8_t kTypeMark = 2;
// The kind byte of a mark record: flags of the road (a reader that knows
// none passes them over).
constexpr uint8_t kMarkServed = 1;
// A mark record carries at most this many confirmations ahead of its mark;
// more (never seen with a 104 window) are delivered again after a restart.
constexpr std::size_t kMaxAheadWritten = 1024;
constexpr const char* kPrefix = "seg-";
constexpr const char* kSuffix = ".kvj";

uint32_t CrcTableEntry(uint32_t index)
{
    uint32_t crc = index;
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 1u) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    return crc;
}

struct CrcTable {
    uint32_t entries[256];
    CrcTable()
    {
        for (uint32_t i = 0; i < 256; ++i)
            entries[i] = CrcTableEntry(i);
    }
};

void Put16(std::string& out, uint16_t v)
{
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put64(std::string& out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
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

void PutHeader(std::string& out, uint16_t size, uint8_t type, uint8_t kind, uint64_t sequence, uint32_t object,
               uint32_t identity)
{
    Put32(out, 0);  // sealed later
    Put16(out, size);
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(kind));
    Put64(out, sequence);
    Put32(out, object);
    Put32(out, identity);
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
    }
    return true;
}

} // namespace

uint32_t Crc32c(const void* data, std::size_t length, uint32_t crc)
{
    static const CrcTable table;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
    for (std::size_t i = 0; i < length; ++i)
        crc = table.entries[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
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
}

EventJournal::~EventJournal()
{
    std::lock_guard<std::mutex> hold(m_lock);
    flushLocked();
    syncLocked();
}

// ------------------------------------------------------------------ recovery

void EventJournal::recover()
{
    std::vector<std::pair<uint64_t, std::string>> files;
    for (const std::string& name : m_disk->List()) {
        uint64_t first = 0;
        if (ParseSegmentName(name, first))
            files.emplace_back(first, name);
    }
    std::sort(files.begin(), files.end());

    std::map<std::string, RoadMark> marks;  // the newest mark record of each road
    uint64_t damagedBytes = 0, damagedSegments = 0, lostEvents = 0;
    bool haveExpected = false;
    uint64_t expected = 0;  // the sequence the next event must carry
    std::string content;
    for (const auto& [first, name] : files) {
        if (!m_disk->Read(name, content)) {
            ++damagedSegments;
            continue;
        }
        if (haveExpected && first > expected) {
            // A segment before this one lost its tail: the events between are gone.
            lostEvents += first - expected;
            expected = first;
        } else if (!haveExpected) {
            expected = first;
            haveExpected = true;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
        std::size_t offset = 0;
        bool damaged = false;
        while (offset < content.size()) {
            const std::size_t left = content.size() - offset;
            const unsigned char* p = bytes + offset;
            if (left < kHeaderBytes) {
                damaged = true;
                break;
            }
            const std::size_t size = static_cast<std::size_t>(LoadLe(p + 4, 2));
            if (size < kHeaderBytes || size > left ||
                static_cast<uint32_t>(LoadLe(p, 4)) != Crc32c(p + 4, size - 4)) {
                damaged = true;
                break;
            }
            const uint8_t type = p[6];
            const uint64_t sequence = LoadLe(p + 8, 8);
            if (type == kTypeEvent) {
                const std::size_t payload = size - kHeaderBytes;
                if (payload > EventRecord::kMaxPayload || sequence != expected) {
                    damaged = true;
                    break;
                }
                EventRecord record;
                record.sequence = sequence;
                record.kind = p[7];
                record.object = static_cast<uint32_t>(LoadLe(p + 16, 4));
                record.identity = static_cast<uint32_t>(LoadLe(p + 20, 4));
                record.payloadLength = static_cast<uint8_t>(payload);
                std::memcpy(record.payload.data(), p + kHeaderBytes, payload);
                m_records.push_back(record);
                ++expected;
            } else if (type == kTypeMark) {
                const unsigned char* q = p + kHeaderBytes;
                const unsigned char* end = p + size;
                if (q >= end || q + 1 + q[0] + 8 + 2 > end) {
                    damaged = true;
                    break;
                }
                RoadMark mark;
                mark.road.assign(reinterpret_cast<const char*>(q + 1), q[0]);
                mark.served = (p[7] & kMarkServed) != 0;
                q += 1 + q[0];
                mark.mark = sequence;
                mark.dropped = LoadLe(q, 8);
                const std::size_t ahead = static_cast<std::size_t>(LoadLe(q + 8, 2));
                q += 10;
                if (q + 4 * ahead != end) {
                    damaged = true;
                    break;
                }
                for (std::size_t i = 0; i < ahead; ++i)
                    mark.ahead.push_back(sequence + LoadLe(q + 4 * i, 4));
                marks[mark.road] = mark;
            }  // another type: a later version's record, passed over
            offset += size;
        }
        if (damaged) {
            ++damagedSegments;
            damagedBytes += content.size() - offset;
            m_disk->Truncate(name, offset);
        }
        m_segments.push_back(Segment{name, first, offset});
    }
    if (!haveExpected)
        expected = 1;
    m_next = expected;
    m_counters.recoveredEvents = m_records.size();
    m_counters.damagedBytes = damagedBytes;
    if (damagedSegments > 0 || lostEvents > 0)
        LOG4CXX_ERROR(m_logger, "Event journal damaged: " << damagedBytes << " bytes in " << damagedSegments
                                    << " segment(s) cut off, " << lostEvents << " event(s) lost; "
                                    << m_records.size() << " event(s) kept");
    else if (!m_records.empty())
        LOG4CXX_INFO(m_logger, "Event journal: " << m_records.size() << " event(s) read back, sequences "
                                   << firstLocked() << " to " << m_next - 1);
    for (auto& [name, mark] : marks) {
        Road_ road;
        road.mark = mark;
        // A mark never points past the journal's end.
        if (road.mark.mark > m_next)
            road.mark.mark = m_next;
        road.mark.ahead.erase(std::remove_if(road.mark.ahead.begin(), road.mark.ahead.end(),
                                             [this](uint64_t s) { return s >= m_next; }),
                              road.mark.ahead.end());
        m_roads.push_back(road);
    }
    // Appends go on in the last segment when it begins at the next sequence
    // (it holds marks only); otherwise in a new one.
    if (m_segments.empty() || m_segments.back().first != m_next)
        startSegmentLocked(m_next);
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
    if (road.kinds == ~0u || m_records.empty() || sequence < m_records.front().sequence)
        return true;
    const uint64_t offset = sequence - m_records.front().sequence;
    if (offset >= m_records.size())
        return true;
    const uint8_t kind = m_records[static_cast<std::size_t>(offset)].kind;
    return kind >= 32 || (road.kinds >> kind & 1u) != 0;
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
    std::lock_guard<std::mutex> hold(m_lock);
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
    m_records.clear();
    // Empty, holding nothing of anyone's: where it stands says so, and the
    // next AppendReplica starts it at the active's sequence. Every road
    // stands at the end until that or a SetMark moves it.
    m_next = 1;
    for (Road_& road : m_roads) {
        road.mark.mark = m_next;
        road.mark.ahead.clear();
    }
    startSegmentLocked(m_next);
    ++m_epoch;
    m_clears.fetch_add(1, std::memory_order_release);
    m_replicaChanges.fetch_add(1, std::memory_order_release);
}

void EventJournal::SetServeLimit(uint64_t limit)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_serveLimit = limit;
}

uint64_t EventJournal::ServeEnd() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return std::min(m_next, m_serveLimit);
}

bool EventJournal::DiskFailing() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_diskFailing;
}

bool EventJournal::AppendReplica(const EventRecord& record)
{
    std::lock_guard<std::mutex> hold(m_lock);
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
        syncLocked();
        startSegmentLocked(m_next);
    }
    appendLocked(record);
    m_inStep = true;
    m_replicaChanges.fetch_add(1, std::memory_order_release);
    return true;
}

void EventJournal::appendLocked(const EventRecord& record)
{
    const std::size_t payload = std::min<std::size_t>(record.payloadLength, EventRecord::kMaxPayload);
    const std::size_t start = m_block.size();
    PutHeader(m_block, static_cast<uint16_t>(kHeaderBytes + payload), kTypeEvent, record.kind, record.sequence,
              record.object, record.identity);
    m_block.append(reinterpret_cast<const char*>(record.payload.data()), payload);
    Seal(m_block, start);
    m_records.push_back(record);
    m_records.back().payloadLength = static_cast<uint8_t>(payload);
    m_next = record.sequence + 1;
    ++m_blockEvents;
    ++m_counters.appended;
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
    std::lock_guard<std::mutex> hold(m_lock);
    return m_next;
}

std::size_t EventJournal::Read(uint64_t from, std::size_t max, std::vector<EventRecord>& out) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_records.empty())
        return 0;
    const uint64_t first = m_records.front().sequence;
    std::size_t i = from <= first ? 0 : static_cast<std::size_t>(from - first);
    std::size_t taken = 0;
    for (; i < m_records.size() && taken < max; ++i, ++taken)
        out.push_back(m_records[i]);
    return taken;
}

bool EventJournal::Get(uint64_t sequence, EventRecord& out) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_records.empty() || sequence < m_records.front().sequence || sequence >= m_next)
        return false;
    out = m_records[static_cast<std::size_t>(sequence - m_records.front().sequence)];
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
    if (m_unsyncedEvents >= m_options.syncEvents)
        syncDueLocked(hold);
}

void EventJournal::Sync()
{
    std::unique_lock<std::mutex> hold(m_lock);
    flushLocked();
    syncUnlocked(hold);
}

void EventJournal::Tick(uint64_t nowMs)
{
    std::unique_lock<std::mutex> hold(m_lock);
    flushLocked();
    if (!m_unsynced)
        return;
    if (!m_haveUnsyncedTime) {
        m_firstUnsyncedMs = nowMs;
        m_haveUnsyncedTime = true;
    }
    if (nowMs - m_firstUnsyncedMs >= m_options.syncMs || m_unsyncedEvents >= m_options.syncEvents)
        syncDueLocked(hold);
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
    if (!m_unsynced || m_segments.empty())
        return;
    // What is written so far is what this sync covers: later blocks count
    // as unsynced again. The lock is let go while the medium catches up, so
    // appends, reads and confirmations go on (a slow disk under load holds
    // up only this caller); a new segment meanwhile waits for the sync
    // itself (see startSegmentLocked).
    const std::string name = m_segments.back().name;
    m_unsynced = false;
    m_unsyncedEvents = 0;
    m_haveUnsyncedTime = false;
    ++m_syncsRunning;
    hold.unlock();
    const bool synced = m_disk->Sync(name);
    hold.lock();
    --m_syncsRunning;
    if (synced)
        ++m_counters.syncs;
}

void EventJournal::flushLocked()
{
    for (Road_& road : m_roads)
        if (road.moved) {
            encodeMark(road.mark, m_block);
            road.moved = false;
        }
    if (m_block.empty())
        return;
    Segment& segment = m_segments.back();
    const uint64_t events = m_blockEvents;
    if (m_disk->Append(segment.name, m_block.data(), m_block.size())) {
        segment.bytes += m_block.size();
        m_counters.bytesWritten += m_block.size();
        ++m_counters.writes;
        if (m_diskFailing) {
            LOG4CXX_WARN(m_logger, "Event journal writes again after " << m_counters.writeFailures
                                       << " failed block(s)");
            m_diskFailing = false;
        }
        m_unsynced = true;
        m_unsyncedEvents += events;
    } else {
        // A full or failing disk: the block is dropped from the disk (its
        // events stay in memory and are served), counted, and the next
        // block goes to a new segment so a torn tail ends only this one.
        ++m_counters.writeFailures;
        if (!m_diskFailing)
            LOG4CXX_WARN(m_logger, "Event journal cannot write to " << segment.name << ": events are kept in memory only");
        m_diskFailing = true;
        m_block.clear();
        m_blockEvents = 0;
        startSegmentLocked(m_next);
        return;
    }
    m_block.clear();
    m_blockEvents = 0;
    // The events bound is kept by Flush and Tick, which sync without the lock.
    // Roll over and keep the capacity.
    if (segment.bytes >= m_options.segmentBytes)
        startSegmentLocked(m_next);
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
}

void EventJournal::syncLocked()
{
    // A sync running without the lock may not have reached the medium yet:
    // this one waits for it (fdatasync returns once everything written
    // before it is on the medium).
    if ((!m_unsynced && m_syncsRunning == 0) || m_segments.empty())
        return;
    if (m_disk->Sync(m_segments.back().name))
        ++m_counters.syncs;
    m_unsynced = false;
    m_unsyncedEvents = 0;
    m_haveUnsyncedTime = false;
}

void EventJournal::startSegmentLocked(uint64_t first)
{
    // What was written to the segment before reaches the medium first, so a
    // power cut never keeps a newer segment over an older one's lost tail.
    syncLocked();
    const std::string name = SegmentName(first);
    if (!m_segments.empty() && m_segments.back().name == name)
        return;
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

void EventJournal::dropOldestSegmentLocked()
{
    const Segment oldest = m_segments.front();
    const uint64_t end = m_segments[1].first;  // first sequence kept
    m_segments.erase(m_segments.begin());
    m_disk->Remove(oldest.name);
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
    uint64_t dropped = 0;
    while (!m_records.empty() && m_records.front().sequence < end) {
        m_records.pop_front();
        ++dropped;
    }
    m_counters.droppedEvents += dropped;
}

JournalCounters EventJournal::Counters() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    JournalCounters counters = m_counters;
    counters.events = m_records.size();
    for (const Segment& segment : m_segments)
        counters.bytes += segment.bytes;
    return counters;
}

} // namespace Database::Journal
