#include "field/iec62056/Iec62056Messages.h"

#include <log4cxx/logger.h>

#include "field/iec62056/Iec62056Common.h"
#include "port/buffer/Buffer.h"
#include "protocol/CProtocol.h"

namespace Gateway::Protocol::Iec62056::Message {

namespace {

// The line ending test of the request, identification and option select.
bool LineEnded(const Gateway::Port::Buffer& in, uint32_t n)
{
    return in.at(n - 2) == CR || in.at(n - 1) == LF;
}

bool IsLetter(uint32_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

void PushText(Gateway::Port::Buffer& out, const std::string& text)
{
    for (char c : text)
        out.Push(static_cast<uint8_t>(c));
}

// A field of a data set, read byte by byte into a fixed array.
struct Field {
    char text[Data::MaxField + 1];
    std::size_t length = 0;
    void Add(uint32_t byte)
    {
        if (length >= Data::MaxField)
            throw Error();
        text[length++] = static_cast<char>(byte);
    }
    std::string_view View() const { return std::string_view(text, length); }
};

} // namespace

// ---------------------------------------------------------------- request

void Request::Serialize(Gateway::Port::Buffer& out) const
{
    out.Push('/');
    out.Push('?');
    PushText(out, m_address);
    out.Push('!');
    out.Push(CR);
    out.Push(LF);
}

void Request::Check(const Gateway::Port::Buffer& in)
{
    const uint32_t n = in.Size();
    if (n == 0)
        throw Incomplete();
    if (in.at(0) != '/')
        throw Error();
    if (n > 4 && LineEnded(in, n))
        return;
    throw Incomplete();
}

void Request::Deserialize(const Gateway::Port::Buffer& in)
{
    m_address.clear();
    const uint32_t n = in.Size();
    for (uint32_t p = 2; p + 3 < n; ++p) {
        const uint32_t byte = in.at(p);
        if (byte == '!')
            break;
        m_address.push_back(static_cast<char>(byte));
    }
}

// ---------------------------------------------------------------- identification

void Identification::Serialize(Gateway::Port::Buffer& out) const
{
    out.Push('/');
    PushText(out, m_manufacturer);
    out.Push(static_cast<uint8_t>(m_baudRate));
    PushText(out, m_identification);
    out.Push(CR);
    out.Push(LF);
}

void Identification::Check(const Gateway::Port::Buffer& in)
{
    const uint32_t n = in.Size();
    if (n == 0)
        throw Incomplete();
    if (in.at(0) != '/')
        throw Error();
    if (n <= 6)
        throw Incomplete();
    if (n > MaxLength)
        throw Error();
    if (!LineEnded(in, n))
        throw Incomplete();
    for (uint32_t p = 1; p <= 3; ++p)
        if (!IsLetter(in.at(p)))
            throw Error();
    for (uint32_t p = 5; p + 2 < n; ++p) {
        const uint32_t c = in.at(p);
        if (c < 0x20 || c > 0x7E || c == '/' || c == '!')
            throw Error();
    }
}

void Identification::Deserialize(const Gateway::Port::Buffer& in)
{
    const uint32_t n = in.Size();
    m_manufacturer.clear();
    m_identification.clear();
    for (uint32_t p = 1; p <= 3 && p < n; ++p)
        m_manufacturer.push_back(static_cast<char>(in.at(p)));
    m_baudRate = n > 4 ? static_cast<int>(in.at(4)) : 0;
    for (uint32_t p = 5; p + 2 < n; ++p) {
        const uint32_t c = in.at(p);
        if (c == '\\') {
            ++p;
            continue;
        }
        m_identification.push_back(static_cast<char>(c));
    }
}

// ---------------------------------------------------------------- option select

void OptionSelect::Serialize(Gateway::Port::Buffer& out) const
{
    out.Push(ACK);
    out.Push(static_cast<uint8_t>(m_protocolControl));
    out.Push(static_cast<uint8_t>(m_baudRate));
    out.Push(static_cast<uint8_t>(m_modeControl));
    out.Push(CR);
    out.Push(LF);
}

void OptionSelect::Check(const Gateway::Port::Buffer& in)
{
    const uint32_t n = in.Size();
    if (n == 0)
        throw Incomplete();
    if (in.at(0) != ACK)
        throw Error();
    if (n > 5 && LineEnded(in, n))
        return;
    throw Incomplete();
}

// ---------------------------------------------------------------- data

void Data::AddLine(const std::string& line)
{
    m_text << line << '\r' << '\n';
}

void Data::Serialize(Gateway::Port::Buffer& out) const
{
    uint8_t bcc = 0;
    auto put = [&](uint8_t byte) {
        out.Push(byte);
        bcc = static_cast<uint8_t>(bcc ^ byte);
    };
    out.Push(STX);
    for (char c : m_text.str())
        put(static_cast<uint8_t>(c));
    put('!');
    put(CR);
    put(LF);
    put(ETX);
    out.Push(bcc);
}

void Data::Check(const Gateway::Port::Buffer& in)
{
    const uint32_t n = in.Size();
    if (n == 0)
        throw Incomplete();
    if (in.at(0) != STX)
        throw Error();
    if (n > 6 && in.at(n - 5) == '!' && in.at(n - 4) == CR && in.at(n - 3) == LF && in.at(n - 2) == ETX) {
        uint32_t bcc = 0;
        for (uint32_t p = 1; p + 1 < n; ++p)
            bcc ^= in.at(p);
        if (bcc != in.at(n - 1))
            throw Error("checksum");
        return;
    }
    throw Incomplete();
}

unsigned Data::Deserialize(const Gateway::Port::Buffer& in)
{
    // A first pass finds a malformed line before anything is stored.
    Scan(in, false);
    return Scan(in, true);
}

unsigned Data::Scan(const Gateway::Port::Buffer& in, bool store) const
{
    const uint32_t n = in.Size();
    // The data block ends before the closing "!" at n - 5.
    const uint32_t end = n >= 5 ? n - 5 : 0;
    auto at = [&](uint32_t p) -> uint32_t {
        if (p >= end)
            throw Error();
        return in.at(p);
    };
    unsigned sets = 0;
    uint32_t p = 1;
    while (p < end && in.at(p) != '!') {
        Field address, value, unit;
        while (at(p) != '(')
            address.Add(in.at(p++));
        ++p;
        for (uint32_t c = at(p); c != '*' && c != ')'; c = at(p))
            value.Add(in.at(p++));
        if (at(p) == '*') {
            ++p;
            while (at(p) != ')')
                unit.Add(in.at(p++));
        }
        while (at(p) != LF)
            ++p;
        ++p;
        ++sets;
        if (!store || !m_database)
            continue;
        const CProtocol* protocol = m_database->GetProtocol();
        if (protocol && protocol->GetLogger() && protocol->GetLogger()->isDebugEnabled())
            LOG4CXX_DEBUG(protocol->GetLogger(), "address: " << address.View() << " value: " << value.View() << " ("
                                                             << unit.View() << ")");
        m_database->Store(address.View(), value.View(), unit.View());
    }
    return sets;
}

} // namespace Gateway::Protocol::Iec62056::Message
