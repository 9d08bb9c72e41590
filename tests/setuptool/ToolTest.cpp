// The key reference, the point-list reader, check and the program itself.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "setup/support/SetupFileBuilder.h"
#include "setuptool/DescriptionValues.h"
#include "setuptool/PlantCheck.h"
#include "setuptool/PlantDescription.h"
#include "setuptool/PlantKeys.h"
#include "setuptool/PointList.h"
#include "setuptool/SettingKeys.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace tool_test {

namespace {

using namespace Gateway::SetupTool;
using kavex::test::TempDir;

const std::string kSource = KAVEX_SOURCE_DIR;

// Runs kavex-setup with arguments (shell words, quoted by the caller);
// answers its exit status.
int RunTool(const std::string& arguments, const std::string& output)
{
    const std::string command = std::string(KAVEX_SETUP_BINARY) + " " + arguments + " >" + output + " 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// docs/plant-keys.md is what kavex-setup keys prints: it cannot drift from
// the tables the tool works with.
TEST(KeyReference, CommittedReferenceIsTheToolsOwn)
{
    EXPECT_EQ(TempDir::Read(kSource + "/docs/plant-keys.md"), KeyReference())
        << "docs/plant-keys.md is out of date: kavex-setup keys > docs/plant-keys.md";
}

TEST(KeyReference, EveryBinaryFieldOfTheRecordsHasAKey)
{
    namespace L = Gateway::Setup::Layout;
    // Fields the tool fills itself (counts, presence bits, the file length,
    // the objects of a device) or keeps in "extra" (reserved).
    const std::set<std::string> derived = {"fileLengthWords", "hasMainBoardFilter", "didoFilterCount", "hasModem",
                                           "tcpIpCount", "portCount", "subdeviceCount", "objectCount",
                                           "formulaMemberCount", "reserved16", "reserved17", "tcpPort",
                                           "reserved32", "reserved34", "reserved36", "portIndex", "hostBits",
                                           "rawMax", "scaleMax", "analogOutputSubTypeHigh", "formulaDelayInMinutes",
                                           "formulaObjectIndex", "operation", "sourceType", "operandValue",
                                           "prefixLength", "peerAddress", "ownAddress", "tcpPort"};
    std::set<const L::Field*> keyed;
    for (const KeySpec& spec : Keys())
        if (spec.field != nullptr)
            keyed.insert(spec.field);
    for (const L::RecordLayout* record : {&L::GeneralRecord(), &L::PortRecord(), &L::TcpIpRecord(), &L::SubdeviceRecord(),
                                          &L::ObjectRecord(), &L::FormulaMemberRecord(), &L::DiFilterRecord(),
                                          &L::AiFilterRecord(), &L::MainBoardFilterRecord(), &L::DidoFilterRecord()})
        for (std::size_t i = 0; i < record->fieldCount; ++i) {
            const L::Field* f = record->fields[i];
            EXPECT_TRUE(keyed.count(f) != 0 || derived.count(f->name) != 0) << record->name << ": " << f->name;
        }
}

// show writes a key's value by the key table's codec and build reads it by
// the same codec: for every key the table codes, values written as text
// read back as the same field bits (both fields of a key that spans two).
TEST(KeyReference, EveryTableKeyReadsBackWhatShowWrites)
{
    namespace L = Gateway::Setup::Layout;
    auto bits = [](float f) {
        uint32_t b;
        std::memcpy(&b, &f, sizeof b);
        return b;
    };
    std::size_t checked = 0;
    for (const KeySpec& spec : Keys()) {
        // Settings of the description write no record field: see the next test.
        if (spec.field == nullptr || spec.codec == Codec::Special || IsDescriptionCodec(spec.codec))
            continue;
        const uint32_t mask = KeyValueMask(spec);
        std::vector<uint32_t> values = {0, 1, mask, mask / 2 + 1};
        std::vector<uint32_t> seconds = {0};
        switch (spec.codec) {
        case Codec::Enum:
            values.clear();
            for (const EnumName& n : spec.names)
                values.push_back(n.code);
            break;
        case Codec::Float:
        case Codec::Range:
            values = {bits(0.0f), bits(-1.5f), bits(4095.0f), bits(1e-7f), bits(3.4e38f), 0x7FC00001u, 0xFF800000u};
            if (spec.codec == Codec::Range)
                seconds = values;
            break;
        case Codec::Hundredths: values = {0, 5, 12345, mask}; break;
        case Codec::IpPrefix: seconds = {0, 24, 255}; break;
        case Codec::IpHostBits: seconds = {0, 8, 32}; break;
        case Codec::Delay: seconds = {0, 1}; break;
        default: break;
        }
        for (const uint32_t value : values)
            for (const uint32_t second : seconds) {
                uint8_t written[256] = {}, read[256] = {};
                SetKeyValue(spec, written, value);
                if (spec.second != nullptr && spec.codec != Codec::Enum)
                    L::Set(*spec.second, written, second);
                const auto text = FieldText(spec, written);
                if (!text)
                    continue;  // an unnamed code: KEY-code = N
                const std::string line = std::string(spec.key) + " = " + *text;
                toml::table root;
                ASSERT_NO_THROW(root = toml::parse(line)) << line;
                Faults faults;
                EXPECT_TRUE(ReadField(spec, Value{root.get(spec.key), {}, {}, {}}, read, faults)) << line;
                EXPECT_TRUE(faults.Empty()) << line;
                EXPECT_EQ(KeyValue(spec, read), KeyValue(spec, written)) << SectionName(spec.section) << ": " << line;
                if (spec.second != nullptr) {
                    EXPECT_EQ(L::Get(*spec.second, read), L::Get(*spec.second, written)) << line;
                }
                ++checked;
            }
    }
    EXPECT_GT(checked, 300u);
}

// The keys of the description's own settings (names, comments, a port's
// type, protocol and role, a device's type, an object's formula) read back
// what show writes by the same codec: texts that need escaping, every name
// of a choice, both flags; a name no choice has is refused with the names
// it has, and none of them writes a record bit.
TEST(KeyReference, DescriptionSettingsReadBackWhatShowWrites)
{
    std::size_t checked = 0;
    for (const KeySpec& spec : Keys()) {
        if (!IsDescriptionCodec(spec.codec))
            continue;
        EXPECT_TRUE(spec.placed) << spec.key;
        std::vector<KeyData> values;
        if (spec.codec == Codec::Text)
            values = {std::string(), std::string("Feeder 1 \"north\""), std::string("a\\b\nc\td"),
                      std::string("\xC3\xA4 \x01 \x7F")};
        else if (spec.codec == Codec::Flag)
            values = {true, false};
        else
            for (const EnumName& n : spec.names)
                values.push_back(std::string(n.name));
        for (const KeyData& data : values) {
            const auto text = KeyDataText(spec, data);
            ASSERT_TRUE(text) << spec.key;
            const std::string line = std::string(spec.key) + " = " + *text;
            toml::table root;
            ASSERT_NO_THROW(root = toml::parse(line)) << line;
            Faults faults;
            const auto read = ParseKeyData(spec, Value{root.get(spec.key), {}, {}, {}}, faults);
            ASSERT_TRUE(read) << line;
            EXPECT_TRUE(faults.Empty()) << line;
            EXPECT_EQ(read->index(), data.index()) << line;
            if (const auto* t = std::get_if<std::string>(&data))
                EXPECT_EQ(std::get<std::string>(*read), *t) << line;
            else
                EXPECT_EQ(std::get<bool>(*read), std::get<bool>(data)) << line;
            uint8_t record[256] = {};
            EncodeKeyData(spec, *read, record);
            EXPECT_TRUE(std::all_of(std::begin(record), std::end(record), [](uint8_t b) { return b == 0; })) << line;
            ++checked;
        }
        if (spec.codec == Codec::Choice) {
            toml::table root = toml::parse(std::string(spec.key) + " = \"nonesuch\"");
            Faults faults;
            EXPECT_FALSE(ParseKeyData(spec, Value{root.get(spec.key), {}, {}, {}}, faults));
            ASSERT_FALSE(faults.Empty());
            EXPECT_NE(faults.Lines().front().find("\"nonesuch\" is not one of " + std::string(spec.names[0].name) + ", "),
                      std::string::npos)
                << faults.Lines().front();
        }
    }
    EXPECT_GT(checked, 40u);
}

// Each key of the setting tables is a key of the reference in its section,
// and what show writes of a setting away from its default reads back as it.
TEST(SettingKeys, AreKeysOfTheReferenceAndReadBackWhatShowWrites)
{
    std::size_t checked = 0;
    auto check = [&checked](Section section, const auto& keys, auto fresh) {
        using Owner = decltype(fresh);
        for (const SettingKey<Owner>& entry : keys) {
            SCOPED_TRACE(entry.key);
            const KeySpec* spec = FindKey(section, entry.key);
            ASSERT_NE(spec, nullptr);
            EXPECT_EQ(spec->codec, Codec::Special);
            Owner written = fresh;
            if (entry.text != nullptr)
                written.*entry.text = "a \"b\" \\ c";
            else if (entry.flag != nullptr)
                written.*entry.flag = !entry.defaultFlag;
            else if (entry.number != nullptr)
                written.*entry.number = entry.max != entry.defaultNumber ? entry.max : entry.min;
            else if (entry.list != nullptr)
                written.*entry.list = {"CN=a \"b\"", "", "SHA256:0f\\1"};
            else
                written.*entry.optionalNumber = entry.max;
            // The reference notes it as its setting table does.
            EXPECT_STREQ(spec->values, entry.values[0] != '\0' ? entry.values : spec->values);
            EXPECT_STREQ(spec->meaning, entry.meaning[0] != '\0' ? entry.meaning : spec->meaning);
            std::ostringstream out;
            ShowSettings(std::vector<SettingKey<Owner>>{entry}, written, out);
            ASSERT_FALSE(out.str().empty());
            toml::table root;
            ASSERT_NO_THROW(root = toml::parse(out.str())) << out.str();
            Owner read = fresh;
            Faults faults;
            EXPECT_TRUE(ReadSetting(keys, entry.key, Value{root.get(entry.key), {}, {}, {}}, read, faults));
            EXPECT_TRUE(faults.Empty()) << out.str();
            std::ostringstream again;
            ShowSettings(std::vector<SettingKey<Owner>>{entry}, read, again);
            EXPECT_EQ(again.str(), out.str());
            // At its default a setting is left out, unless it is always written.
            std::ostringstream none;
            ShowSettings(std::vector<SettingKey<Owner>>{entry}, fresh, none);
            EXPECT_EQ(none.str().empty(), entry.text == nullptr || entry.defaultText != nullptr) << none.str();
            if (entry.list != nullptr) {
                // A text, or a list with a number in it, is no list of texts.
                for (const char* value : {"\"CN=a\"", "[\"CN=a\", 5]"}) {
                    const toml::table bad = toml::parse(std::string(entry.key) + " = " + value);
                    Faults wrong;
                    Owner ignored = fresh;
                    EXPECT_TRUE(ReadSetting(keys, entry.key, Value{bad.get(entry.key), {}, {}, {}}, ignored, wrong));
                    ASSERT_FALSE(wrong.Empty()) << value;
                    EXPECT_NE(wrong.Lines().front().find(entry.expected), std::string::npos) << wrong.Lines().front();
                }
            }
            ++checked;
        }
    };
    check(Section::General, FileSettingKeys(), FileSettings());
    check(Section::Xml, XmlSettingKeys(), XmlSettings());
    check(Section::Port, FrameLengthKeys(), XmlFrameLengths());
    check(Section::Device, FrameLengthKeys(), XmlFrameLengths());
    check(Section::Port, PortSettingKeys(), XmlPortSettings());
    check(Section::Port, TlsSettingKeys(), XmlTls());
    EXPECT_GE(checked, 20u);
}

TEST(PointListReader, CellsKeepTheirPlace)
{
    const PointList list = ReadPointList("kind,address,comment\r\ndi,5,\"a, \"\"quoted\"\"\ncomment\"\n\nai,6\n");
    ASSERT_EQ(list.header.size(), 3u);
    ASSERT_EQ(list.rows.size(), 2u);
    EXPECT_EQ(list.rows[0][2].text, "a, \"quoted\"\ncomment");
    EXPECT_EQ(list.rows[0][2].line, 2u);
    EXPECT_EQ(list.rows[0][2].column, 6u);
    EXPECT_EQ(list.rows[1][1].text, "6");
    EXPECT_EQ(list.rows[1][1].line, 5u);
    EXPECT_EQ(list.rows[1][1].column, 4u);
}

TEST(PointListReader, RefusesMalformedAndOversizedLists)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a,b\n\"open\n", "2:1"},
        {"a,b\nx\"y\n", "2:2"},
        {"a,b\n\"x\"y\n", "2:4"},
        {std::string(kMaxPointListColumns + 1, ','), "1:257"},
    };
    for (const auto& [text, place] : cases) {
        try {
            ReadPointList(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const PointListError& e) {
            EXPECT_EQ(std::to_string(e.line) + ":" + std::to_string(e.column), place) << e.what();
        }
    }
    EXPECT_THROW(ReadPointList(std::string(kMaxPointListBytes + 1, 'x')), PointListError);
}

