#pragma once
// Writes binary setup files for tests, field by field from the layout of the
// file: the 64-byte general block, the optional main-board filter, DIDO and
// modem blocks, port, subdevice, object, formula-member and TCP/IP records,
// the IEC 61850 block, a bzip2-compressed comment block and the checksum
// word. The counts, presence bits and length word of the general block are
// filled from the sections unless a test overrides them, and the checksum is
// computed last, so a test changes exactly the field it is about.
//
// Ready-made files: Default(P) is byte for byte the default setup file for P
// ports; Example() is a small plant with every kind of section content (see
// there).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "setup/binary/SetupFileFrame.h"
#include "setup/binary/SetupRecordLayout.h"

namespace kavex::test {

using Bytes = std::vector<uint8_t>;
namespace Layout = Gateway::Setup::Layout;

// Little-endian helpers shared by the records.
void PutU8(Bytes& b, std::size_t offset, uint8_t value);
void PutU16(Bytes& b, std::size_t offset, uint16_t value);
void PutU24(Bytes& b, std::size_t offset, uint32_t value);
void PutU32(Bytes& b, std::size_t offset, uint32_t value);
void PutFloat(Bytes& b, std::size_t offset, float value);
uint16_t GetU16(const Bytes& b, std::size_t offset);
// Sets or clears one bit of a byte.
void PutBit(Bytes& b, std::size_t offset, unsigned bit, bool value);

// An IPv4 address a.b.c.d in plain octet order.
using Ip4 = std::array<uint8_t, 4>;

// The record table's default of a field, for the records' initialisers: the
// table says each default once.
constexpr uint32_t DefaultOf(const Gateway::Setup::Layout::Field& field)
{
    return field.defaultValue;
}
constexpr Ip4 DefaultIp(const Gateway::Setup::Layout::Field& field)
{
    using Gateway::Setup::Layout::Octet;
    return Ip4{Octet(field.defaultValue, 0), Octet(field.defaultValue, 1), Octet(field.defaultValue, 2),
               Octet(field.defaultValue, 3)};
}

// The general block. The counts, presence bits and file length are filled in
// by SetupFileBuilder::Build unless set here (the optional fields).
struct GeneralBlock {
    uint16_t redundancyGroup0Ports = DefaultOf(Layout::General::redundancyGroup0Ports);
    uint16_t redundancyGroup1Ports = DefaultOf(Layout::General::redundancyGroup1Ports);
    uint16_t redundancyGroup2Ports = DefaultOf(Layout::General::redundancyGroup2Ports);
    Ip4 defaultGateway = DefaultIp(Layout::General::defaultGateway);
    uint16_t configurationVersion = DefaultOf(Layout::General::configurationVersion);
    uint8_t reserved16 = DefaultOf(Layout::General::reserved16);
    uint8_t reserved17 = DefaultOf(Layout::General::reserved17);
    uint16_t setupVersion = DefaultOf(Layout::General::setupVersion);
    Ip4 ipAddress = DefaultIp(Layout::General::ipAddress);
    uint16_t tcpPort = DefaultOf(Layout::General::tcpPort);
    uint8_t hostBits = DefaultOf(Layout::General::hostBits);
    uint16_t reserved32 = DefaultOf(Layout::General::reserved32);
    uint16_t reserved34 = DefaultOf(Layout::General::reserved34);
    uint16_t reserved36 = DefaultOf(Layout::General::reserved36);
    bool useSuppliedXmlOnly = DefaultOf(Layout::General::useSuppliedXmlOnly);
    uint16_t initializationTimeout = DefaultOf(Layout::General::initializationTimeout);
    uint8_t generalField60 = DefaultOf(Layout::General::generalField60);
    bool generalBit0 = DefaultOf(Layout::General::generalBit0);
    bool gpsSyncEnabled = DefaultOf(Layout::General::gpsSyncEnabled);
    uint8_t gpsPort = DefaultOf(Layout::General::gpsPort);

