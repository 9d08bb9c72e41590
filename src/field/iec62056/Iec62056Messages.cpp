/*
 * Writes the four readout messages byte by byte and checks and reads them on the receiving side.
 * The checks and most reads are templates over FromBuffer and FromBytes, so a port buffer and a
 * copied block go through the same rules. A check has to pass before the read, because the reads
 * rely on the length and line ending it established. Data messages are scanned twice, first to
 * find malformed lines and then to store, and each data set read in the second pass goes through
 * StoreSet to the database.
 */
#include "field/iec62056/Iec62056Messages.h"

#include <cstring>

#include <log4cxx/logger.h>

#include "field/iec62056/Iec62056Common.h"
#include "port/buffer/Buffer.h"
#include "protocol/CProtocol.h"

namespace Gateway::Protocol::Iec62056::Message {

namespace {

// The two kinds of input the checks and reads take, seen the same way.
struct FromBuffer {
    // Both adapters hold a reference only, so the input must outlive them; they are made as
    // temporaries for a single call.
    const Gateway::Port::Buffer& buffer;
    uint32_t Size() const { return buffer.Size(); }
    uint32_t at(uint32_t p) const { return buffer.at(p); }
};
struct FromBytes {
    const Bytes& bytes;
    uint32_t Size() const { return bytes.size; }
    uint32_t at(uint32_t p) const { return bytes.data[p]; }
};

// The line ending test of the request, identification and option select.
template <class In>
bool LineEnded(const In& in, uint32_t n)
{
    // Either of the two bytes is enough. n must be at least 2, as n - 2 is unsigned and would
    // wrap; the callers test for a longer minimum first.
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
    // Not null-terminated; length alone marks the end, which is why the text is handed on as a
    // view.
    char text[Data::MaxField + 1];
    std::size_t length = 0;
    void Add(uint32_t byte)
    {
        // The 127th byte still fits, the 128th makes the message malformed.
        if (length >= Data::MaxField)
            throw Error();
        text[length++] = static_cast<char>(byte);
    }
    std::string_view View() const { return std::string_view(text, length); }
};

template <class In>
void CheckRequest(const In& in)
{
    const uint32_t n = in.Size();
    if (n == 0)
        throw Incomplete();
    if (in.at(0) != '/')
        throw Error();
    // The shortest request, with an empty address, is "/?!" CR LF, which is 5 bytes.
    if (n > 4 && LineEnded(in, n))
        return;
    throw Incomplete();
}

template <class In>
void ReadRequest(const In& in, std::string& address)
{
    address.clear();
    const uint32_t n = in.Size();
    // Leaves out the closing "!" CR LF. For "/?12!" CR LF n is 7, so p takes 2 and 3 and the
    // address is "12". Writing p + 3 < n instead of p < n - 3 keeps a short input from wrapping.
    for (uint32_t p = 2; p + 3 < n; ++p) {
        const uint32_t byte = in.at(p);
        if (byte == '!')
            break;
        address.push_back(static_cast<char>(byte));
    }
}

template <class In>
void CheckIdentification(const In& in)
{
    const uint32_t n = in.Size();
    if (n == 0)
        throw Incomplete();
    if (in.at(0) != '/')
        throw Error();
    if (n <= 6)
        throw Incomplete();
    // Comes before the line ending test, so an input that grows past the limit without an ending
    // fails instead of waiting for more bytes.
    if (n > Identification::MaxLength)
        throw Error();
    if (!LineEnded(in, n))
        throw Incomplete();
    for (uint32_t p = 1; p <= 3; ++p)
        if (!IsLetter(in.at(p)))
            throw Error();
    // Covers the identification text between the baud-rate character and the line ending:
    // printable ASCII without the '/' and '!' that frame a request. With n = 7 the text is empty
    // and the loop does not run.
    for (uint32_t p = 5; p + 2 < n; ++p) {
        const uint32_t c = in.at(p);
        if (c < 0x20 || c > 0x7E || c == '/' || c == '!')
            throw Error();
    }
}

template <class In>
void ReadIdentification(const In& in, std::string& manufacturer, std::string& identification, int& baudRate)
{
    const uint32_t n = in.Size();
    manufacturer.clear();
    identification.clear();
    for (uint32_t p = 1; p <= 3 && p < n; ++p)
        manufacturer.push_back(static_cast<char>(in.at(p)));
    // Kept as the character's code, so '5' is stored as 53; 0 means the input was too short to
    // hold one.
    baudRate = n > 4 ? static_cast<int>(in.at(4)) : 0;
    for (uint32_t p = 5; p + 2 < n; ++p) {
        const uint32_t c = in.at(p);
        // The extra step here and the loop's own skip two bytes: from "\2XY" the text becomes
        // "XY".
        if (c == '\\') {
            ++p;
            continue;
        }
        identification.push_back(static_cast<char>(c));
    }
}

template <class In>
void CheckOptionSelect(const In& in)
{
    const uint32_t n = in.Size();
    if (n == 0)
        throw Incomplete();
    if (in.at(0) != ACK)
        throw Error();
    // A complete option select has 6 bytes: ACK, three characters, CR and LF.
    if (n > 5 && LineEnded(in, n))
        return;
    throw Incomplete();
}

template <class In>
void CheckData(const In& in)
{
    const uint32_t n = in.Size();
    if (n == 0)
        throw Incomplete();
    if (in.at(0) != STX)
        throw Error();
    // The end is recognised by its fixed places counted back from the last byte, the BCC, so the
    // checksum is not computed until the whole closing sequence is there. At least one data byte
    // is needed, which makes 7 bytes the minimum.
    if (n > 6 && in.at(n - 5) == '!' && in.at(n - 4) == CR && in.at(n - 3) == LF && in.at(n - 2) == ETX) {
        uint32_t bcc = 0;
        // Starts after STX and stops before the BCC. For the single data byte 'A' the XOR of 41 21
        // 0D 0A 03 (hex) is 64.
        for (uint32_t p = 1; p + 1 < n; ++p)
            bcc ^= in.at(p);
        if (bcc != in.at(n - 1))
            throw Error("checksum");
        return;
    }
    throw Incomplete();
}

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

void Request::Check(const Gateway::Port::Buffer& in) { CheckRequest(FromBuffer{in}); }
void Request::Check(const Bytes& in) { CheckRequest(FromBytes{in}); }
void Request::Deserialize(const Gateway::Port::Buffer& in) { ReadRequest(FromBuffer{in}, m_address); }
void Request::Deserialize(const Bytes& in) { ReadRequest(FromBytes{in}, m_address); }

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

void Identification::Check(const Gateway::Port::Buffer& in) { CheckIdentification(FromBuffer{in}); }
void Identification::Check(const Bytes& in) { CheckIdentification(FromBytes{in}); }

void Identification::Deserialize(const Gateway::Port::Buffer& in)
{
    ReadIdentification(FromBuffer{in}, m_manufacturer, m_identification, m_baudRate);
}

void Identification::Deserialize(const Bytes& in)
{
    ReadIdentification(FromBytes{in}, m_manufacturer, m_identification, m_baudRate);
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

void OptionSelect::Check(const Gateway::Port::Buffer& in) { CheckOptionSelect(FromBuffer{in}); }
void OptionSelect::Check(const Bytes& in) { CheckOptionSelect(FromBytes{in}); }

// ---------------------------------------------------------------- data

void Data::AddLine(const std::string& line)
{
    m_text += line;
    m_text += "\r\n";
}

void Data::Serialize(Gateway::Port::Buffer& out) const
{
    uint8_t bcc = 0;
    // Sends a byte and adds it to the checksum in one go. STX and the BCC itself are pushed
    // directly because they do not count towards it.
    auto put = [&](uint8_t byte) {
        out.Push(byte);
        bcc = static_cast<uint8_t>(bcc ^ byte);
    };
    out.Push(STX);
    for (char c : m_text)
        put(static_cast<uint8_t>(c));
    put('!');
    put(CR);
    put(LF);
    put(ETX);
    out.Push(bcc);
}

void Data::Check(const Gateway::Port::Buffer& in) { CheckData(FromBuffer{in}); }
void Data::Check(const Bytes& in) { CheckData(FromBytes{in}); }

unsigned Data::Deserialize(const Gateway::Port::Buffer& in)
{
    // A first pass finds a malformed line before anything is stored.
    Scan(FromBuffer{in}, false);
    return Scan(FromBuffer{in}, true);
}

unsigned Data::Deserialize(const Bytes& in)
{
    // The dry pass throws on a malformed line, so the storing pass runs only over lines already
    // found readable.
    ScanBlock(in, false);
    return ScanBlock(in, true);
}

unsigned Data::ScanBlock(const Bytes& in, bool store) const
{
    // As Scan, with the fields found by memchr and read in place.
    const char* const data = reinterpret_cast<const char*>(in.data);
    // Points at the closing "!", five bytes before the end. With fewer than 5 bytes it equals
    // data, the loop does not run and the answer is 0.
    const char* const end = data + (in.size >= 5 ? in.size - 5 : 0);
    // Searches up to the closing "!" and throws when the character is missing, so a broken line
    // cannot borrow a bracket or LF from the trailer.
    auto find = [end](const char* from, char c) {
        const void* found = from < end ? std::memchr(from, c, static_cast<std::size_t>(end - from)) : nullptr;
        if (!found)
            throw Error();
        return static_cast<const char*>(found);
    };
    auto field = [](const char* from, const char* to) {
        if (static_cast<std::size_t>(to - from) > MaxField)
            throw Error();
        return std::string_view(from, static_cast<std::size_t>(to - from));
    };
    unsigned sets = 0;
    const char* p = data + 1;
    while (p < end && *p != '!') {
        const char* open = find(p, '(');
        const std::string_view address = field(p, open);
        const char* close = find(open + 1, ')');
        // Searched only up to the closing bracket, so a '*' later in the line is not taken for a
        // unit. "1.8.0(123.4*kWh)" gives the address "1.8.0", the value "123.4" and the unit
        // "kWh"; without '*' the unit is empty.
        const void* star = std::memchr(open + 1, '*', static_cast<std::size_t>(close - (open + 1)));
        const char* valueEnd = star ? static_cast<const char*>(star) : close;
        const std::string_view value = field(open + 1, valueEnd);
        const std::string_view unit = star ? field(valueEnd + 1, close) : std::string_view();
        // Moves on to the next line, passing over any further data sets in this one.
        p = find(close, static_cast<char>(LF)) + 1;
        ++sets;
        if (store)
            StoreSet(address, value, unit);
    }
    return sets;
}

void Data::StoreSet(std::string_view address, std::string_view value, std::string_view unit) const
{
    // Without a database the sets are still read and counted, just not stored.
    if (!m_database)
        return;
    const CProtocol* protocol = m_database->GetProtocol();
    if (protocol && protocol->GetLogger() && protocol->GetLogger()->isDebugEnabled())
        LOG4CXX_DEBUG(protocol->GetLogger(), "address: " << address << " value: " << value << " (" << unit << ")");
    m_database->Store(address, value, unit);
}

template <class In>
unsigned Data::Scan(const In& in, bool store) const
{
    const uint32_t n = in.Size();
    // The data block ends before the closing "!" at n - 5.
    const uint32_t end = n >= 5 ? n - 5 : 0;
    // Every read inside a line goes through this bound, so a line lacking a bracket or its LF
    // throws at the closing "!" instead of running into the trailer.
    auto at = [&](uint32_t p) -> uint32_t {
        if (p >= end)
            throw Error();
        return in.at(p);
    };
    unsigned sets = 0;
    uint32_t p = 1;
    while (p < end && in.at(p) != '!') {
        Field address, value, unit;
        for (uint32_t c = at(p); c != '('; c = at(++p))
            address.Add(c);
        ++p;
        // The value ends at '*' or ')', whichever comes first; c keeps that character and so
        // decides whether a unit follows.
        uint32_t c = at(p);
        for (; c != '*' && c != ')'; c = at(++p))
            value.Add(c);
        if (c == '*') {
            for (c = at(++p); c != ')'; c = at(++p))
                unit.Add(c);
        }
        // p stands on the closing bracket here; the rest of the line is passed over unread.
        while (at(p) != LF)
            ++p;
        ++p;
        ++sets;
        if (store)
            StoreSet(address.View(), value.View(), unit.View());
    }
    return sets;
}

} // namespace Gateway::Protocol::Iec62056::Message