TEST(Check, TheDemoIsConfiguredEntirely)
{
    const auto built = BuildPlantFile(kSource + "/demo/plant.toml");
    const CheckResult result = CheckSetup(built.setup, built.xml);
    EXPECT_TRUE(result.configured) << result.table;
    for (const char* text : {"chan_1", "IEC104", "MODBUS", "Webserver", "EventGenerator", "chan_6", "Formula"})
        EXPECT_NE(result.table.find(text), std::string::npos) << text << "\n" << result.table;
}

TEST(Check, AChannelTheGatewayWouldNotConfigureFailsTheCheck)
{
    // A master port without devices has no protocol; a Modbus slave port is
    // never created as a channel.
    for (const char* port : {"[[port]]\nprotocol = \"spabus\"\n", "[[port]]\nprotocol = \"modbus\"\nrole = \"slave\"\n"}) {
        const auto built = BuildPlant(port, "plant.toml", ".");
        const CheckResult result = CheckSetup(built.setup, built.xml);
        EXPECT_FALSE(result.configured) << result.table;
        EXPECT_NE(result.table.find("not configured"), std::string::npos) << result.table;
    }
    // A file the gateway refuses.
    kavex::test::Bytes bad = kavex::test::SetupFileBuilder::Default(3).Build();
    bad.back() ^= 1;
    EXPECT_FALSE(CheckSetup(bad, std::string()).configured);
}

