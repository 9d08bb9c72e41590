// A setup file written byte by byte from the file format, not built through
// the record table: the gateway's reader and the setup tool's show must find
// in it the values its bytes were written for, field by field. A field moved
// in the record table (another offset, another bit) fails here even though
// the reader, the tool and the tests' builder would still agree with each
// other.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setup/binary/SetupFileFrame.h"
#include "setup/reader/TestSetup.h"
#include "setuptool/PlantDescription.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace known_record_bytes_test {

namespace {

using ByteVector = std::vector<uint8_t>;

// The bytes of hex digit pairs; spaces (and the joins of adjacent string
// literals) do not count.
ByteVector Hex(const std::string& text)
{
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    ByteVector out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// One port, one device on it, one digital input; no TCP/IP record, no
// filters, no IEC 61850 texts, no comment block. 156 bytes, 78 words.
ByteVector KnownFile()
{
    ByteVector file = Hex(
        // General block, 64 bytes.
        "4E 00"        // 0: length 78 words
            "00 00"        // 2: redundancy group 2: none
            "00 00 00 00 00 00"
            "A8 C0 01 00"  // 10: default gateway 192.168.0.1 (bytes b a d c)
            "03 00"        // 14: configuration version 3
            "03 03"        // 16, 17: reserved
            "76 4A"        // 18: setup version 19062
            "00 00 00 00"
            "01 0A 03 02"  // 24: eth0 10.1.2.3
            "64 09"        // 28: reserved 2404
            "08 00"        // 30: host bits 8
            "14 00 05 00 05 00 00 00 00 00"
            "00 00"        // 42: no main-board filter, no DIDO filters
            "02 00"        // 44: bit 1: the supplied XML setup only
            "00"           // 46: no TCP/IP record
            "01"           // 47: one port
            "01 00"        // 48: one subdevice
            "01 00"        // 50: one object
            "00 00"        // 52: no formula members
            "00 00 00 00"  // 54, 56: redundancy groups 0 and 1: none
            "1E 00"        // 58: initialisation timeout 30 s
            "02"           // 60: general byte 60
            "0B"           // 61: bit 0 set, GPS sync on, GPS port 2
            "00 00"
        // Port record, 32 bytes.
        "07 00"   // 0: baud rate code 7 (19200)
            "02"      // 2: even parity
            "01"      // 3: two stop bits
            "00 00"   // 4: serial, no flow control
            "05 00"   // 6: slave link address 5
            "07 01"   // 8: slave ASDU address 263
            "0A 00"   // 10: 10 ms delay
            "03 00"   // 12: slave object address length 3
            "02 00"   // 14: slave ASDU address length 2
            "01 00"   // 16: protocol code 1: IEC 60870-5 master
            "02 00"   // 18: physical port id 2
            "2A"      // 20: suppress echo (bit 1), replace time (bit 3), link option code 1 (bits 5-6)
            "00"
            "01 00"   // 22: seven data bits
            "00 00"   // 24: IEC sub-version 0
            "EE 02"   // 26: polling timeout 750 ms
            "04"      // 28: removed after 4 failed polls
            "1E"      // 29: retried after 30 s
            "00 00"
        // Subdevice record, 20 bytes.
        "01 00"     // 0: one object
            "09"        // 2: link address 9
            "05"        // 3: in use (bit 0), minute time sync on (bit 1 clear), no forwarding (bit 2)
            "03 02"     // 4: ASDU address 515
            "01 00"     // 6: ASDU address length 1
            "03 00"     // 8: object address length 3
            "00 00"     // 10: polled on port 0
            "00 00"     // 12: sub-version 0: IEC 60870-5-101 unbalanced
            "00 00 00"
            "00 00 00"  // 17: no signal-blocking object
        // Object record, 36 bytes: a digital input.
        "80"        // 0: type 0 (DI), bit 7: initial value without flags
            "11"        // 1: inverted (bit 0), LED blinking (bit 4)
            "01"        // 2: slave sub-type code 1
            "01"        // 3: force fallback
            "45 23 01"  // 4: master address 0x012345
            "02"        // 7: master address index 2
            "CD AB 00"  // 8: slave address 0xABCD
            "00 00 00"
            "01 02"     // 14: value A 1, value B 2
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
            "00 00"     // 32: no forbidden port
            "07 03"     // 34: alarm number 7, indicator id 3
        "00 00"     // IEC 61850 block: no words
            "00 00");   // the checksum word
    Gateway::Setup::Frame::RepairChecksum(file.data(), file.size());
    return file;
}

TEST(KnownRecordBytes, FileIsTheSizeItsLengthWordSays)
{
    const ByteVector file = KnownFile();
    ASSERT_EQ(file.size(), 156u);
    EXPECT_EQ(file[0] + 256 * file[1], 78);
}

TEST(KnownRecordBytes, GatewayReaderFindsEveryFieldWhereTheBytesPutIt)
{
    const ByteVector file = KnownFile();
    kavex::test::TestSetup setup(1);
    ASSERT_TRUE(setup.ReadSetupFromMemory(file.data(), file.size()));

    const CQv3SetupGeneral& general = setup.getGeneralSection();
    EXPECT_EQ(general.getLengthWords(), 78);
    EXPECT_EQ(general.getFormatLevel(), 3);
    EXPECT_EQ(general.getPortCount(), 1);
    EXPECT_EQ(general.getSubdeviceCount(), 1);
    EXPECT_EQ(general.getObjectCount(), 1);
    EXPECT_EQ(general.getTcpIpPortCount(), 0);
    EXPECT_FALSE(general.hasMainBoardFilter());
    EXPECT_FALSE(general.hasModem());
    EXPECT_FALSE(general.isXmlGenerationRequired());
    EXPECT_EQ(general.getInitializationTimeout(), 30);
    EXPECT_EQ(general.getGeneralField60(), 2);
    EXPECT_FALSE(general.isBit0Clear());
    EXPECT_TRUE(general.isGpsSyncEnabled());
    EXPECT_EQ(general.getGpsPort(), 2);

    const CQv3SetupPort& ports = setup.getPortSection();
    ASSERT_EQ(ports.getPortCount(), 1u);
    EXPECT_EQ(ports.getSlaveLinkAddress(0), 5u);
    EXPECT_EQ(ports.getSlaveAsduAddress(0), 263u);
    EXPECT_EQ(ports.getCommunicationDelayMs(0), 10u);
    EXPECT_EQ(ports.getSlaveObjectAddressLength(0), 3u);
    EXPECT_EQ(ports.getSlaveAsduAddressLength(0), 2u);
    EXPECT_FALSE(ports.isSlave(0));
    EXPECT_EQ(ports.getProtocol(0), CQv3SetupPort::E_PROTOCOL_IEC);
    EXPECT_EQ(ports.getPhysicalPortId(0), 2u);
    EXPECT_TRUE(ports.isSuppressEcho(0));
    EXPECT_FALSE(ports.isTimesyncReceivingDisabled(0));
    EXPECT_TRUE(ports.IsReplaceTime(0));
    EXPECT_TRUE(ports.getLinkOption(0));
    EXPECT_EQ(ports.getPollingTimeout(0), 750u);
    EXPECT_EQ(ports.getProtocolRemoveCount(0), 4u);
    EXPECT_EQ(ports.getProtocolRemoveTimeSec(0), 30u);
    const auto serial = ports.createSerialPortSetup(0);
    ASSERT_NE(serial, nullptr);
    EXPECT_EQ(serial->GetBaudRate(), 19200u);
    EXPECT_EQ(serial->GetParity(), Gateway::Port::SerialPortSetup::ParityEven);
    EXPECT_EQ(serial->GetStopBits(), 2);
    EXPECT_EQ(serial->GetDataBits(), 7);
    EXPECT_EQ(serial->GetName(), 3u);

    const CQv3SetupSubdevice& devices = setup.getSubdeviceSection();
    ASSERT_EQ(devices.getSubdeviceCount(), 1u);
    EXPECT_EQ(devices.getObjectCount(0), 1u);
    EXPECT_EQ(devices.getLinkAddress(0), 9u);
    EXPECT_TRUE(devices.isDeviceInUse(0));
    EXPECT_TRUE(devices.isMinuteTimesyncEnabled(0));
    EXPECT_FALSE(devices.isTimesyncForwarding(0));
    EXPECT_EQ(devices.getAsduAddress(0), 515u);
    EXPECT_EQ(devices.getAsduAddressLength(0), 1u);
    EXPECT_EQ(devices.getObjectAddressLength(0), 3u);
    EXPECT_EQ(devices.getPortIndex(0), 0u);
    EXPECT_EQ(devices.getProtocolSubVersion(0), 0u);
    EXPECT_EQ(devices.SignalBlockAddress(0), 0u);

    const CQv3SetupObject& objects = setup.getObjectSection();
    ASSERT_EQ(objects.getObjectCount(), 1u);
    EXPECT_EQ(objects.getObjectType(0), 0);
    EXPECT_TRUE(objects.isInitWithoutFlags(0));
    EXPECT_TRUE(objects.isDigitalInvert(0));
    EXPECT_TRUE(objects.isLedBlinking(0));
    EXPECT_EQ(objects.getDigitalInputSlaveSubtype(0), 2u);  // code 1
    EXPECT_TRUE(objects.isDigitalInputForceFallback(0));
    EXPECT_EQ(objects.getMasterAddress(0), 0x012345u);
    EXPECT_EQ(objects.getMasterAddressIndex(0), 2);
    EXPECT_EQ(objects.getSlaveAddress(0), 0xABCDu);
    EXPECT_EQ(objects.getValueA(0), 1);
    EXPECT_EQ(objects.getValueB(0), 2);
    EXPECT_EQ(objects.getStatusDoAddress(0), 0u);
    EXPECT_FALSE(objects.isPortForbidden(0, 0));
    EXPECT_EQ(objects.getAlarmNumber(0), 7);
    EXPECT_EQ(objects.getSpiAddress(0), 3);
    EXPECT_EQ(objects.getObjectAddress(0), 0x0307);
}

// The lines of the first section with that header in a shown description
// (up to the next header), without their indentation.
std::vector<std::string> SectionLines(const std::string& shown, const std::string& header)
{
    std::vector<std::string> lines;
    bool inside = false;
    std::size_t start = 0;
    while (start < shown.size()) {
        std::size_t end = shown.find('\n', start);
        if (end == std::string::npos)
            end = shown.size();
        std::string line = shown.substr(start, end - start);
        start = end + 1;
        line.erase(0, line.find_first_not_of(' '));
        if (!line.empty() && line[0] == '[') {
            if (inside)
                break;
            inside = line == header;
        } else if (inside && !line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(KnownRecordBytes, ShowPrintsEveryFieldWhereTheBytesPutIt)
{
    const std::string shown = Gateway::SetupTool::ShowSetup(KnownFile());
    // Fields at their default values are not shown.
    const struct {
        const char* header;
        std::vector<std::string> lines;
    } sections[] = {
        {"[general]",
         {"ip-address = \"10.1.2.3/24\"", "initialization-timeout = \"30 s\"", "use-supplied-xml-only = true",
          "gps-sync = true", "gps-port = 2", "general-bit-0 = true"}},
        {"[[port]]",
         {"line = 3", "role = \"master\"", "protocol = \"iec101\"", "baud = 19200", "parity = \"even\"",
          "data-bits = 7", "stop-bits = 2", "suppress-echo = true", "link-address = 5", "asdu-address = 263",
          "object-address-length = 3", "delay = \"10 ms\"", "polling-timeout = \"750 ms\"", "remove-count = 4",
          "remove-time = \"30 s\"", "replace-time = true", "link-option = 1"}},
        {"[[device]]",
         {"port = \"port-0\"", "link-address = 9", "asdu-address = 515", "asdu-address-length = 1",
          "object-address-length = 3", "minute-time-sync = true", "time-sync-forwarding = false"}},
        {"[[device.object]]",
         {"kind = \"di\"", "address = 43981", "master-address = 74565", "master-index = 2", "object-address = 775",
          "init-without-flags = true", "inverted = true", "led-blinking = true", "slave-type = \"double\"",
          "sub-type = 1", "value-a = 1", "value-b = 2"}},
    };
    for (const auto& section : sections) {
        const std::vector<std::string> lines = SectionLines(shown, section.header);
        for (const std::string& line : section.lines)
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
                << section.header << " lacks " << line << "\n" << shown;
    }
    // Nothing the bytes do not hold: no TCP/IP, filter or formula sections,
    // no time synchronisation refused on the port.
    EXPECT_EQ(shown.find("time-sync-receiving"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("[[formula"), std::string::npos) << shown;
}

} // namespace

} // namespace known_record_bytes_test