    // Overrides of what Build derives from the sections.
    std::optional<uint16_t> fileLengthWords;
    std::optional<bool> hasMainBoardFilter;
    std::optional<uint8_t> didoFilterCount;
    std::optional<bool> hasModem;
    std::optional<uint8_t> tcpIpCount;
    std::optional<uint8_t> portCount;
    std::optional<uint16_t> subdeviceCount;
    std::optional<uint16_t> objectCount;
    std::optional<uint16_t> formulaMemberCount;
};

// One port record (defaults: a serial IEC 60870-5-101 slave port).
struct PortRecord {
    uint16_t baudRateCode = DefaultOf(Layout::Port::baudRateCode);
    uint8_t parityCode = DefaultOf(Layout::Port::parityCode);
    uint8_t stopBitsCode = DefaultOf(Layout::Port::stopBitsCode);
    uint16_t flowControlCode = DefaultOf(Layout::Port::flowControlCode);
    uint16_t slaveLinkAddress = DefaultOf(Layout::Port::slaveLinkAddress);
    uint16_t slaveAsduAddress = DefaultOf(Layout::Port::slaveAsduAddress);
    uint16_t communicationDelayMs = DefaultOf(Layout::Port::communicationDelayMs);
    uint16_t slaveObjectAddressLength = DefaultOf(Layout::Port::slaveObjectAddressLength);
    uint16_t slaveAsduAddressLength = DefaultOf(Layout::Port::slaveAsduAddressLength);
    uint16_t protocolCode = DefaultOf(Layout::Port::protocolCode);
    uint16_t physicalPortId = DefaultOf(Layout::Port::physicalPortId);
    bool suppressEcho = DefaultOf(Layout::Port::suppressEcho);
    bool timesyncReceivingDisabled = DefaultOf(Layout::Port::timesyncReceivingDisabled);
    bool replaceTime = DefaultOf(Layout::Port::replaceTime);
    uint8_t linkOptionCode = DefaultOf(Layout::Port::linkOptionCode);
    uint16_t dataBitsCode = DefaultOf(Layout::Port::dataBitsCode);
    uint16_t iecSubVersion = DefaultOf(Layout::Port::iecSubVersion);
    uint16_t pollingTimeout = DefaultOf(Layout::Port::pollingTimeout);
    uint8_t protocolRemoveCount = DefaultOf(Layout::Port::protocolRemoveCount);
    uint8_t protocolRemoveTimeSec = DefaultOf(Layout::Port::protocolRemoveTimeSec);

    Bytes Encode() const;
};

// One TCP/IP record.
struct TcpIpRecord {
    uint8_t prefixLength = DefaultOf(Layout::TcpIp::prefixLength);
    uint8_t portIndex = 0;
    Ip4 peerAddress = DefaultIp(Layout::TcpIp::peerAddress);
    Ip4 ownAddress = DefaultIp(Layout::TcpIp::ownAddress);
    uint16_t tcpPort = DefaultOf(Layout::TcpIp::tcpPort);

    Bytes Encode() const;
};

// Special port indexes of a subdevice record.
constexpr uint16_t kDidoModulePort = Gateway::Setup::Frame::kDidoModulePort;
constexpr uint16_t kMainModulePort = Gateway::Setup::Frame::kMainModulePort;
constexpr uint16_t kVirtualDevicePort = Gateway::Setup::Frame::kVirtualDevicePort;
constexpr uint16_t kFormulaDevicePort = Gateway::Setup::Frame::kFormulaDevicePort;

// One subdevice record (defaults: the default setup's formula device).
struct SubdeviceRecord {
    uint16_t objectCount = DefaultOf(Layout::Subdevice::objectCount);
    uint8_t linkAddress = DefaultOf(Layout::Subdevice::linkAddress);
    bool deviceInUse = DefaultOf(Layout::Subdevice::deviceInUse);
    bool minuteTimesyncDisabled = DefaultOf(Layout::Subdevice::minuteTimesyncDisabled);
    bool timesyncForwardingDisabled = DefaultOf(Layout::Subdevice::timesyncForwardingDisabled);
    uint16_t asduAddress = DefaultOf(Layout::Subdevice::asduAddress);
    uint16_t asduAddressLength = DefaultOf(Layout::Subdevice::asduAddressLength);
    uint16_t objectAddressLength = DefaultOf(Layout::Subdevice::objectAddressLength);
    uint16_t portIndex = DefaultOf(Layout::Subdevice::portIndex);
    uint16_t iecSubVersion = DefaultOf(Layout::Subdevice::iecSubVersion);
    uint32_t signalBlockAddress = DefaultOf(Layout::Subdevice::signalBlockAddress);

    Bytes Encode() const;
};

// Object type codes of an object record.
enum ObjectType : uint8_t { kDI = 0, kAI = 1, kCN = 2, kDO = 100, kAO = 101, kDO2 = 102 };

// One object record, kept as its 36 bytes; the setters name the fields.
// Several fields share bytes by object type, as in the file.
class ObjectRecord {
public:
    explicit ObjectRecord(uint8_t type);
    // Ready-made records keyed by their slave address.
    static ObjectRecord Di(uint32_t slaveAddress, uint32_t masterAddress = 0);
    static ObjectRecord Ai(uint32_t slaveAddress, uint32_t masterAddress = 0);
    static ObjectRecord Cn(uint32_t slaveAddress, uint32_t masterAddress = 0);
    static ObjectRecord Do(uint32_t slaveAddress, uint32_t masterAddress = 0);
    static ObjectRecord Ao(uint32_t slaveAddress, uint32_t masterAddress = 0);

