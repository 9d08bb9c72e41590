// The time module protocol on a fake link port: what it sends first, how it
// configures the module's ports from the gateway ports it tunnels, where the
// module's port data goes, and what reaches the clock discipline.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../CoprocessorTestSupport.h"
#include "LogCapture.h"
#include "ModuleTestLink.h"
#include "RtcModuleTestSupport.h"
#include "coprocessor/Registration.h"
#include "coprocessor/module/RtcModule.h"
#include "port/FakePort.h"
#include "port/serial/SerialPortConfTemplate.h"
#include "protocol/Channel2.h"
#include "protocol/ProtocolFactory.h"
#include "protocol/StepSchedule.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupProtocol.h"

namespace {

using kavex::test::module::ByteVector;
using kavex::test::module::Frame;
using kavex::test::module::LinkBuffers;
using kavex::test::module::ModuleCore;
using kavex::test::module::ParseXml;
using kavex::test::module::TunnelledPortXml;
using kavex::test::module::WithCrc;
using ModuleBytes = kavex::test::module::ByteVector;
using protocol::Qv7::RtcModule;
using SerialSetup = libcpp::Configuration::SerialPortConfTemplate<Gateway::Port::SerialPortSetup>;

ModuleBytes Bytes(const std::string& hex) { return kavex::test::module::Hex(hex); }

class RtcModuleTest : public ::testing::Test {
protected:
    RtcModuleTest()
    {
        gatewayPorts.push_back(core.ports.Create(ParseXml(TunnelledPortXml(3, 9600, "even", 8, 1), "Port"), false));
        gatewayPorts.push_back(core.ports.Create(ParseXml(TunnelledPortXml(4, 19200, "odd", 7, 2), "Port"), false));
        gatewayPorts.push_back(core.ports.Create(ParseXml(TunnelledPortXml(5, 115200, "none", 8, 1), "Port"), false));
        channel.AddPort(linkPort);
    }

    // The protocol as the factory makes it; withGeneral: its setup has a
    // general block (polling timeout 700 ms).
    void Create(bool withGeneral = true)
    {
        if (withGeneral)
            protocolSetup.addSetup(std::make_unique<CSetupGeneralConf>(1, 1, 1, 2, false, false, 0, false, 700));
        rtc = std::make_unique<RtcModule>(&channel, &protocolSetup, SetupNode());
        rtc->AddVirtualPort(3, 0);
        rtc->AddVirtualPort(4, 1);
        rtc->AddVirtualPort(5, 2);
        // The port service binds the virtual ports to the gateway ports.
        for (uint32_t i = 0; i < 3; ++i)
            rtc->GetVirtualPort(i)->ReadWrite();
    }

    ModuleBytes Exchange(const ModuleBytes& answer)
    {
        EXPECT_EQ(CProtocol::PROCESS_NOTHING_COMPLETED, rtc->Process());
        const ModuleBytes sent = link.Sent();
        link.ModuleSends(Frame(WithCrc(answer)));
        EXPECT_EQ(CProtocol::PROCESS_EXCHANGE_COMPLETE, rtc->Process());
        clock.AdvanceMs(11);
        return sent;
    }
    ModuleBytes Identify(const char* version) { return Exchange(Bytes(std::string("00 01 CC ") + version)); }

    ModuleBytes GatewayPortReceived(int i)
    {
        return LinkBuffers::Take(*gatewayPorts[i]->GetIoBuffer()->GetIn());
    }

