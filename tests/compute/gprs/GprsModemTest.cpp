// The GPRS modem supervisor: its setup, the chat script, the link checks and
// the start of the PPP script, all through the program runner, which runs
// nothing here, under a temporary root.
#include <gtest/gtest.h>

#include <filesystem>

#include "FakeClock.h"
#include "LogCapture.h"
#include "ProgramScript.h"
#include "ProtocolTestSupport.h"
#include "SettingsOverride.h"
#include "TempDir.h"
#include "Wait.h"
#include "compute/Registration.h"
#include "compute/gprs/GprsModem.h"
#include "port/buffer/IoBuffer.h"
#include "port/serial/FixedSerialPortFinder.h"
#include "port/serial/PosixSerialPort.h"
#include "port/serial/SerialPortConfTemplate.h"
#include "protocol/Channel2.h"
#include "protocol/ProtocolFactory.h"
#include "protocol/StepSchedule.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/CSetupStatusDi.h"
#include "system/grants/MachineGrants.h"

using namespace kavex::test;
using Gateway::Protocol::GprsModem;

namespace {

const char* const Interfaces = "eth0: flags=4163<UP,BROADCAST,RUNNING>  mtu 1500\n"
                               "ppp0: flags=4305<UP,POINTOPOINT,RUNNING,NOARP>  mtu 1500\n";
const char* const NoPpp = "eth0: flags=4163<UP,BROADCAST,RUNNING>  mtu 1500\nlo: flags=73<UP,LOOPBACK>\n";
const char* const ScriptRunning = "root  812 0.0 /bin/sh /usr/local/bin/ppp/StartPPP /dev/ttyS1\n";
const char* const ScriptGone = "root  900 0.0 grep StartPPP\nroot 1 0.0 /sbin/init\n";

class Gprs : public ::testing::Test {
protected:
    Gprs()
    {
        settings.SetPath("path.root", tmp.Path());
        settings.SetPath("var.kavex.path", tmp / "var");
        std::filesystem::create_directories(tmp / "var");
        Gateway::Compute::RegisterProtocols();
        setup.addSetup(std::make_unique<CSetupStatusDi>(core.objects.getDigitalInput(6)));
        core.Register(channelDummy);
    }

    // The channel's serial port, made from a "Port" element.
    void SerialPort(const std::string& portXml, const std::string& device = "/dev/ttyS1")
    {
        portSetup = std::make_unique<libcpp::Configuration::SerialPortConf>(0, 115200, 8, 0, 1, 0, false);
        portSetup->SetSetup(SetupNode(XMLNode::parseString(portXml.c_str(), "Port")));
        port = std::make_shared<libcpp::Communication::PosixSerialPort>(
            std::make_unique<Gateway::Port::FixedSerialPortFinder>(device), portSetup.get(), &buffers.pair);
        channel.AddPort(port);
    }
    std::unique_ptr<GprsModem> Create()
    {
        std::unique_ptr<CProtocol> created(ProtocolFactory::Instance().Create(&channel, &setup, SetupNode()));
        auto* modem = dynamic_cast<GprsModem*>(created.release());
        core.Register(*modem);
        return std::unique_ptr<GprsModem>(modem);
    }
    void InstallScript() { tmp.Write("usr/local/bin/ppp/StartPPP", "#!/bin/sh\n"); }
    // The PPP link changes the machine's network: granted here.
    Gateway::System::ScopedMachineGrants grants{{Gateway::System::MachineAction::Network}};
    uint8_t StatusDi()
    {
        Database::SDigitalInput value;
        core.database->getDigitalInputValue(6, value);
        return value.value;
    }

