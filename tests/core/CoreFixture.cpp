/*
 * Runs the gateway core under a fake clock in the test's own thread. The constructor ends the
 * pool's thread and registers the fake protocols; Build then hands the setup to a new core, and
 * Advance moves the clock in steps, each followed by Settle, which runs handlers until nothing
 * more is due. The destructor takes the core down before it removes the registrations and hooks.
 */
#include "CoreFixture.h"

#include <boost/asio/io_context.hpp>
#include <boost/program_options/variables_map.hpp>

#include "protocol/ProtocolFactory.h"
#include "system/time/AsioClock.h"

namespace kavex::test {

namespace po = boost::program_options;

// ---- Fixture ----

namespace {

// Makes the reactor look at its timers at once: a timer already due is the
// earliest and resets the reactor's wait.
void Kick(boost::asio::io_context& io, bool& done)
{
    auto timer = std::make_shared<Gateway::System::AsioTimer>(io);
    timer->expires_at(Gateway::System::AsioClock::time_point::min());
    // The handler holds the timer's shared pointer; without it the timer would be destroyed on
    // return and its wait cancelled.
    timer->async_wait([timer, &done](const boost::system::error_code&) { done = true; });
}

} // namespace

CoreTest::CoreTest()
{
    settings.UseTree(tmp.Path());
    // The test runs the pool's service itself.
    pool.GetIoService().stop();
    pool.GetThreadGroup().join_all();
    // A stopped service runs no handlers until restarted, and Settle would return at once.
    pool.GetIoService().restart();
    FakeHooks::Trace().clear();
    FakeHooks::OnConfigure() = nullptr;
    FakeHooks::OnDestroy() = nullptr;
    FakeHooks::OnProcess() = nullptr;
    FakeSetup::Destroyed() = false;
    ownedSetup = std::make_unique<FakeSetup>();
    setup = ownedSetup.get();
    ProtocolFactory& factory = ProtocolFactory::Instance();
    for (uint32_t type : {kMasterType, kSlaveType})
        factory.Register(type, ProtocolFactory::Io::Bytes,
                         [](CChannel* c, CSetupProtocol* s, const SetupNode& n) -> CProtocol* {
                             return new FakeProtocol(c, s, n, CProtocol::KIND_IEC);
                         });
    factory.Register(kRtcType, ProtocolFactory::Io::Own,
                     [](CChannel* c, CSetupProtocol* s, const SetupNode& n) -> CProtocol* {
                         return new FakeOwnProtocol(c, s, n, CProtocol::KIND_RTC_MODULE);
                     });
    factory.Register(kLinkType, ProtocolFactory::Io::Own,
                     [](CChannel* c, CSetupProtocol* s, const SetupNode& n) -> CProtocol* {
                         return new FakeLink(c, s, n);
                     });
}

CoreTest::~CoreTest()
{
    core.reset();
    ProtocolFactory& factory = ProtocolFactory::Instance();
    for (uint32_t type : {kMasterType, kSlaveType, kRtcType, kLinkType})
        factory.Unregister(type);
    FakeHooks::OnConfigure() = nullptr;
    FakeHooks::OnDestroy() = nullptr;
    FakeHooks::OnProcess() = nullptr;
}

void CoreTest::Build(const std::string& xml, bool newSetup)
{
    const SetupNode tree = xml.empty() ? SetupNode() : SetupNode(XMLNode::parseString(xml.c_str(), "Setup"));
    static po::variables_map options;
    // The release leaves ownedSetup null, so another Build needs a new FakeSetup first, as the
    // tests that loop over cases do.
    core = std::make_unique<CGateway>(false, ownedSetup.release(), nullptr, SetupNode("Hardware"), tree, newSetup,
                                      &options, pool);
}

void CoreTest::Settle()
{
    boost::asio::io_context& io = pool.GetIoService();
    for (int pass = 0; pass < 1000; ++pass) {
        if (io.stopped())
            return;
        bool kicked = false;
        Kick(io, kicked);
        std::size_t ran = 0;
        while (!kicked && !io.stopped())
            ran += io.run_one();
        for (int n = 0; n < 1000 && !io.stopped() && io.poll_one(); ++n)
            ++ran;
        // The kick itself counts as one handler: a pass that also ran one due task ends with 2 and
        // goes round again, while 1 means nothing else was due.
        if (ran <= 1)
            return;
    }
    FAIL() << "timer tasks did not settle";
}

void CoreTest::Advance(long long ms, long long stepMs)
{
    while (ms > 0) {
        // 250 ms in steps of 100 run as 100, 100 and 50, so a task that re-arms itself can fire in
        // between. stepMs must be above zero, or ms never shrinks.
        const long long step = ms < stepMs ? ms : stepMs;
        clock.AdvanceMs(step);
        ms -= step;
        Settle();
    }
}

} // namespace kavex::test