// A channel whose protocol type the gateway runs no protocol object for is
// shown as such, with its type: the transparent channel (401) among them,
// which carries bytes between its ports and runs no protocol.
TEST(Check, TypesThatRunNoProtocolAreShownAsNone)
{
    const struct {
        const char* port;
        const char* shown;
    } cases[] = {
        {"protocol = \"transparent\"\nrole = \"slave\"\n", "(none: 401)"},
        {"protocol = \"code-22\"\nrole = \"slave\"\n", "(none: 402)"},
        {"protocol = \"iec104\"\nrole = \"slave\"\n", "IEC104"},
    };
    for (const auto& c : cases) {
        const auto built = BuildPlant(std::string("[[port]]\n") + c.port, "plant.toml", ".");
        const CheckResult result = CheckSetup(built.setup, built.xml);
        EXPECT_NE(result.table.find(c.shown), std::string::npos) << c.shown << "\n" << result.table;
        EXPECT_EQ(result.table.find("(none") != std::string::npos,
                  std::string(c.shown).find("(none") != std::string::npos)
            << result.table;
    }
}

// A TCP port names a network interface; the gateway cannot open the port
// unless the XML setup declares that interface, so check fails without it.
TEST(Check, ATcpPortOnAnUndeclaredInterfaceFailsTheCheck)
{
    const std::string port = "[[port]]\ntype = \"tcp-server\"\ntcp-port = 2404\nprotocol = \"iec104\"\nrole = \"slave\"\n";
    const std::string interface =
        "[[xml.interface]]\nname = \"eth0\"\naddress = \"192.168.0.111\"\nnetmask = \"255.255.255.0\"\n";
    const auto without = BuildPlant(port, "plant.toml", ".");
    const CheckResult refused = CheckSetup(without.setup, without.xml);
    EXPECT_FALSE(refused.configured) << refused.table;
    EXPECT_NE(refused.table.find("names the interface eth0"), std::string::npos) << refused.table;
    const auto with = BuildPlant(interface + port, "plant.toml", ".");
    const CheckResult taken = CheckSetup(with.setup, with.xml);
    EXPECT_TRUE(taken.configured) << taken.table;
}

