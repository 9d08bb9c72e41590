// The IEC protocol adapter over stand-in layers: the configuration record
// from the setup, the object records it sends, the ports it wires, the
// forwarding of steps and events, and the registration of only the types
// whose layers exist.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "LogCapture.h"
#include "ProtocolTestSupport.h"
#include "StandInLayers.h"
#include "iec/CConfigurationTable.h"
#include "iec/CEventQueue.h"
#include "iec/CProtocolIec.h"
#include "iec/Registration.h"
#include "object/xml/XMLNode.h"
#include "protocol/CChannel.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupChannel.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/CSetupSlaveObjects.h"

namespace {

using namespace kavex::test;
using kavex::test::iec::EchoLink;
using kavex::test::iec::StandInLayers;

SetupNode Device(const std::string& protocolXml)
{
    return SetupNode(XMLNode::parseString(("<Device>" + protocolXml + "</Device>").c_str(), "Device"));
}

class ProtocolIec : public ::testing::Test {
protected:
    ProtocolIec()
    {
        for (int i = 0; i < 3; ++i) {
            ports.push_back(std::make_shared<MemoryPort>("port" + std::to_string(i)));
            channel.AddPort(ports.back());
        }
    }
    CIecDataLayer& Stack(CProtocolIec& p) { return *static_cast<CIecDataLayer*>(p.getEngine()); }

    StandInLayers layers;
    FakeCore core;
    CSetupChannel channelSetup{3, 60, 10, false, -1, false};
    CChannel channel{&core, &channelSetup, SetupNode()};
    std::vector<std::shared_ptr<MemoryPort>> ports;
};

TEST_F(ProtocolIec, WithoutAGeneralBlockTheDefaultsAndTheXmlLinkAddressApply)
{
    LogCapture log;
    CSetupProtocol setup(CSetupProtocol::IEC104_SLAVE, 1, false, 0);
    auto* slave = setup.addSetup(std::make_unique<CSetupSlaveObjects>(&core.objects));
    slave->addDigitalInput(core.objects.getDigitalInput(1), 65535, 7);
    slave->addDigitalInput(core.objects.getDigitalInput(2), 65536, 1);  // beyond two octets
    slave->addDigitalInput(core.objects.getDigitalInput(3), 0, 1);      // address 0
    CProtocolIec p(&channel, &setup,
                   Device("<Protocol><Address><LinkAddress>7</LinkAddress></Address><k>12</k><w>x</w></Protocol>"));
    EXPECT_TRUE(log.Contains("general conf not found"));
    ASSERT_NE(nullptr, p.getEngine());
    EXPECT_EQ("104 S 7", p.getProtocolIdString());
    const SIecConf& conf = p.GetStackConf();
    EXPECT_EQ(20u, conf.type);
    EXPECT_EQ(1u, conf.asduAddress);
    EXPECT_EQ(2u, conf.asduAddressLength);
    EXPECT_EQ(2u, conf.objectAddressLength);
    EXPECT_EQ(500u, conf.pollingTimeout);
    EXPECT_EQ(20u, conf.timeoutRemoveTime());
    EXPECT_EQ(3u, conf.timeoutRemoveCount());  // from the channel
    EchoLink& link = StandInLayers::Link(p.getEngine());
    EXPECT_EQ(12u, link.settings.k);
    EXPECT_EQ(1u, link.settings.w);  // not a number: the default
    EXPECT_TRUE(link.settings.twoOctetCause);
    CConfigurationEngine& objects = *Stack(p).GetSlaveConfiguration();
    EXPECT_EQ(1u, objects.getNumberOfDiObjects());
    EXPECT_EQ(0, objects.searchDiObjectByAddress(65535));

    // A 104 link keeps one port buffer per port, each wired to its port.
    EXPECT_EQ(3u, link.GetPortBufferCount());
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ports[i].get(), link.GetPortBuffer(i)->m_port);
        EXPECT_FALSE(link.GetPortBuffer(i)->IsNetworkPort());
    }
}

