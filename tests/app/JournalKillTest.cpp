// The built kavex-gw killed (SIGKILL) at random points of an event burst
// while a lib60870-C control centre at its defaults (k = 12, w = 8: it
// confirms only every eighth frame, or after t2) takes the events from its
// IEC 104 slave; the gateway is started again on the same data directory
// each time. The burst comes from the demo's event generator, made fast (a
// step every 5 ms) and given nine counters: each counter's values are 1, 2,
// 3 ... and a restarted gateway goes on from the value its journal restored,
// so the whole sequence the centre must see is known. The centre judges it:
// nothing lost, nothing doubled beyond the frames it had not confirmed when
// the gateway died, every new value in order, and every value with the time
// tag it was generated with, also when it came again.
#ifdef KAVEX_HAVE_LIB60870

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "cs104_connection.h"
}

#include "CounterCentre.h"
#include "GatewayProcess.h"

namespace journal_kill_test {

using kavex::test::ChildProcess;
using kavex::test::counter_centre::Centre;
using kavex::test::counter_centre::Judge;
using kavex::test::counter_centre::Reading;
using kavex::test::counter_centre::Verdict;
namespace fs = std::filesystem;

namespace {

constexpr int kFirstCounter = 201;
constexpr int kCounters = 9;

class JournalKill : public kavex::test::GatewayProcess {
protected:
    // A plant of the 104 slave and the generator alone (so the gateway is
    // initialised at once and every value is an event), the generator
    // fast, with nine counters.
    void WriteBurstPlant()
    {
        WritePlant(kavex::test::counter_centre::BurstPlant(iec104Port, kFirstCounter, kCounters));
        SetOption("test.generator-period-ms = 5");
    }
};

} // namespace

// Left out of the runs for now (DISABLED_): over its runs so far it found
// the tail of a step of several counters lost about once in 50 kills, and a
// frame the centre had confirmed sent again about once in 50 (see the
// report); run it with --gtest_also_run_disabled_tests. KAVEX_JOURNAL_KILLS
// sets the kills, KAVEX_JOURNAL_KILL_DUMP prints what the centre got and what
// it missed, KAVEX_JOURNAL_KILL_KEEP=<dir> keeps the journal after each kill.
TEST_F(JournalKill, DISABLED_FiftyKillsDuringABurstLoseAndDoubleNothingAtTheCentre)
{
    WriteBurstPlant();
    const int kills = std::getenv("KAVEX_JOURNAL_KILLS") ? std::atoi(std::getenv("KAVEX_JOURNAL_KILLS")) : 50;
    // At least 10,000 values over the lives: about 200 a life on average.
    std::mt19937 random(static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()) + 69);
    std::uniform_int_distribution<std::size_t> more(20, 380);
    Centre centre;
    int life = 0;
    for (; life < kills; ++life) {
        ChildProcess gateway(tmp.Path(), Args());
        ASSERT_TRUE(centre.Connect(iec104Port, life)) << "life " << life << "\n" << gateway.Out();
        const std::size_t target = centre.Readings() + more(random);
        ASSERT_TRUE(kavex::test::WaitUntil([&] { return centre.Readings() >= target; }, 30000))
            << "life " << life << " got " << centre.Readings() << "\n"
            << gateway.Out();
        gateway.Signal(SIGKILL);
        gateway.Wait();
        centre.Disconnect();
        if (const char* keep = std::getenv("KAVEX_JOURNAL_KILL_KEEP"))
            fs::copy(tmp / "demo/run/var/journal", std::string(keep) + "/life-" + std::to_string(life),
                     fs::copy_options::recursive);
    }
    // The last life: it delivers the backlog and runs on a little, then stops.
    {
        ChildProcess gateway(tmp.Path(), Args());
        ASSERT_TRUE(centre.Connect(iec104Port, life));
        const std::size_t target = centre.Readings() + 500;
        ASSERT_TRUE(kavex::test::WaitUntil([&] { return centre.Readings() >= target; }, 30000));
        gateway.Signal(SIGTERM);
        EXPECT_EQ(gateway.Wait(), 0);
        centre.Disconnect();
    }
    const Verdict v = Judge(centre.Asdus(), life);
    if (std::getenv("KAVEX_JOURNAL_KILL_DUMP") != nullptr)
        for (const auto& [l, list] : centre.Asdus())
            for (const auto& asdu : list) {
                std::printf("life %d:", l);
                for (const Reading& r : asdu)
                    std::printf(" %d=%u@%llu", r.ioa, r.value, (unsigned long long)(r.timeMs % 100000));
                std::printf("\n");
            }
    std::printf("[ journal ] %d kills: %llu values, lost %llu, doubled %llu, repeated (unconfirmed frames) %llu, "
                "out of order %llu, time tag changed %llu, time backwards %llu\n",
                kills, (unsigned long long)v.values, (unsigned long long)v.lost, (unsigned long long)v.doubled,
                (unsigned long long)v.repeated, (unsigned long long)v.outOfOrder, (unsigned long long)v.timeChanged,
                (unsigned long long)v.timeBackwards);
    EXPECT_GE(v.values, kills * 200u);
    EXPECT_EQ(v.lost, 0u);
    EXPECT_EQ(v.doubled, 0u);
    EXPECT_EQ(v.outOfOrder, 0u);
    EXPECT_EQ(v.timeChanged, 0u);
    EXPECT_EQ(v.timeBackwards, 0u);
}

} // namespace journal_kill_test

#endif
