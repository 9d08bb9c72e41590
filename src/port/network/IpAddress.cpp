#include "port/network/IpAddress.h"

#include <cctype>
#include <ostream>

#include "port/setup/PortSetupError.h"

namespace Gateway::Port::Network {
namespace {

bool IsBlank(char c)
{
    // The cast is needed because isspace is undefined for negative char values.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string Dotted(uint8_t o1, uint8_t o2, uint8_t o3, uint8_t o4)
{
    // to_string sees each octet promoted to int, so 10 becomes "10" and not a control character.
    return std::to_string(o1) + "." + std::to_string(o2) + "." + std::to_string(o3) + "."
           + std::to_string(o4);
}

} // namespace

IpAddress::IpAddress()
    : IpAddress(0, 0, 0, 0)
{
}

// The dotted text is formatted at once rather than on the first ToString, so
// that reading an address never writes to it (addresses are read from the
// socket manager thread too).
IpAddress::IpAddress(uint8_t octet1, uint8_t octet2, uint8_t octet3, uint8_t octet4)
    : m_text(Dotted(octet1, octet2, octet3, octet4))
    , m_octet1(octet1)
    , m_octet2(octet2)
    , m_octet3(octet3)
    , m_octet4(octet4)
{
}

IpAddress::IpAddress(const std::string& text)
{
    Parse(text);
}

// Parsing the source's text again gives the same octets, because m_text is never left empty and
// its octets always match what Parse reads from it.
IpAddress::IpAddress(const IpAddress& other)
    : BaseObject()
    , Streamable()
{
    Parse(other.ToString());
}

IpAddress& IpAddress::operator=(const IpAddress& other)
{
    if (this != &other)
        Parse(other.ToString());
    return *this;
}

IpAddress::~IpAddress() = default;

void IpAddress::Parse(const std::string& text)
{
    // Octets start at 0, so a break below leaves the unread ones 0: "10.x.5.6" becomes 10.0.0.0.
    uint8_t octets[4] = {0, 0, 0, 0};
    size_t pos = 0;
    const size_t end = text.size();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            // one separator character of any kind, blanks before it skipped
            while (pos < end && IsBlank(text[pos]))
                ++pos;
            if (pos >= end)
                break;
            // The separator is not compared with '.', so "10-0-0-1" reads as 10.0.0.1.
            ++pos;
        }
        while (pos < end && IsBlank(text[pos]))
            ++pos;
        if (pos >= end || !IsDigit(text[pos]))
            break;
        unsigned value = 0;
        while (pos < end && IsDigit(text[pos])) {
            // Masking after each digit gives the same low 8 bits as masking at the end, and no run
            // of digits can overflow: 300 goes 3, 30, 44.
            value = (value * 10 + static_cast<unsigned>(text[pos] - '0')) & 0xFFu;
            ++pos;
        }
        octets[i] = static_cast<uint8_t>(value);
    }
    m_octet1 = octets[0];
    m_octet2 = octets[1];
    m_octet3 = octets[2];
    m_octet4 = octets[3];
    m_text = text.empty() ? Dotted(m_octet1, m_octet2, m_octet3, m_octet4) : text;
}

const std::string& IpAddress::ToString() const
{
    return m_text;
}

std::string IpAddress::ToDottedString() const
{
    return Dotted(m_octet1, m_octet2, m_octet3, m_octet4);
}

bool IpAddress::IsNull() const
{
    return ToUint32() == 0;
}

bool IpAddress::operator<(const IpAddress& other) const
{
    return ToUint32() < other.ToUint32();
}

uint32_t IpAddress::ToUint32() const
{
    return (static_cast<uint32_t>(m_octet1) << 24) | (static_cast<uint32_t>(m_octet2) << 16)
           | (static_cast<uint32_t>(m_octet3) << 8) | static_cast<uint32_t>(m_octet4);
}

uint8_t IpAddress::GetOctet1() const { return m_octet1; }
uint8_t IpAddress::GetOctet2() const { return m_octet2; }
uint8_t IpAddress::GetOctet3() const { return m_octet3; }
uint8_t IpAddress::GetOctet4() const { return m_octet4; }

void IpAddress::Print(std::ostream& out) const
{
    out << ToString();
}

bool IpAddress::IsDottedQuad(const std::string& text)
{
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            ++pos;
        }
        size_t digits = 0;
        unsigned value = 0;
        // Stopping after a fourth digit keeps value at 9999 or less, and that fourth digit is what
        // the test below refuses.
        while (pos < text.size() && IsDigit(text[pos]) && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
    }
    // Anything left over refuses the text, even one trailing blank.
    return pos == text.size();
}

IpAddress IpAddress::ParseSetupText(const std::string& text, const std::string& what)
{
    // RaiseSetupError throws, so the return below is reached only with a dotted quad.
    if (!IsDottedQuad(text))
        RaiseSetupError("Invalid IP address in " + what + ": \"" + text + "\"");
    return IpAddress(text);
}

} // namespace Gateway::Port::Network
