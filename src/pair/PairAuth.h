#pragma once
// The pair link's authentication, pure but for the random nonce and the
// HMAC (GnuTLS): each connection proves that the partner holds the pair
// key now, and nothing on it can be replayed, reordered or forged.
//
//  - Each side's hello carries a fresh random nonce (16 bytes).
//  - Every frame after the hello is sealed: its payload ends in its
//    sequence (8 bytes; 0 for the first frame each way, then one more per
//    frame) and an HMAC-SHA256 tag (32 bytes) under the pair key over the
//    sender's side, side a's nonce, side b's nonce, the sequence and the
//    frame's bytes (header included, its length counting the seal).
//  - The first sealed frame each way is a Proof: it carries both hellos'
//    payloads, so a hello altered on the way or recorded from another
//    connection proves nothing (the other side's nonce is new).
//  - A receiver takes a frame only with the next sequence of its direction
//    and a tag it computes itself; anything else ends the connection.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pair/PairFrame.h"

namespace Gateway::Pair {

constexpr std::size_t kTagSize = 32;
constexpr std::size_t kSealSize = 8 + kTagSize;
// The shortest pair key (characters of the key file's first line).
constexpr std::size_t kMinKeyLength = 32;

// Why a sealed frame was not taken.
enum class SealFault { None, Short, BadTag, Sequence };
const char* SealFaultText(SealFault fault);

// The HMAC-SHA256 of data under key (GnuTLS, loaded on first use).
std::array<uint8_t, kTagSize> HmacSha256(const std::string& key, const uint8_t* data, std::size_t size);
// A fresh random nonce (the kernel's random source).
std::array<uint8_t, kNonceSize> FreshNonce();

// One connection's authentication at one side.
class LinkAuth {
public:
    // key: the pair key; me: this side; nonce: this side's hello's nonce
    // (FreshNonce() but in tests).
    LinkAuth(std::string key, Side me, std::array<uint8_t, kNonceSize> nonce);

    // This side's hello for the connection.
    Hello OwnHello(uint64_t checksum) const;
    // The partner's hello, checked for version and side by the caller.
    void TakePartnerHello(const Hello& hello, uint64_t ownChecksum);
    bool HasPartnerHello() const { return m_partner.has_value(); }

    // Appends this side's Proof (after TakePartnerHello).
    void AppendProof(std::vector<uint8_t>& out);
    // Seals the whole frame appended to out at frameStart: its seal goes
    // after it and its length grows by kSealSize.
    void Seal(std::vector<uint8_t>& out, std::size_t frameStart);

    // Takes a sealed frame of the partner's (after TakePartnerHello):
    // checks its seal and strips it from the payload.
    SealFault Open(FrameReader::Frame& frame);
    // Takes the partner's Proof (its first sealed frame): true when it is
    // one, sealed with sequence 0 under the key, naming both hellos.
    bool TakeProof(FrameReader::Frame frame);

private:
    void TagInput(Side sender, uint64_t sequence, const uint8_t* frame, std::size_t size);

    std::string m_key;
    Side m_me;
    std::array<uint8_t, kNonceSize> m_nonce;
    std::optional<Hello> m_partner;
    std::vector<uint8_t> m_ownHello, m_partnerHello;
    uint64_t m_sendSequence = 0;
    uint64_t m_receiveSequence = 0;
    std::vector<uint8_t> m_scratch;  // the tag's input, kept between frames
};

} // namespace Gateway::Pair
