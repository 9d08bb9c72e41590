#include "pair/PairAuth.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "port/network/GnutlsLibrary.h"

namespace Gateway::Pair {

namespace {

void PutNumber(std::vector<uint8_t>& out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t GetNumber(const uint8_t* p)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | p[i];
    return value;
}

// Compares in a time that does not depend on where the bytes differ.
bool SameTag(const uint8_t* a, const uint8_t* b)
{
    uint8_t diff = 0;
    for (std::size_t i = 0; i < kTagSize; ++i)
        diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

} // namespace

const char* SealFaultText(SealFault fault)
{
    switch (fault) {
    case SealFault::None:
        return "none";
    case SealFault::Short:
        return "a frame without its seal";
    case SealFault::BadTag:
        return "a frame whose tag is not the pair key's";
    case SealFault::Sequence:
        return "a frame out of sequence (old, repeated or skipped)";
    }
    return "?";
}

std::array<uint8_t, kTagSize> HmacSha256(const std::string& key, const uint8_t* data, std::size_t size)
{
    std::array<uint8_t, kTagSize> tag{};
    const auto& gnutls = Gateway::Port::Network::Gnutls();
    if (gnutls.gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), data, size, tag.data()) != 0)
        throw std::runtime_error("pair: HMAC-SHA256 failed");
    return tag;
}

std::array<uint8_t, kNonceSize> FreshNonce()
{
    std::array<uint8_t, kNonceSize> nonce{};
    std::size_t have = 0;
    while (have < nonce.size()) {
        const ssize_t n = ::getrandom(nonce.data() + have, nonce.size() - have, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("pair: no random nonce (getrandom failed)");
        have += static_cast<std::size_t>(n);
    }
    return nonce;
}

LinkAuth::LinkAuth(std::string key, Side me, std::array<uint8_t, kNonceSize> nonce)
    : m_key(std::move(key)), m_me(me), m_nonce(nonce)
{
}

Hello LinkAuth::OwnHello(uint64_t checksum) const
{
    Hello h;
    h.side = m_me;
    h.checksum = checksum;
    h.nonce = m_nonce;
    return h;
}

void LinkAuth::TakePartnerHello(const Hello& hello, uint64_t ownChecksum)
{
    m_partner = hello;
    m_ownHello = HelloPayload(OwnHello(ownChecksum));
    m_partnerHello = HelloPayload(hello);
}

void LinkAuth::TagInput(Side sender, uint64_t sequence, const uint8_t* frame, std::size_t size)
{
    const auto& nonceA = m_me == Side::A ? m_nonce : m_partner->nonce;
    const auto& nonceB = m_me == Side::A ? m_partner->nonce : m_nonce;
    m_scratch.clear();
    m_scratch.push_back(static_cast<uint8_t>(sender));
    m_scratch.insert(m_scratch.end(), nonceA.begin(), nonceA.end());
    m_scratch.insert(m_scratch.end(), nonceB.begin(), nonceB.end());
    PutNumber(m_scratch, sequence, 8);
    m_scratch.insert(m_scratch.end(), frame, frame + size);
}

void LinkAuth::AppendProof(std::vector<uint8_t>& out)
{
    const std::size_t start = out.size();
    out.push_back('K');
    out.push_back('P');
    out.push_back(static_cast<uint8_t>(FrameType::Proof));
    PutNumber(out, m_ownHello.size() + m_partnerHello.size(), 2);
    out.insert(out.end(), m_ownHello.begin(), m_ownHello.end());
    out.insert(out.end(), m_partnerHello.begin(), m_partnerHello.end());
    Seal(out, start);
}

void LinkAuth::Seal(std::vector<uint8_t>& out, std::size_t frameStart)
{
    const std::size_t length = out.size() - frameStart - kFrameHeader + kSealSize;
    out[frameStart + 3] = static_cast<uint8_t>(length >> 8);
    out[frameStart + 4] = static_cast<uint8_t>(length);
    const uint64_t sequence = m_sendSequence++;
    // The tag covers the frame's bytes and its sequence.
    PutNumber(out, sequence, 8);
    TagInput(m_me, sequence, out.data() + frameStart, out.size() - frameStart);
    const auto tag = HmacSha256(m_key, m_scratch.data(), m_scratch.size());
    out.insert(out.end(), tag.begin(), tag.end());
}

SealFault LinkAuth::Open(FrameReader::Frame& frame)
{
    if (!m_partner || frame.payload.size() < kSealSize)
        return SealFault::Short;
    const std::size_t body = frame.payload.size() - kTagSize;  // with the sequence
    const uint64_t sequence = GetNumber(frame.payload.data() + body - 8);
    // The frame as it was on the wire: its header, and the payload up to
    // its tag.
    m_scratch.clear();
    std::vector<uint8_t> bytes;
    bytes.reserve(kFrameHeader + body);
    bytes.push_back('K');
    bytes.push_back('P');
    bytes.push_back(frame.type);
    PutNumber(bytes, frame.payload.size(), 2);
    bytes.insert(bytes.end(), frame.payload.begin(), frame.payload.begin() + static_cast<std::ptrdiff_t>(body));
    TagInput(Other(m_me), sequence, bytes.data(), bytes.size());
    const auto tag = HmacSha256(m_key, m_scratch.data(), m_scratch.size());
    if (!SameTag(tag.data(), frame.payload.data() + body))
        return SealFault::BadTag;
    // Sealed by the partner on this connection: only the next one counts.
    if (sequence != m_receiveSequence)
        return SealFault::Sequence;
    ++m_receiveSequence;
    frame.payload.resize(body - 8);
    return SealFault::None;
}

bool LinkAuth::TakeProof(FrameReader::Frame frame)
{
    if (m_receiveSequence != 0 || frame.type != static_cast<uint8_t>(FrameType::Proof) ||
        Open(frame) != SealFault::None)
        return false;
    std::vector<uint8_t> expected = m_partnerHello;
    expected.insert(expected.end(), m_ownHello.begin(), m_ownHello.end());
    return frame.payload == expected;
}

} // namespace Gateway::Pair
