// The configuration pass: channels, protocols and ports from the setup,
// the system channel, the database, the files the pass writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <log4cxx/logger.h>

#include "CoreFixture.h"
#include "LogCapture.h"
#include "Wait.h"
#include "database/engine/CDatabaseEngine.h"
#include "port/network/LoopbackPeer.h"
#include "protocol/CChannel.h"
#include "protocol/ProtocolFactory.h"
#include "protocol/TransparentChannel.h"
#include "setup/model/CSetupChannel.h"
#include "setup/model/CSetupProtocol.h"
#include "system/grants/MachineGrants.h"

using namespace kavex::test;

namespace {

const char* const kDefaultZone = "EET+2EEST+1,M3.5.0/03:00:00,M10.5.0/04:00:00";

std::string Channel(int number, int ports, const std::string& extra = "")
{
    std::string text = "<Channel id=\"chan_" + std::to_string(number) + "\">" + extra;
    for (int i = 0; i < ports; ++i)
        text += "<Port class=\"Fake\"/>";
    return text + "<Device id=\"dev_" + std::to_string(number) + "_0\"><Protocol/></Device></Channel>";
}

} // namespace

// A small XML setup: the channels are "chan_0" and "chan_1", the protocols
// "prot_<n>_<d>" registered also as "dev_<n>_<d>", port i of channel n has
// number 1000 * i + n + 1, and each protocol has its own event buffer.
TEST_F(CoreTest, SmallSetupGivesIdsPortNumbersAndBuffers)
{
    setup->Fill = [](FakeSetup& s) {
        s.AddChannel({kMasterType});
        s.AddChannel({kSlaveType}, false);
    };
    Build(SetupXml(Channel(0, 3) + Channel(1, 1)));
    core->Configure();

    ASSERT_EQ(core->GetChannels().size(), 2u);
    ASSERT_EQ(core->Protocols().size(), 2u);
    EXPECT_EQ(core->Protocols()[0]->getId(), "prot_0_0");
    EXPECT_EQ(core->Protocols()[1]->getId(), "prot_1_0");
    for (const char* id : {"prot_0_0", "dev_0_0", "prot_1_0", "dev_1_0"})
        EXPECT_NO_THROW(core->GetObjectLocator().Get<CProtocol>(id)) << id;
    EXPECT_EQ(core->GetChannels()[0]->getSetupNode().GetAttribute("id"), std::string("chan_0"));
    for (uint32_t number : {1u, 1001u, 2001u, 2u})
        EXPECT_NO_THROW(core->GetPort(number)) << number;
    EXPECT_EQ(&core->GetPort(1001), core->GetChannels()[0]->GetPortByIndex(1));
    EXPECT_THROW(core->GetPort(1002), std::runtime_error);
    try {
        core->GetPort(3001);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Failed to get port, because port 3001 doesn't exist.");
    }
    EXPECT_NE(core->Protocols()[0]->getEventBufferId(), core->Protocols()[1]->getEventBufferId());
    EXPECT_TRUE(core->IsConfigured());
    EXPECT_TRUE(core->GetPortManager().IsIoThreadRunning());
}

// Masters first, then slaves, each keeping its setup index as its number; a
// channel element of type "Transparent" makes a transparent channel. A
// channel without protocols whose element names a port is reported by both
// loops as an error and the others are still built; one without protocols
// and without ports (the formula channel of a setup without formulas) is no
// error.
TEST_F(CoreTest, ChannelOrderClassesAndFailures)
{
    setup->Fill = [](FakeSetup& s) {
        s.AddChannel({kSlaveType}, false);
        s.AddChannel({kMasterType});
        s.AddChannel({});
        s.AddChannel({kMasterType});
        s.AddChannel({});
    };
    LogCapture log("Gateway.Setup");
    Build(SetupXml(Channel(0, 1) + Channel(1, 1) + Channel(3, 1, "<p n=\"type\" v=\"Transparent\"/>") +
                   Channel(4, 1)));
    core->Configure();

    ASSERT_EQ(core->GetChannels().size(), 3u);
    EXPECT_EQ(core->GetChannels()[0]->getSetupNode().GetAttribute("id"), std::string("chan_1"));
    EXPECT_EQ(core->GetChannels()[1]->getSetupNode().GetAttribute("id"), std::string("chan_3"));
    EXPECT_EQ(core->GetChannels()[2]->getSetupNode().GetAttribute("id"), std::string("chan_0"));
    EXPECT_NE(dynamic_cast<TransparentChannel*>(core->GetChannels()[1]), nullptr);
    int reports = 0;
    for (const CapturedLine& line : log.Lines()) {
        if (line.message == "Configure() create channel 4 and protocols, no protocols") {
            EXPECT_EQ(line.level, "ERROR");
            ++reports;
        }
        EXPECT_EQ(line.message.find("create channel 2"), std::string::npos) << line.message;
    }
    EXPECT_EQ(reports, 2);
}