TEST_F(ProtocolIec, ABalancedProtocolSendsBothObjectSetsAndForcesItsRemoveTime)
{
    CSetupProtocol setup(CSetupProtocol::IEC101_BALANCED, 1, true, 0);
    setup.addSetup(std::make_unique<CSetupGeneralConf>(5, 1, 9, 1, true, true, 0, false, 700));
    auto* master = setup.addSetup(std::make_unique<CSetupMasterObjects>());
    master->addDigitalInput(core.objects.getDigitalInput(1), 255, 0, "");
    master->addDigitalInput(core.objects.getDigitalInput(2), 256, 0, "");
    master->addDigitalOutput(core.objects.getDigitalOutput(1), 20, 0, true, true, "");
    master->addAnalogOutput(core.objects.getAnalogOutput(0), 30, 0, 0, 1, 0, 1, false, 0, "");
    auto* slave = setup.addSetup(std::make_unique<CSetupSlaveObjects>(&core.objects));
    slave->addCounterInput(core.objects.getCounterInput(0), 40);
    SetupNode device = Device("<Protocol><TimeoutRemoveTime>30</TimeoutRemoveTime></Protocol>");
    CProtocolIec p(&channel, &setup, device);
    ASSERT_NE(nullptr, p.getEngine());
    EXPECT_EQ("101 B 5", p.getProtocolIdString());
    EXPECT_EQ(10u, p.GetStackConf().type);
    EXPECT_EQ(700u, p.GetStackConf().pollingTimeout);
    EXPECT_EQ(60u, p.GetStackConf().timeoutRemoveTime());
    EXPECT_TRUE(p.GetStackConf().flag(SIecConf::kIsMaster));
    EXPECT_STREQ("0", p.getProtocolNode().GetChild("TimeoutRemoveTime").GetText());
    CConfigurationEngine& m = *Stack(p).GetMasterConfiguration();
    EXPECT_EQ(1u, m.getNumberOfDiObjects());  // 256 does not fit one octet
    EXPECT_EQ(0, m.searchDiObjectByAddress(255));
    SIecDoObject d;
    m.getDoObjectConf(0, &d);
    EXPECT_EQ(46, d.octets[1]);
    EXPECT_EQ(0u, m.getNumberOfAoObjects());  // master set-points are never sent
    EXPECT_EQ(1u, Stack(p).GetSlaveConfiguration()->getNumberOfCiObjects());

    // The serial link keeps one buffer for all ports: the last port is its
    // port, and any port's opening restarts it.
    EchoLink& link = StandInLayers::Link(p.getEngine());
    EXPECT_EQ(1u, link.GetPortBufferCount());
    EXPECT_EQ(ports[2].get(), link.GetPortBuffer(0)->m_port);
    CSetupProtocol missing(CSetupProtocol::IEC101_BALANCED, 2, true, 0);
    CProtocolIec q(&channel, &missing, Device("<Protocol/>"));
    EXPECT_STREQ("0", q.getProtocolNode().GetChild("TimeoutRemoveTime").GetText());
}