    kavex::test::RecordingClock clock;
    kavex::test::DataTree data;
    kavex::test::LogCapture log{"Gateway"};
    ModuleCore core;
    Channel2 channel{&core, nullptr, ParseXml("<Channel comment='Rtc'/>", "Channel")};
    LinkBuffers link;
    SerialSetup linkSetup{14, 115200, 8, 0, 1, 2, false};
    Gateway::Port::PortPtr linkPort = std::make_shared<Gateway::Port::FakePort>(&linkSetup, &link.io);
    CSetupProtocol protocolSetup{CSetupProtocol::RTC_MODULE, 0, true, 0};
    std::vector<Gateway::Port::PortPtr> gatewayPorts;
    std::unique_ptr<RtcModule> rtc;
};

TEST_F(RtcModuleTest, ConstructionTakesTheSetups)
{
    Create();
    EXPECT_EQ(4u, rtc->GetProtocolKind());
    EXPECT_TRUE(rtc->isInitialized());
    EXPECT_EQ(700u, rtc->GetConf().timeout);
    EXPECT_EQ(2u, rtc->GetConf().gpsPort);
    EXPECT_TRUE(rtc->GetConf().gpsSync);
    EXPECT_TRUE(log.Contains("Protocol ID string: RtcModule"));
    EXPECT_TRUE(log.Contains("RtcMasterModule::Configure()\n\tRTC Configuration:\nTimeout:\t700 ms\nPoll delay:\t10 "
                             "ms\nGps Sync:\tyes\nSync every:\t10000 ms\nGps Port:\tRS-422"));
    EXPECT_TRUE(log.Contains("RtcModule::AddVirtualPort() port index: 4 rtc port: 1"));
    EXPECT_EQ(3u, rtc->GetVirtualPortCount());
    EXPECT_TRUE(kavex::test::TempDir::Exists(data.Data("gps_is_enabled")));
    // GPS time counts as invalid until the module delivers a valid one.
    EXPECT_TRUE(core.timeInvalid);
    EXPECT_TRUE(kavex::test::TempDir::Exists(data.Data("errors/gps_invalid")));
}

TEST_F(RtcModuleTest, WithoutGeneralBlockTheDefaultsHold)
{
    core.setup.gpsSync = false;
    Create(false);
    EXPECT_TRUE(log.Contains("general conf not found, using default"));
    EXPECT_EQ(500u, rtc->GetConf().timeout);
    EXPECT_EQ(0u, rtc->GetConf().gpsPort);
    EXPECT_FALSE(rtc->GetConf().gpsSync);
    EXPECT_FALSE(kavex::test::TempDir::Exists(data.Data("gps_is_enabled")));
    EXPECT_FALSE(core.timeInvalid);
}

TEST_F(RtcModuleTest, FirstBytesAndTheConfigurationOfTheTunnelledPorts)
{
    Create();
    EXPECT_EQ(CProtocol::PROCESS_NOTHING_COMPLETED, rtc->Process());
    EXPECT_EQ(Bytes("C0 08 99 7F C0"), link.Sent());
    link.ModuleSends(Frame(WithCrc(Bytes("00 01 CC 05"))));
    EXPECT_EQ(CProtocol::PROCESS_EXCHANGE_COMPLETE, rtc->Process());
    clock.AdvanceMs(11);
    // Gateway port 3: 9600 8E1, port 4: 19200 7O2, port 5: 115200 8N1; the
    // board's GPS receiver port is RS-422.
    EXPECT_EQ(Frame(WithCrc(Bytes("08 15 00 80 25 00 00 02 08 01 02 00 15 01 00 4B 00 00 01 07 02 02 00"))),
              Exchange(Bytes("00 AA")));
    EXPECT_EQ(Frame(WithCrc(Bytes("08 15 02 00 C2 01 00 00 08 01 02 00 30 02"))), Exchange(Bytes("00 AA")));
    EXPECT_EQ(Bytes("C0 08 11 45 C0"), Exchange(Bytes("00 AA")));
}

TEST_F(RtcModuleTest, PortDataBothWays)
{
    Create();
    Identify("05");
    Exchange(Bytes("00 12 01 03 41 42 43"));
    EXPECT_EQ(ModuleBytes(), GatewayPortReceived(0));
    EXPECT_EQ(Bytes("41 42 43"), GatewayPortReceived(1));
    EXPECT_EQ(ModuleBytes(), GatewayPortReceived(2));

    // What a protocol writes to gateway port 5 goes to module port 2.
    gatewayPorts[2]->Write(0x5A);
    const ModuleBytes line = Exchange(Bytes("00 AA"));
    EXPECT_EQ(Frame(WithCrc(Bytes("08 15 02 00 C2 01 00 00 08 01 02 00 30 02 12 02 01 5A"))), line);
}

TEST_F(RtcModuleTest, TimeFromModuleVersionFiveGoesToTheClockDisciplinePlusOneSecond)
{
    kavex::test::LogCapture measurements("Gateway.Gps.measurements");
    Create();
    Identify("05");
    EXPECT_TRUE(core.timeInvalid);
    Exchange(Bytes("00 AA"));
    Exchange(Bytes("00 AA"));
    clock.AdvanceMs(10000);
    const ModuleBytes request = Exchange(Bytes("00 AA"));
    EXPECT_EQ(Frame(WithCrc(Bytes("08 20"))), request);
    const auto requested = rtc->GetRequestTime();

    Exchange(Bytes("00 21 07 E0 04 1C 0C 32 0A 00 FA 01"));
    ASSERT_EQ(1u, measurements.Lines().size());
    const std::string trace = measurements.Messages()[0];
    EXPECT_EQ(0u, trace.find("t0: " + boost::posix_time::to_simple_string(requested) +
                             " t1: 2016-Apr-28 12:50:11.250000 t2: 2016-Apr-28 12:50:11.250000 t3: "))
        << trace;
    // Valid: the GPS time is no longer invalid.
    EXPECT_FALSE(core.timeInvalid);
    EXPECT_FALSE(kavex::test::TempDir::Exists(data.Data("errors/gps_invalid")));
    EXPECT_TRUE(log.Contains("GPS signal OK"));
}

TEST_F(RtcModuleTest, ModuleSoftwareVersionMarker)
{
    const std::string marker = data.Data("errors/rtc-software-version-old");
    struct Case {
        const char* version;
        bool marker;
        const char* warning;
    };
    const Case cases[] = {
        {"04", true, "RTC module software is outdated"},
        {"05", false, nullptr},
        {"04", true, "RTC module software is outdated"},
        {"06", false, "RTU software is outdated"},
    };
    Create();
    Identify("05");
    for (const Case& c : cases) {
        log.Clear();
        core.timeInvalid = false;
        Exchange(Bytes("00 A0"));  // power on: identification again
        Identify(c.version);
        EXPECT_EQ(c.marker, kavex::test::TempDir::Exists(marker)) << c.version;
        if (c.warning) {
            EXPECT_TRUE(log.Contains(c.warning)) << c.version;
        } else {
            EXPECT_FALSE(log.ContainsFragment("outdated")) << c.version;
        }
        // A current module makes the GPS time invalid until a valid time arrives.
        EXPECT_EQ(!c.marker, core.timeInvalid) << c.version;
    }
}

TEST_F(RtcModuleTest, RemovalFromPollingMarksGpsTimeInvalid)
{
    Create();
    core.timeInvalid = false;
    rtc->RemoveFromPolling();
    EXPECT_TRUE(core.timeInvalid);
}

TEST_F(RtcModuleTest, WithGpsSynchronisationOffNoTimeIsAskedOrPassedOn)
{
    kavex::test::LogCapture measurements("Gateway.Gps.measurements");
    core.setup.gpsSync = false;
    Create();
    Identify("05");
    for (int i = 0; i < 5; ++i) {
        clock.AdvanceMs(10000);
        const ModuleBytes line = Exchange(Bytes("00 21 07 E0 04 1C 0C 32 0A 00 FA 01"));
        EXPECT_EQ(line.end(), std::find(line.begin(), line.end(), 0x20));
    }
    EXPECT_TRUE(measurements.Lines().empty());
    EXPECT_FALSE(core.timeInvalid);
}

TEST_F(RtcModuleTest, WithoutLinkPortTheFaultIsLoggedOnceAndStepsThrowNothing)
{
    Channel2 portless{&core, nullptr, ParseXml("<Channel comment='Rtc without port'/>", "Channel")};
    auto module = std::make_unique<RtcModule>(&portless, &protocolSetup, SetupNode());
    module->CoreConfigured();
    for (int i = 0; i < 50; ++i) {
        EXPECT_NO_THROW(module->Process());
        clock.AdvanceMs(2);
    }
    const std::vector<std::string> lines = log.Messages();
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), std::string("port doesn't exist.")));
    module.reset();
}

