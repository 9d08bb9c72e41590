// Channels, protocols, general protocol parameters and network interfaces
// built from the port, subdevice, general and TCP/IP records.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "BuildFixture.h"
#include "LogCapture.h"
#include "port/network/InterfaceSetup.h"
#include "port/network/TcpIpClientSetup.h"
#include "port/network/TcpIpServerSetup.h"
#include "setup/model/CSetupGeneralConf.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace channel_build_test {

using namespace buildtest;

namespace {

// Compares the general block of a protocol field by field, with the arguments in the order of the
// checks. Mind the opposite senses of two flags: timeSync means enabled, receivingDisabled means
// switched off. The checks are not fatal, so one run reports all differing fields.
void ExpectGeneral(const CSetupProtocol& protocol, uint32_t link, uint32_t asduLength, uint32_t asdu,
                   uint32_t objectLength, bool timeSync, bool linkOption, uint32_t delay, bool receivingDisabled,
                   uint32_t polling)
{
    const CSetupGeneralConf& general = getSetup<CSetupGeneralConf>(protocol);
    EXPECT_EQ(general.getLinkAddress(), link);
    EXPECT_EQ(general.getAsduAddressLength(), asduLength);
    EXPECT_EQ(general.getAsduAddress(), asdu);
    EXPECT_EQ(general.getObjectAddressLength(), objectLength);
    EXPECT_EQ(general.isTimeSyncEnabled(), timeSync);
    EXPECT_EQ(general.getLinkOption(), linkOption);
    EXPECT_EQ(general.getCommunicationDelay(), delay);
    EXPECT_EQ(general.isTimeSyncReceivingDisabled(), receivingDisabled);
    EXPECT_EQ(general.getPollingTimeout(), polling);
}

} // namespace

// The port under test has index 1 behind a default record, so a builder that always read the first
// port would fail. The ASDU address 300 must come through unchanged although its length is given
// as 1.
TEST(ChannelBuild, SlaveProtocolTakesThePortsAddressesAndTimingAndOneGeneralBlock)
{
    SetupFileBuilder file;
    PortRecord port;
    port.protocolCode = 0;
    port.iecSubVersion = 3;
    port.slaveLinkAddress = 7;
    port.slaveAsduAddress = 300;
    port.slaveAsduAddressLength = 1;
    port.slaveObjectAddressLength = 3;
    port.communicationDelayMs = 20;
    port.timesyncReceivingDisabled = true;
    port.linkOptionCode = 3;
    port.pollingTimeout = 1500;
    file.ports = {PortRecord(), port};
    BuildSetup setup;
    setup.Load(file);

    std::unique_ptr<CSetupProtocol> protocol = setup.configureSlaveProtocol(1);
    EXPECT_EQ(protocol->getType(), CSetupProtocol::IEC104_SLAVE);
    EXPECT_FALSE(protocol->isMaster());
    EXPECT_EQ(protocol->getDeviceNumber(), 0);
    // The sub version 3 selects IEC104_SLAVE but is not passed on as the sub type, which stays 0.
    // The master builder does pass it on.
    EXPECT_EQ(protocol->getProtocolSubType(), 0);
    EXPECT_FALSE(protocol->isConfigurationProtocol());
    EXPECT_EQ(protocol->getComment(), "protocol1");
    EXPECT_EQ(protocol->countSetupsByType(CSetupProtocolConfBase::GeneralConf), 1u);
    ExpectGeneral(*protocol, 7, 1, 300, 3, false, true, 20, true, 1500);
}

