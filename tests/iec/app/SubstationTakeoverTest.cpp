// One box of a pair of gateways whose 104 controlling station polls a
// substation of lib60870-C (an independent IEC 60870-5-104 stack, a test peer
// only) that serves one connection at a time, through the real socket
// manager on 127.0.0.1. While the box may not act its channel holds no
// connection to the substation; once it may it connects at once, starts
// data transfer and interrogates once, and the substation's values land in
// the database good; once it may not any more the connection ends. The
// substation judges: its connection events and every APCI it received.
//
// The fake clock stands while the box takes over: no timer of the protocol
// (t1, t3, a retry delay, the polling timeout) has to run out for the
// values to arrive. While the box stands by, the clock runs on by more than
// every one of them, so a timer left armed from before would run out the
// moment the box acts.
#ifdef KAVEX_HAVE_LIB60870

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include "cs104_slave.h"
}

#include "FakeClock.h"
#include "LogCapture.h"
#include "SettingsOverride.h"
#include "Station104.h"
#include "iec/link104/PeerLoop.h"
#include "port/network/SocketManagerImpl.h"
#include "port/network/TcpIpClientSetup.h"
#include "port/network/TcpIpPort.h"
#include "protocol/ProtocolFactory.h"
#include "system/ActingGate.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace substation_takeover_test {

using namespace kavex::test::iec;
using kavex::test::FakeClock;
using kavex::test::LogCapture;
using Ring = Gateway::Port::CircularBufferTemplate<65535>;

constexpr const char* kNoneLine = "no connection to the device: this gateway is the standby of its pair";
constexpr uint32_t kPoints = 8;

void MayAct(bool may)
{
    Gateway::System::SetActingLease(may ? Gateway::System::SteadyMs() + 3600 * 1000 : 0);
}

// What the substation saw, in order: its connections ("opened", "closed"),
// the U frames it received ("STARTDT", "STOPDT", "TESTFR") and the ASDUs of
// the controlling station by kind ("GI", "clock", or the type's number).
struct SubstationRecord {
    std::vector<std::string> seen;
    int interrogations = 0;
    CS101_AppLayerParameters parameters = nullptr;

    int Count(const std::string& what) const { return static_cast<int>(std::count(seen.begin(), seen.end(), what)); }
};

bool OnInterrogation(void* parameter, IMasterConnection connection, CS101_ASDU asdu, uint8_t qoi)
{
    auto* record = static_cast<SubstationRecord*>(parameter);
    ++record->interrogations;
    IMasterConnection_sendACT_CON(connection, asdu, qoi != IEC60870_QOI_STATION);
    CS101_ASDU values =
        CS101_ASDU_create(record->parameters, false, CS101_COT_INTERROGATED_BY_STATION, 0, 1, false, false);
    for (uint32_t i = 0; i < kPoints; ++i) {
        InformationObject io = reinterpret_cast<InformationObject>(
            SinglePointInformation_create(nullptr, static_cast<int>(100 + i), i % 2 == 0, 0));
        CS101_ASDU_addInformationObject(values, io);
        InformationObject_destroy(io);
    }
    IMasterConnection_sendASDU(connection, values);
    CS101_ASDU_destroy(values);
    IMasterConnection_sendACT_TERM(connection, asdu);
    return true;
}

bool OnClockSync(void*, IMasterConnection, CS101_ASDU, CP56Time2a) { return true; }

void OnConnectionEvent(void* parameter, IMasterConnection, CS104_PeerConnectionEvent event)
{
    auto* record = static_cast<SubstationRecord*>(parameter);
    if (event == CS104_CON_EVENT_CONNECTION_OPENED)
        record->seen.emplace_back("opened");
    else if (event == CS104_CON_EVENT_CONNECTION_CLOSED)
        record->seen.emplace_back("closed");
}

void OnRawMessage(void* parameter, IMasterConnection, uint8_t* msg, int size, bool sent)
{
    auto* record = static_cast<SubstationRecord*>(parameter);
    if (sent || size < 6)
        return;
    if ((msg[2] & 0x03) == 0x03) {
        switch (msg[2]) {
        case 0x07: record->seen.emplace_back("STARTDT"); break;
        case 0x13: record->seen.emplace_back("STOPDT"); break;
        case 0x43: record->seen.emplace_back("TESTFR"); break;
        default: break;
        }
    } else if ((msg[2] & 0x01) == 0 && size > 6) {
        const int type = msg[6];
        record->seen.emplace_back(type == C_IC_NA_1 ? "GI" : type == C_CS_NA_1 ? "clock" : std::to_string(type));
    }
}

