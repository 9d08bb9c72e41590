#pragma once
// HTTP digest authentication (MD5, qop "auth") as the web server checks it:
// the reader of the browser's Authorization header, the response digest, and
// the nonces the server hands out with their nonce-count records.
//
// Every challenge gets a nonce of its own: its issue time, an issue number
// and a keyed digest of both under a secret drawn when the table is made.
// The server recognises its own nonces by the digest, so a nonce takes a
// slot of the table only once a client answers it with the right password:
// challenges to clients that never answer (a flood of requests without
// credentials) use no slot and displace nothing. A nonce is good while it
// is younger than the timeout; each of its counts is taken once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Gateway::Web {

// The fields of a digest Authorization header value; absent fields are empty.
struct DigestCredentials {
    std::string username;
    std::string realm;
    std::string nonce;
    std::string uri;
    std::string response;
    std::string qop;
    std::string nc;
    std::string cnonce;
    std::string opaque;
    std::string algorithm;
};

// Reads "Digest name=value, name="quoted value", ..." (scheme and names
// without regard to case, quoted values with backslash escapes). False when
// the value is no digest header, is malformed, or a value is longer than
// kDigestValueLength; unknown names are skipped.
constexpr std::size_t kDigestValueLength = 1024;
bool ParseDigestCredentials(std::string_view header, DigestCredentials& out);

// The lower-case hexadecimal MD5 of the text.
std::string Md5Hex(std::string_view text);

// The response a client with that password must send for qop "auth":
// MD5(MD5(user:realm:password):nonce:nc:cnonce:qop:MD5(method:uri)).
std::string DigestResponse(std::string_view user, std::string_view realm, std::string_view password,
                           std::string_view method, const DigestCredentials& credentials);

// The digest's HA1 of a user's password: MD5(user:realm:password), the
// form in which a plant keeps the web password.
std::string DigestHa1(std::string_view user, std::string_view realm, std::string_view password);
// The same response from the HA1 of the password.
std::string DigestResponseFromHa1(std::string_view ha1, std::string_view method, const DigestCredentials& credentials);
// True for 32 hexadecimal digits (either case): the text of an HA1.
bool IsHa1Text(std::string_view text);

// Compares two texts in a time that does not depend on where they differ.
bool SameText(std::string_view a, std::string_view b);

// The nonces handed out and the counts used with each. Plain data: the web
// server holds its lock around every call.
class DigestNonces {
public:
    // Nonces answered at the same time; beyond that the least recently used
    // one is forgotten.
    static constexpr std::size_t kSlots = 256;
    // 8 hexadecimal digits of the issue time, 16 of the issue number and 32
    // of the keyed digest.
    static constexpr std::size_t kNonceLength = 56;

    // Draws the secret from the system's random source.
    DigestNonces();

    // A new nonce issued at now (seconds). It takes no slot of the table.
    std::string Issue(int64_t now);

    enum class Use { Fresh, Stale };
    // Takes count nc (8 hexadecimal digits, not 0) of the nonce at now:
    // Fresh when the nonce is one of this table's, at most timeoutSeconds
    // old and the count was not taken before (counts may arrive out of order
    // within 64 of the highest); Stale otherwise (forged, expired, from the
    // future, forgotten, count taken or malformed). The first count taken
    // records the nonce in the table.
    Use Take(std::string_view nonce, std::string_view nc, int64_t now, int64_t timeoutSeconds);

private:
    struct Record {
        uint64_t number = 0;   // the issue number, 0 while the slot is free
        int64_t issued = 0;
        uint64_t lastUse = 0;  // the use counter at its last count taken
        uint32_t highest = 0;  // the highest count taken, 0 none yet
        uint64_t below = 0;    // bit i: count highest - 1 - i was taken
    };
    std::string Digest(uint32_t issued, uint64_t number) const;
    // The slot for a nonce answered for the first time: a free one, else
    // one whose nonce has expired, else the least recently used.
    Record& Slot(int64_t now, int64_t timeoutSeconds);

    unsigned char m_secret[16];
    uint64_t m_issued = 0;     // the issue number of the newest nonce
    uint64_t m_uses = 0;       // counts every count taken
    // Every nonce numbered up to this whose record was forgotten while it
    // was still good is stale: its counts are no longer known.
    uint64_t m_forgottenUpTo = 0;
    std::array<Record, kSlots> m_records;
};

} // namespace Gateway::Web