// For protocol code 0 the sub version picks the type. Code 20 with sub version 3 gives the same
// IEC104_SLAVE as code 0 does, but marks it as a configuration protocol.
TEST(ChannelBuild, SlaveProtocolTypeConfigurationFlagAndLinkOptionFollowThePortRecord)
{
    struct Case {
        uint16_t protocolCode;
        uint16_t iecSubVersion;
        uint8_t linkOptionCode;
        CSetupProtocol::EProtocol type;
        bool configuration;
        bool linkOption;
    };
    // The link option follows the lowest bit of its code: 0 and 2 give false, 1 and 3 give true.
    const Case cases[] = {
        {0, 0, 0, CSetupProtocol::IEC101_UB_SLAVE, false, false},
        {0, 1, 1, CSetupProtocol::IEC101_BALANCED, false, true},
        {20, 3, 2, CSetupProtocol::IEC104_SLAVE, true, false},
        {14, 0, 3, CSetupProtocol::WEB_SERVER, false, true},
        {8, 0, 0, CSetupProtocol::IEC62056_SLAVE, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocolCode);
        SetupFileBuilder file;
        PortRecord port;
        port.protocolCode = c.protocolCode;
        port.iecSubVersion = c.iecSubVersion;
        port.linkOptionCode = c.linkOptionCode;
        file.ports = {port};
        BuildSetup setup;
        setup.Load(file);
        std::unique_ptr<CSetupProtocol> protocol = setup.configureSlaveProtocol(0);
        EXPECT_EQ(protocol->getType(), c.type);
        EXPECT_EQ(protocol->isConfigurationProtocol(), c.configuration);
        EXPECT_EQ(getSetup<CSetupGeneralConf>(*protocol).getLinkOption(), c.linkOption);
    }
}

// Addresses, their lengths, the sub version and the time sync forwarding come from the subdevice
// record; link option, delay, receiving flag and polling timeout come from the port record.
// Forwarding disabled in the record becomes time sync enabled = false in the general block.
TEST(ChannelBuild, MasterProtocolTakesTheDevicesAddressesAndThePortsTiming)
{
    SetupFileBuilder file;
    PortRecord port = MasterPort(1);
    port.linkOptionCode = 1;
    port.communicationDelayMs = 15;
    port.timesyncReceivingDisabled = true;
    port.pollingTimeout = 800;
    file.ports = {port};
    SubdeviceRecord first = Device(0, 1);
    SubdeviceRecord device = Device(0, 1);
    device.linkAddress = 9;
    device.asduAddress = 513;
    device.asduAddressLength = 1;
    device.objectAddressLength = 3;
    device.iecSubVersion = 3;
    device.minuteTimesyncDisabled = false;
    device.timesyncForwardingDisabled = true;
    // The device under test is the second record, so its index 1 and its number 2 cannot be
    // mistaken for the first device's values.
    file.subdevices = {first, device};
    // One object record for each device, to match the object count of 1 that both declare.
    file.objects = {ObjectRecord::Ai(1), ObjectRecord::Ai(2)};
    BuildSetup setup;
    setup.Load(file);

    std::unique_ptr<CSetupProtocol> protocol = setup.configureMasterProtocol(0, 1);
    EXPECT_EQ(protocol->getType(), CSetupProtocol::IEC104_MASTER);
    EXPECT_TRUE(protocol->isMaster());
    EXPECT_EQ(protocol->getDeviceNumber(), 2);  // record index + 1
    EXPECT_EQ(protocol->getProtocolSubType(), 3);
    EXPECT_TRUE(protocol->isMinuteTimeSync());
    // Unlike the slave builder, which names its result protocol1 for port 1, this one leaves the
    // comment empty.
    EXPECT_EQ(protocol->getComment(), "");
    ExpectGeneral(*protocol, 9, 1, 513, 3, false, true, 15, true, 800);

    // The first device: minute time sync off, time sync forwarded.
    std::unique_ptr<CSetupProtocol> other = setup.configureMasterProtocol(0, 0);
    // This record keeps its default flags, so the two expectations also pin those defaults, both
    // opposite to what the other device sets.
    EXPECT_FALSE(other->isMinuteTimeSync());
    EXPECT_TRUE(getSetup<CSetupGeneralConf>(*other).isTimeSyncEnabled());
}

// Port code 1 leaves the choice to the device's sub version: 0, 1 and 2 give three different
// types. Code 3 gives MODBUS_MASTER whatever IEC type the sub version 2 stands for, and the
// unknown code 5 is treated like code 1, so sub version 2 yields IEC103_MASTER again.
TEST(ChannelBuild, MasterProtocolTypeFollowsThePortCodeAndTheDeviceSubVersion)
{
    struct Case {
        uint16_t portCode;
        uint16_t deviceSubVersion;
        CSetupProtocol::EProtocol type;
    };
    const Case cases[] = {
        {1, 0, CSetupProtocol::IEC101_UB_MASTER}, {1, 1, CSetupProtocol::IEC101_BALANCED},
        {1, 2, CSetupProtocol::IEC103_MASTER},    {3, 2, CSetupProtocol::MODBUS_MASTER},
        {11, 0, CSetupProtocol::SPABUS_MASTER},   {9, 0, CSetupProtocol::IEC62056_MASTER},
        {17, 0, CSetupProtocol::GPRS_MODEM},      {5, 2, CSetupProtocol::IEC103_MASTER},  // invalid code: IEC
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.portCode);
        SetupFileBuilder file;
        file.ports = {MasterPort(c.portCode)};
        SubdeviceRecord device = Device(0, 1);
        device.iecSubVersion = c.deviceSubVersion;
        file.subdevices = {device};
        file.objects = {ObjectRecord::Di(1)};
        // A fresh setup for each row, so nothing built for one case can influence the next.
        BuildSetup setup;
        setup.Load(file);
        EXPECT_EQ(setup.configureMasterProtocol(0, 0)->getType(), c.type);
    }
}