// A failing build writes nothing: the files already there stay as they were.
TEST(Program, AFailedBuildLeavesTheOutputFilesAlone)
{
    TempDir tmp;
    const std::string bin = tmp.Write("gwSetup.bin", "old setup");
    const std::string xml = tmp.Write("config.xml", "old xml");
    const std::string plant = tmp.Write("plant.toml", "[[port]]\nprotocol = \"iec104\"\nrole = \"slave\"\nlink-address = -4\n");
    EXPECT_EQ(RunTool("build " + plant + " -o " + bin + " --xml " + xml, tmp / "out.txt"), 1);
    EXPECT_EQ(TempDir::Read(bin), "old setup");
    EXPECT_EQ(TempDir::Read(xml), "old xml");
    EXPECT_NE(TempDir::Read(tmp / "out.txt").find("plant.toml:4:16: link-address:"), std::string::npos)
        << TempDir::Read(tmp / "out.txt");

    // A good one replaces both, and show gives the description of the result.
    // (Its serial line names its device: check refuses one without, as the
    // service's build does.)
    tmp.Write("plant.toml",
              "[[port]]\ndevice = \"/dev/ttyS0\"\nprotocol = \"iec104\"\nrole = \"slave\"\nlink-address = 4\n");
    EXPECT_EQ(RunTool("build " + plant + " -o " + bin + " --xml " + xml, tmp / "out.txt"), 0);
    EXPECT_NE(TempDir::Read(xml).find("<LinkAddress>4</LinkAddress>"), std::string::npos);
    EXPECT_EQ(RunTool("show " + bin, tmp / "shown.toml"), 0);
    EXPECT_NE(TempDir::Read(tmp / "shown.toml").find("link-address = 4"), std::string::npos);
    EXPECT_EQ(RunTool("check " + plant, tmp / "out.txt"), 0) << TempDir::Read(tmp / "out.txt");
}