// The configuration pass leaves out exactly the channels the shared rule
// names (the rule the setup tool's check judges channels by): master
// channels of types 16 and 402, slave channels of types 15 and 402; every
// other channel is made, also one whose protocol no library registered.
TEST_F(CoreTest, ChannelsLeftOutAreThoseTheSharedRuleNames)
{
    struct Case {
        uint32_t type;
        bool master;
    };
    std::vector<Case> cases;
    for (const uint32_t type : {kSlaveType, kMasterType, 15u, 16u, 401u, 402u})
        for (const bool master : {true, false})
            cases.push_back({type, master});
    setup->Fill = [&cases](FakeSetup& s) {
        for (const Case& c : cases)
            s.AddChannel({c.type}, c.master);
    };
    std::string channels;
    for (std::size_t i = 0; i < cases.size(); ++i)
        channels += Channel(static_cast<int>(i), 1);
    Build(SetupXml(channels));
    core->Configure();

    std::set<std::string> made;
    for (const auto* list : {&core->GetChannels(), &core->GetPriorityChannels()})
        for (CChannel* channel : *list)
            made.insert(channel->getSetupNode().GetAttribute("id"));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const bool left = made.count("chan_" + std::to_string(i)) == 0;
        EXPECT_EQ(left, CSetupProtocol::CreatesNoChannel(c.type, c.master))
            << "type " << c.type << (c.master ? " master" : " slave");
    }
    // The rule itself, for the types it names.
    EXPECT_TRUE(CSetupProtocol::CreatesNoChannel(16, true));
    EXPECT_FALSE(CSetupProtocol::CreatesNoChannel(16, false));
    EXPECT_TRUE(CSetupProtocol::CreatesNoChannel(15, false));
    EXPECT_FALSE(CSetupProtocol::CreatesNoChannel(15, true));
}

// A protocol type that no library has registered is left out with
// "Invalid protocol type - N" on its channel's logger; the channel's other
// protocols and the other channels are built.
TEST_F(CoreTest, UnregisteredProtocolTypeIsLeftOut)
{
    setup->Fill = [](FakeSetup& s) {
        s.AddChannel({kMasterType, 7, kMasterType});
        s.AddChannel({kSlaveType}, false);
    };
    LogCapture log("Gateway");
    Build(SetupXml(Channel(0, 1) + Channel(1, 1)));
    core->Configure();

    ASSERT_EQ(core->Protocols().size(), 3u);
    EXPECT_EQ(core->Protocols()[0]->getId(), "prot_0_0");
    EXPECT_EQ(core->Protocols()[1]->getId(), "prot_0_2");
    EXPECT_EQ(core->GetChannels()[0]->getProtocolCount(), 2u);
    EXPECT_TRUE(log.Contains("Invalid protocol type - 7"));
    EXPECT_TRUE(core->IsConfigured());
}