TEST_F(RtcModuleTest, TheFactoryMakesItForProtocolType300WithThreeTunnelledPorts)
{
    Gateway::Coprocessor::RegisterProtocols();
    std::unique_ptr<CProtocol> made(ProtocolFactory::Instance().Create(&channel, &protocolSetup, SetupNode()));
    auto* module = dynamic_cast<RtcModule*>(made.get());
    ASSERT_NE(nullptr, module);
    EXPECT_EQ(module, channel.getCurrentProtocol());
    EXPECT_EQ(3u, module->GetVirtualPortCount());
    EXPECT_TRUE(log.Contains("RtcModule::AddVirtualPort() port index: 5 rtc port: 2"));
    for (uint32_t i = 0; i < 3; ++i)
        module->GetVirtualPort(i)->ReadWrite();
    // Module port 1 is gateway port 4.
    module->GetVirtualPort(1)->GetIoBuffer()->GetIn()->Push(0x42);
    EXPECT_EQ(Bytes("42"), GatewayPortReceived(1));
}

// ---------------------------------------------------------------- step deadline

// The deadline the module protocol reports to the main tick, against the old
// 2 ms tick on the fake clock: every pass that writes to the link, counts a
// timeout or changes the polling state was announced due within the tick
// (or followed the module's bytes, which ask for a step themselves), and the
// wait for an answer and the pause after it are announced quiet.
class RtcModuleSteps : public RtcModuleTest {
protected:
    RtcModuleSteps() { Create(); }