// check reads a TLS port's files the way the gateway does when it starts the
// port: a key others can read, a certificate of another key or a missing
// file fails the check (the gateway would leave that port down with an
// ERROR), and a certificate near its end is a warning line.
TEST(Check, ATlsPortWhoseFilesTheGatewayRefusesFailsTheCheck)
{
    TempDir certs;
    const std::string script = kSource + "/tests/port/network/make-tls-certs.sh";
    ASSERT_EQ(std::system(("bash '" + script + "' '" + certs.Path() + "' >/dev/null 2>&1").c_str()), 0);
    const auto plant = [&](const std::string& certificate, const std::string& key) {
        return "[[xml.interface]]\nname = \"eth0\"\naddress = \"192.168.0.111\"\nnetmask = \"255.255.255.0\"\n"
               "[[port]]\ntype = \"tcp-server\"\nprotocol = \"iec104\"\nrole = \"slave\"\ntls = true\n"
               "tls-ca = \"" + (certs / "ca.pem") + "\"\ntls-certificate = \"" + (certs / certificate) +
               "\"\ntls-key = \"" + (certs / key) + "\"\n";
    };
    const auto check = [](const std::string& text) {
        const auto built = BuildPlant(text, "plant.toml", ".");
        return CheckSetup(built.setup, built.xml);
    };

    const CheckResult good = check(plant("gateway.pem", "gateway.key"));
    EXPECT_TRUE(good.configured) << good.table;
    EXPECT_EQ(good.table.find("warning:"), std::string::npos) << good.table;

    const CheckResult soon = check(plant("soon.pem", "soon.key"));
    EXPECT_TRUE(soon.configured) << soon.table;
    EXPECT_NE(soon.table.find("warning: chan_"), std::string::npos) << soon.table;

    const std::vector<std::pair<std::string, std::string>> refused = {
        {"gateway.pem", "centre.key"},   // a certificate of another key
        {"gateway.pem", "missing.key"},  // no such file
        {"gateway.pem", "readable.key"}, // readable by the group and others
    };
    ASSERT_EQ(std::system(("cp '" + (certs / "gateway.key") + "' '" + (certs / "readable.key") + "' && chmod 644 '" +
                           (certs / "readable.key") + "'")
                              .c_str()),
              0);
    for (const auto& [certificate, key] : refused) {
        SCOPED_TRACE(key);
        const CheckResult result = check(plant(certificate, key));
        EXPECT_FALSE(result.configured) << result.table;
        EXPECT_NE(result.table.find("not configured: the TLS setup of a port of chan_"), std::string::npos)
            << result.table;
    }
}

