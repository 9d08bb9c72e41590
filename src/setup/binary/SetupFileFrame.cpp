/*
 * Lays out and reads back the parts of the setup file around its records: section sizes and
 * counts, protocol and baud codes, the IEC 61850 and comment blocks, and the checksum. A writer
 * goes from WriteCommentText through Tail::Encode to RepairChecksum, which comes last because it
 * sums the words before it. A reader goes from SectionPlan through ReadTail and DecompressComment
 * to ReadCommentText. Both sides must build CommentLinePlan from the same four counts, since a
 * comment's line number alone tells its record. ChecksumTest carries a held-back word and a split
 * byte from one call to the next.
 */
#include "setup/binary/SetupFileFrame.h"

#include <bzlib.h>

#include <cstdint>
#include <algorithm>
#include <stdexcept>

#include "setup/binary/SetupRecordLayout.h"
#include "setup/model/CSetupProtocol.h"

namespace Gateway::Setup::Frame {


std::size_t RecordSize(Section section)
{
    namespace L = Layout;
    switch (section) {
    case Section::MainBoardFilter: return L::kMainBoardFilterSize;
    case Section::DidoFilters: return L::kDidoFilterSize;
    case Section::Modem: return L::kModemSize;
    case Section::Ports: return L::PortRecord().size;
    case Section::Subdevices: return L::SubdeviceRecord().size;
    case Section::Objects: return L::ObjectRecord().size;
    case Section::FormulaMembers: return L::FormulaMemberRecord().size;
    case Section::TcpIp: return L::TcpIpRecord().size;
    }
    // A value outside the enumeration has no records, so its size is 0.
    return 0;
}

const char* SectionName(Section section)
{
    switch (section) {
    case Section::MainBoardFilter: return "main-board filter block";
    case Section::DidoFilters: return "DIDO filter records";
    case Section::Modem: return "modem block";
    case Section::Ports: return "port records";
    case Section::Subdevices: return "subdevice records";
    case Section::Objects: return "object records";
    case Section::FormulaMembers: return "formula member records";
    case Section::TcpIp: return "TCP/IP records";
    }
    return "";
}

const Layout::Field& CountField(Section section)
{
    namespace G = Layout::General;
    switch (section) {
    case Section::MainBoardFilter: return G::hasMainBoardFilter;
    case Section::DidoFilters: return G::didoFilterCount;
    case Section::Modem: return G::hasModem;
    case Section::Ports: return G::portCount;
    case Section::Subdevices: return G::subdeviceCount;
    case Section::Objects: return G::objectCount;
    case Section::FormulaMembers: return G::formulaMemberCount;
    // Leaves the switch so that the final return serves this section; a reference must be returned
    // on every path.
    case Section::TcpIp: break;
    }
    return G::tcpIpCount;
}

std::array<SectionExtent, kSectionOrder.size()> SectionPlan(const uint8_t* general)
{
    std::array<SectionExtent, kSectionOrder.size()> plan{};
    for (std::size_t i = 0; i < kSectionOrder.size(); ++i) {
        const Section section = kSectionOrder[i];
        // The count is taken as the general block states it. Nothing here compares it with the
        // length of the file, so that check is the caller's.
        plan[i] = {section, Layout::Get(CountField(section), general), RecordSize(section)};
    }
    return plan;
}

CommentLinePlan::CommentLinePlan(uint32_t objects, uint32_t formulas, uint32_t devices, uint32_t ports)
    : m_objects(objects), m_formulas(formulas), m_b1(kMainBoardObjectLines), m_b2(m_b1 + formulas),
      m_b3(m_b2 + formulas), m_b4(objects + formulas), m_b5(objects + formulas + devices - ports),
      m_b6(objects + formulas + devices)
{
}

// The bounds are tested in ascending order and the first match wins, which matters in small files
// where later bounds fall below earlier ones. index is set only for kinds that name a record;
// formula lines and kNone leave it as it was.
CommentLinePlan::Kind CommentLinePlan::Of(uint32_t line, uint32_t& index) const
{
    if (line < m_b1) {
        index = m_objects - m_b1 - m_formulas + line;
        return kMainBoardObject;
    }
    if (line < m_b2)
        return kFormulaLine;
    if (line < m_b3) {
        index = m_objects - m_formulas + (line - m_b2);
        return kFormulaResult;
    }
    if (line < m_b4) {
        index = line - m_b3;
        return kObject;
    }
    if (line < m_b5) {
        index = line - m_b4;
        return kDevice;
    }
    if (line < m_b6) {
        index = line - m_b5;
        return kPort;
    }
    return kNone;
}

uint32_t CommentLinePlan::LineCount() const
{
    // In a small file the fixed main-board lines reach further than the device lines: 10 objects,
    // 2 devices and no formulas give bounds of 71 and 12, so 71 lines.
    return m_b3 > m_b6 ? m_b3 : m_b6;
}

uint32_t BaudRateOfCode(uint32_t code)
{
    // Codes count from 1 and the table from 0, so code 7 reads entry 6, 19200. Code 0 and code 16
    // both give 9600.
    return code >= 1 && code <= kBaudCodeCount ? kBaudRates[code - 1] : kBaudRates[kDefaultBaudCode - 1];
}

uint16_t CodeOfBaudRate(uint32_t baudRate)
{
    for (uint16_t i = 0; i < kBaudCodeCount; ++i)
        if (kBaudRates[i] == baudRate)
            return static_cast<uint16_t>(i + 1);
    // A rate outside the table does not survive a round trip: 14400 becomes code 6 and reads back
    // as 9600.
    return kDefaultBaudCode;
}

namespace {

using P = CSetupProtocol;

// Code and role together form the key, which is why code 29 can stand here twice. An entry with
// kByIecSubVersion needs a second step through IecProtocolType.
constexpr ProtocolCode kProtocolCodes[] = {
    {kIecSlaveCode, false, kByIecSubVersion},
    {kModbusSlaveCode, false, P::MODBUS_SLAVE},
    {kIec62056SlaveCode, false, P::IEC62056_SLAVE},
    {kWebServerCode, false, P::WEB_SERVER},
    {kTransparentSlaveCode, false, P::SLAVE_CODE_18},
    {kConfigurationSlaveCode, false, kByIecSubVersion},
    {kCode22SlaveCode, false, P::SLAVE_CODE_22_31},
    {kSmsSlaveCode, false, P::SMS},
    {kCode29Code, false, P::CODE_29},
    {kCode31SlaveCode, false, P::SLAVE_CODE_22_31},
    {kSparkplugSlaveCode, false, P::SPARKPLUG},
    {kIecMasterCode, true, kByIecSubVersion},
    {kModbusMasterCode, true, P::MODBUS_MASTER},
    {kCode7MasterCode, true, P::DEVICE_CODE_7},
    {kIec62056MasterCode, true, P::IEC62056_MASTER},
    {kSpaBusMasterCode, true, P::SPABUS_MASTER},
    {kIec61850MasterCode, true, P::IEC61850},
    {kGprsMasterCode, true, P::GPRS_MODEM},
    {kCode25MasterCode, true, P::DEVICE_CODE_25},
    {kCode29Code, true, P::CODE_29},
    {kEventGeneratorCode, true, P::EVENT_GENERATOR},
};

} // namespace

const ProtocolCode* FindProtocolCode(uint32_t code, bool master)
{
    for (const ProtocolCode& entry : kProtocolCodes)
        if (entry.code == code && entry.master == master)
            return &entry;
    // A found entry points into the static table, so callers never free it and may keep it.
    return nullptr;
}

bool IecProtocolType(uint32_t subVersion, bool master, uint32_t& protocolType)
{
    // A slave has no protocol for sub-version 2; the marker in that place makes the final test
    // answer false.
    static constexpr uint32_t kSlave[] = {P::IEC101_UB_SLAVE, P::IEC101_BALANCED, kByIecSubVersion,
                                          P::IEC104_SLAVE};
    static constexpr uint32_t kMaster[] = {P::IEC101_UB_MASTER, P::IEC101_BALANCED, P::IEC103_MASTER,
                                           P::IEC104_MASTER};
    // Must precede the table access, as both tables have four entries. On this path protocolType
    // stays untouched.
    if (subVersion > 3)
        return false;
    protocolType = master ? kMaster[subVersion] : kSlave[subVersion];
    return protocolType != kByIecSubVersion;
}

std::vector<uint8_t> Iec61850Texts(const std::vector<std::string>& texts)
{
    std::vector<uint8_t> body;
    for (const std::string& text : texts) {
        // An empty text still takes its length byte, which keeps later texts at the position of
        // their object record.
        body.push_back(static_cast<uint8_t>(text.size()));
        body.insert(body.end(), text.begin(), text.end());
    }
    return body;
}

std::vector<uint8_t> Iec61850Block(std::vector<uint8_t> body, std::optional<uint16_t> wordCount)
{
    // Padding comes before the count is taken: a body of 5 bytes grows to 6, is counted as 3 words
    // and makes a block of 8 bytes.
    if (body.size() % 2 != 0)
        body.push_back(0);
    std::vector<uint8_t> block(2);
    PutWord(block.data(), wordCount.value_or(static_cast<uint16_t>(body.size() / 2)));
    block.insert(block.end(), body.begin(), body.end());
    return block;
}

std::vector<uint8_t> CommentBlock(const std::vector<uint8_t>& packed)
{
    std::vector<uint8_t> block(2);
    // The size word stops at 65535 instead of wrapping; 70000 would otherwise be written as 4464.
    PutWord(block.data(), static_cast<uint16_t>(std::min<std::size_t>(packed.size(), 0xFFFF)));
    block.insert(block.end(), packed.begin(), packed.end());
    return block;
}

std::vector<std::string> ReadIec61850Texts(const uint8_t* body, std::size_t size)
{
    std::vector<std::string> texts;
    for (std::size_t at = 0; at < size;) {
        const std::size_t announced = body[at++];
        // A length byte that promises more than is left is cut to the rest: the bytes 5, 'a', 'b'
        // give the text "ab". This also keeps the position from passing size.
        const std::size_t length = std::min(announced, size - at);
        texts.emplace_back(reinterpret_cast<const char*>(body) + at, length);
        at += length;
    }
    return texts;
}

std::vector<uint8_t> Tail::Encode(std::size_t recordsSize) const
{
    std::vector<uint8_t> tail = Iec61850Block(Iec61850Texts(iec61850Texts));
    if (!commentText.empty()) {
        const std::vector<uint8_t> block = CommentBlock(CompressComment(commentText, blockSize));
        tail.insert(tail.end(), block.begin(), block.end());
    }
    // Either an odd records size or a compressed stream of odd length can cause this. The pad lets
    // the checksum word that follows start on a word boundary.
    if ((recordsSize + tail.size()) % 2 != 0)
        tail.push_back(0);
    return tail;
}

std::optional<TailBlocks> ReadTail(const uint8_t* tail, std::size_t size)
{
    if (size < 2)
        return std::nullopt;
    const std::size_t bodySize = 2u * Word(tail);
    // A word count that reaches past the tail rejects it before any text is read.
    if (2 + bodySize > size)
        return std::nullopt;
    TailBlocks blocks;
    blocks.iec61850Texts = ReadIec61850Texts(tail + 2, bodySize);
    // An odd body's pad byte reads as a last, empty text.
    std::size_t used = 0;
    for (const std::string& text : blocks.iec61850Texts)
        used += 1 + text.size();
    // The text "ab" fills 3 bytes and is padded to 4, so it reads back as "ab" and an empty text;
    // the latter is removed here.
    if (!blocks.iec61850Texts.empty() && blocks.iec61850Texts.back().empty() && (used - 1) % 2 == 1)
        blocks.iec61850Texts.pop_back();
    const std::size_t comment = 2 + bodySize;
    // At least one byte must follow the two-byte size word. That word's value is not looked at;
    // the stream simply starts behind it.
    blocks.hasCommentBlock = comment + 2 < size;
    blocks.commentStream = comment + 2;
    return blocks;
}

std::string WriteCommentText(const CommentLinePlan& plan, const Comments& comments, const std::string& extra)
{
    auto find = [](const std::map<uint32_t, std::string>& of, uint32_t index) {
        const auto entry = of.find(index);
        return entry == of.end() ? std::string() : entry->second;
    };
    const uint32_t lineCount = std::min(plan.LineCount(), kMaxCommentLines);
    std::string text;
    for (uint32_t line = 0; line < lineCount; ++line) {
        uint32_t index = 0;
        switch (plan.Of(line, index)) {
        case CommentLinePlan::kMainBoardObject:
        case CommentLinePlan::kFormulaResult:
        case CommentLinePlan::kObject: text += find(comments.objects, index); break;
        case CommentLinePlan::kFormulaLine: text += "formula " + std::to_string(line - plan.FirstFormulaLine()); break;
        case CommentLinePlan::kDevice: text += find(comments.devices, index); break;
        case CommentLinePlan::kPort: text += find(comments.ports, index); break;
        case CommentLinePlan::kNone: break;
        }
        // Written even for a record without a comment, because a missing line would shift all
        // later ones to the wrong record. For the same reason a comment must not contain CR LF
        // itself.
        text += "\r\n";
    }
    // Past kMaxCommentLines a unit line would land on a record's line.
    if (lineCount == plan.LineCount())
        for (const auto& [record, unit] : comments.units)
            if (!unit.empty())
                text += UnitLine(record, unit) + "\r\n";
    return text + extra;
}

bool IsUnitText(const std::string& text)
{
    if (text.empty() || text.size() > kMaxUnitLength)
        return false;
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}

std::string UnitLine(uint32_t record, const std::string& unit)
{
    return "unit " + std::to_string(record) + " " + unit;
}

bool ReadUnitLine(const std::string& line, uint32_t& record, std::string& unit)
{
    static const char kHead[] = "unit ";
    constexpr std::size_t kHeadLength = sizeof kHead - 1;
    if (line.compare(0, kHeadLength, kHead) != 0)
        return false;
    std::size_t at = kHeadLength;
    uint64_t number = 0;
    const std::size_t digits = at;
    // Ten digits at most keep the 64-bit number from overflowing before it is compared with
    // UINT32_MAX. An eleventh digit is then found where the space should be and refuses the line.
    while (at < line.size() && line[at] >= '0' && line[at] <= '9' && at - digits < 10)
        number = number * 10 + static_cast<uint64_t>(line[at++] - '0');
    if (at == digits || number > UINT32_MAX || at >= line.size() || line[at] != ' ')
        return false;
    // Everything after the one space is the unit, further spaces included: "unit 12 kV" gives
    // record 12 and "kV". The outputs are written only once the whole line has passed.
    std::string text = line.substr(at + 1);
    if (!IsUnitText(text))
        return false;
    record = static_cast<uint32_t>(number);
    unit = std::move(text);
    return true;
}

void ReadCommentText(const std::string& text, const CommentLinePlan& plan, uint32_t objects, uint32_t devices,
                     uint32_t ports, Comments& comments, std::string& xml)
{
    const std::size_t xmlStart = text.find("<Setup");
    const std::size_t linesEnd = xmlStart == std::string::npos ? text.size() : xmlStart;
    uint32_t line = 0;
    std::size_t start = 0;
    // Only text closed by CR LF counts as a line; a rest without it is dropped. Writing i + 1 on
    // the left avoids an underflow when linesEnd is 0.
    for (std::size_t i = 0; i + 1 < linesEnd; ++i) {
        if (text[i] != '\r' || text[i + 1] != '\n')
            continue;
        const std::string value = text.substr(start, i - start);
        uint32_t index = 0;
        switch (plan.Of(line, index)) {
        case CommentLinePlan::kMainBoardObject:
        case CommentLinePlan::kFormulaResult:
        case CommentLinePlan::kObject:
            // Also drops the wrapped indexes that the plan gives for small files.
            if (index < objects)
                comments.objects[index] = value;
            break;
        case CommentLinePlan::kDevice:
            if (index < devices)
                comments.devices[index] = value;
            break;
        case CommentLinePlan::kPort:
            if (index < ports)
                comments.ports[index] = value;
            break;
        case CommentLinePlan::kNone: {
            uint32_t record = 0;
            std::string unit;
            // Unit lines are looked for only beyond the plan's lines, so a record's comment that
            // reads like one stays a comment.
            if (ReadUnitLine(value, record, unit) && record < objects)
                comments.units[record] = unit;
            break;
        }
        default: break;
        }
        // Ignored lines count too, as the plan works by position. The step over the LF must come
        // before start is set.
        ++line;
        ++i;
        start = i + 1;
    }
    xml.clear();
    if (xmlStart != std::string::npos) {
        const std::size_t end = text.find("</Setup>", xmlStart);
        // The 8 is the length of "</Setup>". Without the closing tag, everything from the start
        // tag on is taken.
        xml = end == std::string::npos ? text.substr(xmlStart) : text.substr(xmlStart, end + 8 - xmlStart);
    }
}

std::vector<uint8_t> CompressComment(const std::string& text, int blockSize)
{
    // bzip2 output is at most 1% + 600 bytes longer than its input.
    unsigned int length = static_cast<unsigned int>(text.size() + text.size() / 100 + 1024);
    std::vector<uint8_t> out(length);
    // length goes in as the room in the buffer and comes back as the size of the stream, to which
    // the buffer is then cut.
    const int result = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                                                const_cast<char*>(text.data()),
                                                static_cast<unsigned int>(text.size()), blockSize, 0, 0);
    if (result != BZ_OK)
        throw std::runtime_error("bzip2 compression failed");
    out.resize(length);
    return out;
}