TEST_F(ProtocolIec, TheCauseLengthIsReadFor101Only)
{
    struct Case {
        CSetupProtocol::EProtocol type;
        const char* length;
        bool twoOctets;
    } cases[] = {
        {CSetupProtocol::IEC101_UB_MASTER, "2", true},  {CSetupProtocol::IEC101_UB_MASTER, "1", false},
        {CSetupProtocol::IEC101_BALANCED, "3", false},  {CSetupProtocol::IEC101_UB_SLAVE, nullptr, false},
        {CSetupProtocol::IEC103_MASTER, "2", false},    {CSetupProtocol::IEC104_MASTER, "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << (c.length ? c.length : "none"));
        CSetupProtocol setup(c.type, 1, true, 0);
        std::string address = c.length ? std::string("<Address><CauseOfTransmissionLength>") + c.length +
                                             "</CauseOfTransmissionLength></Address>"
                                       : std::string();
        CProtocolIec p(&channel, &setup, Device("<Protocol>" + address + "</Protocol>"));
        ASSERT_NE(nullptr, p.getEngine());
        EXPECT_EQ(c.twoOctets, StandInLayers::Link(p.getEngine()).settings.twoOctetCause);
    }
}

// A port's new connection is served with its buffer set for it (sequence
// numbers back to 0, a 104 master's idle timer stopped, the connection's
// identity); the closed notification of the served connection makes the
// link's communication bad.
TEST_F(ProtocolIec, PortSignalsReachTheBuffersOnTheStrand)
{
    CSetupProtocol setup(CSetupProtocol::IEC104_MASTER, 1, true, 0);
    CProtocolIec p(&channel, &setup, Device("<Protocol/>"));
    ASSERT_NE(nullptr, p.getEngine());
    EXPECT_EQ(21u, p.GetStackConf().type);
    EchoLink& link = StandInLayers::Link(p.getEngine());
    CPortBuffer& buffer = *link.GetPortBuffer(0);
    buffer.SetSendSequence(9);
    link.CommunicationOk();
    ports[0]->PortIsOpen();
    core.driver.Settle();
    EXPECT_EQ(0, buffer.GetSendSequence());
    EXPECT_TRUE(buffer.IsIdleTimeout());  // a 104 master stops its idle timer
    EXPECT_EQ(ports[0]->GetConnectionId(), buffer.GetConnectionId());
    EXPECT_EQ(ports[0]->GetConnectionId(), channel.GetServedConnection(0));
    EXPECT_TRUE(link.IsCommunicationOk());
    ports[0]->closed();
    core.driver.Settle();
    EXPECT_FALSE(link.IsCommunicationOk());
}

// The closed handler of a connection that a later one replaced before the
// handler ran does nothing to the later one.
TEST_F(ProtocolIec, ClosedHandlerOfAnEarlierConnectionLeavesTheLaterOneAlone)
{
    CSetupProtocol setup(CSetupProtocol::IEC104_SLAVE, 1, false, 0);
    CProtocolIec p(&channel, &setup, Device("<Protocol/>"));
    ASSERT_NE(nullptr, p.getEngine());
    EchoLink& link = StandInLayers::Link(p.getEngine());
    ports[0]->PortIsOpen();
    core.driver.Settle();
    const uint64_t first = channel.GetServedConnection(0);

    ports[0]->closed();      // its handler waits on the strand
    ports[0]->PortIsOpen();  // the reconnect, served by the next step
    channel.channelMain();
    EXPECT_EQ(first + 1, channel.GetServedConnection(0));
    link.CommunicationOk();  // the new connection's traffic
    core.driver.Settle();
    EXPECT_TRUE(link.IsCommunicationOk());
}

// A protocol destroyed while its ports reconnect: the reconnect's handlers
// already queued on the strand and every later one find it gone (the
// sanitizer watches its freed buffers), its connections end with it, and a
// protocol that stays on the same ports is still served.
TEST_F(ProtocolIec, AProtocolDestroyedWhileItsPortReconnectsIsNeverCalled)
{
    for (const auto type : {CSetupProtocol::IEC101_UB_SLAVE, CSetupProtocol::IEC103_MASTER,
                            CSetupProtocol::IEC104_SLAVE}) {
        SCOPED_TRACE(static_cast<int>(type));
        CSetupProtocol setup(type, 1, false, 0);
        CProtocolIec staying(&channel, &setup, Device("<Protocol/>"));
        ASSERT_NE(nullptr, staying.getEngine());
        CPortBuffer& stayingBuffer = *StandInLayers::Link(staying.getEngine()).GetPortBuffer(0);
        std::vector<std::size_t> slots;
        for (const auto& port : ports)
            slots.push_back(port->opened.num_slots() + port->closed.num_slots());

        auto leaving = std::make_unique<CProtocolIec>(&channel, &setup, Device("<Protocol/>"));
        ASSERT_NE(nullptr, leaving->getEngine());
        for (std::size_t i = 0; i < ports.size(); ++i)
            EXPECT_EQ(slots[i] + 1, ports[i]->opened.num_slots() + ports[i]->closed.num_slots());
        for (const auto& port : ports) {
            port->closed();
            port->PortIsOpen();
        }
        leaving.reset();
        for (std::size_t i = 0; i < ports.size(); ++i)
            EXPECT_EQ(slots[i], ports[i]->opened.num_slots() + ports[i]->closed.num_slots());
        for (const auto& port : ports) {
            port->closed();
            port->PortIsOpen();
        }
        stayingBuffer.SetSendSequence(9);
        core.driver.Settle();
        EXPECT_EQ(0, stayingBuffer.GetSendSequence());
    }
}

TEST_F(ProtocolIec, StepsAndEventsAreForwarded)
{
    CSetupProtocol setup(CSetupProtocol::IEC101_UB_SLAVE, 1, false, 0);
    CProtocolIec p(&channel, &setup, Device("<Protocol/>"));
    ASSERT_NE(nullptr, p.getEngine());
    const uint8_t rx[] = {0x10, 0x5B, 0x01, 0x5C, 0x16};
    uint8_t tx[8];
    uint32_t txLength = 0;
    EXPECT_EQ(1, p.ProcessData(rx, 5, tx, txLength, sizeof tx));
    EXPECT_EQ(5u, txLength);
    const uint8_t image[12] = {};
    p.PutEvent(1000, image, 12);
    EXPECT_EQ(1u, Stack(p).GetCoreToProtocolQueue()->getNumberOfEvents());
    Stack(p).GetProtocolToCoreQueue()->insertEvent(CEventQueue::CEvent(600, image, 12));
    uint8_t event[16];
    uint32_t size = 0;
    EXPECT_EQ(600u, p.GetEvent(event, size, sizeof event));
    EXPECT_EQ(12u, size);
    EXPECT_EQ(0u, p.GetEvent(event, size, sizeof event));
}

TEST_F(ProtocolIec, WithoutAStackNothingIsForwarded)
{
    LogCapture log;
    CSetupProtocol setup(CSetupProtocol::MODBUS_MASTER, 1, true, 0);
    CProtocolIec p(&channel, &setup, Device("<Protocol/>"));
    EXPECT_TRUE(log.Contains("unknown protocol version: 5"));
    EXPECT_EQ(nullptr, p.getEngine());
    uint8_t tx[4];
    uint32_t txLength = 77;
    EXPECT_EQ(0, p.ProcessDataEx(nullptr, 0, tx, txLength, 4, 0, true));
    EXPECT_EQ(77u, txLength);
    uint32_t size = 0;
    EXPECT_EQ(0u, p.GetEvent(tx, size, 4));
    p.PutEvent(1000, tx, 4);
}

TEST(IecRegistration, EveryIecTypeIsRegisteredWithItsLayers)
{
    // The gateway's registration brings its own link and application layers,
    // so every IEC protocol type can be built.
    ProtocolFactory& factory = ProtocolFactory::Instance();
    Gateway::Iec::RegisterProtocols();
    for (uint32_t type : {0u, 1u, 2u, 3u, 4u, 9u}) {
        EXPECT_TRUE(factory.IsRegistered(type)) << type;
        uint32_t stackType = 0;
        int32_t kind = 0;
        CProtocolIec::StackSelectors(type, stackType, kind);
        EXPECT_TRUE(IecStackCanBuild(stackType, kind)) << type;
    }
}

} // namespace
