#include "pair/PairFrame.h"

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

constexpr std::size_t kHelloSize = 10;
constexpr std::size_t kReportSize = 39;

} // namespace

void AppendHello(std::vector<uint8_t>& out, const Hello& hello)
{
    Header(out, FrameType::Hello, kHelloSize);
    out.push_back(hello.version);
    out.push_back(static_cast<uint8_t>(hello.side));
    Put(out, hello.checksum, 8);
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
    Put(out, r.forceSeq, 4);
}

std::optional<Hello> DecodeHello(const uint8_t* p, std::size_t size)
{
    if (size != kHelloSize || p[1] > 1)
        return std::nullopt;
    Hello h;
    h.version = p[0];
    h.side = static_cast<Side>(p[1]);
    p += 2;
    h.checksum = Get(p, 8);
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
    r.forceSeq = static_cast<uint32_t>(Get(p, 4));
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
