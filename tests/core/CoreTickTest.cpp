// The main tick and the clean-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/program_options/variables_map.hpp>

#include "../database/engine/EngineTestSupport.h"
#include "CoreFixture.h"
#include "LogCapture.h"
#include "Wait.h"
#include "database/engine/CDatabaseEngine.h"
#include "port/Port.h"
#include "port/buffer/Buffer.h"
#include "port/buffer/IoBuffer.h"
#include "protocol/CChannel.h"
#include "protocol/ProtocolFactory.h"
#include "protocol/StepSchedule.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupProtocol.h"
#include "system/ActingGate.h"
#include "system/thread/Thread.h"
#include "system/grants/MachineGrants.h"

using namespace kavex::test;
namespace pt = boost::posix_time;

namespace {

// Priority channel P (setup channel 0) and ordinary channels A and B.
void ThreeChannels(FakeSetup& s)
{
    s.AddChannel({kMasterType}, true, true);
    s.AddChannel({kMasterType});
    s.AddChannel({kMasterType});
}

void AddMainTick(CGateway& core)
{
    core.GetTaskList().Add([&core](Gateway::PeriodicErrTask& t) { core.Process(t); }, true, pt::milliseconds(1),
                           false, pt::seconds(1));
}

} // namespace

// The main tick on its own thread (as the program runs it): its first pass
// configures the core, the passes after it step the channels; the clean-up
// stops and joins the thread, and no step follows.
TEST_F(CoreTest, TickThreadStepsUntilTheCleanUpStopsIt)
{
    setup->Fill = ThreeChannels;
    Build(SetupXml(""));
    std::atomic<int> steps{0};
    FakeHooks::OnProcess() = [&steps](CProtocol&) { ++steps; };
    core->StartTickThread();
    core->StartTickThread();  // a second start changes nothing
    EXPECT_TRUE(WaitUntil([&steps] { return steps.load() >= 50; }));
    core.reset();
    const int atStop = steps.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(steps.load(), atStop);
    FakeHooks::OnProcess() = nullptr;
}

