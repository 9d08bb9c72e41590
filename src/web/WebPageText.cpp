#include "web/WebPageText.h"

#include <cmath>
#include <cstdio>

#include "iec/app/Iec101Types.h"
#include "object/text/StringEscape.h"
#include "object/text/Utf8.h"

namespace Gateway::Web {

void AppendJsonString(std::string& out, std::string_view text)
{
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A well-formed UTF-8 sequence passes as it is.
        if (c >= 0x80) {
            const std::size_t length = Utf8Length(text.substr(i));
            if (length > 0) {
                out.append(text.substr(i, length));
                i += length;
                continue;
            }
        }
        ++i;
        if (AppendStringEscape(out, c))
            continue;
        if (c >= 0x80) {
            // Latin-1 byte: its character in UTF-8.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

void AppendFiniteNumber(std::string& out, double value, int significantDigits)
{
    char text[32];
    if (std::fabs(value) < 9007199254740992.0 && value == std::floor(value))
        std::snprintf(text, sizeof text, "%.0f", value);
    else
        std::snprintf(text, sizeof text, "%.*g", significantDigits, value);
    out += text;
}

void AppendJsonNumber(std::string& out, double value)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    AppendFiniteNumber(out, value, 7);
}

std::string QueryValue(std::string_view url, std::string_view key)
{
    const std::size_t query = url.find('?');
    if (query == std::string_view::npos)
        return {};
    std::size_t at = query + 1;
    while (at < url.size()) {
        std::size_t end = url.find('&', at);
        if (end == std::string_view::npos)
            end = url.size();
        const std::string_view pair = url.substr(at, end - at);
        const std::size_t equals = pair.find('=');
        if (pair.substr(0, equals) == key)
            return equals == std::string_view::npos ? std::string() : std::string(pair.substr(equals + 1));
        at = end + 1;
    }
    return {};
}

void TrendRing::Add(uint32_t seconds, float value)
{
    if (!m_samples)
        m_samples.reset(new Sample[kSamples]);
    if (m_size > 0) {
        Sample& newest = m_samples[(m_first + m_size - 1) % kSamples];
        if (seconds < newest.seconds)
            return;
        if (seconds / kBucketSeconds == newest.seconds / kBucketSeconds) {
            newest = Sample{seconds, value};
            return;
        }
    }
    if (m_size == kSamples) {
        m_first = (m_first + 1) % kSamples;
        --m_size;
    }
    m_samples[(m_first + m_size) % kSamples] = Sample{seconds, value};
    ++m_size;
}

void TrendRing::CopyTo(std::vector<Sample>& out) const
{
    for (std::size_t i = 0; i < m_size; ++i)
        out.push_back(m_samples[(m_first + i) % kSamples]);
}

namespace {

void Append(std::string& out, const char* format, unsigned a)
{
    char text[48];
    std::snprintf(text, sizeof text, format, a);
    out += text;
}

// One APDU of the 104 link: its APCI and, for an I frame, the type, cause
// and first object address of its ASDU.
void DescribeApdu(std::string& out, const uint8_t* p, std::size_t size)
{
    const uint8_t c0 = p[2];
    if ((c0 & 0x01) == 0) {
        const unsigned ns = ((p[3] << 7) | (p[2] >> 1)) & 0x7FFF;
        const unsigned nr = ((p[5] << 7) | (p[4] >> 1)) & 0x7FFF;
        char head[32];
        std::snprintf(head, sizeof head, "I(%u,%u)", ns, nr);
        out += head;
        // Type, variable structure qualifier, cause (2), common address (2),
        // object address (3).
        if (size < 6 + 9) {
            if (size > 6)
                out += " (short ASDU)";
            return;
        }
        const uint8_t* asdu = p + 6;
        const Iec101Types::Type* type = Iec101Types::Find(asdu[0]);
        if (type != nullptr) {
            out += ' ';
            out += type->mnemonic;
        } else {
            Append(out, " type %u", asdu[0]);
        }
        Append(out, " cot %u", asdu[2] & 0x3F);
        if (asdu[2] & 0x40)
            out += " negative";
        if (asdu[2] & 0x80)
            out += " test";
        Append(out, " ca %u", asdu[4] | (asdu[5] << 8));
        Append(out, " ioa %u", asdu[6] | (asdu[7] << 8) | (asdu[8] << 16));
        const unsigned count = asdu[1] & 0x7F;
        if (count > 1)
            Append(out, " (%u objects)", count);
        return;
    }
    if ((c0 & 0x03) == 0x01) {
        Append(out, "S(%u)", ((p[5] << 7) | (p[4] >> 1)) & 0x7FFF);
        return;
    }
    switch (c0) {
    case 0x07: out += "U STARTDT act"; break;
    case 0x0B: out += "U STARTDT con"; break;
    case 0x13: out += "U STOPDT act"; break;
    case 0x23: out += "U STOPDT con"; break;
    case 0x43: out += "U TESTFR act"; break;
    case 0x83: out += "U TESTFR con"; break;
    default: Append(out, "U 0x%02X", c0); break;
    }
}

const char* ModbusFunction(uint8_t code)
{
    switch (code & 0x7F) {
    case 1: return "read coils";
    case 2: return "read discrete inputs";
    case 3: return "read holding registers";
    case 4: return "read input registers";
    case 5: return "write single coil";
    case 6: return "write single register";
    case 15: return "write multiple coils";
    case 16: return "write multiple registers";
    default: return nullptr;
    }
}

// One Modbus PDU (function code and data).
void DescribePdu(std::string& out, bool request, const uint8_t* pdu, std::size_t size)
{
    if (size == 0)
        return;
    const uint8_t code = pdu[0];
    Append(out, "fc %u", code & 0x7F);
    if (const char* name = ModbusFunction(code)) {
        out += ' ';
        out += name;
    }
    if (code & 0x80) {
        if (size >= 2)
            Append(out, " exception %u", pdu[1]);
        return;
    }
    const unsigned first = size >= 3 ? static_cast<unsigned>((pdu[1] << 8) | pdu[2]) : 0;
    const unsigned second = size >= 5 ? static_cast<unsigned>((pdu[3] << 8) | pdu[4]) : 0;
    if (request && size >= 5) {
        if (code == 5 || code == 6) {
            Append(out, " %u", first);
            Append(out, " value %u", second);
        } else {
            Append(out, " %u", first);
            Append(out, " count %u", second);
        }
    } else if (!request && code <= 4 && size >= 2) {
        Append(out, " %u bytes", pdu[1]);
    } else if (!request && size >= 5) {
        Append(out, " %u", first);
        Append(out, code == 5 || code == 6 ? " value %u" : " count %u", second);
    }
}

} // namespace

std::string DescribeFrames(FrameFamily family, bool fromMaster, const uint8_t* bytes, std::size_t size)
{
    std::string out;
    std::size_t at = 0;
    auto separate = [&out] {
        if (!out.empty())
            out += "; ";
    };
    switch (family) {
    case FrameFamily::Iec104:
        while (at < size) {
            separate();
            if (bytes[at] != 0x68 || size - at < 2) {
                out += "no APDU start";
                break;
            }
            const std::size_t length = bytes[at + 1];
            if (length < 4 || size - at < 2 + length) {
                out += "APDU cut short";
                break;
            }
            DescribeApdu(out, bytes + at, 2 + length);
            at += 2 + length;
        }
        break;
    case FrameFamily::ModbusTcp:
        while (at < size) {
            separate();
            if (size - at < 8) {
                out += "frame cut short";
                break;
            }
            const uint8_t* p = bytes + at;
            const std::size_t length = static_cast<std::size_t>((p[4] << 8) | p[5]);
            if (length < 2 || size - at < 6 + length) {
                out += "frame cut short";
                break;
            }
            Append(out, "tid %u", (p[0] << 8) | p[1]);
            Append(out, " unit %u ", p[6]);
            DescribePdu(out, fromMaster, p + 7, length - 1);
            at += 6 + length;
        }
        break;
    case FrameFamily::ModbusRtu:
        if (size >= 4) {
            Append(out, "unit %u ", bytes[0]);
            DescribePdu(out, fromMaster, bytes + 1, size - 3);
        }
        break;
    case FrameFamily::Unknown: break;
    }
    return out;
}

} // namespace Gateway::Web
