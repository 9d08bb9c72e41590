// What each master protocol reads: an object whose kind, format or address
// its device's protocol cannot read is refused with its place; what it reads
// builds. show writes each register format with the registers and word order
// it stands for.
#include <gtest/gtest.h>

#include <cstdio>

#include "setup/binary/CQv3SetupPort.h"
#include "setup/binary/CQv3SetupSubdevice.h"
#include "setup/support/SetupFileBuilder.h"
#include "setuptool/PlantCheck.h"
#include "setuptool/DescriptionFaults.h"
#include "setuptool/PlantDescription.h"
#include "setuptool/PlantKeys.h"
#include "setuptool/PlantProtocols.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace protocol_reading_test {

namespace {

using Gateway::SetupTool::BuildPlant;
using kavex::test::FaultList;

// A master port of the protocol with one device, then a 104 slave port.
std::string Plant(const std::string& protocol, const std::string& device, const std::string& objects)
{
    return "[[port]]\nname = \"field\"\nprotocol = \"" + protocol +
           "\"\nrole = \"master\"\n\n"
           "[[port]]\nname = \"scada\"\ntype = \"tcp-server\"\nprotocol = \"iec104\"\nrole = \"slave\"\n\n"
           "[[device]]\nport = \"field\"\nlink-address = 1\n" +
           device + objects;
}

std::string Object(const std::string& kind, uint32_t address, uint32_t masterAddress, const std::string& more = "")
{
    return "[[device.object]]\nkind = \"" + kind + "\"\naddress = " + std::to_string(address) +
           "\nmaster-address = " + std::to_string(masterAddress) + "\n" + more;
}

} // namespace

TEST(ProtocolReading, EveryModbusFormatOfEachKindBuildsOrIsRefused)
{
    using Gateway::SetupTool::ValueFormats;
    for (const auto& format : ValueFormats()) {
        const std::string line = "format = \"" + std::string(format.name) + "\"\n";
        SCOPED_TRACE(format.name);
        EXPECT_TRUE(FaultList(Plant("modbus", "", Object("ai", 1, 40001, line))).empty());
        EXPECT_TRUE(FaultList(Plant("modbus", "", Object("ao", 1, 40001, line))).empty());
        const auto counter = FaultList(Plant("modbus", "", Object("counter", 1, 30001, line)));
        if (format.integer) {
            EXPECT_TRUE(counter.empty()) << counter.front();
        } else {
            ASSERT_EQ(counter.size(), 1u);
            EXPECT_EQ(counter[0], "plant.toml:15:1: format: \"" + std::string(format.name) +
                                      "\" is no format a Modbus counter is read in (see Register formats)");
        }
    }
}

