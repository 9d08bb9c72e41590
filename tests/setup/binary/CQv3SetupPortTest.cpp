/*
 * Checks CQv3SetupPort byte for byte: how it builds, reads and writes port records of 32 bytes and
 * TCP/IP records of 12 bytes, and how its getters decode them. Tests that need special field
 * values patch a default record with PortRecord, load it through ReadPorts and compare the
 * answers; others start from setDefault. The serial port tests go on to an object made over one
 * record, whose setters write back into that record. The TCP/IP tests follow the ownership of a
 * registered setup from registration through hand-over to reset. Expected warnings are part of the
 * contract, so a log capture has to be open before the calls it watches.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "LogCapture.h"
#include "SectionBytes.h"
#include "port/network/IpAddress.h"
#include "port/network/TcpIpServerSetup.h"
#include "setup/binary/CQv3SetupPort.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace c_qv3_setup_port_test {

using namespace sectiontest;
using Gateway::Port::SerialPortSetup;

namespace {

// One port record: the default of a port that is not the last, then changed.
ByteVector PortRecord(std::initializer_list<std::pair<std::size_t, uint8_t>> set = {})
{
    // The tests below tie the offsets to fields: 0 baud code, 2 parity, 3 stop bits, 4 port use, 6
    // link address, 8 ASDU address, 10 delay, 12 object address length, 14 ASDU address length, 16
    // protocol code, 18 physical port, 20 flags, 22 data bits, 24 sub-version, 26 polling timeout,
    // 28 remove count, 29 remove time. Link address and polling timeout are little-endian pairs,
    // so F4 01 at offset 26 is 0x01F4, a timeout of 500.
    ByteVector r = Hex("06 00 00 00 00 00 01 00 01 00 00 00 02 00 02 00 00 00 00 00 00 00 00 00 "
                       "00 00 F4 01 05 14 00 00");
    for (const auto& [offset, value] : set) {
        r.at(offset) = value;
    }
    return r;
}

// Loads the records as one contiguous block and asks for exactly as many as were given, so a
// successful read leaves nothing over. ASSERT_TRUE needs a void function and on failure returns
// from this helper only; the calling test keeps running.
void ReadPorts(CQv3SetupPort& ports, std::initializer_list<ByteVector> records)
{
    const ByteVector bytes = Concat(records);
    MemoryFile file(bytes);
    ASSERT_TRUE(ports.readFromFile(file.get(), static_cast<uint32_t>(records.size())));
}

TEST(CQv3SetupPort, DefaultRecordsForFivePortsAreByteExact)
{
    CQv3SetupPort ports;
    // The return value is the size in bytes of all default records: 5 * 32 for the ports plus 12
    // for one TCP/IP record gives 172.
    EXPECT_EQ(ports.setDefault(5), 172u);
    ASSERT_EQ(ports.getPortCount(), 5u);

    for (uint32_t i = 0; i < 5; ++i) {
        ByteVector expected = PortRecord({{18, static_cast<uint8_t>(i)}});
        // The last port of a default setup is the network port. It differs from the others in its
        // use code, in object addresses of 3 bytes and in sub-version 3, which turns protocol code
        // 0 into the IEC 104 slave.
        if (i == 4) {
            expected[4] = 3;
            expected[12] = 3;
            expected[24] = 3;
        }
        WrittenBytes out;
        const uint16_t sum = ports.writeToFile(out.get(), i);
        EXPECT_EQ(out.Bytes(), expected) << "record " << i;
        EXPECT_EQ(sum, WordSum(expected)) << "record " << i;
        EXPECT_EQ(ports.getSlaveProtocol(i), i == 4 ? CSetupProtocol::IEC104_SLAVE
                                                    : CSetupProtocol::IEC101_UB_SLAVE);
        EXPECT_TRUE(ports.isSlave(i));
    }

    // Byte 0 is the prefix length (0x18 = 24) and byte 1 the port index, here 4 for the last of
    // five ports. Four bytes each follow for the peer and the own address, and the last two are
    // the TCP port, low byte first: 64 09 is 0x0964 = 2404. An own address of zeros counts as not
    // set.
    const ByteVector tcpIp = Hex("18 04 00 00 00 00 00 00 00 00 64 09");
    WrittenBytes out;
    const uint16_t sum = ports.writeTcpIpToFile(out.get());
    EXPECT_EQ(out.Bytes(), tcpIp);
    EXPECT_EQ(sum, WordSum(tcpIp));
    ASSERT_EQ(ports.getTcpIpCount(), 1u);
    EXPECT_EQ(ports.getTcpIp(0)->getPortIndex(), 4);
    EXPECT_EQ(ports.getTcpIp(0)->getPrefixLength(), 24);
    EXPECT_EQ(ports.getTcpIp(0)->getTcpPort(), 2404);
    EXPECT_FALSE(ports.getTcpIp(0)->hasOwnAddress());

    // A second default replaces the records instead of adding to them.
    EXPECT_EQ(ports.setDefault(2), 2 * 32u + 12u);
    EXPECT_EQ(ports.getPortCount(), 2u);
    EXPECT_EQ(ports.getTcpIpCount(), 1u);
}

TEST(CQv3SetupPort, WriteTcpIpAddsTheWordSumsOfAllRecords)
{
    CQv3SetupPort ports;
    CQv3SetupPort::STcpIpSetup a;
    CQv3SetupPort::STcpIpSetup b;
    const ByteVector bytesA = Hex("10 00 C0 A8 01 00 0A 01 02 03 FF FF");
    const ByteVector bytesB = Hex("18 01 FF FF FF FF FF FF FF FF 64 09");
    std::copy(bytesA.begin(), bytesA.end(), a.bytes);
    std::copy(bytesB.begin(), bytesB.end(), b.bytes);
    ports.addTcpIp(a);
    ports.addTcpIp(b);

    WrittenBytes out;
    // One call writes every TCP/IP record in the order of adding, and returns a single 16-bit sum
    // over both. A sum of the last record alone would not match.
    const uint16_t sum = ports.writeTcpIpToFile(out.get());
    EXPECT_EQ(out.Bytes(), Concat({bytesA, bytesB}));
    EXPECT_EQ(sum, WordSum(Concat({bytesA, bytesB})));
    EXPECT_EQ(ports.getTcpIp(0)->getPeerAddress().ToDottedString(), "192.168.1.0");
    EXPECT_EQ(ports.getTcpIp(0)->getOwnAddress().ToDottedString(), "10.1.2.3");
    EXPECT_TRUE(ports.getTcpIp(0)->hasOwnAddress());
}

TEST(CQv3SetupPort, RecordFieldsDecode)
{
    CQv3SetupPort ports;
    // Each field gets a value that differs from the default, so a getter reading the wrong offset
    // shows up. Bytes 34 12 decode to 0x1234 and E8 03 to 1000. Flags 0x2E set bits 1, 2, 3 and 5,
    // which switch on the four flag getters below together. Protocol code 1 is a master code, so
    // isSlave is false.
    ReadPorts(ports, {PortRecord({{6, 0x34}, {7, 0x12}, {8, 7}, {10, 250}, {12, 3}, {14, 1}, {16, 1},
                                  {18, 9}, {20, 0x2E}, {26, 0xE8}, {27, 0x03}, {28, 3}, {29, 60}})});
    EXPECT_EQ(ports.getSlaveLinkAddress(0), 0x1234u);
    EXPECT_EQ(ports.getSlaveAsduAddress(0), 7u);
    EXPECT_EQ(ports.getCommunicationDelayMs(0), 250u);
    EXPECT_EQ(ports.getSlaveObjectAddressLength(0), 3u);
    EXPECT_EQ(ports.getSlaveAsduAddressLength(0), 1u);
    EXPECT_FALSE(ports.isSlave(0));
    EXPECT_EQ(ports.getPhysicalPortId(0), 9u);
    EXPECT_TRUE(ports.isSuppressEcho(0));
    EXPECT_TRUE(ports.isTimesyncReceivingDisabled(0));
    EXPECT_TRUE(ports.IsReplaceTime(0));
    EXPECT_TRUE(ports.getLinkOption(0));
    EXPECT_EQ(ports.getPollingTimeout(0), 1000u);
    EXPECT_EQ(ports.getProtocolRemoveCount(0), 3u);
    EXPECT_EQ(ports.getProtocolRemoveTimeSec(0), 60u);
}

TEST(CQv3SetupPort, LinkOptionIsSetByCodesOneAndThree)
{
    // The option code sits in bits 5 and 6 of the flags: 0x20 is code 1, 0x40 is code 2 and 0x60
    // is code 3. 0x9F sets all the other bits and must still read as code 0, which proves that the
    // neighbouring flags are masked out.
    const struct {
        uint8_t flags;
        bool option;
    } cases[] = {{0x00, false}, {0x20, true}, {0x40, false}, {0x60, true}, {0x9F, false}};
    for (const auto& c : cases) {
        CQv3SetupPort ports;
        ReadPorts(ports, {PortRecord({{20, c.flags}})});
        EXPECT_EQ(ports.getLinkOption(0), c.option) << "flags " << int(c.flags);
    }
}

TEST(CQv3SetupPort, SlaveAndMasterProtocolOfThePortCode)
{
    // Each row gives one port code with the answers of both directions. A code foreign to a
    // direction falls back to IEC101_UB_SLAVE or E_PROTOCOL_NONE. Codes 0 and 20 have no master
    // protocol, yet getProtocol accepts them silently, while other slave codes such as 2 make it
    // warn. Code 29 is valid in both directions and code 5 in neither. The sub-version matters for
    // codes 0 and 20: value 2 with code 0 is unknown and falls back to the unbalanced slave.
    const struct {
        uint8_t code;
        uint8_t subVersion;
        CSetupProtocol::EProtocol slave;
        CQv3SetupPort::E_Protocol master;
        bool configuration;
        const char* nerror;       // NErrorLogger line, or null
        bool slaveInvalid;        // "Gateway.Setup" warning of getSlaveProtocol
        bool masterInvalid;       // "Gateway.Setup" warning of getProtocol
    } cases[] = {
        {0, 0, CSetupProtocol::IEC101_UB_SLAVE, CQv3SetupPort::E_PROTOCOL_NONE, false, nullptr, false, false},
        {0, 1, CSetupProtocol::IEC101_BALANCED, CQv3SetupPort::E_PROTOCOL_NONE, false, nullptr, false, false},
        {0, 3, CSetupProtocol::IEC104_SLAVE, CQv3SetupPort::E_PROTOCOL_NONE, false, nullptr, false, false},
        {0, 2, CSetupProtocol::IEC101_UB_SLAVE, CQv3SetupPort::E_PROTOCOL_NONE, false,
         "Warning: CQv3SetupPort::getSlaveProtocol unknown iec subversion", false, false},
        {20, 1, CSetupProtocol::IEC101_BALANCED, CQv3SetupPort::E_PROTOCOL_NONE, true, nullptr, false, false},
        {2, 0, CSetupProtocol::MODBUS_SLAVE, CQv3SetupPort::E_PROTOCOL_NONE, false, nullptr, false, true},
        {8, 0, CSetupProtocol::IEC62056_SLAVE, CQv3SetupPort::E_PROTOCOL_NONE, false, nullptr, false, true},
        {14, 0, CSetupProtocol::WEB_SERVER, CQv3SetupPort::E_PROTOCOL_NONE, false, nullptr, false, true},
        {18, 0, CSetupProtocol::SLAVE_CODE_18, CQv3SetupPort::E_PROTOCOL_NONE, false, nullptr, false, true},
        {22, 0, CSetupProtocol::SLAVE_CODE_22_31, CQv3SetupPort::E_PROTOCOL_NONE, false, nullptr, false, true},
        {26, 0, CSetupProtocol::SMS, CQv3SetupPort::E_PROTOCOL_NONE, false, nullptr, false, true},
        {29, 0, CSetupProtocol::CODE_29, CQv3SetupPort::E_PROTOCOL_CODE_29, false, nullptr, false, false},
        {31, 0, CSetupProtocol::SLAVE_CODE_22_31, CQv3SetupPort::E_PROTOCOL_NONE, false, nullptr, false, true},
        {1, 0, CSetupProtocol::IEC101_UB_SLAVE, CQv3SetupPort::E_PROTOCOL_IEC, false, nullptr, true, false},
        {3, 0, CSetupProtocol::IEC101_UB_SLAVE, CQv3SetupPort::E_PROTOCOL_MODBUS, false, nullptr, true, false},
        {5, 0, CSetupProtocol::IEC101_UB_SLAVE, CQv3SetupPort::E_PROTOCOL_NONE, false, nullptr, true, true},
        {7, 0, CSetupProtocol::IEC101_UB_SLAVE, CQv3SetupPort::E_PROTOCOL_CODE_7, false, nullptr, true, false},
        {9, 0, CSetupProtocol::IEC101_UB_SLAVE, CQv3SetupPort::E_PROTOCOL_IEC62056, false, nullptr, true, false},
        {11, 0, CSetupProtocol::IEC101_UB_SLAVE, CQv3SetupPort::E_PROTOCOL_SPABUS, false, nullptr, true, false},
        {13, 0, CSetupProtocol::IEC101_UB_SLAVE, CQv3SetupPort::E_PROTOCOL_IEC61850, false, nullptr, true, false},
        {17, 0, CSetupProtocol::IEC101_UB_SLAVE, CQv3SetupPort::E_PROTOCOL_GPRS, false, nullptr, true, false},
        {25, 0, CSetupProtocol::IEC101_UB_SLAVE, CQv3SetupPort::E_PROTOCOL_CODE_25, false, nullptr, true, false},
        {121, 0, CSetupProtocol::IEC101_UB_SLAVE, CQv3SetupPort::E_PROTOCOL_EVENT_GENERATOR, false, nullptr, true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("port code " + std::to_string(c.code));
        CQv3SetupPort ports;
        ReadPorts(ports, {PortRecord({{16, c.code}, {24, c.subVersion}})});
        // Opened anew for each row and only after the record is loaded, so the captures hold
        // nothing but the lines of the three calls below. The two loggers are kept apart: an
        // unknown sub-version goes to NErrorLogger, an invalid protocol code to Gateway.Setup.
        kavex::test::LogCapture nerror("NErrorLogger");
        kavex::test::LogCapture setup("Gateway.Setup");

        EXPECT_EQ(ports.getSlaveProtocol(0), c.slave);
        EXPECT_EQ(setup.Contains("CQv3SetupPort::getSlaveProtocol invalid protocol, " + std::to_string(c.code)),
                  c.slaveInvalid);
        EXPECT_EQ(ports.getProtocol(0), c.master);
        EXPECT_EQ(setup.Contains("CQv3SetupPort::getProtocol invalid protocol, " + std::to_string(c.code)),
                  c.masterInvalid);
        EXPECT_EQ(ports.IsConfigurationProtocol(0), c.configuration);

        if (c.nerror != nullptr) {
            // Comparing the whole list also proves that the line appears once: getProtocol and
            // IsConfigurationProtocol add no sub-version warning of their own.
            EXPECT_EQ(nerror.Messages(), std::vector<std::string>{c.nerror});
        } else {
            EXPECT_TRUE(nerror.Messages().empty());
        }
        for (const auto& line : setup.Lines()) {
            EXPECT_EQ(line.level, "WARN");
        }
    }
}

TEST(CQv3SetupPort, GettersBeyondTheRecordsWarnAndAnswerTheirFallback)
{
    CQv3SetupPort empty;
    CQv3SetupPort five;
    five.setDefault(5);
    for (CQv3SetupPort* ports : {&empty, &five}) {
        // Index 0 is already out of range in an empty section, and 9 lies past the last index, 4,
        // of the filled one. Both have to take the same fallback path.
        const uint32_t bad = ports == &empty ? 0 : 9;
        kavex::test::LogCapture log("NErrorLogger");
        // The getters run while this table is being filled, so the capture above has to exist
        // first. The fallbacks are not all zero: addresses and address lengths answer 1, and a
        // port without a record counts as a slave.
        const struct {
            const char* getter;
            uint32_t value;
            uint32_t fallback;
        } cases[] = {
            {"getSlaveLinkAddress", ports->getSlaveLinkAddress(bad), 1},
            {"getSlaveAsduAddress", ports->getSlaveAsduAddress(bad), 1},
            {"getSlaveAsduAddressLength", ports->getSlaveAsduAddressLength(bad), 1},
            {"getSlaveObjectAddressLength", ports->getSlaveObjectAddressLength(bad), 1},
            {"getCommunicationDelayMs", ports->getCommunicationDelayMs(bad), 0},
            {"isSuppressEcho", ports->isSuppressEcho(bad), 0},
            {"isSlave", ports->isSlave(bad), 1},
            {"getSlaveProtocol", ports->getSlaveProtocol(bad), 0},
            {"IsConfigurationProtocol", ports->IsConfigurationProtocol(bad), 0},
            {"getProtocol", ports->getProtocol(bad), 0},
            {"getPhysicalPortId", ports->getPhysicalPortId(bad), 0},
            {"isTimesyncReceivingDisabled", ports->isTimesyncReceivingDisabled(bad), 0},
            {"IsReplaceTime", ports->IsReplaceTime(bad), 0},
            {"getPollingTimeout", ports->getPollingTimeout(bad), 0},
            {"getProtocolRemoveCount", ports->getProtocolRemoveCount(bad), 0},
            {"getProtocolRemoveTimeSec", ports->getProtocolRemoveTimeSec(bad), 0},
            {"getLinkOption", ports->getLinkOption(bad), 0},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(c.value, c.fallback) << c.getter;
            EXPECT_TRUE(log.Contains(std::string("Warning: CQv3SetupPort::") + c.getter
                                     + " index >= m_setupData.size()"))
                << c.getter;
        }
        // Exactly one line per getter, so no getter may reach its answer through another one that
        // warns as well. The count is taken before the calls below, whose own messages are not
        // part of it.
        EXPECT_EQ(log.Messages().size(), std::size(cases));

        EXPECT_EQ(ports->GetPortSetupStruct(bad), nullptr);
        EXPECT_EQ(ports->createSerialPortSetup(bad), nullptr);
        WrittenBytes out;
        EXPECT_EQ(ports->writeToFile(out.get(), bad), 0);
        EXPECT_TRUE(out.Bytes().empty());
    }
    kavex::test::LogCapture log("NErrorLogger");
    EXPECT_EQ(empty.getTcpIp(0), nullptr);
    // A default section holds one TCP/IP record whatever its number of ports, so index 1 is the
    // first one beyond the end.
    EXPECT_EQ(five.getTcpIp(1), nullptr);
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>(2, "Warning: CQv3SetupPort::getTcpIp index >= m_tcpIpData.size()"));
}

TEST(CQv3SetupPort, ReadStopsAtTheFirstShortRecord)
{
    CQv3SetupPort ports;
    // The third record is one byte short of 32. The read reports failure but keeps the two
    // complete records before it, so a false result does not mean an empty section.
    const ByteVector bytes = Concat({PortRecord({{18, 0}}), PortRecord({{18, 1}}), ByteVector(31, 0)});
    MemoryFile file(bytes);
    EXPECT_FALSE(ports.readFromFile(file.get(), 3));
    EXPECT_EQ(ports.getPortCount(), 2u);
    EXPECT_EQ(ports.getPhysicalPortId(1), 1u);
}

TEST(CQv3SetupPort, SerialPortSetupReadsAndChangesItsRecord)
{
    CQv3SetupPort ports;
    // Code 10 is 115200 baud, parity code 2 is even, stop bit code 1 means two stop bits, use code
    // 1 is hardware flow control, flag 0x02 suppresses the echo and data bit code 1 means 7 bits.
    // The name is the physical port plus one, so port 3 is called 4.
    ReadPorts(ports, {PortRecord({{0, 10}, {2, 2}, {3, 1}, {4, 1}, {18, 3}, {20, 0x02}, {22, 1}})});
    auto serial = ports.createSerialPortSetup(0);
    ASSERT_NE(serial, nullptr);
    EXPECT_EQ(serial->GetBaudRate(), 115200u);
    EXPECT_EQ(serial->GetParity(), SerialPortSetup::ParityEven);
    EXPECT_EQ(serial->GetStopBits(), 2);
    EXPECT_EQ(serial->GetFlowControl(), SerialPortSetup::FlowControlHardware);
    EXPECT_EQ(serial->GetDataBits(), 7);
    EXPECT_TRUE(serial->GetSuppressEcho());
    EXPECT_EQ(serial->GetName(), 4u);
    EXPECT_EQ(static_cast<const SerialPortSetup&>(*serial).GetName(), 4u);

    // Unknown codes read as 9600 baud, no parity, one stop bit, 8 data bits.
    const struct {
        uint8_t baudCode;
        uint32_t baud;
    } bauds[] = {{0, 9600}, {1, 300}, {7, 19200}, {15, 921600}, {16, 9600}};
    // Baud codes 0 and 16 lie just outside the known range of 1 to 15. Parity 3, stop bits 2 and
    // data bits 4 are unknown in every round, so their fallbacks are checked next to valid baud
    // codes too.
    for (const auto& b : bauds) {
        CQv3SetupPort other;
        ReadPorts(other, {PortRecord({{0, b.baudCode}, {2, 3}, {3, 2}, {22, 4}})});
        auto setup = other.createSerialPortSetup(0);
        EXPECT_EQ(setup->GetBaudRate(), b.baud) << "code " << int(b.baudCode);
        EXPECT_EQ(setup->GetParity(), SerialPortSetup::ParityNone);
        EXPECT_EQ(setup->GetStopBits(), 1);
        EXPECT_EQ(setup->GetDataBits(), 8);
    }

    // 14400 has no baud code, so the setter stores one that reads back as 9600 instead of keeping
    // the 57600-style free value; callers cannot rely on getting the rate they passed.
    serial->SetBaudRate(14400);
    EXPECT_EQ(serial->GetBaudRate(), 9600u);
    serial->SetBaudRate(57600).SetParity(SerialPortSetup::ParityOdd).SetStopBits(1).SetDataBits(5);
    // Software flow control leaves the use code unchanged, so the record still says hardware. Only
    // a change to none, further down, resets the code to 0.
    serial->SetFlowControl(SerialPortSetup::FlowControlSoftware);
    EXPECT_EQ(serial->GetFlowControl(), SerialPortSetup::FlowControlHardware);
    // The setters changed the section's record.
    WrittenBytes out;
    ports.writeToFile(out.get(), 0);
    const ByteVector written = out.Bytes();
    // The codes written are the reverse of those read: 57600 baud is code 9, odd parity 1, one
    // stop bit 0 and 5 data bits code 3.
    EXPECT_EQ(written[0], 9);
    EXPECT_EQ(written[2], 1);
    EXPECT_EQ(written[3], 0);
    EXPECT_EQ(written[4], 1);
    EXPECT_EQ(written[22], 3);
    serial->SetFlowControl(SerialPortSetup::FlowControlNone);
    EXPECT_EQ(ports.GetPortSetupStruct(0)->getPortUse(), 0);

    // A network port's use code reads as no flow control.
    ports.GetPortSetupStruct(0)->setPortUse(CQv3SetupPort::SPortSetup::kTcpIp);
    EXPECT_EQ(serial->GetFlowControl(), SerialPortSetup::FlowControlNone);
}

TEST(CQv3SetupPort, SerialPortSetupOutlivesAResetOfTheRecords)
{
    CQv3SetupPort ports;
    ReadPorts(ports, {PortRecord({{0, 8}, {18, 6}})});
    auto serial = ports.createSerialPortSetup(0);
    ports.setDefault(1);
    // The object still reads the old record, baud code 8 and physical port 6, although the section
    // has replaced its records. It must therefore share ownership of its record or otherwise keep
    // it alive; a plain pointer into the section would dangle here.
    EXPECT_EQ(serial->GetBaudRate(), 38400u);
    EXPECT_EQ(serial->GetName(), 7u);
    serial->SetBaudRate(300);  // changes the record it was made over, not the new one
    EXPECT_EQ(ports.createSerialPortSetup(0)->GetBaudRate(), 9600u);
}

// Returns the base type, as SetTcpIpConfig takes it; a test has to cast back to reach the TCP
// port, which serves as the mark that tells two setups apart.
std::unique_ptr<Gateway::Port::PortSetup> ServerSetup(uint16_t tcpPort)
{
    return std::make_unique<Gateway::Port::Network::TcpIpServerSetup>(
        nullptr, tcpPort, 1, Gateway::Port::Network::IpAddress());
}

TEST(CQv3SetupPort, TcpIpSetupsAreRegisteredOncePerExistingPort)
{
    CQv3SetupPort ports;
    ports.setDefault(5);

    EXPECT_TRUE(ports.SetTcpIpConfig(2, ServerSetup(2404)));
    try {
        ports.SetTcpIpConfig(2, ServerSetup(2405));
        FAIL() << "a second registration must throw";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "SetTcpIpConfig() index in use ");
    }
    // The port number is still 2404, so the refused second registration has not replaced the first
    // setup.
    auto* kept = dynamic_cast<Gateway::Port::Network::TcpIpServerSetup*>(ports.getTcpIpConfig(2));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->GetPortNumber(), 2404);

    try {
        ports.getTcpIpConfig(7);
        FAIL() << "an unregistered port must throw";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "TCP/IP port index( 7 ) is missing in configuration file");
    }

    // A TCP/IP record naming a port without a record is refused and logged.
    kavex::test::LogCapture log("NErrorLogger");
    // With five records, 5 is the first index without a port. A missing port gives false and a log
    // line, whereas a duplicate registration throws, so callers have to handle both outcomes.
    EXPECT_FALSE(ports.SetTcpIpConfig(5, ServerSetup(2404)));
    EXPECT_FALSE(ports.SetTcpIpConfig(255, ServerSetup(2404)));
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{"Warning: CQv3SetupPort::SetTcpIpConfig index >= m_setupData.size()",
                                        "Warning: CQv3SetupPort::SetTcpIpConfig index >= m_setupData.size()"}));
    // The capture reports level ERROR although the text itself starts with "Warning:".
    EXPECT_EQ(log.Lines().front().level, "ERROR");
    EXPECT_THROW(ports.getTcpIpConfig(5), std::logic_error);
}

TEST(CQv3SetupPort, TakenTcpIpSetupHasOneOwner)
{
    // Declared outside the block so that it outlives the section, which is what the last check of
    // this test depends on.
    std::unique_ptr<Gateway::Port::PortSetup> taken;
    {
        CQv3SetupPort ports;
        ports.setDefault(5);
        ASSERT_TRUE(ports.SetTcpIpConfig(4, ServerSetup(2404)));
        Gateway::Port::PortSetup* registered = ports.getTcpIpConfig(4);
        // Ownership moves to the caller without a copy, so the pointer is the one that was
        // registered. The index stays marked as used afterwards, which is why even a new
        // registration throws until setDefault clears it.
        taken = ports.takeTcpIpConfig(4);
        EXPECT_EQ(taken.get(), registered);
        // Handed over once: it is neither handed out again nor re-registered.
        EXPECT_THROW(ports.takeTcpIpConfig(4), std::logic_error);
        EXPECT_THROW(ports.getTcpIpConfig(4), std::logic_error);
        EXPECT_THROW(ports.SetTcpIpConfig(4, ServerSetup(1)), std::logic_error);
        // A reset drops the registrations, so a rebuild may register again.
        ports.setDefault(5);
        EXPECT_TRUE(ports.SetTcpIpConfig(4, ServerSetup(2405)));
    }
    // The section is gone; the taken setup is still the caller's.
    EXPECT_EQ(taken->GetType(), 6002);
}

TEST(CQv3SetupPort, CommentsByPortIndex)
{
    CQv3SetupPort ports;
    // Comments are independent of the records: the section is empty, yet index 3 can be read and
    // set. An index without a comment answers an empty string.
    EXPECT_EQ(ports.getComment(3), "");
    ports.setComment(3, "to the control centre");
    EXPECT_EQ(ports.getComment(3), "to the control centre");
}

} // namespace

} // namespace c_qv3_setup_port_test
