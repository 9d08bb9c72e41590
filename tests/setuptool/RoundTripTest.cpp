// show then build gives every binary setup back byte for byte: the files in
// the repository, the setups the tests' builder makes, and files with the
// oddities other tools' files may hold. build then show gives the
// description back.
#include <dirent.h>

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "PlantSetup.h"
#include "TempDir.h"
#include "setup/binary/SetupFileFrame.h"
#include "setup/support/SetupFileBuilder.h"
#include "setuptool/PlantDescription.h"
#include "setuptool/PlantModel.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace round_trip_test {

namespace {

using Gateway::SetupTool::BuildPlant;
using Gateway::SetupTool::DecodePlant;
using Gateway::SetupTool::EncodePlant;
using Gateway::SetupTool::WritePlant;
using Gateway::SetupTool::ShowSetup;
using kavex::test::Bytes;
using kavex::test::SetupFileBuilder;
using kavex::test::TempDir;

const std::string kSource = KAVEX_SOURCE_DIR;

// The file built from its shown description, and the description shown again.
void ExpectRoundTrip(const Bytes& file, const std::string& what, const std::string& xml = std::string())
{
    std::string shown;
    try {
        shown = ShowSetup(file, xml);
    } catch (const std::exception& e) {
        ADD_FAILURE() << what << ": show: " << e.what();
        return;
    }
    try {
        const auto built = BuildPlant(shown, "shown.toml", ".");
        std::size_t first = 0;
        while (first < file.size() && first < built.setup.size() && file[first] == built.setup[first])
            ++first;
        EXPECT_TRUE(built.setup == file) << what << ": the built file differs from byte " << first << " on (sizes "
                                         << built.setup.size() << ", " << file.size() << ")\n"
                                         << shown.substr(0, 3000);
        if (!xml.empty()) {
            EXPECT_EQ(built.xml, xml) << what << ": the built XML setup differs";
        }
        EXPECT_EQ(ShowSetup(built.setup, xml), shown) << what;
        // The model show decodes is the whole plant: encoded and written as
        // it stands, without its description, it gives the file and XML
        // setup back.
        const auto decoded = DecodePlant(file, xml);
        const auto written = WritePlant(decoded, EncodePlant(decoded));
        EXPECT_TRUE(written.setup == file) << what << ": the decoded model writes another file";
        EXPECT_EQ(written.xml, built.xml) << what << ": the decoded model writes another XML setup";
    } catch (const Gateway::SetupTool::DescriptionError& e) {
        ADD_FAILURE() << what << ": build: " << e.what() << "\n" << shown;
    }
}

std::vector<std::string> Files(const std::string& dir, const std::string& suffix)
{
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(dir + "/" + name);
        }
        ::closedir(d);
    }
    return out;
}

Bytes Read(const std::string& path)
{
    const std::string text = TempDir::Read(path);
    return Bytes(text.begin(), text.end());
}

} // namespace

TEST(RoundTrip, EveryBinarySetupOfTheRepository)
{
    std::vector<std::string> files;
    for (const char* dir : {"/fuzz/corpus/setup_file", "/fuzz/corpus/setup_model", "/fuzz/corpus/setup_upload"})
        for (const std::string& f : Files(kSource + dir, ".bin"))
            files.push_back(f);
    ASSERT_GE(files.size(), 6u);
    for (const std::string& f : files)
        ExpectRoundTrip(Read(f), f);
    // The demo's setup with its XML setup file beside it.
    ExpectRoundTrip(Read(kSource + "/demo/gwSetup.bin"), "demo", TempDir::Read(kSource + "/demo/config.xml"));
}

TEST(RoundTrip, SetupsOfTheTestsBuilder)
{
    for (uint32_t ports : {1u, 5u, 14u})
        ExpectRoundTrip(SetupFileBuilder::Default(ports).Build(), "default " + std::to_string(ports));
    // The benchmark's plant: five ports, devices of 512 objects, formulas,
    // a comment for everything.
    ExpectRoundTrip(bench::PlantFile(3400).Build(), "the benchmark's plant");
    for (int blockSize : {1, 5, 9})
        ExpectRoundTrip(SetupFileBuilder::Example(blockSize).Build(), "example, block size " + std::to_string(blockSize));
}