TEST(ProtocolReading, WhatAProtocolCannotReadIsRefusedWithItsPlace)
{
    const std::string iec103 = "protocol = \"iec103\"\n";
    const std::string satec = "sub-version = 10\n";
    const std::string linkState = "[[device.object]]\nkind = \"link-state\"\naddress = 99\n";
    struct Case {
        const char* protocol;
        std::string device;
        std::string objects;
        const char* fault;  // empty: it builds
    };
    const Case cases[] = {
        // Modbus: registers for values, elements counted from 1, known format codes.
        {"modbus", "", Object("counter", 1, 40005, "format = \"uint32\"\n"), ""},
        {"modbus", "", Object("counter", 1, 30005, "format = \"int32-low-first\"\n"), ""},
        {"modbus", "", Object("counter", 1, 10005, "format = \"int16\"\n"), "master-address: 10005 is a discrete input: a Modbus counter is read from holding (4xxxx) or input (3xxxx) registers"},
        {"modbus", "", Object("ai", 1, 5, "format = \"int16\"\n"), "master-address: 5 is a coil: a Modbus ai is read from holding"},
        {"modbus", satec, Object("ai", 1, 5, "format = \"int16\"\n"), ""},
        // A register value's width and word order are said, never taken by default.
        {"modbus", "", Object("counter", 1, 40005), "format: a Modbus counter needs its register format"},
        {"modbus", "", Object("ai", 1, 40005), "format: a Modbus ai needs its register format"},
        {"modbus", "", Object("ai", 1, 40005, "format-code = 0\n"), ""},
        {"modbus", "", Object("ao", 1, 40000), "master-address: 40000 names no element"},
        {"modbus", "", Object("counter", 1, 40001, "format-code = 8\n"), "format: code 8 is no format a Modbus counter is read in"},
        {"modbus", "", Object("ai", 1, 40001, "format-code = 12\n"), "format: code 12 is no format a Modbus ai is read in"},
        {"modbus", "", Object("ao", 1, 40001, "format-code = 13\n"), "format: format-code 12 is no register format"},
        {"modbus", "", Object("do", 1, 1) + Object("di", 2, 10001), ""},
        // IEC 101 and 104: every kind, as the device sends it.
        {"iec101", "", Object("di", 1, 1) + Object("ai", 2, 2) + Object("counter", 3, 3) + Object("do", 4, 4) + Object("ao", 5, 5), ""},
        {"iec101", "", Object("ai", 1, 1, "format = \"float\"\n"), "format: a iec101 device sends its ai values in its own encoding: no format is read (\"float\")"},
        {"iec104", "", Object("counter", 1, 1, "format = \"int32\"\n"), "format: a iec104 device sends its counter values"},
        {"iec104", "", Object("ao", 1, 1, "format = \"int32\"\n"), "format: a iec104 device takes set-points in their own type"},
        {"iec104", "", Object("ao", 1, 1, "slave-type = \"float\"\n"), ""},
        // IEC 103: no set-points.
        {"iec101", iec103, Object("ao", 1, 1), "kind: a iec103 device reads no ao objects (it reads di, ai, counter, do)"},
        {"iec101", iec103, Object("counter", 1, 1) + Object("do", 2, 2), ""},
        // IEC 103 measurands: a fraction of the relay's full scale, so the
        // engineering range is said.
        {"iec101", iec103, Object("ai", 1, 0x94A0, "scale = [0, 1200]\n"), ""},
        {"iec101", iec103, Object("ai", 1, 0x94A0), "scale: an iec103 measurand is a fraction of the relay's full scale"},
        {"iec101", iec103, Object("ai", 1, 0x94A0, "scale = [5, 5]\n"), "scale: an iec103 measurand"},
        {"iec101", "", Object("ai", 1, 1), ""},
        // SPA-Bus: values by their data category, no set-points.
        {"spabus", "", Object("ai", 1, 1, "format-code = 73\n") + Object("counter", 2, 2, "sub-type = 73\n"), ""},
        {"spabus", "", Object("ai", 1, 1), "format: a SPA-Bus ai needs its data category"},
        {"spabus", "", Object("counter", 1, 1, "format = \"int32\"\n"), "format: a SPA-Bus counter needs its data category"},
        {"spabus", "", Object("ao", 1, 1), "kind: a spabus device reads no ao objects (it reads di, ai, counter, do)"},
        // SPA-Bus inputs: each by its data category, some also by events.
        {"spabus", "", Object("di", 1, 1, "data-category = \"I\"\non-event = 1\noff-event = 2\n"), ""},
        {"spabus", "", Object("di", 1, 1), "data-category: a SPA-Bus di needs the data category its value is read from"},
        {"spabus", "", Object("di", 1, 1, "on-event = 1\n"), "data-category: a SPA-Bus di needs the data category"},
        {"spabus", "", Object("di", 1, 1, "data-category = \"I\"\nevent-channel = 3\n"), "event-channel: event-channel is the channel of the input's events"},
        {"spabus", "", Object("di", 1, 1, "data-category = \"i\"\n"), "data-category: expected one letter A-Z"},
        {"spabus", "", Object("di", 1, 1, "data-category = \"I\"\nsub-type = 1\n"), "sub-type: a SPA-Bus di reads its category from data-category"},
        {"spabus", "", Object("di", 1, 1, "data-category = \"I\"\non-event = 64\n"), "on-event: "},
        {"modbus", "", Object("di", 1, 1, "data-category = \"I\"\n"), "data-category: the SPA-Bus keys of a di are for a di of a SPA-Bus relay"},
        {"spabus", "", linkState + "data-category = \"I\"\n" + Object("di", 1, 1, "data-category = \"I\"\n"), "data-category: a link state is the relay's own state"},
        // IEC 62056-21: values and totals of the readout; a DI only as the link state.
        {"iec62056-21", "", linkState + Object("ai", 1, 0) + Object("counter", 2, 0), ""},
        {"iec62056-21", "", Object("di", 1, 5), "kind: a iec62056-21 device reads no di objects (it reads ai, counter)"},
        {"iec62056-21", "", linkState + Object("di", 1, 0), "kind: a iec62056-21 device reads no di objects"},
        {"iec62056-21", "", Object("do", 1, 1), "kind: a iec62056-21 device reads no do objects"},
        {"iec62056-21", "", Object("ao", 1, 1), "kind: a iec62056-21 device reads no ao objects"},
        {"iec62056-21", "", Object("counter", 1, 0, "format = \"uint32\"\n"), "format: a iec62056-21 device sends its counter values"},
    };
    for (const Case& c : cases) {
        const std::string text = Plant(c.protocol, c.device, c.objects);
        SCOPED_TRACE(text);
        const auto faults = FaultList(text);
        if (c.fault[0] == '\0') {
            EXPECT_TRUE(faults.empty()) << faults.front();
            continue;
        }
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_NE(faults[0].find(c.fault), std::string::npos) << faults[0];
        EXPECT_EQ(faults[0].rfind("plant.toml:", 0), 0u) << faults[0];
    }
}