    struct Run {
        int passes = 0;
        int quiet = 0;
        int requests = 0;
        int timeouts = 0;
    };

    // Passes of the old tick. answerAfterMs < 0: the module never answers;
    // else it answers every request that long after it went out, with the
    // payloads of answer (an identification first).
    Run Passes(int passes, int answerAfterMs, const std::string& answer = "00 AA")
    {
        Run run;
        long long now = 0;
        long long answerAt = -1;
        bool identified = false;
        for (int i = 0; i < passes; ++i) {
            const std::chrono::milliseconds due = channel.NextStepIn();
            clock.AdvanceMs(2);
            now += 2;
            bool arrived = false;
            if (answerAt >= 0 && now >= answerAt) {
                link.ModuleSends(Frame(WithCrc(Bytes(identified ? answer : "00 01 CC 05"))));
                identified = true;
                answerAt = -1;
                arrived = true;
                // The bytes make the channel due however quiet it was.
                EXPECT_EQ(StepSchedule::kNow, channel.NextStepIn()) << "pass " << i;
            }
            const uint64_t timeouts = rtc->getTimeoutsTotal();
            const CProtocol::EPollingState state = rtc->getPollingState();
            channel.channelMain();
            const ModuleBytes sent = link.Sent();
            const bool acted = !sent.empty() || rtc->getTimeoutsTotal() != timeouts || rtc->getPollingState() != state;
            if (acted && !arrived) {
                EXPECT_LE(due, StepSchedule::kTickPeriod) << "unannounced step at pass " << i;
            }
            if (due > StepSchedule::kTickPeriod)
                ++run.quiet;
            if (!sent.empty()) {
                ++run.requests;
                if (answerAfterMs >= 0)
                    answerAt = now + answerAfterMs;
            }
            run.timeouts += static_cast<int>(rtc->getTimeoutsTotal() - timeouts);
            ++run.passes;
        }
        return run;
    }
};

// A module that answers 3 ms after each request: a request after every
// answer and its 10 ms pause, the GPS time asked for every 10 s, and the
// passes between announced quiet.
TEST_F(RtcModuleSteps, AnAnsweringModuleIsPolledOnTimeAndQuietBetween)
{
    const Run run = Passes(6000, 3);
    // About one exchange per 14 to 16 ms over 12 s.
    EXPECT_GE(run.requests, 700);
    EXPECT_EQ(run.timeouts, 0);
    EXPECT_GE(run.quiet, run.passes * 3 / 4);
    EXPECT_NE(rtc->GetRequestTime(), boost::posix_time::ptime()) << "the GPS time was never asked for";
}

// A module that never answers: every request times out after the 700 ms of
// the setup and goes out again, five timeouts take it out of polling, and
// the remove time and the retry follow; all of it announced, and the waits
// quiet.
TEST_F(RtcModuleSteps, ASilentModuleTimesOutIsRemovedAndRetriedOnTime)
{
    const Run run = Passes(30000, -1);
    EXPECT_GE(run.timeouts, 6);
    EXPECT_GE(rtc->getRetriesTotal(), 1u) << "never retried after its removal";
    EXPECT_GE(run.quiet, run.passes * 95 / 100);
}

// Bytes the module sends for a tunnelled port land in that port's buffer
// and wake a sleeping main tick, whose pass steps the port's own channel.
TEST_F(RtcModuleSteps, TunnelledPortBytesAskForAStep)
{
    Passes(50, 3);
    StepSchedule::Sleeper tick;
    const auto before = StepSchedule::Clock::now();
    tick.BeginPass();
    ASSERT_EQ(CProtocol::PROCESS_NOTHING_COMPLETED, rtc->Process());
    link.Sent();
    link.ModuleSends(Frame(WithCrc(Bytes("00 12 01 03 41 42 43"))));
    EXPECT_EQ(tick.Reported(), StepSchedule::Clock::time_point::max()) << "reported before the bytes were taken";
    ASSERT_EQ(CProtocol::PROCESS_EXCHANGE_COMPLETE, rtc->Process());
    EXPECT_EQ(Bytes("41 42 43"), GatewayPortReceived(1));
    EXPECT_GE(tick.Reported(), before);
    EXPECT_LE(tick.Reported(), StepSchedule::Clock::now());
}

} // namespace