// Files no description of ours would give: every record bit the keys do not
// name, codes without a name, records out of the order build writes them.
TEST(RoundTrip, OddFilesOfOtherTools)
{
    using namespace kavex::test;
    using Gateway::Setup::Frame::kSparkplugSlaveCode;
    struct Case {
        const char* what;
        void (*change)(SetupFileBuilder&);
    };
    const Case cases[] = {
        {"reserved general bits", [](SetupFileBuilder& b) { b.general.tcpPort = 7; b.general.reserved16 = 0; }},
        {"unknown protocol codes", [](SetupFileBuilder& b) { b.ports[0].protocolCode = 40; b.ports[1].protocolCode = 45; }},
        {"unknown slave sub-version", [](SetupFileBuilder& b) { b.ports[0].iecSubVersion = 7; }},
        {"unknown object type", [](SetupFileBuilder& b) { b.objects[3].Type(55).SubType(0xAA); }},
        {"odd AI format and slave type", [](SetupFileBuilder& b) { b.objects[2].SubType(0x93).SlaveSubTypeCode(6); }},
        {"analog output type 3", [](SetupFileBuilder& b) { b.objects[5].SubType(0x05); }},
        {"forbidden ports with gaps", [](SetupFileBuilder& b) { b.objects[7].ForbiddenPorts(0x8021); }},
        {"nonfinite ranges", [](SetupFileBuilder& b) { b.objects[2].RawMin(-1.0f / 0.0f).RawMax(1.0f / 0.0f); }},
        {"NaN ranges with payloads", [](SetupFileBuilder& b) {
             float nan;
             const uint32_t bits = 0xFFFFFFFF;
             std::memcpy(&nan, &bits, sizeof nan);
             b.objects[5].ScaleMin(nan).ScaleMax(std::nanf(""));
         }},
        {"TCP/IP records out of order", [](SetupFileBuilder& b) {
             TcpIpRecord extra;
             extra.portIndex = 0;
             b.tcpIp.push_back(extra);
         }},
        {"formula members interleaved", [](SetupFileBuilder& b) { std::swap(b.formulaMembers[1], b.formulaMembers[2]); }},
        {"formula member of no result", [](SetupFileBuilder& b) { b.formulaMembers.push_back(FormulaMember::Time(9, 0)); }},
        {"a length word that is not the length", [](SetupFileBuilder& b) { b.general.fileLengthWords = 3; }},
        {"damaged comment block", [](SetupFileBuilder& b) { b.commentBlock[10] ^= 0xFF; }},
        {"no comment block", [](SetupFileBuilder& b) { b.commentBlock.clear(); }},
        {"odd comment block", [](SetupFileBuilder& b) { b.commentBlock.push_back(0x42); }},
        {"IEC 61850 texts beyond the objects", [](SetupFileBuilder& b) { b.iec61850Raw = Bytes(300, 1); }},
        // Texts that are no UTF-8 (Latin-1, a broken sequence) cannot stand
        // in a description: the tail is kept as it stands.
        {"an IEC 61850 text in Latin-1", [](SetupFileBuilder& b) { b.iec61850Texts = {"LD0/Schalter\xE4.stVal"}; }},
        {"an IEC 61850 text with a broken sequence", [](SetupFileBuilder& b) { b.iec61850Texts = {"a", "\xC3("}; }},
        {"a comment in Latin-1", [](SetupFileBuilder& b) { b.SetCommentText(b.CommentText({{0, "Abzweig S\xFC" "d"}}, {}, {})); }},
        // A unit on an object whose kind takes none has no key in a
        // description: the tail is kept as it stands.
        {"a unit on a digital input", [](SetupFileBuilder& b) {
             b.SetCommentText(b.CommentText({}, {}, {}, "unit 2 kV\r\nunit 1 V\r\n" + std::string(b.ExampleXml())));
         }},
        {"a unit on an object of unknown type", [](SetupFileBuilder& b) {
             b.objects[3].Type(55);
             b.SetCommentText(b.CommentText({}, {}, {}, "unit 3 MWh\r\n"));
         }},
        {"hardware flow control and odd serial codes", [](SetupFileBuilder& b) {
             b.ports[0].flowControlCode = 1;
             b.ports[0].baudRateCode = 0;
             b.ports[0].dataBitsCode = 9;
             b.ports[0].stopBitsCode = 3;
             b.ports[0].parityCode = 4;
         }},
        {"a device on a slave port", [](SetupFileBuilder& b) { b.subdevices[1].portIndex = 0; }},
        {"a modem block", [](SetupFileBuilder& b) { b.modem = Bytes(64, 0x5A); }},
        // An edge node's code on a port whose XML setup holds no brokers, and
        // on a port with a TCP/IP record.
        {"Sparkplug code on a serial port",
         [](SetupFileBuilder& b) { b.ports[0].protocolCode = kSparkplugSlaveCode; }},
        {"Sparkplug code on a TCP port",
         [](SetupFileBuilder& b) { b.ports[2].protocolCode = kSparkplugSlaveCode; }},
        {"Sparkplug code without XML setup", [](SetupFileBuilder& b) {
             b.ports[0].protocolCode = kSparkplugSlaveCode;
             b.commentBlock.clear();
         }},
        {"DIDO filters", [](SetupFileBuilder& b) {
             DidoFilterRecord r;
             r.deviceNumber = 7;
             r.di[3].v6 = 99;
             r.doPulseLength[2] = 7;
             b.didoFilters.push_back(r);
         }},
    };
    for (const Case& c : cases) {
        SetupFileBuilder b = SetupFileBuilder::Example();
        c.change(b);
        ExpectRoundTrip(b.Build(), c.what);
    }
    // A file of odd length: its last byte belongs to no word.
    Bytes odd = SetupFileBuilder::Example().Build();
    odd.push_back(0x77);
    ExpectRoundTrip(odd, "odd length");
}

// build then show then build: the description shown for a built plant builds
// the same files again, and shows the plant's own values.
TEST(RoundTrip, BuiltPlantsShowTheirDescription)
{
    const std::string text = TempDir::Read(kSource + "/docs/example-101-relays.toml");
    const auto built = BuildPlant(text, "example-101-relays.toml", kSource + "/docs");
    const std::string shown = ShowSetup(built.setup);
    const auto again = BuildPlant(shown, "shown.toml", ".");
    EXPECT_TRUE(again.setup == built.setup);
    EXPECT_EQ(again.xml, built.xml);
    for (const char* line : {"protocol = \"iec101\"", "protocol = \"iec104\"", "parity = \"even\"", "delay = \"20 ms\"",
                             "formula = \"di:1002 and di:3002\"", "scale = [0.0, 400.0]", "select = true",
                             "comment = \"Feeder 1 relay\"", "timezone = \"CET-1CEST,M3.5.0,M10.5.0/3\""})
        EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;
}

} // namespace round_trip_test