// Started from a binary setup without an XML setup, the core generates the
// XML setup from its model, and every channel and protocol finds its own
// element there: the internal channel (the formulas) one number past its
// index, each protocol by its position in its channel, also where the device
// index skips an unused device or repeats (the formula protocols all have
// device index 0).
TEST_F(CoreTest, EveryProtocolFindsItsElementInTheGeneratedXmlSetup)
{
    ProtocolFactory& factory = ProtocolFactory::Instance();
    factory.Register(CSetupProtocol::FORMULA, ProtocolFactory::Io::Bytes,
                     [](CChannel* c, CSetupProtocol* s, const SetupNode& n) -> CProtocol* {
                         return new FakeProtocol(c, s, n, CProtocol::KIND_IEC);
                     });
    struct Unregister {
        ~Unregister() { ProtocolFactory::Instance().Unregister(CSetupProtocol::FORMULA); }
    } unregister;
    setup->Fill = [](FakeSetup& s) {
        s.AddChannel({kMasterType, kMasterType})->getProtocol(1)->setDeviceIndex(2);
        s.AddChannel({kSlaveType}, false);
        s.AddChannel({CSetupProtocol::FORMULA, CSetupProtocol::FORMULA})->getProtocol(1)->setDeviceIndex(0);
    };
    setup->setExtractXml(true);
    LogCapture log("Gateway");
    Build();
    core->Configure();

    std::vector<std::string> ids;
    for (const CProtocol* protocol : core->Protocols()) {
        ids.push_back(protocol->getId());
        const char* element = protocol->getProtocolNode().getAttribute("id");
        EXPECT_EQ(element ? std::string(element) : std::string(), protocol->getId());
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"prot_0_0", "prot_0_1", "prot_1_0", "prot_3_0", "prot_3_1"}));
    std::vector<std::string> channels;
    for (CChannel* channel : core->GetChannels()) {
        const char* id = channel->getSetupNode().getAttribute("id");
        channels.push_back(id ? id : "");
    }
    std::sort(channels.begin(), channels.end());
    EXPECT_EQ(channels, (std::vector<std::string>{"chan_0", "chan_1", "chan_3"}));
    for (const CapturedLine& line : log.Lines())
        EXPECT_EQ(line.message.find("Failed to get protocol node"), std::string::npos) << line.message;
}

