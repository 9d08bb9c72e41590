#pragma once
// The frame of the binary setup file, said once for the gateway's reader and
// writer, the setup tool, the tests and the fuzz targets: the checksum word
// that closes the file.
//
// The file is a run of little-endian 16-bit words; its last whole word is the
// checksum: 0x0F0F plus the sum, modulo 65536, of every word before it. A
// file of odd length has a last byte that belongs to no word.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "setup/binary/SetupRecordLayout.h"

namespace Gateway::Setup::Frame {

// The sections that follow the 64-byte general block, in file order. The
// IEC 61850 block, the comment block and the checksum word come after them.
enum class Section : uint8_t {
    MainBoardFilter,  // one block when the general block says so
    DidoFilters,
    Modem,  // one block when the general block says so
    Ports,
    Subdevices,
    Objects,
    FormulaMembers,
    TcpIp,
};
inline constexpr std::array<Section, 8> kSectionOrder = {
    Section::MainBoardFilter, Section::DidoFilters, Section::Modem,          Section::Ports,
    Section::Subdevices,      Section::Objects,     Section::FormulaMembers, Section::TcpIp,
};

// The size of one record (or block) of a section.
std::size_t RecordSize(Section section);
// What a section's records are called in messages ("port records").
const char* SectionName(Section section);

// The general block's field that holds a section's record count (for the
// main-board filter and modem blocks: the bit that says the block is there).
const Layout::Field& CountField(Section section);

struct SectionExtent {
    Section section;
    uint32_t count;  // records; 0 or 1 for the main-board filter and modem blocks
    std::size_t recordSize;
};
// The sections a general block (64 bytes) announces, in file order.
std::array<SectionExtent, kSectionOrder.size()> SectionPlan(const uint8_t* general);

inline constexpr uint16_t kChecksumSeed = 0x0F0F;

// One word of the file (little-endian) at bytes, and its writing.
constexpr uint16_t Word(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}
inline void PutWord(uint8_t* bytes, uint16_t value)
{
    bytes[0] = static_cast<uint8_t>(value & 0xFF);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

// The subdevice port indexes that name no port record but a device of its
// own.
inline constexpr uint32_t kDidoModulePort = 100;
inline constexpr uint32_t kMainModulePort = 101;
inline constexpr uint32_t kVirtualDevicePort = 102;
inline constexpr uint32_t kFormulaDevicePort = 0xFFFF;

// Baud rates of the port record's codes 1 to 15; any other code is 9600.
inline constexpr uint32_t kBaudRates[] = {300,    600,    1200,   2400,   4800,   9600,   19200, 38400,
                                          57600,  115200, 230400, 460800, 500000, 576000, 921600};
inline constexpr uint16_t kBaudCodeCount = 15;
inline constexpr uint16_t kDefaultBaudCode = 6;  // 9600
uint32_t BaudRateOfCode(uint32_t code);
// The code of a baud rate; the default code for a rate without one.
uint16_t CodeOfBaudRate(uint32_t baudRate);

// Protocol codes of a port record. A slave port's code names the protocol
// served on the port; a master port's (bit 0 set) the protocol its devices
// are polled with. For the IEC 60870-5 codes the sub-version picks the
// protocol: the port's for a slave, the device's for a master.
inline constexpr uint16_t kIecSlaveCode = 0;
inline constexpr uint16_t kIecMasterCode = 1;
inline constexpr uint16_t kModbusSlaveCode = 2;
inline constexpr uint16_t kModbusMasterCode = 3;
inline constexpr uint16_t kCode7MasterCode = 7;
inline constexpr uint16_t kIec62056SlaveCode = 8;
inline constexpr uint16_t kIec62056MasterCode = 9;
inline constexpr uint16_t kSpaBusMasterCode = 11;
inline constexpr uint16_t kIec61850MasterCode = 13;
inline constexpr uint16_t kWebServerCode = 14;
inline constexpr uint16_t kGprsMasterCode = 17;
inline constexpr uint16_t kTransparentSlaveCode = 18;
inline constexpr uint16_t kConfigurationSlaveCode = 20;  // an IEC slave that also takes the setup
inline constexpr uint16_t kCode22SlaveCode = 22;
inline constexpr uint16_t kCode25MasterCode = 25;
inline constexpr uint16_t kSmsSlaveCode = 26;
inline constexpr uint16_t kCode29Code = 29;  // slave and master
inline constexpr uint16_t kCode31SlaveCode = 31;
inline constexpr uint16_t kSparkplugSlaveCode = 32;  // the Sparkplug B edge node (an mqtt port)
inline constexpr uint16_t kEventGeneratorCode = 121;

// What a code stands for: the protocol type of the setup model
// (CSetupProtocol::EProtocol), or kByIecSubVersion. The table of every code
// is in SetupFileFrame.cpp.
inline constexpr uint32_t kByIecSubVersion = 0xFFFFFFFFu;
struct ProtocolCode {
    uint16_t code;
    bool master;
    uint32_t protocolType;
};
// The entry of a slave (master false) or master code; null for a code the
// role has none of.
const ProtocolCode* FindProtocolCode(uint32_t code, bool master);
// The IEC 60870-5 protocol type of a sub-version: a slave port's (0 101
// unbalanced, 1 101 balanced, 3 104) or a master device's (0 101
// unbalanced, 1 101 balanced, 2 103, 3 104); false for another.
bool IecProtocolType(uint32_t subVersion, bool master, uint32_t& protocolType);

// The comment block: at most kCommentBufferSize of its bytes are read, and
// its unpacked text may be at most kUnpackedCommentSize long.
inline constexpr std::size_t kCommentBufferSize = 500000;
inline constexpr std::size_t kUnpackedCommentSize = 6000000;

// Which record each line of the comment text names, for a file of objects
// object records, formulas formulas (distinct formula indexes), devices
// subdevice records and ports port records. The lines are, in 32-bit unsigned
// arithmetic: the main board's 71 I/O objects (the objects before the formula
// results), one line per formula, the formula result objects, the objects
// from the first, the devices, and the ports (the last `ports` of the device
// lines).
class CommentLinePlan {
public:
    static constexpr uint32_t kMainBoardObjectLines = 71;
    // Three kinds of line name an object record: the main board's, a formula
    // result's, any other.
    enum Kind { kNone, kMainBoardObject, kFormulaLine, kFormulaResult, kObject, kDevice, kPort };

    CommentLinePlan(uint32_t objects, uint32_t formulas, uint32_t devices, uint32_t ports);
    // What line names: its kind and the record index (not checked against
    // the record count: an index beyond it names no record).
    Kind Of(uint32_t line, uint32_t& index) const;
    // The lines a writer gives the text: up to the last that names a record.
    uint32_t LineCount() const;
    // The first formula line.
    uint32_t FirstFormulaLine() const { return m_b1; }

private:
    uint32_t m_objects, m_formulas;
    uint32_t m_b1, m_b2, m_b3, m_b4, m_b5, m_b6;
};

// The comments of a file's records, by record index, and the units of its
// object records (a measurement's or counter's "kV", "MWh").
struct Comments {
    std::map<uint32_t, std::string> objects, devices, ports;
    std::map<uint32_t, std::string> units;
};
// An object's unit travels in the comment text after the lines the plan
// names, where a reader that knows no units takes no line for a record: one
// line "unit <record> <text>" per object record with a unit. A unit is at
// most kMaxUnitLength bytes of printable text (UTF-8 welcome), no control
// character.
inline constexpr std::size_t kMaxUnitLength = 32;
bool IsUnitText(const std::string& text);
// The line (without its CR LF) of record's unit.
std::string UnitLine(uint32_t record, const std::string& unit);
// The record and unit of a unit line; false for a line of another form or a
// unit IsUnitText refuses.
bool ReadUnitLine(const std::string& line, uint32_t& record, std::string& unit);
// The comment text of a plan: each of its lines (up to kMaxCommentLines) the
// comment of the record it names ("formula N" on the N-th formula line), each
// ended by CR LF; then the unit lines; then extra (the XML setup).
inline constexpr uint32_t kMaxCommentLines = 4000000;
std::string WriteCommentText(const CommentLinePlan& plan, const Comments& comments, const std::string& extra);
// The comments the lines of a text give by the plan (for records that the
// counts hold: objects, devices and ports), the units of its unit lines (for
// object records the count holds), and the XML setup it carries,
// from "<Setup" to "</Setup>" (empty: none).
void ReadCommentText(const std::string& text, const CommentLinePlan& plan, uint32_t objects, uint32_t devices,
                     uint32_t ports, Comments& comments, std::string& xml);

// The blocks between the last record and the checksum word. The IEC 61850
// block: a word holding its length in words, then the texts for object
// records 0, 1, ..., each a length byte and its bytes, padded with a zero
// byte to whole words. The comment block: a word holding the size of the
// bzip2 stream (at most 65535), then the stream of the comment text.
std::vector<uint8_t> Iec61850Texts(const std::vector<std::string>& texts);
// The block around body (padded to whole words); its word count unless
// wordCount gives another.
std::vector<uint8_t> Iec61850Block(std::vector<uint8_t> body, std::optional<uint16_t> wordCount = std::nullopt);
std::vector<uint8_t> CommentBlock(const std::vector<uint8_t>& packed);
// The texts of an IEC 61850 block's body (the bytes after its word count), as
// the gateway reads them: a length byte, then as many of that many bytes as
// the body still holds, text after text up to the body's end.
std::vector<std::string> ReadIec61850Texts(const uint8_t* body, std::size_t size);

// The tail a writer lays out after the records: the IEC 61850 block of the
// texts, the comment block of the text (none when it is empty), and a pad
// byte when records and tail together would be odd (recordsSize: the file's
// bytes before the tail).
struct Tail {
    std::vector<std::string> iec61850Texts;  // for object records 0, 1, ...
    std::string commentText;                 // empty: no comment block
    int blockSize = 9;                       // bzip2 block size, 1 to 9
    std::vector<uint8_t> Encode(std::size_t recordsSize) const;
};
// A tail read as a writer lays it out: the IEC 61850 block's texts (without
// the pad byte of an odd body) and where the comment block's stream starts
// in the tail. nullopt when the tail holds no whole IEC 61850 block.
struct TailBlocks {
    std::vector<std::string> iec61850Texts;
    bool hasCommentBlock = false;  // bytes follow the comment block's size word
    std::size_t commentStream = 0;  // with hasCommentBlock: the stream's offset in the tail
};
std::optional<TailBlocks> ReadTail(const uint8_t* tail, std::size_t size);
// bzip2 of a comment text with a block size of 1 to 9 (100 kB units);
// throws std::runtime_error when it fails.
std::vector<uint8_t> CompressComment(const std::string& text, int blockSize);
// The text of a bzip2 stream (bytes after its end are ignored), at most
// kUnpackedCommentSize long; nullopt when it does not decompress.
std::optional<std::string> DecompressComment(const uint8_t* data, std::size_t size);

// Where the checksum word of a file of length bytes starts (the last whole
// word); only meaningful for length >= 2.
constexpr std::size_t ChecksumOffset(std::size_t length)
{
    return 2 * (length / 2 - 1);
}

// The checksum a file of these length bytes must carry: the seed plus the
// words before its last whole word. 0x0F0F for fewer than 4 bytes.
uint16_t Checksum(const uint8_t* data, std::size_t length);
// True when the bytes hold a whole word and their last whole word is their
// checksum.
bool HasValidChecksum(const uint8_t* data, std::size_t length);
// Writes the checksum into the last whole word; nothing without a whole word.
void RepairChecksum(uint8_t* data, std::size_t length);

// The same test over a file read in pieces of any length (a stream): every
// word is summed as it comes, the last whole word is held back as the
// candidate checksum.
class ChecksumTest {
public:
    void Add(const uint8_t* data, std::size_t length);
    // True when a whole word came and the last one is the checksum.
    bool Passes() const { return m_haveWord && m_last == m_sum; }
    // The last whole word read: the file's checksum word.
    uint16_t Last() const { return m_last; }

private:
    uint16_t m_sum = kChecksumSeed;
    uint16_t m_last = 0;
    bool m_haveWord = false;
    int m_pendingByte = -1;  // the first byte of a word split across two pieces
};

} // namespace Gateway::Setup::Frame
