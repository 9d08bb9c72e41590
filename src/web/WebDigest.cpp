#include "web/WebDigest.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <stdexcept>

#include "port/network/GnutlsLibrary.h"
#include "web/WebText.h"

namespace Gateway::Web {

namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t';
}

// A token character of HTTP (RFC 7230 tchar).
bool IsTokenChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F)
        return false;
    return std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string* FieldFor(std::string_view name, DigestCredentials& out)
{
    struct Entry {
        const char* name;
        std::string DigestCredentials::*field;
    };
    static const Entry kFields[] = {
        {"username", &DigestCredentials::username}, {"realm", &DigestCredentials::realm},
        {"nonce", &DigestCredentials::nonce},       {"uri", &DigestCredentials::uri},
        {"response", &DigestCredentials::response}, {"qop", &DigestCredentials::qop},
        {"nc", &DigestCredentials::nc},             {"cnonce", &DigestCredentials::cnonce},
        {"opaque", &DigestCredentials::opaque},     {"algorithm", &DigestCredentials::algorithm},
    };
    for (const Entry& entry : kFields)
        if (EqualNoCase(name, entry.name))
            return &(out.*entry.field);
    return nullptr;
}

bool ParseHex32(std::string_view text, uint32_t& value)
{
    if (text.size() != 8)
        return false;
    value = 0;
    for (char c : text) {
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
        value = value << 4 | digit;
    }
    return true;
}

} // namespace

bool ParseDigestCredentials(std::string_view header, DigestCredentials& out)
{
    out = DigestCredentials{};
    std::size_t at = 0;
    const std::size_t n = header.size();
    while (at < n && IsSpace(header[at]))
        ++at;
    static const std::string_view kScheme = "Digest";
    if (n - at < kScheme.size() || !EqualNoCase(header.substr(at, kScheme.size()), kScheme))
        return false;
    at += kScheme.size();
    if (at >= n || !IsSpace(header[at]))
        return false;
    bool any = false;
    while (true) {
        // Separators: blanks and commas between the parameters.
        while (at < n && (IsSpace(header[at]) || header[at] == ','))
            ++at;
        if (at >= n)
            break;
        const std::size_t nameStart = at;
        while (at < n && IsTokenChar(header[at]))
            ++at;
        const std::string_view name = header.substr(nameStart, at - nameStart);
        if (name.empty())
            return false;
        while (at < n && IsSpace(header[at]))
            ++at;
        if (at >= n || header[at] != '=')
            return false;
        ++at;
        while (at < n && IsSpace(header[at]))
            ++at;
        std::string value;
        if (at < n && header[at] == '"') {
            ++at;
            bool closed = false;
            while (at < n) {
                char c = header[at++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    if (at >= n)
                        return false;
                    c = header[at++];
                }
                if (value.size() >= kDigestValueLength)
                    return false;
                value.push_back(c);
            }
            if (!closed)
                return false;
        } else {
            const std::size_t valueStart = at;
            while (at < n && IsTokenChar(header[at]))
                ++at;
            if (at == valueStart || at - valueStart > kDigestValueLength)
                return false;
            value.assign(header.substr(valueStart, at - valueStart));
        }
        while (at < n && IsSpace(header[at]))
            ++at;
        if (at < n && header[at] != ',')
            return false;
        if (std::string* field = FieldFor(name, out)) {
            *field = std::move(value);
            any = true;
        }
    }
    return any;
}

std::string Md5Hex(std::string_view text)
{
    unsigned char digest[16];
    if (Port::Network::Gnutls().gnutls_hash_fast(GNUTLS_DIG_MD5, text.data(), text.size(), digest) != 0)
        throw std::runtime_error("MD5 not available");
    static const char kDigits[] = "0123456789abcdef";
    std::string hex(32, '0');
    for (std::size_t i = 0; i < 16; ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 0x0F];
    }
    return hex;
}

namespace {

std::string Joined(std::initializer_list<std::string_view> parts)
{
    std::string text;
    bool first = true;
    for (std::string_view part : parts) {
        if (!first)
            text.push_back(':');
        first = false;
        text.append(part);
    }
    return text;
}

} // namespace