// Two channels must not share a port number: channel 1000's port 0 would be
// number 1001, already port 1 of channel 0. The second channel is refused
// with a clear text and the first keeps its port.
TEST_F(CoreTest, CollidingPortNumbersRefuseTheSecondChannel)
{
    setup->Fill = [](FakeSetup& s) {
        s.AddChannel({kMasterType});
        s.AddChannel({kMasterType});
    };
    Build(SetupXml(Channel(0, 2) + Channel(1000, 1)));
    core->Configure();
    CSetupChannel* second = setup->getChannel(1);
    Gateway::Port::Port* before = &core->GetPort(1001);
    const std::size_t channels = core->GetChannels().size();
    EXPECT_THROW(
        {
            try {
                core->CreateChannelWithProtocols(second, 1000);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "port number 1001 already in use");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(&core->GetPort(1001), before);
    EXPECT_EQ(core->GetChannels().size(), channels);
}

// The PC board's system channel is the RTC module, which never asks for the
// configuration pass: the first main tick runs it, exactly once.
TEST_F(CoreTest, PcSetupWithRtcModuleConfiguresItselfOnce)
{
    setup->setSystemChannelEnabled(true);
    setup->Fill = [](FakeSetup& s) { s.AddChannel({kMasterType}); };
    LogCapture log("Gateway.Setup");
    Build(SetupXml(Channel(0, 1)));
    ASSERT_NE(core->GetSystemChannel(), nullptr);
    EXPECT_EQ(core->GetSystemChannel()->getProtocolCount(), 1u);
    EXPECT_EQ(core->GetPriorityChannels().size(), 1u);
    EXPECT_FALSE(core->IsConfigured());

    core->GetTaskList().Add([this](Gateway::PeriodicErrTask& t) { core->Process(t); }, true,
                            boost::posix_time::milliseconds(1), false, boost::posix_time::seconds(1));
    Advance(50, 1);
    EXPECT_TRUE(core->IsConfigured());
    int passes = 0;
    for (const std::string& line : log.Messages())
        if (line == "Configure()")
            ++passes;
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(core->GetChannels().size(), 1u);
}

// A disabled system channel (no channel at all) gets the same self-run pass.
TEST_F(CoreTest, DisabledSystemChannelConfiguresItself)
{
    setup->Fill = [](FakeSetup& s) { s.AddChannel({kMasterType}); };
    Build(SetupXml(Channel(0, 1)));
    EXPECT_EQ(core->GetSystemChannel(), nullptr);
    core->GetTaskList().Add([this](Gateway::PeriodicErrTask& t) { core->Process(t); }, true,
                            boost::posix_time::milliseconds(1), false, boost::posix_time::seconds(1));
    Advance(10, 1);
    EXPECT_TRUE(core->IsConfigured());
}

// With the co-processor link on the system channel the core waits for the
// link. The link's pass reconfigures it from the new tree, tells it when the
// channels exist, and every protocol made before the pass gets a buffer of
// the new database: the link protocols the first ones, in order.
TEST_F(CoreTest, LinkDrivenPassAndFreshBufferIds)
{
    setup->setSystemChannelEnabled(true);
    setup->SetModuleTypes({kLinkType, kRtcType});
    setup->Fill = [](FakeSetup& s) { s.AddChannel({kMasterType}); };
    const std::string module = "<Channel id=\"chan_65534\"><Device id=\"dev_65534_0\"><Protocol/></Device>"
                               "<Device id=\"dev_65534_1\"><Protocol/></Device></Channel>";
    Build(SetupXml(module + Channel(0, 1)));
    ASSERT_NE(core->GetSystemChannel(), nullptr);
    auto* link = dynamic_cast<FakeLink*>(core->GetSystemChannel()->getProtocols().at(0));
    ASSERT_NE(link, nullptr);
    core->GetTaskList().Add([this](Gateway::PeriodicErrTask& t) { core->Process(t); }, true,
                            boost::posix_time::milliseconds(1), false, boost::posix_time::seconds(1));
    Advance(20, 1);
    EXPECT_FALSE(core->IsConfigured());

    // Two buffers in the first database: the new one must not reuse them
    // in a way that leaves two protocols on one buffer.
    core->Configure();
    EXPECT_EQ(link->second, 1);
    EXPECT_EQ(link->secondNodeTag, "Protocol");
    EXPECT_EQ(link->finished, 1);
    ASSERT_EQ(core->Protocols().size(), 3u);
    EXPECT_EQ(core->Protocols()[0]->getEventBufferId(), 0u);
    EXPECT_EQ(core->Protocols()[1]->getEventBufferId(), 1u);
    EXPECT_EQ(core->Protocols()[2]->getEventBufferId(), 2u);
}

// stats/config_time holds the pass's duration as hours:minutes:seconds with
// six decimals when there is a fraction, no line end; an INFO line shows
// the same text (a pass's duration is no warning).
TEST_F(CoreTest, ConfigTimeFormat)
{
    setup->Fill = [](FakeSetup& s) { s.AddChannel({kMasterType}); };
    FakeHooks::OnConfigure() = [this](CProtocol&) { clock.AdvanceMs(3215); };
    LogCapture log("Gateway.Setup");
    Build(SetupXml(Channel(0, 1)));
    core->Configure();
    EXPECT_EQ(TempDir::Read(DataPath("stats/config_time")), "00:00:03.215000");
    std::vector<std::string> levels;
    for (const auto& line : log.Lines())
        if (line.message == "Configure() Total time - 00:00:03.215000")
            levels.push_back(line.level);
    EXPECT_EQ(levels, std::vector<std::string>{"INFO"});

    // A completed pass is not run again: it would build everything twice.
    core->Configure();
    EXPECT_TRUE(log.Contains("Configure() already done, ignored"));
    EXPECT_EQ(core->GetChannels().size(), 1u);
}

// A default zone the parser rejects fails the construction with the
// parser's text; what the core owned is freed (the setup object included).
TEST_F(CoreTest, InvalidDefaultZoneFailsConstruction)
{
    settings.Override().SetValue("timezone.default", std::string("EET+xx"));
    LogCapture log("Gateway");
    EXPECT_ANY_THROW(Build(SetupXml("")));
    EXPECT_EQ(core, nullptr);
    EXPECT_TRUE(FakeSetup::Destroyed());
    bool logged = false;
    for (const CapturedLine& line : log.Lines())
        logged |= line.logger == "Gateway" && line.level == "ERROR" && !line.message.empty();
    EXPECT_TRUE(logged);
}

// The configuration pass installs the logger the XML setup names while
// another thread asks the core for its logger (as the command-file check
// does): every answer is a whole logger, the old one or the new one, and the
// channels are children of the new one. A setup that names the logger in use
// leaves it as it is.
TEST_F(CoreTest, LoggerOfTheXmlSetupWhileAnotherThreadReadsIt)
{
    for (const std::string name : {"Gateway", "Plant"}) {
        SCOPED_TRACE(name);
        core.reset();
        pool.GetIoService().restart();
        ownedSetup = std::make_unique<FakeSetup>();
        setup = ownedSetup.get();
        setup->Fill = [](FakeSetup& s) { s.AddChannel({kMasterType}); };
        Build("<Setup device=\"gw\"><Device id=\"gw\" logger=\"" + name + "\">" + Channel(0, 1) +
              "</Device></Setup>");
        const log4cxx::LoggerPtr before = core->GetLogger();
        ASSERT_EQ(before->getName(), "Gateway");
        std::atomic<bool> done{false};
        std::atomic<int> reads{0};
        std::atomic<int> strangers{0};
        std::thread reader([&] {
            while (!done || reads == 0) {
                const log4cxx::LoggerPtr logger = core->GetLogger();
                if (!logger || (logger->getName() != "Gateway" && logger->getName() != name))
                    ++strangers;
                ++reads;
            }
        });
        core->Configure();
        done = true;
        reader.join();
        EXPECT_EQ(strangers, 0);
        EXPECT_EQ(core->GetLogger()->getName(), name);
        EXPECT_EQ(core->GetLogger() == before, name == "Gateway");
        ASSERT_EQ(core->GetChannels().size(), 1u);
        EXPECT_EQ(core->GetChannels()[0]->getLogger()->getName().rfind(name + ".", 0), 0u)
            << core->GetChannels()[0]->getLogger()->getName();
    }
}

// With the option tcp.listen.address the core's TCP server ports listen on
// that address alone: the listening socket is bound to 127.0.0.1 and serves
// a client there.
TEST_F(CoreTest, TcpServerPortsListenOnTheAddressTheOptionNames)
{
    settings.Override().SetValue("tcp.listen.address", std::string("127.0.0.1"));
    const uint16_t number = FreePort();
    setup->Fill = [](FakeSetup& s) { s.AddChannel({kSlaveType}, false); };
    Build(SetupXml("<Channel id=\"chan_0\"><Port class=\"TcpIpServer\"><Interface>lo</Interface><PortNumber>" +
                       std::to_string(number) +
                       "</PortNumber><ClientIpMask>127.0.0.1</ClientIpMask></Port>"
                       "<Device id=\"dev_0_0\"><Protocol/></Device></Channel>",
                   "<Interfaces><Interface name=\"lo\"><IpAddress>127.0.0.1</IpAddress>"
                   "<Netmask>255.0.0.0</Netmask></Interface></Interfaces>"));
    core->Configure();
    PeerSocket client = PeerSocket::Connect(number);
    ASSERT_TRUE(client.IsValid());
    ASSERT_TRUE(WaitUntil([this] { return core->GetPort(1).IsOpen(); }));

    int listeners = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != number)
            continue;
        ++listeners;
        EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
    }
    EXPECT_EQ(listeners, 1);
}