class SubstationTakeover : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The box starts as the standby of its pair, as every side does.
        MayAct(false);
        // The option's default, as the gateway's options give it.
        settings.SetValue("protocol.periodical-gi.offset", std::string("00:05:00"));
        ::Iec::RegisterLinkLayers();
        Gateway::Iec::RegisterIec101DataLayer();
        serverPort = Tcp::Listen().port; // a free port for the substation
        StartSubstation();

        setup.addSetup(std::make_unique<CSetupGeneralConf>(1, 2, 1, 3, true, false, 0, false, 500));
        masterObjects = setup.addSetup(std::make_unique<CSetupMasterObjects>());
        for (uint32_t i = 0; i < kPoints; ++i)
            masterObjects->addDigitalInput(core.objects.getDigitalInput(i), 100 + i, 0, "");
        portSetup = std::make_unique<Gateway::Port::Network::TcpIpClientSetup>(
            nullptr, Gateway::Port::Network::IpAddress("127.0.0.1"), serverPort);
        port = std::make_shared<Gateway::Port::Network::TcpIpPort>(&sockets, portSetup.get(), &buffers);
        channel.AddPort(port);
        ProtocolFactory::AddMasterLinksToIndexMaps(channel, setup);
        deviceNode = SetupNode(XMLNode::parseString(
            "<Device><Protocol><Type isMaster=\"1\"/><TimeSync isEnabled=\"1\"/><k>12</k><w>8</w></Protocol></Device>",
            "Device"));
        protocol = std::make_unique<CProtocolIec>(&channel, &setup, deviceNode);
        protocol->SetSetupNode(deviceNode);
        protocol->Configure(deviceNode.GetChild("Protocol"));
        protocol->setId("substation");
        protocol->setEventBufferId(core.database->registerNewEventBuffer());
        core.protocols.push_back(protocol.get());

        sockets.SetSelectTimeout(5);
        sockets.Start();
        // As the gateway starts a master's channel: its port writes only
        // while the side may act, and is registered with the socket manager,
        // which makes no connection for a standby.
        channel.CoreConfigured();
        channel.sendGatewayInitializationToProtocols();
        ASSERT_TRUE(Run([&] { return log.Count(kNoneLine, "INFO") == 1; })) << "the standby connected";
    }
    void TearDown() override
    {
        sockets.RequestStop();
        sockets.Join();
        StopSubstation();
        Gateway::System::ClearActingGate();
    }
    void StartSubstation()
    {
        server = CS104_Slave_create(10, 10);
        CS104_Slave_setLocalAddress(server, "127.0.0.1");
        CS104_Slave_setLocalPort(server, serverPort);
        // One connection at a time: the next waits in the listener's queue.
        CS104_Slave_setMaxOpenConnections(server, 1);
        CS104_Slave_setServerMode(server, CS104_MODE_SINGLE_REDUNDANCY_GROUP);
        record.parameters = CS104_Slave_getAppLayerParameters(server);
        CS104_Slave_setInterrogationHandler(server, OnInterrogation, &record);
        CS104_Slave_setClockSyncHandler(server, OnClockSync, &record);
        CS104_Slave_setConnectionEventHandler(server, OnConnectionEvent, &record);
        CS104_Slave_setRawMessageHandler(server, OnRawMessage, &record);
        CS104_Slave_startThreadless(server);
        ASSERT_TRUE(CS104_Slave_isRunning(server));
    }
    void StopSubstation()
    {
        if (server == nullptr)
            return;
        CS104_Slave_stopThreadless(server);
        CS104_Slave_destroy(server);
        server = nullptr;
    }
    // One pass of the gateway's main tick for the channel, and one of the
    // substation.
    void Pump()
    {
        if (server != nullptr)
            CS104_Slave_tick(server);
        channel.channelMain();
        core.RunReady();
        core.database->scanActiveEvents();
    }
    bool Run(const std::function<bool()>& done, int seconds = 5) { return RunUntil([&] { Pump(); }, done, seconds); }
    // The box stands by for a minute of the fake clock, more than t1, t3,
    // every retry delay and the polling timeout, stepped as the main tick
    // steps it.
    void StandBy()
    {
        for (int i = 0; i < 600; ++i) {
            clock.AdvanceMs(100);
            Pump();
        }
    }
    // Every point holds the value the substation's interrogation gave, good.
    bool AllGood()
    {
        for (uint32_t i = 0; i < kPoints; ++i) {
            Database::SDigitalInput value;
            core.database->getDigitalInputValue(i, value);
            if (value.invalid || value.notTopical || value.value != (i % 2 == 0 ? 2 : 1))
                return false;
        }
        return true;
    }

    FakeClock clock;  // stands unless a test moves it
    kavex::test::SettingsOverride settings;
    LogCapture log{""};
    RigCore core;
    libcpp::Communication::ThreadSafeBuffer in{new Ring};
    libcpp::Communication::ThreadSafeBuffer out{new Ring};
    Gateway::Port::IoBufferImpl buffers{&in, &out};
    std::unique_ptr<Gateway::Port::Network::TcpIpClientSetup> portSetup;
    std::shared_ptr<Gateway::Port::Network::TcpIpPort> port;
    Gateway::Port::Network::SocketManagerImpl sockets;
    CChannel channel{&core, nullptr, SetupNode()};
    CSetupProtocol setup{CSetupProtocol::IEC104_MASTER, 1, true, 0};
    CSetupMasterObjects* masterObjects = nullptr;
    SetupNode deviceNode;
    std::unique_ptr<CProtocolIec> protocol;
    CS104_Slave server = nullptr;
    uint16_t serverPort = 0;
    SubstationRecord record;
};

