// A control centre's reset process commands and clock synchronisation in
// the running gateway, judged by lib60870-C's CS104 client at its defaults
// (k = 12, w = 8): each command gets one confirmation, positive only where
// the plant grants what it does to the machine and the gateway did it (in
// the demo's log-only mode: logged it); the reset of the event buffer
// needs no grant and restarts nothing, also on a port that admits every
// client, where the restarts are refused.
//
// A clock synchronisation an hour ahead, and one back to the machine's time,
// change nothing of the field's pace: the demo's Modbus master polls a device
// that counts its requests at its own pace after each, with the gateway's
// wall clock stepped (the test's preloaded library shifts what the process
// reads of it).
//
// The gateway runs in log-only mode and keeps no CAP_SYS_TIME or
// CAP_SYS_BOOT then; the child drops both from its bounding set before it
// starts the gateway as well, so no case can touch this machine's clock or
// reboot it whatever the gateway does.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <linux/capability.h>

#include <gtest/gtest.h>

#include "GatewayProcess.h"
#include "LibmodbusSlave.h"
#include "WallClockShift.h"

#ifdef KAVEX_HAVE_LIB60870
#include "cs104_connection.h"
#include "hal_time.h"
#endif

namespace kavex::test::centre_reset_and_clock_test {
namespace {

using kavex::test::ChildProcess;
using kavex::test::Replace;
using kavex::test::GatewayProcess;
using kavex::test::WaitUntil;

#ifdef KAVEX_HAVE_LIB60870

// A confirmation the centre received: its type, cause and P/N bit.
struct Confirmation {
    int type;
    int cause;
    bool negative;
};

// What lib60870-C's client met on its connection: the confirmations of
// reset process and clock synchronisation commands, and its end.
struct CentreRecord {
    std::mutex mutex;
    std::vector<Confirmation> confirmations;
    bool startDtConfirmed = false;
    bool closed = false;

    static void OnConnection(void* self, CS104_Connection, CS104_ConnectionEvent event)
    {
        auto& r = *static_cast<CentreRecord*>(self);
        std::lock_guard<std::mutex> hold(r.mutex);
        if (event == CS104_CONNECTION_CLOSED)
            r.closed = true;
        if (event == CS104_CONNECTION_STARTDT_CON_RECEIVED)
            r.startDtConfirmed = true;
    }
    static bool OnAsdu(void* self, int, CS101_ASDU asdu)
    {
        auto& r = *static_cast<CentreRecord*>(self);
        const int type = CS101_ASDU_getTypeID(asdu);
        if (type != C_RP_NA_1 && type != C_CS_NA_1)
            return true;
        std::lock_guard<std::mutex> hold(r.mutex);
        r.confirmations.push_back({type, CS101_ASDU_getCOT(asdu), CS101_ASDU_isNegative(asdu)});
        return true;
    }
    std::size_t Count()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return confirmations.size();
    }
    bool Closed()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return closed;
    }
};

enum class Command { Clock, Restart, EventBufferReset, RestartClearingSetup };

struct Step {
    Command command;
    bool positive;      // the confirmation's P/N bit clear
    const char* line;   // what the gateway's log then holds
};

// One gateway per grant: each step is one command of the centre and the
// one confirmation it gets. A step that restarts the gateway comes last.
struct GatewayRun {
    const char* grants;  // the option machine.actions, empty: none
    bool openPort;       // the 104 port admits every client (client-mask 0.0.0.0)
    std::vector<Step> steps;
    bool stops;          // the last step restarts the gateway
};

// A port that admits every client (the default client-mask) serves the
// reset of the event buffer and refuses the restarts whatever the grants.
const GatewayRun kRuns[] = {
    {"", false,
     {{Command::Clock, false, "\"clock\" is not granted by the plant (machine-actions)"},
      {Command::Restart, false, "the machine action is not granted by the plant (machine-actions)"},
      {Command::RestartClearingSetup, false, "the machine action is not granted by the plant (machine-actions)"},
      {Command::EventBufferReset, true, "Reset process command 2: "}},
     false},
    {"clock", false, {{Command::Clock, true, "Clock not set (log only): "}}, false},
    {"reboot", false, {{Command::Restart, true, "Restart command: 1"}}, true},
    {"reboot", true,
     {{Command::EventBufferReset, true, "Reset process command 2: "},
      {Command::Restart, false, "peer not admitted by the port"},
      {Command::RestartClearingSetup, false, "peer not admitted by the port"}},
     false},
};

int TypeOf(Command c)
{
    return c == Command::Clock ? C_CS_NA_1 : C_RP_NA_1;
}

const char* NameOf(Command c)
{
    switch (c) {
    case Command::Clock: return "clock synchronisation";
    case Command::Restart: return "reset process 1";
    case Command::EventBufferReset: return "reset process 2";
    case Command::RestartClearingSetup: return "reset process 3";
    }
    return "";
}