// Under systemd (an ExecStartPre line), build's faults reach the journal as
// errors: each line carries "<3>" on the journal's own stream, and only
// there, so a person at a terminal sees the plain lines.
TEST(Tool, BuildFaultsCarryTheJournalsErrorPriorityOnlyOnItsStream)
{
    TempDir tmp;
    tmp.Write("plant.toml", "[general]\nconfiguration-version = \"four\"\n");
    for (const bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "journal stream" : "terminal");
        const std::string output = tmp.Path() + (journal ? "/journal.txt" : "/terminal.txt");
        tmp.Write(journal ? "journal.txt" : "terminal.txt", "");
        struct stat status {};
        ASSERT_EQ(stat(output.c_str(), &status), 0);
        const std::string stream = journal ? "JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" +
                                                 std::to_string(status.st_ino) + " "
                                           : std::string("JOURNAL_STREAM= ");
        const std::string command = stream + KAVEX_SETUP_BINARY + " build " + tmp.Path() + "/plant.toml -o " +
                                    tmp.Path() + "/gwSetup.bin >>" + output + " 2>&1";
        const int exit = std::system(command.c_str());
        EXPECT_EQ(WIFEXITED(exit) ? WEXITSTATUS(exit) : -1, 1);
        std::istringstream lines(TempDir::Read(output));
        std::string line;
        int count = 0;
        for (; std::getline(lines, line); ++count) {
            EXPECT_EQ(line.rfind("<3>", 0) == 0, journal) << line;
            if (count == 0) {
                EXPECT_NE(line.find("plant.toml:2:"), std::string::npos) << "file and line: " << line;
            }
        }
        EXPECT_GE(count, 2) << "the fault and \"nothing written\"";
    }
}

} // namespace tool_test