    ObjectRecord& Type(uint8_t type);               // byte 0 bits 0-6
    ObjectRecord& InitWithoutFlags(bool value);     // byte 0 bit 7
    ObjectRecord& Inverted(bool value);             // byte 1 bit 0
    ObjectRecord& LedBlinking(bool value);          // byte 1 bit 4
    ObjectRecord& FormulaExecutionCode(uint8_t code);  // byte 1 bits 5-6
    ObjectRecord& SlaveSubTypeCode(uint8_t code);   // byte 2 bits 0-2
    ObjectRecord& FormulaDelayInMinutes(bool value);   // byte 2 bit 3
    ObjectRecord& FirstControlEnabled(bool value);  // byte 2 bit 4
    ObjectRecord& SubType(uint8_t value);           // byte 3
    ObjectRecord& MasterAddress(uint32_t address, uint8_t index = 0);  // 4-6, 7
    ObjectRecord& SlaveAddress(uint32_t address);   // 8-10
    ObjectRecord& Deadband2(uint8_t value);         // 11
    ObjectRecord& Deadband(uint16_t value);         // 12
    ObjectRecord& ValueA(uint8_t value);            // 14
    ObjectRecord& ValueB(uint8_t value);            // 15
    ObjectRecord& RawMax(float value);              // 16
    ObjectRecord& FormulaDelayCount(uint8_t count);  // 16 (formula results)
    ObjectRecord& StatusOfDo(uint32_t slaveAddress);  // 17-19 (DI)
    ObjectRecord& RawMin(float value);              // 20
    ObjectRecord& ScaleMax(float value);            // 24
    ObjectRecord& ScaleMin(float value);            // 28
    ObjectRecord& ForbiddenPorts(uint16_t list);    // 32
    ObjectRecord& ObjectAddress(uint16_t address);  // 34

    const Bytes& Encode() const { return m_bytes; }

private:
    Bytes m_bytes;
};

// Operand source codes of a formula member record.
enum OperandSource : uint8_t { kSourceObject = 0, kSourceConstant = 1, kSourceOperand = 2, kSourceTime = 3 };

// One formula member record: an operand of the formula at formulaObjectIndex
// (the result object's position within the formula device).
struct FormulaMember {
    uint16_t formulaObjectIndex = 0;
    uint8_t operation = 0;
    uint8_t sourceType = kSourceConstant;
    Bytes operandValue = Bytes(4, 0);  // four bytes; see the factories

    static FormulaMember Object(uint16_t formula, uint8_t operation, int32_t objectRecord);
    static FormulaMember Constant(uint16_t formula, uint8_t operation, float value);
    static FormulaMember Operand(uint16_t formula, uint8_t operation, int32_t operandIndex);
    static FormulaMember Time(uint16_t formula, uint8_t operation);

    Bytes Encode() const;
};

// A DI filter (12 bytes) and an AI filter (4 bytes) of the filter blocks.
struct DiFilter {
    uint8_t v1 = DefaultOf(Layout::DiFilter::diFilterValue1);
    uint16_t v2 = DefaultOf(Layout::DiFilter::diFilterValue2);
    uint16_t v3 = DefaultOf(Layout::DiFilter::diFilterValue3);
    uint8_t v4 = DefaultOf(Layout::DiFilter::diFilterValue4);
    uint8_t v5 = DefaultOf(Layout::DiFilter::diFilterValue5);
    uint16_t v6 = DefaultOf(Layout::DiFilter::diFilterValue6);
    Bytes Encode() const;
};
struct AiFilter {
    uint16_t v1 = DefaultOf(Layout::AiFilter::aiFilterValue1);
    uint8_t v2 = DefaultOf(Layout::AiFilter::aiFilterValue2);
    Bytes Encode() const;
};

// The 52-byte main-board filter block.
struct MainBoardFilter {
    std::array<DiFilter, Layout::MainBoardFilter::kDiFilterCount> di{};
    uint16_t doPulseLength = DefaultOf(Layout::MainBoardFilter::doPulseLength);
    std::array<AiFilter, Layout::MainBoardFilter::kAiFilterCount> ai{};
    Bytes Encode() const;
};

// One 212-byte DIDO device filter record.
struct DidoFilterRecord {
    static constexpr uint16_t kPulse = DefaultOf(Layout::DidoFilter::doPulseLength);
    uint8_t deviceNumber = DefaultOf(Layout::DidoFilter::deviceNumber);
    std::array<DiFilter, Layout::DidoFilter::kDiFilterCount> di{};
    std::array<uint16_t, Layout::DidoFilter::kDoPulseLengthCount> doPulseLength{kPulse, kPulse, kPulse, kPulse};
    Bytes Encode() const;
};

class SetupFileBuilder {
public:
    // A general block with its defaults and no records of any kind.
    SetupFileBuilder() = default;