std::string DigestHa1(std::string_view user, std::string_view realm, std::string_view password)
{
    return Md5Hex(Joined({user, realm, password}));
}

std::string DigestResponse(std::string_view user, std::string_view realm, std::string_view password,
                           std::string_view method, const DigestCredentials& c)
{
    return DigestResponseFromHa1(DigestHa1(user, realm, password), method, c);
}

std::string DigestResponseFromHa1(std::string_view ha1, std::string_view method, const DigestCredentials& c)
{
    const std::string ha2 = Md5Hex(Joined({method, c.uri}));
    return Md5Hex(Joined({ha1, c.nonce, c.nc, c.cnonce, c.qop, ha2}));
}

bool IsHa1Text(std::string_view text)
{
    if (text.size() != 32)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

bool SameText(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

DigestNonces::DigestNonces()
{
    FillRandom(m_secret, sizeof m_secret);
}

std::string DigestNonces::Digest(uint32_t issued, uint64_t number) const
{
    char head[8 + 16 + 1];
    std::snprintf(head, sizeof head, "%08X%016llX", issued, static_cast<unsigned long long>(number));
    // The secret on both sides of the fixed-length fields, so no digest of
    // a longer text can be made from one seen.
    const std::string_view secret(reinterpret_cast<const char*>(m_secret), sizeof m_secret);
    std::string text;
    text.reserve(2 * sizeof m_secret + sizeof head);
    text.append(secret).append(head).append(secret);
    return head + Md5Hex(text);
}

std::string DigestNonces::Issue(int64_t now)
{
    return Digest(static_cast<uint32_t>(now), ++m_issued);
}

DigestNonces::Record& DigestNonces::Slot(int64_t now, int64_t timeoutSeconds)
{
    Record* slot = nullptr;
    for (Record& record : m_records) {
        if (record.number == 0)
            return record;
        if (now < record.issued || now - record.issued > timeoutSeconds)
            return record;  // stale by its age whatever its counts
        if (slot == nullptr || record.lastUse < slot->lastUse)
            slot = &record;
    }
    // A nonce still good is forgotten: from now on it and every older one
    // not in the table are stale, so none of its counts can be taken again.
    m_forgottenUpTo = std::max(m_forgottenUpTo, slot->number);
    return *slot;
}

DigestNonces::Use DigestNonces::Take(std::string_view nonce, std::string_view nc, int64_t now,
                                     int64_t timeoutSeconds)
{
    uint32_t count = 0;
    uint32_t issued = 0;
    uint32_t numberHigh = 0;
    uint32_t numberLow = 0;
    if (nonce.size() != kNonceLength || !ParseHex32(nc, count) || count == 0 ||
        !ParseHex32(nonce.substr(0, 8), issued) || !ParseHex32(nonce.substr(8, 8), numberHigh) ||
        !ParseHex32(nonce.substr(16, 8), numberLow))
        return Use::Stale;
    const uint64_t number = uint64_t{numberHigh} << 32 | numberLow;
    if (number == 0 || number > m_issued || !SameText(nonce, Digest(issued, number)))
        return Use::Stale;
    if (now < issued || now - issued > timeoutSeconds)
        return Use::Stale;
    Record* found = nullptr;
    for (Record& record : m_records)
        if (record.number == number)
            found = &record;
    if (found == nullptr) {
        if (number <= m_forgottenUpTo)
            return Use::Stale;
        found = &Slot(now, timeoutSeconds);
        *found = Record{};
        found->number = number;
        found->issued = issued;
    }
    if (count > found->highest) {
        const uint32_t shift = count - found->highest;
        // The old highest becomes bit shift - 1 of the counts below.
        if (found->highest == 0 || shift > 64)
            found->below = 0;
        else
            found->below = (shift == 64 ? 0 : found->below << shift) | (uint64_t{1} << (shift - 1));
        found->highest = count;
    } else {
        const uint32_t distance = found->highest - count;  // 0: the highest itself
        if (distance == 0 || distance > 64)
            return Use::Stale;
        const uint64_t bit = uint64_t{1} << (distance - 1);
        if (found->below & bit)
            return Use::Stale;
        found->below |= bit;
    }
    found->lastUse = ++m_uses;
    return Use::Fresh;
}

} // namespace Gateway::Web