// The marker errors/gateway_not_initialized exists from construction until
// the once-a-second check finds every channel up.
TEST_F(CoreTest, NotInitialisedMarkerGoesWhenAllChannelsAreUp)
{
    const std::string marker = DataPath("errors/gateway_not_initialized");
    setup->Fill = [](FakeSetup& s) {
        s.AddChannel({kMasterType});
        s.AddChannel({kSlaveType}, false);
    };
    Build(SetupXml(Channel(0, 1) + Channel(1, 1)));
    EXPECT_TRUE(TempDir::Exists(marker));
    core->Configure();
    Advance(3000);
    EXPECT_TRUE(TempDir::Exists(marker));
    EXPECT_FALSE(core->IsInitialized());

    core->Protocols()[0]->setAsInitialized();
    Advance(1000);
    EXPECT_FALSE(core->IsInitialized());
    core->Protocols()[1]->setAsInitialized();
    Advance(1000);
    EXPECT_TRUE(core->IsInitialized());
    EXPECT_FALSE(TempDir::Exists(marker));
}

// Interfaces of a version 3 setup are brought up in order, each from its own
// copy of the setup, when the plant grants network changes; a gateway of
// 0.0.0.0 adds no route; a name that is not an interface name reaches no
// command. The clean-up takes them down.
TEST_F(CoreTest, InterfacesAreBroughtUpWithRecordedCommands)
{
    Gateway::System::ScopedMachineGrants granted({Gateway::System::MachineAction::Network});
    setup->Fill = [](FakeSetup& s) {
        s.AddInterface("eth0", "192.168.0.111", 24, "0.0.0.0");
        s.AddInterface("eth1", "10.1.2.3", 16, "192.168.1.1");
        s.AddInterface("eth2;reboot", "10.9.9.9", 8, "0.0.0.0");
    };
    LogCapture log("Gateway");
    Build(SetupXml(""));
    core->Configure();
    const std::vector<std::string> up = runner.Commands();
    EXPECT_NE(std::find(up.begin(), up.end(), "ifconfig eth0 192.168.0.111 netmask 255.255.255.0"), up.end());
    EXPECT_NE(std::find(up.begin(), up.end(), "ifconfig eth1 10.1.2.3 netmask 255.255.0.0"), up.end());
    EXPECT_NE(std::find(up.begin(), up.end(), "route add default gw 192.168.1.1"), up.end());
    for (const std::string& command : up) {
        EXPECT_EQ(command.find("reboot"), std::string::npos) << command;
        EXPECT_EQ(command.find("0.0.0.0"), std::string::npos) << command;
    }
    EXPECT_TRUE(log.Contains("interface - eth0 - UP"));
    ASSERT_EQ(core->GetNetworkInterfaces().size(), 3u);
    // The core's copies do not depend on the setup object's list.
    EXPECT_NE(core->GetNetworkInterfaces()[0]->GetSetup(), setup->getInterfaces()[0].get());

    runner.Clear();
    core.reset();
    const std::vector<std::string> down = runner.Commands();
    EXPECT_NE(std::find(down.begin(), down.end(), "ifconfig eth0 down"), down.end());
    EXPECT_NE(std::find(down.begin(), down.end(), "ifconfig eth1 down"), down.end());
}