// The place of the refused object: its table's line and column.
TEST(ProtocolReading, TheFaultNamesTheObjectsLine)
{
    const auto faults = FaultList(Plant("iec62056-21", "", Object("ai", 1, 0) + Object("do", 2, 1)));
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0], "plant.toml:19:1: kind: a iec62056-21 device reads no do objects (it reads ai, counter)");
}

TEST(ProtocolReading, ShowSaysEachFormatsRegistersAndWordOrder)
{
    const std::string text = Plant("modbus", "",
                                   Object("ai", 1, 40001, "format = \"float\"\n") +
                                       Object("counter", 2, 40011, "format = \"int32-low-first\"\n") +
                                       Object("counter", 3, 40013, "format = \"uint32\"\n") +
                                       Object("ao", 4, 40021, "format = \"float-low-first\"\nslave-type = \"float\"\n") +
                                       Object("ao", 5, 40031, "format = \"int16\"\n") + Object("ao", 6, 40041));
    const auto built = BuildPlant(text, "plant.toml", ".");
    const std::string shown = Gateway::SetupTool::ShowSetup(built.setup);
    for (const char* line :
         {"format = \"float\"  # 2 registers, IEEE 754 single, high word first (low word first on a device of "
          "sub-version 12, Integra Inverted)\n",
          "format = \"int32-low-first\"  # 2 registers, signed 32-bit, low word first\n",
          "format = \"uint32\"  # 2 registers, unsigned 32-bit, high word first\n",
          "format = \"float-low-first\"  # 2 registers, IEEE 754 single, low word first\n",
          "format = \"int16\"  # 1 register, signed 16-bit\n"})
        EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;
    // A counter's format is written once (not again as its sub-type).
    EXPECT_EQ(shown.find("sub-type"), std::string::npos) << shown;
    const auto again = BuildPlant(shown, "shown.toml", ".");
    EXPECT_TRUE(again.setup == built.setup);
}