// A clock synchronisation to the centre's own time moved by the offset.
void SendClock(CS104_Connection client, int64_t offsetMs)
{
    sCP56Time2a time;
    CP56Time2a_createFromMsTimestamp(&time, static_cast<uint64_t>(static_cast<int64_t>(Hal_getTimeInMs()) + offsetMs));
    CS104_Connection_sendClockSyncCommand(client, 1, &time);
}

void Send(CS104_Connection client, Command c)
{
    if (c == Command::Clock) {
        // The centre's own time: nothing would move even if it were set.
        SendClock(client, 0);
        return;
    }
    const QualifierOfRPC qualifier = c == Command::Restart ? 1 : c == Command::EventBufferReset ? 2 : 3;
    auto* reset = reinterpret_cast<InformationObject>(ResetProcessCommand_create(nullptr, 0, qualifier));
    CS104_Connection_sendProcessCommandEx(client, CS101_COT_ACTIVATION, 1, reset);
    InformationObject_destroy(reset);
}

// Neither the clock nor a reboot can be reached from the gateway's process.
void WithoutClockAndBoot()
{
    prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0);
    prctl(PR_CAPBSET_DROP, CAP_SYS_BOOT, 0, 0, 0);
}

TEST_F(GatewayProcess, ResetAndClockFromACentreGetOneTrueConfirmationEach)
{
    const std::string options = TempDir::Read(tmp / "demo/run/kavex-gw.conf");
    for (const GatewayRun& run : kRuns) {
        SCOPED_TRACE(std::string("machine.actions = ") + run.grants);
        tmp.Write("demo/run/kavex-gw.conf", options + "machine.actions = " + run.grants + "\n");
        // Each gateway's own log: the lines a run waits for are its own.
        for (const char* suffix : {"", ".1", ".2"})
            ::unlink((tmp / ("demo/run/var/log/kavex-gw.log" + std::string(suffix))).c_str());
        if (run.openPort) {
            const std::string own = "client-mask = \"127.0.0.1\"\ninterface = \"lo\"\nlisten-address = \"127.0.0.1\"\n"
                                    "protocol = \"iec104\"";
            const std::string plant = DemoPlant();
            ASSERT_NE(plant.find(own), std::string::npos);
            WritePlant(Replace(plant, own, "client-mask = \"0.0.0.0\"\ninterface = \"lo\"\n"
                                           "listen-address = \"127.0.0.1\"\nprotocol = \"iec104\""));
        }
        ChildProcess gateway(tmp.Path(), Args(), KAVEX_GW_BINARY, "out.txt", WithoutClockAndBoot);
        ASSERT_TRUE(gateway.Prints("Listening on 127.0.0.1:" + std::to_string(iec104Port)))
            << gateway.Out();
        CentreRecord record;
        std::unique_ptr<sCS104_Connection, void (*)(CS104_Connection)> connection(
            CS104_Connection_create("127.0.0.1", iec104Port), CS104_Connection_destroy);
        CS104_Connection client = connection.get();
        CS104_Connection_setConnectionHandler(client, &CentreRecord::OnConnection, &record);
        CS104_Connection_setASDUReceivedHandler(client, &CentreRecord::OnAsdu, &record);
        ASSERT_TRUE(CS104_Connection_connect(client)) << gateway.Out();
        CS104_Connection_sendStartDT(client);
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> hold(record.mutex);
            return record.startDtConfirmed;
        })) << gateway.Out();
        for (std::size_t i = 0; i < run.steps.size(); ++i) {
            const Step& step = run.steps[i];
            SCOPED_TRACE(NameOf(step.command));
            Send(client, step.command);
            ASSERT_TRUE(WaitUntil([&] { return record.Count() > i; }, 20000)) << gateway.Out();
            // Time for a second confirmation of the same command.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            std::lock_guard<std::mutex> hold(record.mutex);
            ASSERT_EQ(record.confirmations.size(), i + 1) << "one confirmation per command";
            const Confirmation& got = record.confirmations[i];
            EXPECT_EQ(got.type, TypeOf(step.command));
            EXPECT_EQ(got.cause, CS101_COT_ACTIVATION_CON);
            EXPECT_EQ(got.negative, !step.positive) << gateway.Out();
            EXPECT_TRUE(WaitUntil([&] { return gateway.Out().find(step.line) != std::string::npos; }, 10000))
                << step.line << "\n" << gateway.Out();
        }
        if (run.stops) {
            EXPECT_TRUE(WaitUntil([&] { return record.Closed(); }, 20000));
            EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();
        } else {
            // Nothing restarted: the gateway serves the same connection on.
            EXPECT_FALSE(record.Closed());
            EXPECT_EQ(gateway.Out().find("Restart command: "), std::string::npos) << gateway.Out();
            gateway.Signal(SIGTERM);
            EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();
        }
    }
}