// Without the network grant a version 3 setup leaves the machine's
// interfaces and route as they are (one INFO line naming the key: no
// warning for what the plant chose), at start and at the stop; the TCP
// ports still find their interfaces.
TEST_F(CoreTest, InterfacesStayAsTheyAreWithoutTheNetworkGrant)
{
    Gateway::System::ScopedMachineGrants none(Gateway::System::MachineGrants{});
    setup->Fill = [](FakeSetup& s) { s.AddInterface("eth0", "192.168.0.111", 24, "192.168.0.1"); };
    LogCapture log("Gateway");
    Build(SetupXml(""));
    core->Configure();
    EXPECT_TRUE(runner.Commands().empty());
    EXPECT_EQ(core->GetNetworkInterfaces().size(), 1u);
    EXPECT_TRUE(log.Contains("Network interfaces and routes left as the machine has them: \"network\" is not "
                             "granted by the plant (machine-actions)"));
    for (const auto& line : log.Lines())
        EXPECT_NE(line.level, "WARN") << line.message;
    core.reset();
    EXPECT_TRUE(runner.Commands().empty());
}

// A setup of version 4 leaves interfaces and /etc/TZ to the system, at
// start and at the stop; the zone is still taken.
TEST_F(CoreTest, Version4LeavesInterfacesAndSystemZoneAlone)
{
    setup->Fill = [](FakeSetup& s) {
        s.AddInterface("eth0", "192.168.0.111", 24, "192.168.0.1");
        s.SetConfigurationVersion(4);
    };
    Build(SetupXml("", "<Timezone>MSK+3</Timezone>"));
    core->Configure();
    EXPECT_TRUE(runner.Commands().empty());
    EXPECT_FALSE(TempDir::Exists(Path("etc/TZ")));
    EXPECT_EQ(core->GetTimeZone()->std_zone_abbrev(), "MSK");
    EXPECT_EQ(core->GetNetworkInterfaces().size(), 1u);
    // Nothing was brought up, so the clean-up takes nothing down.
    core.reset();
    EXPECT_TRUE(runner.Commands().empty());
}

