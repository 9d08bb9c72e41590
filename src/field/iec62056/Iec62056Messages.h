#pragma once
// The four messages of an IEC 62056-21 readout: request, identification,
// acknowledgement/option select and data message. Each writes itself into
// an output buffer; the receiving side checks a message in its input buffer
// (byte 0 is the message's first byte, the buffer's size its length) and
// reads it. A check throws Incomplete while more bytes are needed and Error
// when the message is malformed; it reads only inside the buffer's size and
// changes nothing. The caller holds the input buffer's mutex around a check
// and the read that follows it.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Gateway::Port {
class Buffer;
}

namespace Gateway::Protocol::Iec62056 {

class DatabaseAccess;

namespace Message {

constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t NAK = 0x15;

// Received bytes in one block, byte 0 the message's first byte (the input
// copied out of a port buffer at once). Every check and read takes either
// this or the buffer itself.
struct Bytes {
    const uint8_t* data;
    uint32_t size;
};

// A malformed message ("Error", "checksum", "unexpected character received").
class Error : public std::runtime_error {
public:
    Error() : std::runtime_error("Error") {}
    explicit Error(const std::string& text) : std::runtime_error(text) {}
};

// The message has begun; more bytes are needed. Not a fault.
class Incomplete : public std::runtime_error {
public:
    Incomplete() : std::runtime_error("Incomplete") {}
};

class MsgBase {
public:
    virtual ~MsgBase() = default;
    // Appends the message's bytes to the output buffer.
    virtual void Serialize(Gateway::Port::Buffer& out) const = 0;
};

// "/" "?" address "!" CR LF.
class Request : public MsgBase {
public:
    Request() = default;
    explicit Request(std::string address) : m_address(std::move(address)) {}
    void Serialize(Gateway::Port::Buffer& out) const override;
    static void Check(const Gateway::Port::Buffer& in);
    static void Check(const Bytes& in);
    // The address: bytes 2 up to n-3, ending early at the first "!".
    void Deserialize(const Gateway::Port::Buffer& in);
    void Deserialize(const Bytes& in);
    const std::string& Address() const { return m_address; }

private:
    std::string m_address;
};

// "/" manufacturer (3 letters) baud-rate character identification CR LF; at
// most 23 bytes.
class Identification : public MsgBase {
public:
    static constexpr uint32_t MaxLength = 23;

    Identification() = default;
    // Baud-rate character "0".
    Identification(std::string manufacturer, std::string identification)
        : m_manufacturer(std::move(manufacturer)), m_identification(std::move(identification)), m_baudRate('0')
    {
    }
    void Serialize(Gateway::Port::Buffer& out) const override;
    static void Check(const Gateway::Port::Buffer& in);
    static void Check(const Bytes& in);
    // A "\" and the byte after it are left out of the identification.
    void Deserialize(const Gateway::Port::Buffer& in);
    void Deserialize(const Bytes& in);
    const std::string& Manufacturer() const { return m_manufacturer; }
    const std::string& IdentificationText() const { return m_identification; }
    int BaudRate() const { return m_baudRate; }

private:
    std::string m_manufacturer;
    std::string m_identification;
    int m_baudRate = 0;
};

// ACK protocol-control baud-rate mode-control CR LF.
class OptionSelect : public MsgBase {
public:
    OptionSelect() = default;
    OptionSelect(int protocolControl, char baudRate, char modeControl)
        : m_protocolControl(protocolControl), m_baudRate(baudRate), m_modeControl(modeControl)
    {
    }
    void Serialize(Gateway::Port::Buffer& out) const override;
    static void Check(const Gateway::Port::Buffer& in);
    static void Check(const Bytes& in);

private:
    int m_protocolControl = 0;
    char m_baudRate = 0;
    char m_modeControl = 0;
};

// STX data lines "!" CR LF ETX BCC; the BCC is the XOR of every byte after
// STX up to and including ETX.
class Data : public MsgBase {
public:
    // Longest address, value or unit text read from a data set.
    static constexpr std::size_t MaxField = 127;

    // database: where Deserialize stores the data sets (none: read only).
    explicit Data(DatabaseAccess* database) : m_database(database) {}
    void AddLine(const std::string& line);
    void Serialize(Gateway::Port::Buffer& out) const override;
    static void Check(const Gateway::Port::Buffer& in);
    static void Check(const Bytes& in);
    // Reads the first data set of every line and stores it. A line that
    // reaches the closing "!" without its brackets or its LF, or a field
    // longer than MaxField, makes the message malformed (Error); nothing of
    // a malformed message is stored. Answers the number of sets read.
    unsigned Deserialize(const Gateway::Port::Buffer& in);
    unsigned Deserialize(const Bytes& in);

private:
    template <class In>
    unsigned Scan(const In& in, bool store) const;
    unsigned ScanBlock(const Bytes& in, bool store) const;
    void StoreSet(std::string_view address, std::string_view value, std::string_view unit) const;

    DatabaseAccess* m_database;
    std::string m_text;
};

} // namespace Message
} // namespace Gateway::Protocol::Iec62056
