#include "pair/PairFrame.h"

#include <algorithm>

#include "pair/PairAuth.h"

namespace Gateway::Pair {

namespace {

void Put(std::vector<uint8_t>& out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t Get(const uint8_t*& p, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | *p++;
    return value;
}

void Header(std::vector<uint8_t>& out, FrameType type, std::size_t size)
{
    out.push_back('K');
    out.push_back('P');
    out.push_back(static_cast<uint8_t>(type));
    Put(out, size, 2);
}

constexpr std::size_t kReportSize = 64;

// Patches a frame's length once its payload is written.
void SetLength(std::vector<uint8_t>& out, std::size_t frameStart)
{
    const std::size_t length = out.size() - frameStart - kFrameHeader;
    out[frameStart + 3] = static_cast<uint8_t>(length >> 8);
    out[frameStart + 4] = static_cast<uint8_t>(length);
}

} // namespace

std::vector<uint8_t> HelloPayload(const Hello& hello)
{
    std::vector<uint8_t> out;
    out.push_back(hello.version);
    out.push_back(static_cast<uint8_t>(hello.side));
    Put(out, hello.checksum, 8);
    out.insert(out.end(), hello.nonce.begin(), hello.nonce.end());
    return out;
}

void AppendHello(std::vector<uint8_t>& out, const Hello& hello)
{
    Header(out, FrameType::Hello, kHelloSize);
    const std::vector<uint8_t> payload = HelloPayload(hello);
    out.insert(out.end(), payload.begin(), payload.end());
}

void AppendReport(std::vector<uint8_t>& out, const Report& r)
{
    Header(out, FrameType::Report, kReportSize);
    Put(out, r.incarnation, 4);
    Put(out, r.seq, 4);
    Put(out, r.sentAt, 8);
    Put(out, r.echoSentAt, 8);
    out.push_back(static_cast<uint8_t>(r.role));
    out.push_back(r.faults);
    Put(out, r.claimId, 4);
    Put(out, r.ackClaimId, 4);
    out.push_back(r.force ? static_cast<uint8_t>(1 + Index(*r.force)) : 0);
    Put(out, r.forceSeq, 8);
    Put(out, r.replicaNext, 8);
    Put(out, r.replicaTail, 4);
    out.push_back(static_cast<uint8_t>((r.bdSeq ? kReportHasBdSeq : 0) | (r.served ? kReportServed : 0)));
    Put(out, r.bdSeq.value_or(0), 8);
}

void AppendRestart(std::vector<uint8_t>& out)
{
    Header(out, FrameType::Restart, 0);
}

uint32_t RecordDigest(const ReplicaRecord& record)
{
    uint32_t h = 2166136261u;
    auto mix = [&h](uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            h ^= static_cast<uint8_t>(value >> (8 * i));
            h *= 16777619u;
        }
    };
    mix(record.sequence, 8);
    mix(record.kind, 1);
    mix(record.object, 4);
    mix(record.identity, 4);
    mix(record.payload.size(), 2);
    for (uint8_t b : record.payload)
        mix(b, 1);
    return h == 0 ? 1 : h;
}

std::size_t AppendRecords(std::vector<uint8_t>& out, const std::vector<ReplicaRecord>& records)
{
    const std::size_t start = out.size();
    Header(out, FrameType::Records, 0);
    std::size_t n = 0;
    for (std::size_t bytes = 2; n < records.size(); ++n) {
        bytes += 18 + std::min(records[n].payload.size(), ReplicaRecord::kMaxPayload);
        if (bytes > kMaxPayload - kSealSize)
            break;
    }
    Put(out, n, 2);
    for (std::size_t i = 0; i < n; ++i) {
        const ReplicaRecord& r = records[i];
        const std::size_t length = std::min(r.payload.size(), ReplicaRecord::kMaxPayload);
        Put(out, r.sequence, 8);
        out.push_back(r.kind);
        out.push_back(static_cast<uint8_t>(length));
        Put(out, r.object, 4);
        Put(out, r.identity, 4);
        out.insert(out.end(), r.payload.begin(), r.payload.begin() + static_cast<std::ptrdiff_t>(length));
    }
    SetLength(out, start);
    return n;
}

void AppendMarks(std::vector<uint8_t>& out, const std::vector<ReplicaMark>& marks)
{
    const std::size_t start = out.size();
    Header(out, FrameType::Marks, 0);
    const std::size_t n = std::min(marks.size(), kMaxMarksPerFrame);
    out.push_back(static_cast<uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const ReplicaMark& m = marks[i];
        const std::size_t name = std::min<std::size_t>(m.road.size(), 255);
        out.push_back(static_cast<uint8_t>(name));
        out.insert(out.end(), m.road.begin(), m.road.begin() + static_cast<std::ptrdiff_t>(name));
        Put(out, m.mark, 8);
        Put(out, m.dropped, 8);
        out.push_back(m.served ? kMarkServed : 0);
        const std::size_t ahead = std::min(m.ahead.size(), kMaxAhead);
        Put(out, ahead, 2);
        for (std::size_t k = 0; k < ahead; ++k)
            Put(out, m.ahead[k], 8);
    }
    SetLength(out, start);
}

std::optional<std::vector<ReplicaRecord>> DecodeRecords(const uint8_t* p, std::size_t size)
{
    const uint8_t* end = p + size;
    if (size < 2)
        return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(Get(p, 2));
    std::vector<ReplicaRecord> out;
    for (std::size_t i = 0; i < n; ++i) {
        if (end - p < 18)
            return std::nullopt;
        ReplicaRecord r;
        r.sequence = Get(p, 8);
        r.kind = *p++;
        const std::size_t length = *p++;
        r.object = static_cast<uint32_t>(Get(p, 4));
        r.identity = static_cast<uint32_t>(Get(p, 4));
        if (static_cast<std::size_t>(end - p) < length)
            return std::nullopt;
        r.payload.assign(p, p + length);
        p += length;
        out.push_back(std::move(r));
    }
    if (p != end)
        return std::nullopt;
    return out;
}

std::optional<std::vector<ReplicaMark>> DecodeMarks(const uint8_t* p, std::size_t size)
{
    const uint8_t* end = p + size;
    if (size < 1)
        return std::nullopt;
    const std::size_t n = *p++;
    std::vector<ReplicaMark> out;
    for (std::size_t i = 0; i < n; ++i) {
        if (end - p < 1)
            return std::nullopt;
        const std::size_t name = *p++;
        if (static_cast<std::size_t>(end - p) < name + 19)
            return std::nullopt;
        ReplicaMark m;
        m.road.assign(reinterpret_cast<const char*>(p), name);
        p += name;
        m.mark = Get(p, 8);
        m.dropped = Get(p, 8);
        const uint8_t flags = *p++;
        if ((flags & ~kMarkServed) != 0)
            return std::nullopt;
        m.served = (flags & kMarkServed) != 0;
        const std::size_t ahead = static_cast<std::size_t>(Get(p, 2));
        if (static_cast<std::size_t>(end - p) < 8 * ahead)
            return std::nullopt;
        for (std::size_t k = 0; k < ahead; ++k)
            m.ahead.push_back(Get(p, 8));
        out.push_back(std::move(m));
    }
    if (p != end)
        return std::nullopt;
    return out;
}

std::optional<Hello> DecodeHello(const uint8_t* p, std::size_t size)
{
    if (size >= 1 && p[0] != kPairVersion) {
        Hello other;
        other.version = p[0];
        return other;
    }
    if (size != kHelloSize || p[1] > 1)
        return std::nullopt;
    Hello h;
    h.version = p[0];
    h.side = static_cast<Side>(p[1]);
    p += 2;
    h.checksum = Get(p, 8);
    std::copy(p, p + kNonceSize, h.nonce.begin());
    return h;
}

std::optional<Report> DecodeReport(const uint8_t* p, std::size_t size)
{
    if (size != kReportSize)
        return std::nullopt;
    Report r;
    r.incarnation = static_cast<uint32_t>(Get(p, 4));
    r.seq = static_cast<uint32_t>(Get(p, 4));
    r.sentAt = Get(p, 8);
    r.echoSentAt = Get(p, 8);
    const uint8_t role = *p++;
    if (role > static_cast<uint8_t>(Role::Active))
        return std::nullopt;
    r.role = static_cast<Role>(role);
    r.faults = *p++;
    r.claimId = static_cast<uint32_t>(Get(p, 4));
    r.ackClaimId = static_cast<uint32_t>(Get(p, 4));
    const uint8_t force = *p++;
    if (force > 2)
        return std::nullopt;
    if (force != 0)
        r.force = static_cast<Side>(force - 1);
    r.forceSeq = Get(p, 8);
    r.replicaNext = Get(p, 8);
    r.replicaTail = static_cast<uint32_t>(Get(p, 4));
    const uint8_t flags = *p++;
    const uint64_t bdSeq = Get(p, 8);
    if ((flags & ~(kReportHasBdSeq | kReportServed)) != 0 || (!(flags & kReportHasBdSeq) && bdSeq != 0))
        return std::nullopt;
    if (flags & kReportHasBdSeq)
        r.bdSeq = bdSeq;
    r.served = (flags & kReportServed) != 0;
    return r;
}

bool FrameReader::Push(const uint8_t* bytes, std::size_t size)
{
    if (!m_fault.empty())
        return false;
    // What was handed out goes before more is taken.
    if (m_start > 0) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start));
        m_start = 0;
    }
    m_buffer.insert(m_buffer.end(), bytes, bytes + size);
    return true;
}

std::optional<FrameReader::Frame> FrameReader::Next()
{
    if (!m_fault.empty())
        return std::nullopt;
    const std::size_t have = m_buffer.size() - m_start;
    const uint8_t* p = m_buffer.data() + m_start;
    if (have >= 1 && p[0] != 'K')
        m_fault = "not a pair frame";
    else if (have >= 2 && p[1] != 'P')
        m_fault = "not a pair frame";
    if (!m_fault.empty() || have < kFrameHeader)
        return std::nullopt;
    const std::size_t length = (static_cast<std::size_t>(p[3]) << 8) | p[4];
    if (have < kFrameHeader + length)
        return std::nullopt;
    Frame frame{p[2], std::vector<uint8_t>(p + kFrameHeader, p + kFrameHeader + length)};
    m_start += kFrameHeader + length;
    return frame;
}

} // namespace Gateway::Pair