    TempDir tmp;
    SettingsOverride settings;
    FakeClock clock;
    FakeCore core;
    ProgramScript programs;
    Channel2 channel{&core, nullptr, SetupNode()};
    CChannel other{&core, nullptr, SetupNode()};
    ScriptedProtocol channelDummy{&other, nullptr};
    CSetupProtocol setup{CSetupProtocol::GPRS_MODEM, 1, true, 0};
    TestBuffers buffers;
    std::unique_ptr<libcpp::Configuration::SerialPortConf> portSetup;
    std::shared_ptr<libcpp::Communication::PosixSerialPort> port;
};

// The check period from the port's setup; a missing or bad one keeps 20 s.
TEST_F(Gprs, CheckPeriodFromThePortSetup)
{
    // A period left out takes the default quietly (DEBUG); a wrong one is
    // the setup's error.
    struct Case {
        const char* xml;
        const char* line;
        uint32_t seconds;
        const char* level;
    } cases[] = {
        {"<Port><ConnectionCheckPeriod>5</ConnectionCheckPeriod></Port>", "Connection check period: 5", 5, "INFO"},
        {"<Port/>", "Connection check period: 20 seconds (default, Empty node)", 20, "DEBUG"},
        {"<Port><ConnectionCheckPeriod>soon</ConnectionCheckPeriod></Port>",
         "Connection check period: 20 seconds (default, type conversion failed)", 20, "ERROR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        Channel2 own(&core, nullptr, SetupNode());
        portSetup = std::make_unique<libcpp::Configuration::SerialPortConf>(0, 115200, 8, 0, 1, 0, false);
        portSetup->SetSetup(SetupNode(XMLNode::parseString(c.xml, "Port")));
        own.AddPort(std::make_shared<libcpp::Communication::PosixSerialPort>(
            std::make_unique<Gateway::Port::FixedSerialPortFinder>("/dev/ttyS1"), portSetup.get(), &buffers.pair));
        GprsModem modem(&own, &setup, SetupNode());
        LogCapture log("");
        modem.Configure(SetupNode());
        EXPECT_TRUE(log.Contains(c.line));
        for (const auto& line : log.Lines())
            if (line.message == c.line) {
                EXPECT_EQ(line.level, c.level);
            }
        EXPECT_EQ(modem.CheckPeriodSeconds(), c.seconds);
        EXPECT_TRUE(log.Contains("StartPPP script does not exist, GPRS initialization failed!"));
        EXPECT_FALSE(modem.IsRunning());
    }
}

// The chat script is written with LF line ends through a temporary file;
// without "ChatFile" an existing script stays.
TEST_F(Gprs, ChatScriptFromTheSetup)
{
    InstallScript();
    const std::string chat = GprsModem::ChatFilePath();
    tmp.Write("etc/ppp/peers/sim1_chat", "old script\n");
    {
        SerialPort("<Port><ChatFile><![CDATA[ABORT BUSY\r\n'' AT\r\nOK ATD*99#\r\n]]></ChatFile></Port>");
        auto modem = Create();
        LogCapture log("");
        modem->Configure(SetupNode());
        EXPECT_TRUE(log.Contains("Using chat from .bin"));
        EXPECT_TRUE(log.Contains("Initialization OK"));
        EXPECT_EQ(TempDir::Read(chat), "ABORT BUSY\n'' AT\nOK ATD*99#\n");
        EXPECT_EQ(std::filesystem::directory_iterator(tmp / "etc/ppp/peers")->path().filename(), "sim1_chat");
    }
    tmp.Write("etc/ppp/peers/sim1_chat", "kept\n");
    Channel2 own(&core, nullptr, SetupNode());
    auto bare = std::make_unique<libcpp::Configuration::SerialPortConf>(0, 115200, 8, 0, 1, 0, false);
    bare->SetSetup(SetupNode(XMLNode::parseString("<Port/>", "Port")));
    own.AddPort(std::make_shared<libcpp::Communication::PosixSerialPort>(
        std::make_unique<Gateway::Port::FixedSerialPortFinder>("/dev/ttyS1"), bare.get(), &buffers.pair));
    GprsModem modem(&own, &setup, SetupNode());
    LogCapture log("");
    modem.Configure(SetupNode());
    EXPECT_TRUE(log.Contains("Chat file is empty, using sim1_chat or sim2_chat - Empty node"));
    EXPECT_EQ(TempDir::Read(chat), "kept\n");
}

// A chat script that cannot be written is reported and configuration goes on.
TEST_F(Gprs, UnwritableChatScriptIsReported)
{
    InstallScript();
    SerialPort("<Port><ChatFile><![CDATA[AT]]></ChatFile></Port>");
    auto modem = Create();
    LogCapture log("");
    modem->Configure(SetupNode());
    EXPECT_TRUE(log.Contains("Chat file is empty, using sim1_chat or sim2_chat - Failed to create chat file: "
                             + GprsModem::ChatFilePath()));
    EXPECT_TRUE(log.Contains("Initialization OK"));
}

// Link up for several checks: the status DI is written connected once.
TEST_F(Gprs, LinkUpWritesTheStatusOnce)
{
    SerialPort("<Port/>");
    auto modem = Create();
    programs.Answer("ifconfig", 0, Interfaces);
    modem->SetStatusDi(false);
    LogCapture log("");
    for (int n = 0; n < 3; ++n)
        modem->CheckConnection();
    EXPECT_EQ(StatusDi(), 1);
    int writes = 0;
    for (const auto& line : log.Messages())
        writes += line == "StatusDi: connected";
    EXPECT_EQ(writes, 1);
    EXPECT_TRUE(programs.CallsOf("ps").empty());
}

// Link down with the command file and the script running: status not
// connected, file deleted, TCP clients closed, nothing restarted.
TEST_F(Gprs, LinkDownWithCommandFile)
{
    SerialPort("<Port/>");
    auto modem = Create();
    programs.Answer("ifconfig", 0, Interfaces);
    modem->CheckConnection();
    tmp.Write("var/ppp-ip-down", "");
    programs.Answer("ifconfig", 0, NoPpp);
    programs.Answer("ps", 0, ScriptRunning);
    LogCapture log("");
    modem->CheckConnection();
    EXPECT_EQ(StatusDi(), 2);
    EXPECT_TRUE(log.Contains("Interface ppp0 - not found"));
    EXPECT_TRUE(log.Contains("Command file, ppp-ip-down, found"));
    EXPECT_FALSE(TempDir::Exists(tmp / "var/ppp-ip-down"));
    EXPECT_EQ(core.closeAllCalls, 1);
    EXPECT_TRUE(programs.CallsOf(GprsModem::StartScriptPath()).empty());
    ASSERT_EQ(programs.CallsOf("ps").size(), 1u);
    EXPECT_EQ(programs.CallsOf("ps")[0].argv, (std::vector<std::string>{"ps", "aux"}));
}

// Link down and the script gone (only a grep for it): the script starts
// in the background with the device path as its one argument, no shell.
TEST_F(Gprs, ScriptGoneIsStartedWithTheDevice)
{
    SerialPort("<Port/>");
    auto modem = Create();
    programs.Answer("ifconfig", 0, NoPpp);
    programs.Answer("ps", 0, ScriptGone);
    programs.Answer(GprsModem::StartScriptPath(), 0);
    LogCapture log("");
    modem->CheckConnection();
    const auto starts = programs.CallsOf(GprsModem::StartScriptPath());
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].argv, (std::vector<std::string>{GprsModem::StartScriptPath(), "/dev/ttyS1"}));
    EXPECT_TRUE(starts[0].background);
    EXPECT_TRUE(log.Contains("Start GPRS application with command line: " + GprsModem::StartScriptPath()
                             + " /dev/ttyS1"));
    EXPECT_TRUE(log.Contains("GPRS application started"));
}

