#pragma once
// HTTP digest authentication (MD5, qop "auth") as the web server checks it:
// the reader of the browser's Authorization header, the response digest, and
// the nonces the server hands out with their nonce-count records.
//
// Every challenge gets a nonce of its own (its issue time and 16 random
// bytes), so two browsers challenged in the same second never share one and
// never meet each other's nonce counts. A nonce is good while it is recorded
// in the table and younger than the timeout; each of its counts is taken once.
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

// Compares two texts in a time that does not depend on where they differ.
bool SameText(std::string_view a, std::string_view b);

// The nonces handed out and the counts used with each. Plain data: the web
// server holds its lock around every call.
class DigestNonces {
public:
    static constexpr std::size_t kSlots = 256;
    // 8 hexadecimal digits of the issue time and 32 of random bytes.
    static constexpr std::size_t kNonceLength = 40;

    // A new nonce issued at now (seconds), recorded in the slot least
    // recently used. random holds the 16 random bytes of the nonce.
    std::string Issue(int64_t now, const unsigned char (&random)[16]);

    enum class Use { Fresh, Stale };
    // Takes count nc (8 hexadecimal digits, not 0) of the nonce at now:
    // Fresh when the nonce is recorded, at most timeoutSeconds old and the
    // count was not taken before (counts may arrive out of order within 64
    // of the highest); Stale otherwise (unknown, expired, from the future,
    // count taken or malformed).
    Use Take(std::string_view nonce, std::string_view nc, int64_t now, int64_t timeoutSeconds);

private:
    struct Record {
        std::array<char, kNonceLength + 1> nonce{};
        int64_t issued = 0;
        int64_t lastUse = 0;
        uint32_t highest = 0;  // the highest count taken, 0 none yet
        uint64_t below = 0;    // bit i: count highest - 1 - i was taken
    };
    std::array<Record, kSlots> m_records;
};

} // namespace Gateway::Web