// The demo's Modbus master pauses 100 ms after each exchange ("delay"): a
// request follows the answer to the one before no sooner than that, on the
// monotonic clock, however fast or slow the machine.
constexpr int kPaceMs = 100;

// Requests the device received in a window of the given length from now,
// measured on the test's monotonic clock.
std::size_t RequestsIn(kavex::test::modbus::LibmodbusSlave& device, std::chrono::milliseconds window)
{
    const std::size_t before = device.RequestCount();
    std::this_thread::sleep_for(window);
    return device.RequestCount() - before;
}

// A centre steps the gateway's time an hour ahead and then back to the
// machine's; the gateway runs in log-only mode with the clock granted, so
// it confirms each synchronisation without touching the machine's clock,
// and the test steps the gateway's own wall clock to the centre's time
// (WallClockShift) as the setting would have. The Modbus master (100 ms
// between two requests) keeps its pace through both, judged against its
// configured pace so that no load can fail it: in a window after each step
// (and one before) it polls no faster than the pace allows (a burst) and
// at least at a quarter of that pace. Timers that followed the wall clock
// would wait an hour after the step back and poll no more.
TEST_F(GatewayProcess, ClockStepsFromACentreKeepTheModbusPollRate)
{
    SetOption("machine.actions = clock");
    const auto device = kavex::test::modbus::LibmodbusSlave::Tcp(1, modbusPort);
    ASSERT_EQ(device->Port(), modbusPort);
    device->SetRecording(false);
    WallClockShift shift(tmp / "wall-clock-shift");
    ASSERT_TRUE(shift.Usable());
    ChildProcess gateway(tmp.Path(), Args(), KAVEX_GW_BINARY, "out.txt", WithoutClockAndBoot, shift.Environment());
    ASSERT_TRUE(gateway.Prints("Listening on 127.0.0.1:" + std::to_string(iec104Port))) << gateway.Out();
    ASSERT_TRUE(WaitUntil([&] { return device->RequestCount() >= 10; }, 20000)) << gateway.Out();

    CentreRecord record;
    std::unique_ptr<sCS104_Connection, void (*)(CS104_Connection)> connection(
        CS104_Connection_create("127.0.0.1", iec104Port), CS104_Connection_destroy);
    CS104_Connection client = connection.get();
    CS104_Connection_setConnectionHandler(client, &CentreRecord::OnConnection, &record);
    CS104_Connection_setASDUReceivedHandler(client, &CentreRecord::OnAsdu, &record);
    ASSERT_TRUE(CS104_Connection_connect(client)) << gateway.Out();
    CS104_Connection_sendStartDT(client);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> hold(record.mutex);
        return record.startDtConfirmed;
    })) << gateway.Out();

    // Windows of 5 s: at most 51 requests at the pace, at least 12.
    const std::chrono::milliseconds window(5000);
    const std::size_t most = static_cast<std::size_t>(window.count() / kPaceMs) + 1;
    const std::size_t least = static_cast<std::size_t>(window.count() / kPaceMs / 4);
    std::string counts;
    auto judge = [&](std::size_t requests, const std::string& when) {
        counts += (counts.empty() ? "" : ", ") + when + " " + std::to_string(requests);
        EXPECT_LE(requests, most) << "requests in 5 s " << when << ": faster than the master's pace";
        EXPECT_GE(requests, least) << "requests in 5 s " << when << ": the master (nearly) stopped polling";
    };
    judge(RequestsIn(*device, window), "before the steps");
    const struct {
        const char* name;
        int64_t offsetMs;
    } steps[] = {{"an hour ahead", 3600 * 1000}, {"back to the machine's time", 0}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].name);
        SendClock(client, steps[i].offsetMs);
        ASSERT_TRUE(WaitUntil([&] { return record.Count() > i; }, 20000)) << gateway.Out();
        {
            std::lock_guard<std::mutex> hold(record.mutex);
            EXPECT_EQ(record.confirmations[i].type, C_CS_NA_1);
            EXPECT_FALSE(record.confirmations[i].negative) << gateway.Out();
        }
        shift.Set(steps[i].offsetMs);
        judge(RequestsIn(*device, window), std::string("after the step ") + steps[i].name);
    }
    std::printf("[ clock steps ] requests in 5 s (%zu ... %zu allowed): %s\n", least, most, counts.c_str());
    EXPECT_NE(gateway.Out().find("Clock not set (log only): "), std::string::npos) << gateway.Out();
    EXPECT_FALSE(record.Closed());
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();
}

#endif

} // namespace
} // namespace kavex::test::centre_reset_and_clock_test