std::optional<std::string> DecompressComment(const uint8_t* data, std::size_t size)
{
    constexpr auto kLimit = static_cast<unsigned int>(kUnpackedCommentSize);
    std::string out(kLimit, '\0');
    unsigned int length = kLimit;
    const int result = BZ2_bzBuffToBuffDecompress(&out[0], &length, reinterpret_cast<char*>(const_cast<uint8_t*>(data)),
                                                  static_cast<unsigned int>(size), 0, 0);
    // A text that does not fit into the limit makes bzip2 report an error as well, so it is
    // refused and not cut short.
    if (result != BZ_OK)
        return std::nullopt;
    out.resize(length);
    return out;
}

uint16_t Checksum(const uint8_t* data, std::size_t length)
{
    // A 32-bit sum may wrap without harm, since only its low 16 bits are kept.
    uint32_t sum = kChecksumSeed;
    if (data != nullptr && length >= 2) {
        // For 5 bytes the checksum word starts at 2, so only the word at 0 is summed and byte 4 is
        // ignored.
        const std::size_t end = ChecksumOffset(length);
        for (std::size_t at = 0; at < end; at += 2)
            sum += Word(data + at);
    }
    return static_cast<uint16_t>(sum & 0xFFFF);
}

bool HasValidChecksum(const uint8_t* data, std::size_t length)
{
    if (data == nullptr || length < 2)
        return false;
    return Word(data + ChecksumOffset(length)) == Checksum(data, length);
}