// The port number of a virtual device is a marker and not an index into the port records. With no
// port record to read, the link option is false, delay and polling timeout are 0 and receiving is
// disabled, while the addresses still come from the device.
TEST(ChannelBuild, VirtualDeviceProtocolReadsNoPortRecord)
{
    SetupFileBuilder file;  // no port records at all
    SubdeviceRecord device = Device(kavex::test::kVirtualDevicePort, 1);
    device.linkAddress = 4;
    device.asduAddress = 40;
    device.timesyncForwardingDisabled = false;
    file.subdevices = {device};
    file.objects = {ObjectRecord::Di(1)};
    BuildSetup setup;
    setup.Load(file);

    // Created after the load, so the check for no messages covers the protocol builder alone.
    kavex::test::LogCapture warnings("NErrorLogger");
    std::unique_ptr<CSetupProtocol> protocol = setup.configureMasterProtocol(102, 0);
    EXPECT_EQ(protocol->getType(), CSetupProtocol::VIRTUAL);
    // A virtual device is numbered 0 and not by record index plus one, which would give 1.
    EXPECT_EQ(protocol->getDeviceNumber(), 0);
    EXPECT_TRUE(protocol->isMaster());
    ExpectGeneral(*protocol, 4, 2, 40, 2, true, false, 0, true, 0);
    EXPECT_TRUE(warnings.Messages().empty());
}

TEST(ChannelBuild, ChannelsTakeRemoveSettingsReplaceTimeAndTheFirstMatchingRedundancyGroup)
{
    SetupFileBuilder file;
    file.general.initializationTimeout = 33;
    // Port numbers are port index + 1 in three 5-bit fields per group.
    file.general.redundancyGroup0Ports = 3;              // port 2
    // The low field holds 3 and the next one 2, so the value is 3 + 64 = 67. Port 2 is now in
    // groups 0 and 1, and the lower group has to win. A field of 0 names no port, which is why
    // numbers start at 1.
    file.general.redundancyGroup1Ports = 3 | (2u << 5);  // ports 2 and 1
    // The third field is used here, so all three field positions are covered across the groups.
    file.general.redundancyGroup2Ports = 4 << 10;        // port 3
    PortRecord port;
    port.protocolRemoveCount = 7;
    port.protocolRemoveTimeSec = 60;
    port.replaceTime = true;
    file.ports = {port, PortRecord(), PortRecord(), PortRecord()};
    BuildSetup setup;
    setup.Load(file);

    // Expected group by port index: port 0 is in none and gets -1, port 1 is found in the second
    // field of group 1, port 2 in group 0 first, and port 3 in group 2.
    const int32_t groups[] = {-1, 1, 0, 2};
    for (uint32_t p = 0; p < 4; ++p)
        EXPECT_EQ(setup.createChannel(p)->GetRedundancyGroup(), groups[p]) << p;

    std::unique_ptr<CSetupChannel> channel = setup.createChannel(0);
    EXPECT_EQ(channel->getTimeoutRemoveCount(), 7u);
    EXPECT_EQ(channel->getTimeoutRemoveTime(), 60u);
    EXPECT_EQ(channel->getInitializationTimeout(), 33u);
    EXPECT_FALSE(channel->isPriorityChannel());
    EXPECT_TRUE(channel->isReplaceTime());
    // The new channel is bare. Its comment, port setup and protocols have to be added by the
    // caller.
    EXPECT_EQ(channel->getComment(), "");
    EXPECT_EQ(channel->getPortSetup(), nullptr);
    EXPECT_EQ(channel->getProtocolCount(), 0u);

    // The internal channel has no port record, so its remove settings are a fixed 1 and 1. The
    // initialization timeout comes from the general record and is 33 here too.
    std::unique_ptr<CSetupChannel> internal = setup.createInternalChannel();
    EXPECT_EQ(internal->getTimeoutRemoveCount(), 1u);
    EXPECT_EQ(internal->getTimeoutRemoveTime(), 1u);
    EXPECT_EQ(internal->getInitializationTimeout(), 33u);
    EXPECT_EQ(internal->GetRedundancyGroup(), -1);
    EXPECT_FALSE(internal->isReplaceTime());
    EXPECT_EQ(internal->getComment(), "internalChannel");
}