// /etc/TZ (under path.root) gets the system's form of a parsed zone and a
// line end; a zone text that does not parse writes nothing and keeps the
// zone the core had.
TEST_F(CoreTest, SystemTimeZoneFile)
{
    {
        Build(SetupXml("", std::string("<Timezone>") + kDefaultZone + "</Timezone>"));
        core->Configure();
        EXPECT_EQ(TempDir::Read(Path("etc/TZ")), "EET-2EEST-3,M3.5.0/03:00:00,M10.5.0/04:00:00\n");
        core.reset();
    }
    std::filesystem::remove(Path("etc/TZ"));
    ownedSetup = std::make_unique<FakeSetup>();
    setup = ownedSetup.get();
    LogCapture log("Gateway.Setup");
    Build(SetupXml("", "<Timezone>EST-5EDT+1,M3.2.0/2,M11.1.0/2;touch /x</Timezone>"));
    core->Configure();
    EXPECT_FALSE(TempDir::Exists(Path("etc/TZ")));
    EXPECT_TRUE(log.Contains("Failed to get Timezone setting from XML, using default"));
    EXPECT_EQ(core->GetTimeZone()->std_zone_abbrev(), "EET");
}

// The XML setup file is written whole through a temporary file; an empty
// tree, or a custom tree that did not parse, never replaces it.
TEST_F(CoreTest, XmlSetupFileIsNeverReplacedByABadTree)
{
    const std::string file = Path("config.xml");
    Build(SetupXml(Channel(0, 1)));
    core->XmlSetupToFile();
    const std::string written = TempDir::Read(file);
    EXPECT_EQ(written, SetupXml(Channel(0, 1)));

    core->GetXmlSetupNode() = SetupNode();
    core->XmlSetupToFile();
    EXPECT_EQ(TempDir::Read(file), written);
    core.reset();

    // Extracting mode with a custom file that breaks off.
    ownedSetup = std::make_unique<FakeSetup>();
    setup = ownedSetup.get();
    setup->setExtractXml(true);
    tmp.Write("custom.xml", "<Setup device=\"gw\"><Device id=\"gw\"><Channel id=\"chan_0\">");
    Build(SetupXml(Channel(0, 1)));
    core->Configure();
    EXPECT_EQ(TempDir::Read(file), written);
}

// With a custom file that parses, the extracting pass uses it and writes it
// over the XML setup file.
TEST_F(CoreTest, CustomXmlSetupIsUsedAndWritten)
{
    setup->setExtractXml(true);
    setup->Fill = [](FakeSetup& s) { s.AddChannel({kMasterType}); };
    const std::string custom = SetupXml(Channel(0, 2));
    tmp.Write("custom.xml", custom);
    Build();
    core->Configure();
    EXPECT_EQ(TempDir::Read(Path("config.xml")), custom);
    ASSERT_EQ(core->GetChannels().size(), 1u);
    EXPECT_EQ(core->GetChannels()[0]->getPortCount(), 2u);
}