// The protocol type the tool writes into the XML setup for a port or device
// is the one the gateway's reader takes from the same port and subdevice
// records, for every code of either role and every sub-version, known or not.
TEST(ProtocolCodes, TheToolsProtocolTypesAreTheGatewayReadersOwn)
{
    namespace L = Gateway::Setup::Layout;
    for (uint16_t code = 0; code <= 130; ++code) {
        for (uint16_t sub = 0; sub <= 4; ++sub) {
            SCOPED_TRACE(testing::Message() << "code " << code << " sub-version " << sub);
            CQv3SetupPort ports;
            ports.setDefault(1);
            CQv3SetupPort::SPortSetup* port = ports.GetPortSetupStruct(0);
            port->set<L::Port::protocolCode>(code);
            port->set<L::Port::iecSubVersion>(sub);
            EXPECT_EQ(static_cast<uint32_t>(ports.getSlaveProtocol(0)), Gateway::SetupTool::SlaveProtocolType(code, sub));

            kavex::test::SubdeviceRecord record;
            record.iecSubVersion = sub;
            const std::vector<uint8_t> bytes = record.Encode();
            FILE* file = fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb");
            ASSERT_NE(file, nullptr);
            CQv3SetupSubdevice devices;
            ASSERT_TRUE(devices.readFromFile(file, 1));
            std::fclose(file);
            EXPECT_EQ(static_cast<uint32_t>(devices.getMasterProtocol(0, ports.getProtocol(0))),
                      Gateway::SetupTool::MasterProtocolType(code, sub));
        }
    }
}

// A SPA-Bus relay's inputs reach the gateway as the XML setup's objects of
// its device: the data category with how the value reads, and each event as
// code and channel, on the input's channel unless event-channel says
// another; show gives the same keys back.
TEST(ProtocolReading, SpaBusInputsAreWrittenAsTheRelaysObjects)
{
    const std::string plant = Plant("spabus", "",
                                    Object("di", 1, 1, "object-address = 2\ndata-category = \"I\"\n") +
                                        Object("di", 2, 1, "object-address = 4\ndata-category = \"O\"\ndata-type = \"double\"\n"
                                                           "on-event = 1\noff-event = 2\n") +
                                        Object("di", 3, 2, "object-address = 4\ndata-category = \"S\"\ndata-type = \"fallback\"\n"
                                                           "error-event = 7\nevent-channel = 0\n"));
    const auto built = BuildPlant(plant, "plant.toml", ".");
    const std::string objects = "<Objects>\n"
                                "          <Object Type=\"DI\">\n            <Address dataType=\"I-SP\"/>\n          </Object>\n"
                                "          <Object Type=\"DI\">\n            <Address dataType=\"O-DB\" onEvent=\"1-4\" offEvent=\"2-4\"/>\n"
                                "          </Object>\n"
                                "          <Object Type=\"DI\">\n            <Address dataType=\"S-FB\" errorEvent=\"7-0\"/>\n"
                                "          </Object>\n        </Objects>";
    EXPECT_NE(built.xml.find(objects), std::string::npos) << built.xml;
    const std::string shown = Gateway::SetupTool::ShowSetup(built.setup);
    for (const char* key : {"data-category = \"O\"\n  data-type = \"double\"\n  on-event = 1\n  off-event = 2\n",
                            "data-type = \"fallback\"\n  error-event = 7\n  event-channel = 0\n"})
        EXPECT_NE(shown.find(key), std::string::npos) << key << "\n" << shown;
    EXPECT_EQ(BuildPlant(shown, "shown.toml", ".").setup, built.setup);
}

// check lists the register format of every Modbus value and set-point under
// its device, int16 and an unformatted set-point too.
TEST(ProtocolReading, CheckShowsEachModbusObjectsFormat)
{
    const auto built = BuildPlant(Plant("modbus", "",
                                        Object("ai", 11, 40001, "format = \"int16\"\n") +
                                            Object("counter", 12, 30001, "format = \"uint32-low-first\"\n") +
                                            Object("ao", 13, 40011) + Object("di", 14, 1)),
                                  "plant.toml", ".");
    const std::string table = Gateway::SetupTool::CheckSetup(built.setup, built.xml).table;
    for (const char* line : {"         ai 11 at 40001: int16 (1 register, signed 16-bit)\n",
                             "         counter 12 at 30001: uint32-low-first (2 registers, unsigned 32-bit, low word first)\n",
                             "         ao 13 at 40011: none (one register, signed, or unsigned where its scale goes "
                             "beyond 32767)\n"})
        EXPECT_NE(table.find(line), std::string::npos) << line << table;
    EXPECT_EQ(table.find(" 14 at "), std::string::npos) << table;
}

} // namespace protocol_reading_test