// Without a forced role a slave port becomes a server and a master port a client. Flow control
// code 4 forces a client and 5 a server, whatever the master bit says. A record with an own
// address gets an alias interface; one without shares eth0.
TEST(ChannelBuild, InterfacesAndTcpIpPortSetupsFollowTheTcpIpRecords)
{
    using Gateway::Port::Network::TcpIpClientSetup;
    using Gateway::Port::Network::TcpIpServerSetup;

    SetupFileBuilder file;
    file.general.ipAddress = {10, 1, 2, 3};
    // With 16 the mask has 16 leading ones whether bits are counted from the host side or the
    // network side, so this value does not tell the two apart.
    file.general.hostBits = 16;
    file.general.defaultGateway = {10, 1, 0, 1};
    PortRecord slave;               // 0: slave, role by the master bit: server
    PortRecord master = MasterPort();  // 1: master: client
    PortRecord forcedClient;        // 2: slave forced to client
    forcedClient.flowControlCode = 4;
    PortRecord forcedServer = MasterPort();  // 3: master forced to server
    forcedServer.flowControlCode = 5;
    file.ports = {slave, master, forcedClient, forcedServer};
    TcpIpRecord r0;
    r0.portIndex = 0;
    r0.peerAddress = {192, 168, 1, 0};
    r0.tcpPort = 2404;
    TcpIpRecord r1;
    r1.portIndex = 1;
    r1.peerAddress = {172, 16, 0, 9};
    r1.ownAddress = {172, 16, 0, 2};
    // Twelve leading ones fill the first byte and half of the second, which gives 255 and 240 in
    // the expected mask.
    r1.prefixLength = 12;
    r1.tcpPort = 502;
    // The copy has no own address either, so port 2 shares the primary interface and no alias
    // eth0:2 may appear.
    TcpIpRecord r2 = r0;
    r2.portIndex = 2;
    TcpIpRecord r3 = r0;
    r3.portIndex = 3;
    r3.ownAddress = {10, 9, 9, 9};
    file.tcpIp = {r0, r1, r2, r3};
    BuildSetup setup;
    setup.Load(file);
    // Has to run before createPortSetup, since it registers the network setups that the calls
    // below return.
    setup.createInterfaces();

    const CSetupBase::InterfaceList& interfaces = setup.getInterfaces();
    ASSERT_EQ(interfaces.size(), 3u);
    EXPECT_EQ(interfaces[0]->GetName(), "eth0");
    EXPECT_EQ(interfaces[0]->GetIpAddress().ToDottedString(), "10.1.2.3");
    EXPECT_EQ(interfaces[0]->GetNetmask().ToDottedString(), "255.255.0.0");
    EXPECT_EQ(interfaces[0]->GetGateway().ToDottedString(), "10.1.0.1");
    EXPECT_EQ(interfaces[1]->GetName(), "eth0:1");
    EXPECT_EQ(interfaces[1]->GetIpAddress().ToDottedString(), "172.16.0.2");
    EXPECT_EQ(interfaces[1]->GetNetmask().ToDottedString(), "255.240.0.0");
    // The default gateway of the general record belongs to the primary interface; an alias gets
    // none.
    EXPECT_EQ(interfaces[1]->GetGateway().ToDottedString(), "0.0.0.0");
    // The alias is named after its port index and not after its place in the list, so the third
    // interface is eth0:3.
    EXPECT_EQ(interfaces[2]->GetName(), "eth0:3");
    EXPECT_EQ(&setup.getInterface("eth0:3"), interfaces[2].get());
    EXPECT_THROW(setup.getInterface("eth0:2"), std::runtime_error);

    // Every port of a record is now a network port whose setup is the
    // registered one.
    auto server0 = setup.createPortSetup(0);
    auto* s0 = dynamic_cast<TcpIpServerSetup*>(server0.get());
    ASSERT_NE(s0, nullptr);
    EXPECT_EQ(s0->GetInterface(), interfaces[0].get());
    EXPECT_EQ(s0->GetPortNumber(), 2404);
    EXPECT_EQ(s0->GetForceClose(), 1u);
    // The meaning of the peer address depends on the role: a server uses it as the mask for its
    // clients, while the client below uses it as the address to connect to.
    EXPECT_EQ(s0->GetClientIpMask().ToDottedString(), "192.168.1.0");

    auto client1 = setup.createPortSetup(1);
    auto* c1 = dynamic_cast<TcpIpClientSetup*>(client1.get());
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(c1->GetInterface(), interfaces[1].get());
    EXPECT_EQ(c1->GetIpAddress().ToDottedString(), "172.16.0.9");
    EXPECT_EQ(c1->GetPortNumber(), 502);

    EXPECT_NE(dynamic_cast<TcpIpClientSetup*>(setup.createPortSetup(2).get()), nullptr);
    auto server3 = setup.createPortSetup(3);
    auto* s3 = dynamic_cast<TcpIpServerSetup*>(server3.get());
    ASSERT_NE(s3, nullptr);
    EXPECT_EQ(s3->GetInterface(), interfaces[2].get());
}