// Without the plant's network grant the PPP link is never started: the
// script is not run and a warning names the key.
TEST_F(Gprs, ScriptIsNotStartedWithoutTheNetworkGrant)
{
    Gateway::System::ScopedMachineGrants none(Gateway::System::MachineGrants{});
    SerialPort("<Port/>");
    auto modem = Create();
    LogCapture log("");
    modem->StartPPP();
    EXPECT_TRUE(programs.CallsOf(GprsModem::StartScriptPath()).empty());
    EXPECT_TRUE(log.Contains(
        "Starting the GPRS link (PPP) refused: \"network\" is not granted by the plant (machine-actions)"));
}

// A check program that cannot run counts as "down" and "not running"; so
// does a shell's "&>" that never reaches it: only the output decides.
TEST_F(Gprs, ProgramsThatCannotRunCountAsDown)
{
    SerialPort("<Port/>");
    auto modem = Create();
    modem->CheckConnection();  // every program answers -1 with no output
    EXPECT_EQ(programs.CallsOf(GprsModem::StartScriptPath()).size(), 1u);
    EXPECT_EQ(StatusDi(), 2);  // the initial OFF reads as connected
}

// Device paths that are no /dev/tty device are refused and nothing starts.
TEST_F(Gprs, OnlyTtyDevicesReachTheScript)
{
    for (const char* path : {"/dev/ttyUSB0", "/dev/ttyS1"})
        EXPECT_TRUE(GprsModem::IsTtyDevicePath(path)) << path;
    EXPECT_TRUE(GprsModem::IsTtyDevicePath(tmp / "dev/ttyACM0"));  // below path.root
    for (const char* path : {"/dev/sda", "/tmp/ttyS1", "/dev/ttyS1; reboot", "/dev/tty/../sda", "/dev/ttyS1\n",
                             "", "ttyS1", "/dev/tt", "/dev/tty"})
        EXPECT_FALSE(GprsModem::IsTtyDevicePath(path)) << path;

    SerialPort("<Port/>", "/dev/ttyS1 $(reboot)");
    auto modem = Create();
    programs.Answer("ifconfig", 0, NoPpp);
    LogCapture log("");
    modem->CheckConnection();
    EXPECT_TRUE(log.Contains("Modem device /dev/ttyS1 $(reboot) is not a /dev/tty device"));
    EXPECT_TRUE(programs.CallsOf(GprsModem::StartScriptPath()).empty());
}