    // The default setup file for portCount ports: general block defaults,
    // portCount port records (the last an IEC 60870-5-104 slave on TCP/IP),
    // one TCP/IP record, the formula subdevice, empty IEC 61850 block.
    static SetupFileBuilder Default(uint32_t portCount);

    // A small plant, its records in the order the setup tool writes them:
    // - ports: 0 a serial IEC 60870-5-101 slave, 1 a serial IEC 60870-5
    //   master port (protocol code 1), 2 an IEC 60870-5-104 slave on TCP/IP
    //   (own address 10.0.0.5/16, client mask 0.0.0.0, TCP port 2404);
    // - subdevices, with their object records in this order:
    //   0 on port 1, link address 3, 104 master: DI (status), DI, AI, CN, DO, AO
    //   1 on port 1, link address 4, 101 master: DI, AI
    //   2 the virtual device (port 102): DI and AI mirroring subdevice 0's
    //     second DI and its AI (master address = their slave address)
    //   3 a DI/DO module (port 100, link address 2): DI, DO
    //   4 the formula device (port 0xFFFF): a DI result (target the DO of
    //     subdevice 0) and an AI result (target its AO)
    // - formula members: DI result = object DI of record 1 OR a constant;
    //   AI result = AI of record 3 times 2.5 plus operand 0;
    // - one DIDO filter record for module 2;
    // - IEC 61850 texts for object records 0 and 1;
    // - a comment block with a comment for every object, device and port,
    //   followed by an XML setup "<Setup device="Gateway">...</Setup>".
    // The comment texts are ExampleObjectComment(k), ExampleDeviceComment(d)
    // and ExamplePortComment(p).
    // commentBlockSize: the bzip2 block size (1 to 9, in 100 kB) of the
    // comment block; the decoder's memory grows with it.
    static SetupFileBuilder Example(int commentBlockSize = 9);
    static std::string ExampleObjectComment(uint32_t record);
    static std::string ExampleDeviceComment(uint32_t device);
    static std::string ExamplePortComment(uint32_t port);
    static const char* ExampleXml();

    GeneralBlock general;
    std::optional<MainBoardFilter> mainBoardFilter;
    std::vector<DidoFilterRecord> didoFilters;
    std::optional<Bytes> modem;  // 64 bytes
    std::vector<PortRecord> ports;
    std::vector<SubdeviceRecord> subdevices;
    std::vector<ObjectRecord> objects;
    std::vector<FormulaMember> formulaMembers;
    std::vector<TcpIpRecord> tcpIp;
    // The IEC 61850 block: texts for object records 0, 1, ... (each a length
    // byte and its bytes; a zero byte pads the block to whole words), or raw
    // block bytes when iec61850Raw is set (padded the same way).
    std::vector<std::string> iec61850Texts;
    std::optional<Bytes> iec61850Raw;
    // The word count of the IEC 61850 block when it must differ from the
    // bytes written.
    std::optional<uint16_t> iec61850WordCount;
    // The comment block: the bytes after the IEC 61850 block and before the
    // checksum word. SetCommentText compresses a text into it.
    Bytes commentBlock;

    // Compresses text with bzip2 and makes it the comment block, behind a
    // word holding the compressed size (what the reader logs).
    SetupFileBuilder& SetCommentText(const std::string& text, int blockSize = 9);
    // The comment text whose lines give the objects, devices and ports of
    // this builder's records the given comments (by record index; records
    // without an entry get an empty line), laid out as the setup tool lays
    // them out, then extra (an XML setup, for example).
    std::string CommentText(const std::map<uint32_t, std::string>& objectComments,
                            const std::map<uint32_t, std::string>& deviceComments,
                            const std::map<uint32_t, std::string>& portComments,
                            const std::string& extra = std::string()) const;

    // The general block as it would be written.
    Bytes EncodeGeneral() const;
    // The records of one section appended to file.
    void AppendSection(Bytes& file, Gateway::Setup::Frame::Section section) const;
    // The whole file with its checksum word.
    Bytes Build() const;
    // Build() written to path; answers path.
    std::string WriteTo(const std::string& path) const;

    // The frame's checksum of the words before the last whole word.
    static uint16_t Checksum(const Bytes& file);
    // Rewrites the last whole word with the checksum of the words before it.
    static void RepairChecksum(Bytes& file);
    // bzip2 of text with a block size of 1 to 9 (100 kB units).
    static Bytes Compress(const std::string& text, int blockSize = 9);
    // Lines joined with CR LF after each.
    static std::string Lines(const std::vector<std::string>& lines);
};

} // namespace kavex::test