void RepairChecksum(uint8_t* data, std::size_t length)
{
    if (data == nullptr || length < 2)
        return;
    // The sum leaves out the word being replaced, so its old value need not be cleared first.
    PutWord(data + ChecksumOffset(length), Checksum(data, length));
}

void ChecksumTest::Add(const uint8_t* data, std::size_t length)
{
    // Every word but the last one read counts; the words are taken two bytes
    // at a time, a byte left over waits for the next piece.
    std::size_t i = 0;
    auto take = [this](uint16_t word) {
        // A word enters the sum only when another follows it. After three words the sum holds the
        // first two, and the third is the candidate checksum.
        if (m_haveWord)
            m_sum = static_cast<uint16_t>(m_sum + m_last);
        m_last = word;
        m_haveWord = true;
    };
    // Joins the byte kept from the last piece as the low half. Pieces {1} and {2, 3} give the word
    // 0x0201 and leave 3 waiting; an empty piece changes nothing.
    if (m_pendingByte >= 0 && length > 0) {
        take(static_cast<uint16_t>(m_pendingByte | (data[0] << 8)));
        m_pendingByte = -1;
        i = 1;
    }
    if (i + 1 < length) {
        take(static_cast<uint16_t>(data[i] | (data[i + 1] << 8)));
        // The first word went through take because none may have come before it. From here on one
        // is held for certain, so the loop can skip that test and work on local copies.
        uint16_t sum = m_sum;
        uint16_t last = m_last;
        for (i += 2; i + 1 < length; i += 2) {
            sum = static_cast<uint16_t>(sum + last);
            last = static_cast<uint16_t>(data[i] | (data[i + 1] << 8));
        }
        m_sum = sum;
        m_last = last;
    }
    // If no further piece comes, this byte is never summed, which matches how Checksum treats a
    // file of odd length.
    if (i < length)
        m_pendingByte = data[i];
}

} // namespace Gateway::Setup::Frame