// A channel port that is no serial port: every start fails with the port
// error; without a status DI a check ends with "no status di".
TEST_F(Gprs, NoSerialPortAndNoStatusDi)
{
    channel.AddPort(std::make_shared<MemoryPort>("memory"));
    auto modem = Create();
    LogCapture log("");
    modem->StartPPP();
    EXPECT_TRUE(log.Contains("Failed to get modem address, because unknown."));
    EXPECT_TRUE(programs.Calls().empty());

    CSetupProtocol plain{CSetupProtocol::GPRS_MODEM, 2, true, 0};
    GprsModem without(&channel, &plain, SetupNode());
    programs.Answer("ifconfig", 0, Interfaces);
    EXPECT_THROW(without.CheckConnection(), std::runtime_error);
}

// Configured with its script present, the thread checks at once; the
// destructor stops and joins it.
TEST_F(Gprs, ThreadChecksAtOnceAndEndsWithTheProtocol)
{
    InstallScript();
    SerialPort("<Port><ConnectionCheckPeriod>0</ConnectionCheckPeriod></Port>");
    auto modem = Create();
    programs.Answer("ifconfig", 0, Interfaces);
    modem->Configure(SetupNode());
    EXPECT_TRUE(WaitUntil([&] { return !programs.CallsOf("ifconfig").empty(); }));
    EXPECT_EQ(modem->Process(), CProtocol::PROCESS_NOTHING_COMPLETED);
    EXPECT_TRUE(modem->IsRunning());
    modem.reset();
    EXPECT_EQ(libcpp::Thread::LiveCount(), 0);
}

// The main tick under a running supervisor, on the fake clock: its first
// check finds the link down, starts the script again and writes the status
// DI, all on the supervisor's thread, while every pass of the old 2 ms tick
// is announced quiet and none of them does anything.
TEST_F(Gprs, TheSupervisorNeedsNoStepOfTheMainTick)
{
    InstallScript();
    SerialPort("<Port><ConnectionCheckPeriod>1</ConnectionCheckPeriod></Port>");
    auto modem = Create();
    modem->SetStatusDi(true);
    programs.Answer("ifconfig", 0, NoPpp);
    programs.Answer("ps", 0, ScriptGone);
    programs.Answer(GprsModem::StartScriptPath(), 0);
    modem->Configure(SetupNode());
    int quiet = 0;
    bool restarted = false;
    for (int pass = 0; pass < 2000 || !restarted; ++pass) {
        ASSERT_LT(pass, 20000) << "the supervisor never restarted the script";
        const auto due = channel.NextStepIn();
        const uint64_t timeouts = modem->getTimeoutsTotal();
        const CProtocol::EPollingState state = modem->getPollingState();
        const uint32_t written = buffers.pair.GetOut()->Size();
        clock.AdvanceMs(2);
        channel.channelMain();
        EXPECT_EQ(modem->getTimeoutsTotal(), timeouts);
        EXPECT_EQ(modem->getPollingState(), state);
        EXPECT_EQ(buffers.pair.GetOut()->Size(), written);
        if (due > StepSchedule::kTickPeriod)
            ++quiet;
        restarted = !programs.CallsOf(GprsModem::StartScriptPath()).empty() && StatusDi() == 2;
        if (pass % 10 == 0)
            libcpp::Thread::Sleep(1);  // time for the supervisor's thread
    }
    EXPECT_TRUE(restarted);
    EXPECT_EQ(channel.NextStepIn(), StepSchedule::kNever);
    EXPECT_GE(quiet, 2000);
}

} // namespace