// The tick thread sleeps while no channel has a step due (here for as long
// as its heartbeat allows, an hour), wakes when a step is reported due from
// another thread, and a protocol's deadline paces its passes.
TEST_F(CoreTest, TickThreadSleepsUntilAStepIsDue)
{
    setup->Fill = ThreeChannels;
    Build(SetupXml(""));
    std::atomic<int> steps{0};
    std::atomic<long> deadlineMs{-1};  // -1: nothing due
    FakeHooks::Deadline() = [&deadlineMs](CProtocol&) {
        const long ms = deadlineMs.load();
        return ms < 0 ? StepSchedule::kNever : std::chrono::milliseconds(ms);
    };
    FakeHooks::OnProcess() = [&steps](CProtocol&) { ++steps; };
    core->SetTickHeartbeat(std::chrono::hours(1));
    core->StartTickThread();
    ASSERT_TRUE(WaitUntil([&] { return core->IsConfigured() && steps.load() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t quiet = core->TickPasses();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Under the old 2 ms tick some 150 passes.
    EXPECT_LE(core->TickPasses() - quiet, 2u) << "the tick ran with nothing due";

    const uint64_t before = core->TickPasses();
    StepSchedule::DueNow();
    EXPECT_TRUE(WaitUntil([&] { return core->TickPasses() > before; })) << "a reported step did not wake the tick";

    deadlineMs = 20;
    StepSchedule::DueNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t paced = core->TickPasses();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const uint64_t passes = core->TickPasses() - paced;
    EXPECT_GE(passes, 3u);
    EXPECT_LE(passes, 40u);
    core.reset();
    FakeHooks::OnProcess() = nullptr;
    FakeHooks::Deadline() = nullptr;
}

// A side of a pair that stops acting has no step due (its masters poll no
// more, nothing comes from its centres), yet its steps must end its
// centres' data transfer at once: the tick wakes when the lease is
// withdrawn at a yield, and when the pair's thread finds it run out, not a
// heartbeat later (here an hour).
TEST_F(CoreTest, TickWakesWhenThisSideStopsActing)
{
    setup->Fill = ThreeChannels;
    Build(SetupXml(""));
    struct Restore {
        ~Restore() { Gateway::System::ClearActingGate(); }
    } restore;
    FakeHooks::Deadline() = [](CProtocol&) { return StepSchedule::kNever; };
    core->SetTickHeartbeat(std::chrono::hours(1));
    core->StartTickThread();
    ASSERT_TRUE(WaitUntil([&] { return core->IsConfigured(); }));
    const struct {
        const char* how;
        std::function<void()> end;
    } cases[] = {
        {"withdrawn at a yield", [] { Gateway::System::SetActingLease(0); }},
        // The pair's pass at the lease's end sets it again, unrenewed.
        {"run out", [] {
             const uint64_t until = Gateway::System::SteadyMs() + 20;
             Gateway::System::SetActingLease(until);
             std::this_thread::sleep_for(std::chrono::milliseconds(40));
             Gateway::System::SetActingLease(until);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const uint64_t before = core->TickPasses();
        c.end();
        EXPECT_TRUE(WaitUntil([&] { return core->TickPasses() > before; }, 3000))
            << "the tick slept on though this side stopped acting";
        // A standby's passes of the pair set no lease: nothing more wakes it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t quiet = core->TickPasses();
        Gateway::System::SetActingLease(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_LE(core->TickPasses() - quiet, 2u) << "the tick ran with nothing due";
    }
    core.reset();
    FakeHooks::Deadline() = nullptr;
}

// One pass with priority channel P and channels A, B polls P, A, P, B, P.
TEST_F(CoreTest, TickOrderInterleavesThePriorityChannel)
{
    setup->Fill = ThreeChannels;
    Build(SetupXml(""));
    core->Configure();
    FakeHooks::Trace().clear();
    core->PollChannels();
    EXPECT_EQ(FakeHooks::Trace(), (std::vector<std::string>{"prot_0_0", "prot_1_0", "prot_0_0", "prot_2_0", "prot_0_0"}));
}

// An event stored into the database steps every polled channel at once, so
// its consumers read it without waiting for the main tick (none runs here);
// a value that makes no event steps nothing.
TEST_F(CoreTest, AStoredEventStepsThePolledChannelsWithoutTheTick)
{
    setup->Fill = [](FakeSetup& s) {
        ThreeChannels(s);
        s.getObjects()->addObject(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0));
    };
    Build(SetupXml(""));
    core->Configure();
    Settle();
    FakeHooks::Trace().clear();
    TestLogOwner owner(true, "core.wake.db");
    Database::SDigitalInput on;
    on.value = 2;
    core->GetDatabase().addDigitalInput(0, on, true, owner.logger);
    Settle();
    std::vector<std::string> stepped = FakeHooks::Trace();
    std::sort(stepped.begin(), stepped.end());
    EXPECT_EQ(stepped, (std::vector<std::string>{"prot_0_0", "prot_1_0", "prot_2_0"}));

    FakeHooks::Trace().clear();
    core->GetDatabase().addDigitalInput(0, on, true, owner.logger);
    Settle();
    EXPECT_TRUE(FakeHooks::Trace().empty());
}

// A channel whose step throws is logged on its own logger and the pass goes
// on; a priority channel that throws ends the main tick for good.
TEST_F(CoreTest, FailingStepsInTheTick)
{
    setup->Fill = ThreeChannels;
    Build(SetupXml(""));
    std::string thrower = "prot_1_0";
    FakeHooks::OnProcess() = [&thrower](CProtocol& p) {
        if (p.getId() == thrower)
            throw std::runtime_error("step failed");
    };
    LogCapture log("Gateway");
    AddMainTick(*core);
    Advance(10, 1);
    ASSERT_TRUE(core->IsConfigured());
    EXPECT_TRUE(log.Contains("step failed"));
    EXPECT_FALSE(core->IsStopped());
    FakeHooks::Trace().clear();
    Advance(10, 1);
    EXPECT_NE(std::find(FakeHooks::Trace().begin(), FakeHooks::Trace().end(), "prot_2_0"), FakeHooks::Trace().end());

    thrower = "prot_0_0";
    Advance(10, 1);
    EXPECT_TRUE(core->IsStopped());
    bool fatal = false;
    for (const CapturedLine& line : log.Lines())
        fatal |= line.level == "FATAL" && line.message == "step failed";
    EXPECT_TRUE(fatal);
    FakeHooks::Trace().clear();
    Advance(50, 1);
    EXPECT_TRUE(FakeHooks::Trace().empty());
}

namespace {

void Receive(Gateway::Port::Port& port, const std::string& bytes)
{
    port.GetIoBuffer()->GetIn()->PushBlock(reinterpret_cast<const uint8_t*>(bytes.data()),
                                           static_cast<uint32_t>(bytes.size()));
}

// Every byte written to the port so far.
std::string Sent(Gateway::Port::Port& port)
{
    uint8_t block[512];
    const uint32_t count = port.GetIoBuffer()->GetOut()->PopBlock(block, sizeof block);
    return std::string(reinterpret_cast<const char*>(block), count);
}

} // namespace

// A transparent channel only copies bytes between its ports. Channel 0's
// setup protocol has no registered creator and is left out, so the channel
// has no protocol at all; channel 1 holds a protocol that never reports
// itself initialised. The main tick polls both and never steps the protocol;
// the bytes received on one port go out of the other, both ways; and both
// count as up, so the not-initialised marker goes at the first check.
TEST_F(CoreTest, TransparentChannelsArePolledWhateverTheirProtocols)
{
    setup->Fill = [](FakeSetup& s) {
        s.AddChannel({CSetupProtocol::SPABUS_MASTER});
        s.AddChannel({kMasterType});
    };
    const std::string transparent = "<p n=\"type\" v=\"Transparent\"/><Port class=\"Fake\"/><Port class=\"Fake\"/>";
    Build(SetupXml("<Channel id=\"chan_0\">" + transparent + "</Channel><Channel id=\"chan_1\">" + transparent +
                   "<Device id=\"dev_1_0\"><Protocol/></Device></Channel>"));
    AddMainTick(*core);
    Advance(10, 1);
    ASSERT_TRUE(core->IsConfigured());
    ASSERT_EQ(core->GetChannels().size(), 2u);
    ASSERT_EQ(core->GetChannels()[0]->getProtocolCount(), 0u);
    ASSERT_EQ(core->GetChannels()[1]->getProtocolCount(), 1u);
    FakeHooks::Trace().clear();

    for (uint32_t channel : {1u, 2u}) {
        SCOPED_TRACE(channel);
        Gateway::Port::Port& first = core->GetPort(channel);
        Gateway::Port::Port& second = core->GetPort(1000 + channel);
        Receive(first, "typed into one");
        Advance(10, 1);
        EXPECT_EQ(Sent(second), "typed into one");
        EXPECT_EQ(Sent(first), "");
        Receive(second, "and back");
        Advance(10, 1);
        EXPECT_EQ(Sent(first), "and back");
        EXPECT_EQ(Sent(second), "");
    }
    EXPECT_TRUE(FakeHooks::Trace().empty());

    Advance(1000);
    EXPECT_TRUE(core->IsInitialized());
    EXPECT_FALSE(TempDir::Exists(DataPath("errors/gateway_not_initialized")));
}

// Clean-up order: the I/O service stopped (no handler can run any more),
// then protocols from the last created to the first, all before any
// interface goes down; then interfaces taken down, channels, database and
// the setup object deleted. The marker file stays.
TEST_F(CoreTest, CleanUpOrder)
{
    Gateway::System::ScopedMachineGrants granted({Gateway::System::MachineAction::Network});
    setup->Fill = [](FakeSetup& s) {
        ThreeChannels(s);
        s.AddInterface("eth0", "192.168.0.111", 24, "0.0.0.0");
    };
    Build(SetupXml(""));
    core->Configure();
    runner.Clear();
    boost::asio::io_context& io = pool.GetIoService();
    std::vector<std::string> seen;
    FakeHooks::OnDestroy() = [&](CProtocol& p) {
        seen.push_back(p.getId() + (io.stopped() ? " stopped" : "") + (runner.Commands().empty() ? "" : " down") +
                       (FakeSetup::Destroyed() ? " nosetup" : ""));
    };
    core.reset();
    EXPECT_EQ(seen, (std::vector<std::string>{"prot_2_0 stopped", "prot_1_0 stopped", "prot_0_0 stopped"}));
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(runner.Commands(), (std::vector<std::string>{"ifconfig eth0 down"}));
    EXPECT_TRUE(FakeSetup::Destroyed());
    EXPECT_TRUE(TempDir::Exists(DataPath("errors/gateway_not_initialized")));
}

namespace {

// A protocol with a thread of its own (like the GPRS modem supervisor).
class ThreadProtocol : public FakeProtocol, public libcpp::Thread {
public:
    ThreadProtocol(CChannel* c, CSetupProtocol* s, const SetupNode& n) : FakeProtocol(c, s, n, KIND_GPRS_MODEM) {}
    ~ThreadProtocol() override { RunningAtDelete() = IsRunning(); }
    static bool& RunningAtDelete()
    {
        static bool running = true;
        return running;
    }
    std::atomic<bool> obeyStop{true};
    std::atomic<bool> release{false};

protected:
    void main() override
    {
        while (!release && !(obeyStop && IsStopRequested()))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

} // namespace

// Protocol threads are asked to stop first and waited for; one that has not
// ended when the 2000 ms have passed is still never deleted under its
// running thread.
TEST_F(CoreTest, CleanUpNeverDeletesAProtocolWhoseThreadRuns)
{
    constexpr uint32_t kThreadType = 12;
    ThreadProtocol* made = nullptr;
    ProtocolFactory::Instance().Register(kThreadType, ProtocolFactory::Io::Bytes,
                                         [&made](CChannel* c, CSetupProtocol* s, const SetupNode& n) -> CProtocol* {
                                             made = new ThreadProtocol(c, s, n);
                                             return made;
                                         });
    setup->Fill = [](FakeSetup& s) { s.AddChannel({kThreadType}); };
    LogCapture log("Gateway");
    Build(SetupXml("<Channel id=\"chan_0\"><p n=\"type\" v=\"Bytes\"/></Channel>"));
    core->Configure();
    ProtocolFactory::Instance().Unregister(kThreadType);
    ASSERT_NE(made, nullptr);
    made->obeyStop = false;
    made->Start();
    ThreadProtocol::RunningAtDelete() = true;
    // The fake clock runs the 2000 ms out; the thread ends a little later.
    std::thread helper([this, &log, thread = made] {
        WaitUntil([&log] { return log.ContainsFragment("Waiting protocol: "); });
        clock.AdvanceMs(2100);
        WaitUntil([&log] { return log.ContainsFragment("thread still running, waiting for it to end"); });
        thread->release = true;
    });
    core.reset();
    helper.join();
    EXPECT_FALSE(ThreadProtocol::RunningAtDelete());
    EXPECT_TRUE(log.ContainsFragment("Requesting protocol: "));
    EXPECT_TRUE(log.ContainsFragment("thread still running, waiting for it to end"));
}

// Start and stop under load, many times: pool threads run the main tick,
// channel steps and interrogation answers (which hand messages to the
// protocols) through the channels' strands while the core is destroyed. No
// handler may run on a protocol or channel being destroyed; the sanitizers
// of the test builds see it when one does.
TEST_F(CoreTest, StopUnderLoadRunsNoHandlerOnADestroyedObject)
{
    static boost::program_options::variables_map options;
    const SetupNode tree(XMLNode::parseString(SetupXml("").c_str(), "Setup"));
    for (int round = 0; round < 20; ++round) {
        // A pool of its own for each start, as the program has one.
        Gateway::IoServiceThreads running;
        boost::asio::io_context& io = running.GetIoService();
        auto fresh = std::make_unique<FakeSetup>();
        fresh->Fill = ThreeChannels;
        core = std::make_unique<CGateway>(false, fresh.release(), nullptr, SetupNode("Hardware"), tree, false,
                                          &options, running);
        core->Configure();
        AddMainTick(*core);
        running.AddThreads(4);
        std::atomic<bool> loading{true};
        std::vector<CChannel*> channels = core->GetChannels();
        for (CChannel* channel : core->GetPriorityChannels())
            channels.push_back(channel);
        std::thread load([&] {
            for (int n = 0; loading; ++n) {
                clock.AdvanceMs(1);
                for (CChannel* channel : channels) {
                    channel->getStrand().Post([channel] { channel->channelMain(); });
                    channel->getStrand().Post([channel] { channel->sendGatewayInitializationToProtocols(); });
                    channel->RequestStep();
                }
                if (n % 50 == 0)
                    std::this_thread::yield();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        loading = false;
        load.join();
        // Handlers are still queued and running.
        core.reset();
        EXPECT_TRUE(io.stopped());
    }
}