// An all-zero address discards the whole primary configuration. The host bits and the gateway set
// here are ignored too, so address, mask and gateway always come from the same source.
TEST(ChannelBuild, PrimaryInterfaceWithoutAnAddressIsTheBuiltInOne)
{
    SetupFileBuilder file;
    file.general.ipAddress = {0, 0, 0, 0};
    file.general.hostBits = 3;
    file.general.defaultGateway = {10, 0, 0, 1};
    BuildSetup setup;
    setup.Load(file);
    setup.createInterfaces();
    ASSERT_EQ(setup.getInterfaces().size(), 1u);
    const auto& eth0 = *setup.getInterfaces().front();
    EXPECT_EQ(eth0.GetIpAddress().ToDottedString(), "192.168.0.111");
    EXPECT_EQ(eth0.GetNetmask().ToDottedString(), "255.255.255.0");
    EXPECT_EQ(eth0.GetGateway().ToDottedString(), "192.168.0.1");
}

TEST(ChannelBuild, TcpIpRecordsThatNameNoUsablePort)
{
    // Two records for one port stop the build.
    {
        SetupFileBuilder file;
        file.ports = {PortRecord()};
        TcpIpRecord record;
        record.portIndex = 0;
        // The same record twice: the first one registers port 0, and the second finds that index
        // taken and throws.
        file.tcpIp = {record, record};
        BuildSetup setup;
        setup.Load(file);
        try {
            setup.createInterfaces();
            FAIL() << "no exception";
        } catch (const std::logic_error& error) {
            // The comparison is exact, including the blank at the end of the message.
            EXPECT_STREQ(error.what(), "SetTcpIpConfig() index in use ");
        }
    }
    // A record for a port the file does not have is skipped with a warning:
    // no interface of its own, nothing registered, and the build goes on.
    {
        SetupFileBuilder file;
        file.ports = {PortRecord()};
        TcpIpRecord missing;
        missing.portIndex = 5;
        // With an own address the record would have produced a second interface if it had been
        // accepted, so the interface count below shows that it was skipped.
        missing.ownAddress = {10, 0, 0, 5};
        TcpIpRecord present;
        present.portIndex = 0;
        // The unusable record comes first, so the port setup for port 0 can only exist if the loop
        // carries on after the warning.
        file.tcpIp = {missing, present};
        BuildSetup setup;
        setup.Load(file);
        kavex::test::LogCapture warnings("NErrorLogger");
        setup.createInterfaces();
        EXPECT_EQ(setup.getInterfaces().size(), 1u);
        EXPECT_TRUE(warnings.ContainsFragment("CQv3Setup::createInterfaces"));
        EXPECT_NE(dynamic_cast<Gateway::Port::Network::TcpIpServerSetup*>(setup.createPortSetup(0).get()),
                  nullptr);
    }
}

} // namespace channel_build_test