// Standby, takeover, yield, standby, takeover: each takeover connects at
// once, starts data transfer and interrogates once, and the values are good
// with the fake clock standing; the yield ends the connection at once, with
// no STOPDT (the port writes nothing once the side may not act; the
// substation keeps what it sent unconfirmed for the next connection, the
// other box's); nothing counts as a failure of the substation.
TEST_F(SubstationTakeover, ConnectsStartsAndInterrogatesOnceAtEachTakeover)
{
    StandBy();
    EXPECT_EQ(record.seen, std::vector<std::string>{}) << "the standby reached the substation";

    for (int takeover = 1; takeover <= 2; ++takeover) {
        SCOPED_TRACE("takeover " + std::to_string(takeover));
        MayAct(true);
        ASSERT_TRUE(Run([&] { return record.interrogations == takeover && AllGood(); }))
            << ::testing::PrintToString(record.seen);
        MayAct(false);
        ASSERT_TRUE(Run([&] { return record.Count("closed") == takeover; })) << ::testing::PrintToString(record.seen);
        StandBy();
        EXPECT_TRUE(AllGood()) << "a planned close took the values' quality";
    }
    // Per takeover: connected, STARTDT, one interrogation, closed; no test
    // frame (t3 ran out while the box stood by, not while it acted), no
    // second connection of the standby.
    EXPECT_EQ(record.seen, (std::vector<std::string>{"opened", "STARTDT", "GI", "closed", "opened", "STARTDT", "GI",
                                                     "closed"}));
    EXPECT_EQ(log.WarningsAndErrors(), "");
    EXPECT_FALSE(log.ContainsFragment("Remove from polling"));
    EXPECT_FALSE(log.ContainsFragment("GI brought no answer"));
    EXPECT_EQ(protocol->getTimeoutCounter(), 0u);
    EXPECT_FALSE(protocol->isRemovedFromPolling());
}

// The substation refuses the connection when the box takes over: the port
// retries after its delays, with one warning; the station counts as lost
// once no connection was made for t3 (the remove time, 20 s), as after a
// connection lost while acting, not before, and its objects go not topical
// then;
// once the substation listens again the next retry connects, and data
// transfer, the interrogation and good values follow.
TEST_F(SubstationTakeover, ASubstationThatRefusesAtTheTakeoverIsRetriedAndCountsAsLostAfterT3)
{
    MayAct(true);
    ASSERT_TRUE(Run([&] { return record.interrogations == 1 && AllGood(); }));
    MayAct(false);
    ASSERT_TRUE(Run([&] { return record.Count("closed") == 1; }));
    StandBy();
    StopSubstation();

    log.Clear();
    MayAct(true);
    ASSERT_TRUE(Run([&] { return log.ContainsFragment("Failed to connect to 127.0.0.1:"); }));
    // Every point not topical, its value kept.
    const auto notTopical = [&] {
        for (uint32_t i = 0; i < kPoints; ++i) {
            Database::SDigitalInput value;
            core.database->getDigitalInputValue(i, value);
            if (!value.notTopical || value.value != (i % 2 == 0 ? 2 : 1))
                return false;
        }
        return true;
    };
    // Just short of t3 the station still counts: its values stay good.
    for (int ms = 0; ms < 19900; ms += 100) {
        clock.AdvanceMs(100);
        Pump();
    }
    EXPECT_FALSE(protocol->isRemovedFromPolling());
    EXPECT_TRUE(AllGood());
    // Past t3: out of polling, its objects not topical.
    for (int ms = 0; ms < 1200 && !protocol->isRemovedFromPolling(); ms += 100) {
        clock.AdvanceMs(100);
        Pump();
    }
    ASSERT_TRUE(protocol->isRemovedFromPolling());
    ASSERT_TRUE(Run(notTopical));

    // The clock runs until the next retry has connected, then stands: data
    // transfer and the interrogation wait for no timer.
    StartSubstation();
    ASSERT_TRUE(Run(
        [&] {
            clock.AdvanceMs(100);
            return record.Count("opened") == 2;
        },
        10));
    ASSERT_TRUE(Run([&] { return record.interrogations == 2 && AllGood(); }));
    EXPECT_EQ(record.seen, (std::vector<std::string>{"opened", "STARTDT", "GI", "closed", "opened", "STARTDT", "GI"}));
    // One warning for the refusals (the retries log DEBUG), one error for
    // the station's loss.
    const std::string warnings = log.WarningsAndErrors();
    EXPECT_EQ(warnings.rfind("WARN Failed to connect to 127.0.0.1:", 0), 0u) << warnings;
    EXPECT_EQ(warnings.substr(warnings.find('\n') + 1), "ERROR Remove from polling\n") << warnings;
}

} // namespace substation_takeover_test

#endif
