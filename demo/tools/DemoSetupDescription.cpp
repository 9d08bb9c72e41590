/*
 * Turns a line-based text into the records of a SetupFileBuilder. Split cuts each line into words,
 * KEY=VALUE options and a quoted comment, and Reader hands it by its first word to the method for
 * general, port, device or object lines. Records are linked by position, so ports must precede the
 * devices that use them and an object joins the device line before it. Objects of no device and
 * formulas are held back until the end of the text, when their record numbers can be settled. A
 * malformed line ends the reading with an exception, so no partly filled result comes back.
 */
#include "DemoSetupDescription.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kavex::demo {

using kavex::test::FormulaMember;
using kavex::test::Ip4;
using kavex::test::ObjectRecord;
using kavex::test::PortRecord;
using kavex::test::SetupFileBuilder;
using kavex::test::SubdeviceRecord;
using kavex::test::TcpIpRecord;

namespace {

// Port record codes: the protocol code (even: slave, odd: master), the
// sub-version that makes an IEC 60870-5 slave code a 104 slave, and the port
// uses of a TCP/IP port.
constexpr uint16_t kIecSlaveCode = 0;
constexpr uint16_t kIec104SubVersion = 3;
constexpr uint16_t kModbusMasterCode = 3;
constexpr uint16_t kWebServerCode = 14;
constexpr uint16_t kNoProtocolSlaveCode = 18;
constexpr uint16_t kEventGeneratorCode = 121;
constexpr uint16_t kTcpIpClientUse = 4;
constexpr uint16_t kTcpIpServerUse = 5;

// Formula operations by their word: the first operand is copied, each
// further one combined with the running value.
const std::map<std::string, uint8_t> kOperations = {
    {"+", 10}, {"-", 11}, {"*", 12}, {"/", 13}, {"and", 15}, {"or", 16}, {"xor", 17}, {"<", 18}, {">", 19}};
// The operation of a formula's first operand. It is not in kOperations, so no word in the
// description can ask for it.
constexpr uint8_t kCopy = 0;

// One line after Split. The number counts from 1 and is there for messages; the words keep their
// written order, while the options are found by key wherever they stood.
struct Line {
    int number = 0;
    std::vector<std::string> words;
    std::map<std::string, std::string> options;
    std::string comment;
};

// Being noreturn, it lets callers go on without an else: after a failed find, the code below the
// check may use the iterator or position as valid.
[[noreturn]] void Fail(const Line& line, const std::string& what)
{
    throw std::runtime_error("line " + std::to_string(line.number) + ": " + what);
}

// Quoted text is cut out before the "#" comment is dropped, so a "#" inside the quotes survives:
// di 11 "pump #2" # note gives the words di and 11 and the comment pump #2.
Line Split(const std::string& text, int number)
{
    Line line;
    line.number = number;
    std::string rest = text;
    const auto quote = rest.find('"');
    const auto hash = rest.find('#');
    // A quote behind the first "#" is part of the dropped text and must not be taken for the start
    // of a comment, nor be reported as unclosed.
    if (quote != std::string::npos && (hash == std::string::npos || quote < hash)) {
        const auto end = rest.find('"', quote + 1);
        if (end == std::string::npos)
            Fail(line, "comment without closing quote");
        line.comment = rest.substr(quote + 1, end - quote - 1);
        rest = rest.substr(0, quote) + rest.substr(end + 1);
    }
    const auto comment = rest.find('#');
    if (comment != std::string::npos)
        rest.resize(comment);
    std::istringstream in(rest);
    for (std::string word; in >> word;) {
        // A lone "=" stays a word because it introduces a formula. Other words split at their
        // first "=", so scale=0:100 becomes key scale with value 0:100. The "=" of a formula
        // therefore needs blanks around it: "=di:11" would become an option with an empty key and
        // be refused. When a key is repeated, the last value stays.
        const auto eq = word.find('=');
        if (eq == std::string::npos || word == "=")
            line.words.push_back(word);
        else
            line.options[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return line;
}

// Reads a whole decimal number within min and max, both included. Trailing characters as in 12x
// are refused because end must reach the terminator. Empty text needs its own test, as strtol
// would give 0 for it. A value too large for long comes back clamped to the limit of long and then
// fails the range check.
long Number(const Line& line, const std::string& text, long min, long max)
{
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < min || value > max)
        Fail(line, "\"" + text + "\" is not a number from " + std::to_string(min) + " to " + std::to_string(max));
    return value;
}

// The same whole-text rule as in Number, without a range; exponents such as 1e3 are accepted.
float Float(const Line& line, const std::string& text)
{
    char* end = nullptr;
    const float value = std::strtof(text.c_str(), &end);
    if (text.empty() || *end != '\0')
        Fail(line, "\"" + text + "\" is not a number");
    return value;
}

// The first part lands in address[0]. Text with too few parts, such as 10.0.0, fails when the
// fourth is fetched, and an empty part, as in 10..0.1, fails in Number.
Ip4 Address(const Line& line, const std::string& text)
{
    Ip4 address{};
    std::istringstream in(text);
    for (std::size_t i = 0; i < 4; ++i) {
        std::string part;
        if (!std::getline(in, part, '.'))
            Fail(line, "\"" + text + "\" is not an IPv4 address");
        address[i] = static_cast<uint8_t>(Number(line, part, 0, 255));
    }
    return address;
}

// Takes an option out of the line; "" when it is not there.
std::string Take(Line& line, const std::string& key)
{
    auto entry = line.options.find(key);
    if (entry == line.options.end())
        return std::string();
    std::string value = entry->second;
    // Erasing is what makes NoneLeft work: whatever is still in the map after the last Take is an
    // option that the line's kind does not know. The value is copied first because the entry's
    // string goes with it.
    line.options.erase(entry);
    return value;
}

// Call it after the last Take for a line; called earlier, it would refuse valid options.
void NoneLeft(const Line& line)
{
    if (!line.options.empty())
        Fail(line, "unknown option " + line.options.begin()->first);
}

// Splits at the first colon, so -10:50 gives -10 and 50.
std::pair<float, float> Range(const Line& line, const std::string& text)
{
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        Fail(line, "\"" + text + "\" is not a range MIN:MAX");
    return {Float(line, text.substr(0, colon)), Float(line, text.substr(colon + 1))};
}

// Holds the state of one pass over one description. Its members only grow, so each description
// needs a fresh Reader.
class Reader {
public:
    SetupFileBuilder Read(const std::string& description)
    {
        std::istringstream in(description);
        int number = 0;
        for (std::string text; std::getline(in, text);) {
            // The number goes up before blank lines are skipped, so messages match the line
            // numbers of the text.
            Line line = Split(text, ++number);
            if (line.words.empty())
                continue;
            const std::string& what = line.words[0];
            if (what == "general")
                General(line);
            else if (what == "port")
                Port(line);
            else if (what == "device")
                Device(line);
            else if (what == "objects")
                m_device = -1;
            else
                Object(line);
        }
        // This can only be judged after the last line: an "objects" section may still follow the
        // formulas' device. The message names no line because the conflict is between two
        // sections.
        if (!m_formulas.empty() && !m_free.empty())
            throw std::runtime_error("objects of no device and formulas do not go together");
        // Objects of no device come after those of the devices.
        for (auto& object : m_free) {
            // The size before push_back is the record number the object is about to get, which is
            // the key of its comment.
            m_objectComments[static_cast<uint32_t>(m_builder.objects.size())] = object.second;
            m_builder.objects.push_back(object.first);
        }
        ResolveFormulas();
        // The device number in the message counts the device lines from 0.
        for (std::size_t d = 0; d < m_builder.subdevices.size(); ++d)
            if (m_builder.subdevices[d].objectCount == 0)
                throw std::runtime_error("device " + std::to_string(d) + " has no objects");
        // Has to follow the loop over m_free, which adds the last object comments.
        m_builder.SetCommentText(m_builder.CommentText(m_objectComments, m_deviceComments, m_portComments), 1);
        return m_builder;
    }

private:
    // Options that are absent leave the builder's values as they are, so a second general line
    // changes just what it names.
    void General(Line& line)
    {
        kavex::test::GeneralBlock& g = m_builder.general;
        const std::string ip = Take(line, "ip");
        if (!ip.empty()) {
            const auto slash = ip.find('/');
            if (slash == std::string::npos)
                Fail(line, "ip= needs A.B.C.D/PREFIX");
            g.ipAddress = Address(line, ip.substr(0, slash));
            // The file holds the host part, not the prefix: /24 gives 32 - 24 = 8 host bits.
            g.hostBits = static_cast<uint8_t>(32 - Number(line, ip.substr(slash + 1), 0, 32));
        }
        const std::string gateway = Take(line, "gateway");
        if (!gateway.empty())
            g.defaultGateway = Address(line, gateway);
        const std::string version = Take(line, "configuration-version");
        if (!version.empty())
            g.configurationVersion = static_cast<uint16_t>(Number(line, version, 0, 65535));
        NoneLeft(line);
    }

    void Port(Line& line)
    {
        if (line.words.size() != 3)
            Fail(line, "port INDEX KIND [options]");
        const long index = Number(line, line.words[1], 0, 31);
        // Makes a port's index equal its place in m_builder.ports. Device relies on this when it
        // checks a port by comparing it with the size of that list.
        if (index != static_cast<long>(m_builder.ports.size()))
            Fail(line, "ports are listed in order from 0");
        PortRecord port;
        port.physicalPortId = static_cast<uint16_t>(index);
        const std::string& kind = line.words[2];
        if (kind == "iec104-slave") {
            port.protocolCode = kIecSlaveCode;
            port.iecSubVersion = kIec104SubVersion;
        } else if (kind == "modbus-master") {
            port.protocolCode = kModbusMasterCode;
        } else if (kind == "web-server") {
            port.protocolCode = kWebServerCode;
        } else if (kind == "event-generator") {
            port.protocolCode = kEventGeneratorCode;
        } else if (kind == "transparent") {
            port.protocolCode = kNoProtocolSlaveCode;
        } else {
            Fail(line, "unknown port kind " + kind);
        }
        const std::string server = Take(line, "tcp-server");
        const std::string client = Take(line, "tcp-client");
        if (!server.empty()) {
            port.flowControlCode = kTcpIpServerUse;
            TcpIpRecord tcp;
            // Only ports with a TCP option get a TCP/IP record, so a record's place in tcpIp says
            // nothing about its port; portIndex makes the link.
            tcp.portIndex = static_cast<uint8_t>(index);
            tcp.tcpPort = static_cast<uint16_t>(Number(line, server, 1, 65535));
            m_builder.tcpIp.push_back(tcp);
        } else if (!client.empty()) {
            const auto colon = client.find(':');
            if (colon == std::string::npos)
                Fail(line, "tcp-client= needs A.B.C.D:PORT");
            port.flowControlCode = kTcpIpClientUse;
            TcpIpRecord tcp;
            tcp.portIndex = static_cast<uint8_t>(index);
            tcp.peerAddress = Address(line, client.substr(0, colon));
            tcp.tcpPort = static_cast<uint16_t>(Number(line, client.substr(colon + 1), 1, 65535));
            m_builder.tcpIp.push_back(tcp);
        }
        // Fills a field if its option is given and otherwise leaves the record's default. The cast
        // loses nothing as long as max stays within 65535.
        auto number = [&](const char* key, uint16_t& field, long min, long max) {
            const std::string text = Take(line, key);
            if (!text.empty())
                field = static_cast<uint16_t>(Number(line, text, min, max));
        };
        number("link", port.slaveLinkAddress, 0, 65535);
        number("asdu", port.slaveAsduAddress, 1, 65535);
        number("ioa-length", port.slaveObjectAddressLength, 1, 3);
        number("polling-timeout", port.pollingTimeout, 0, 65535);
        number("delay", port.communicationDelayMs, 0, 65535);
        // The lambda needs a uint16_t to refer to, so these two go through temporaries. They start
        // from the record's values to keep the defaults, and the limit of 255 makes the casts back
        // lossless.
        uint16_t removeCount = port.protocolRemoveCount, removeTime = port.protocolRemoveTimeSec;
        number("remove-count", removeCount, 0, 255);
        number("remove-time", removeTime, 0, 255);
        port.protocolRemoveCount = static_cast<uint8_t>(removeCount);
        port.protocolRemoveTimeSec = static_cast<uint8_t>(removeTime);
        NoneLeft(line);
        if (!line.comment.empty())
            m_portComments[static_cast<uint32_t>(index)] = line.comment;
        m_builder.ports.push_back(port);
    }

    // Opens a new device, to which the object lines that follow are added. An earlier device
    // cannot be reopened, so the objects of a device stay together in m_builder.objects.
    void Device(Line& line)
    {
        if (line.words.size() != 2)
            Fail(line, "device PORT|formulas [link=N]");
        if (!m_free.empty())
            Fail(line, "devices come before the objects of no device");
        // Refuses a second "device formulas" line as well as an ordinary device after it.
        if (m_formulaDevice >= 0)
            Fail(line, "the formulas' device comes last");
        SubdeviceRecord device;
        if (line.words[1] == "formulas") {
            device.portIndex = kavex::test::kFormulaDevicePort;
            m_formulaDevice = static_cast<int>(m_builder.subdevices.size());
        } else {
            device.portIndex = static_cast<uint16_t>(Number(line, line.words[1], 0, 31));
            // Number admits any index up to 31; this test narrows it to the ports already read.
            if (device.portIndex >= m_builder.ports.size())
                Fail(line, "no port " + line.words[1] + " listed before");
        }
        const std::string link = Take(line, "link");
        if (!link.empty())
            device.linkAddress = static_cast<uint8_t>(Number(line, link, 0, 255));
        NoneLeft(line);
        // Taken before push_back, so it is the index of the record added below.
        m_device = static_cast<int>(m_builder.subdevices.size());
        if (!line.comment.empty())
            m_deviceComments[static_cast<uint32_t>(m_device)] = line.comment;
        m_builder.subdevices.push_back(device);
    }

    // Checks and fills one object record. An object of a device is appended at once and counted;
    // one of no device waits in m_free. Since this method gets every line with an unfamiliar first
    // word, a mistyped keyword is also reported here.
    void Object(Line& line)
    {
        static const std::map<std::string, uint8_t> kinds = {{"di", kavex::test::kDI},
                                                             {"ai", kavex::test::kAI},
                                                             {"counter", kavex::test::kCN},
                                                             {"do", kavex::test::kDO},
                                                             {"ao", kavex::test::kAO}};
        const auto kind = kinds.find(line.words[0]);
        if (kind == kinds.end())
            Fail(line, "unknown line " + line.words[0]);
        bool isFloat = false, select = false;
        // "= OPERAND [OPERATION OPERAND]...": the object is a formula's result.
        std::vector<std::string> expression;
        const auto equals = std::find(line.words.begin(), line.words.end(), "=");
        if (equals != line.words.end()) {
            // Together with the branch below, this ties formulas and the formulas' device to each
            // other. The sign of m_device must be tested too, because outside any device both
            // indexes can be -1 and would compare equal.
            if (m_device < 0 || m_device != m_formulaDevice)
                Fail(line, "only the objects of the formulas' device have a formula");
            expression.assign(equals + 1, line.words.end());
            // Cuts the line back to the words before "=": di 5 = di:1 and di:2 leaves di and 5,
            // with three entries in expression. Otherwise the loop below would refuse the operands
            // as unknown words.
            line.words.erase(equals, line.words.end());
        } else if (m_device >= 0 && m_device == m_formulaDevice) {
            Fail(line, "an object of the formulas' device needs \"= OPERAND [OPERATION OPERAND]...\"");
        }
        for (std::size_t i = 2; i < line.words.size(); ++i) {
            if (line.words[i] == "float")
                isFloat = true;
            else if (line.words[i] == "select")
                select = true;
            else
                Fail(line, "unknown word " + line.words[i]);
        }
        // Guards the use of words[1] below. It comes after the formula is cut off, so "di = di:1",
        // which has no address, is caught as well.
        if (line.words.size() < 2)
            Fail(line, "KIND ADDRESS [options]");
        ObjectRecord record(kind->second);
        // 16777215 is the largest 24-bit value, the limit of a three-octet information object
        // address.
        record.SlaveAddress(static_cast<uint32_t>(Number(line, line.words[1], 1, 16777215)));
        const std::string master = Take(line, "master");
        if (!master.empty())
            record.MasterAddress(static_cast<uint32_t>(Number(line, master, 0, 16777215)));
        // Byte 3: the value format of an analog input; for outputs bit 1
        // selects before operating and bit 2 makes an analog output's
        // set-point a short floating-point value.
        uint8_t byte3 = 0;
        const std::string format = Take(line, "format");
        if (!format.empty()) {
            if (kind->second != kavex::test::kAI)
                Fail(line, "format= is for analog inputs");
            byte3 = static_cast<uint8_t>(Number(line, format, 0, 7));
        }
        if (select) {
            if (kind->second != kavex::test::kDO && kind->second != kavex::test::kAO)
                Fail(line, "select is for outputs");
            byte3 |= 0x02;
        }
        // Float goes to different places by kind: an analog input gets a slave sub-type and keeps
        // byte 3 for its format, while an analog output gets bit 2. So ao 5 select float yields
        // 0x02 | 0x04 = 6.
        if (isFloat) {
            if (kind->second == kavex::test::kAI)
                record.SlaveSubTypeCode(1);
            else if (kind->second == kavex::test::kAO)
                byte3 |= 0x04;
            else
                Fail(line, "float is for analog inputs and outputs");
        }
        record.SubType(byte3);
        const std::string scale = Take(line, "scale");
        if (!scale.empty()) {
            const auto range = Range(line, scale);
            record.ScaleMin(range.first).ScaleMax(range.second);
        }
        const std::string raw = Take(line, "raw");
        if (!raw.empty()) {
            const auto range = Range(line, raw);
            record.RawMin(range.first).RawMax(range.second);
        }
        NoneLeft(line);
        // Returning here keeps the object out of m_records and of every device's count. Its record
        // number is settled in Read, after the last device object.
        if (m_device < 0) {
            m_free.emplace_back(record, line.comment);
            return;
        }
        if (!line.comment.empty())
            m_objectComments[static_cast<uint32_t>(m_builder.objects.size())] = line.comment;
        // Keyed by kind word and numeric address, the form in which operands name objects. If the
        // same pair occurs again, formulas refer to the later object.
        m_records[{kind->first, static_cast<uint32_t>(Number(line, line.words[1], 1, 16777215))}] =
            static_cast<int32_t>(m_builder.objects.size());
        m_builder.objects.push_back(record);
        auto& device = m_builder.subdevices[static_cast<std::size_t>(m_device)];
        // The count is read before it is raised below, so the position starts at 0: the third
        // object of the formulas' device gets 2.
        if (!expression.empty())
            m_formulas.push_back(Formula{line, device.objectCount, expression});
        ++device.objectCount;
    }

    // Operands name objects as KIND:ADDRESS (di:11) or are numbers; every
    // object is known once the whole description is read.
    void ResolveFormulas()
    {
        // Members are added formula by formula in written order, with no precedence among
        // operations: = 2 + 3 * 4 gives copy 2, then 10 with 3, then 12 with 4.
        for (const Formula& formula : m_formulas) {
            const Line& line = formula.line;
            // Operands stand at even places and operations at odd ones, so a complete formula has
            // an odd number of entries. This also makes the access to i - 1 below valid.
            if (formula.expression.size() % 2 == 0)
                Fail(line, "a formula is OPERAND [OPERATION OPERAND]...");
            for (std::size_t i = 0; i < formula.expression.size(); i += 2) {
                uint8_t operation = kCopy;
                if (i > 0) {
                    const auto found = kOperations.find(formula.expression[i - 1]);
                    if (found == kOperations.end())
                        Fail(line, "unknown operation " + formula.expression[i - 1]);
                    operation = found->second;
                }
                const std::string& operand = formula.expression[i];
                const auto colon = operand.find(':');
                // An operand without a colon is a constant; one with a colon must name an object.
                if (colon == std::string::npos) {
                    m_builder.formulaMembers.push_back(
                        FormulaMember::Constant(formula.position, operation, Float(line, operand)));
                    continue;
                }
                // The address is compared as a number, so di:011 finds di:11. An unknown kind
                // needs no check of its own, as it simply has no entry.
                const auto record = m_records.find(
                    {operand.substr(0, colon),
                     static_cast<uint32_t>(Number(line, operand.substr(colon + 1), 1, 16777215))});
                if (record == m_records.end())
                    Fail(line, "no object " + operand);
                m_builder.formulaMembers.push_back(FormulaMember::Object(formula.position, operation, record->second));
            }
        }
    }

    // A formula kept until all objects are known. It holds its own copy of the line, since the one
    // in Read is gone by then and messages still need the number.
    struct Formula {
        Line line;
        uint16_t position;  // the result's place among the formulas' device's objects
        std::vector<std::string> expression;
    };

    SetupFileBuilder m_builder;
    // Index of the device that object lines currently join, or -1 for none.
    int m_device = -1;
    // Stays -1 until a "device formulas" line is read.
    int m_formulaDevice = -1;
    std::vector<Formula> m_formulas;
    // Record numbers of the objects by kind and address.
    std::map<std::pair<std::string, uint32_t>, int32_t> m_records;
    // Records of no device with their comments, in the order read.
    std::vector<std::pair<ObjectRecord, std::string>> m_free;
    // Keyed by the record's index in the builder's objects, subdevices and ports.
    std::map<uint32_t, std::string> m_objectComments, m_deviceComments, m_portComments;
};

} // namespace

// Uses a new Reader for each call, so nothing carries over between descriptions. Errors reach the
// caller as std::runtime_error.
SetupFileBuilder BuildDemoSetup(const std::string& description)
{
    return Reader().Read(description);
}

} // namespace kavex::demo
