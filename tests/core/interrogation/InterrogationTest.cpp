// General interrogation records: print forms, the controller's reuse of the
// interrogation in progress, completion through subdevices and followers, and
// the safety of concurrent completion and of records that outlive each other.
#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "FakeClock.h"
#include "core/CoreSupport.h"
#include "core/interrogation/Controller.h"
#include "core/interrogation/General.h"

namespace {

using namespace Gateway::Interrogation;
namespace pt = boost::posix_time;

template <class T>
std::string Print(const T& object)
{
    std::ostringstream out;
    out << object;
    return out.str();
}

const pt::ptime T0 = pt::time_from_string("2026-01-01 00:00:00");

TEST(InterrogationRecord, PrintsEachStatus)
{
    State state;
    EXPECT_EQ(Print(state), "Uninitialized");
    state.Start(T0);
    EXPECT_EQ(Print(state), "In progress, started @ 2026-Jan-01 00:00:00");
    state.Complete(T0 + pt::milliseconds(2900));
    EXPECT_EQ(Print(state), "Successful, took 2 sec @ 2026-Jan-01 00:00:02.900000");
    state.SetStatus(Canceled);
    EXPECT_EQ(Print(state), "Canceled, started @ 2026-Jan-01 00:00:00 finished @ 2026-Jan-01 00:00:02.900000");
    for (int unknown : {0, 6}) {
        state.SetStatus(unknown);
        EXPECT_EQ(Print(state), "");
    }

    Worker timedOut;
    timedOut.Start(T0);
    int fired = 0;
    timedOut.Connect([&](std::shared_ptr<StateBase>&) { ++fired; });
    timedOut.MarkTimeout();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(timedOut.GetStatus(), Timeout);
    EXPECT_EQ(Print(timedOut), "Timeout, started @ 2026-Jan-01 00:00:00 finished @ not-a-date-time");
}

TEST(InterrogationController, KeepsTheInterrogationInProgressAndStartsAnewAfterIt)
{
    kavex::test::FakeClock clock;
    Controller controller;
    EXPECT_EQ(Print(controller), "Uninitialized, subdevices: 0");
    EXPECT_EQ(controller.GetCurrent()->GetStatus(), Uninitialized);

    const auto first = controller.Start();
    clock.AdvanceMs(1500);
    const auto again = controller.Start();
    EXPECT_EQ(first, again);
    EXPECT_EQ(again->GetStartTime(), T0);
    EXPECT_EQ(Print(controller), "In progress, started @ 2026-Jan-01 00:00:00, subdevices: 0");

    first->Complete(Gateway::Core::NowUtc());
    clock.AdvanceMs(500);
    const auto second = controller.Start();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->GetStartTime(), T0 + pt::seconds(2));
    // Whoever kept the finished one still reads its record.
    EXPECT_EQ(Print(*first), "Successful, took 1 sec @ 2026-Jan-01 00:00:01.500000, subdevices: 0");
}

// Two slave protocols ask for a general interrogation at about the same time;
// one master protocol's device answers it. Both slaves are told once when it
// has finished, and the second slave joins the interrogation already running.
TEST(InterrogationController, TwoSlavesShareOneInterrogationThatTheMasterCompletes)
{
    kavex::test::FakeClock clock;
    Controller controller;

    struct FakeSlave {
        std::shared_ptr<Worker> follower;
        int told = 0;
        int statusWhenTold = 0;
        void RequestGi(Controller& c)
        {
            follower = c.Start()->CreateFollower();
            follower->Connect([this](std::shared_ptr<StateBase>& state) {
                ++told;
                statusWhenTold = state->GetStatus();
            });
        }
    } slaveA, slaveB;
    struct FakeMaster {
        std::shared_ptr<Worker> device;
        void Interrogate(Controller& c) { device = c.GetCurrent()->AddSubdevice(); }
        void DeviceAnswered() { device->Complete(Gateway::Core::NowUtc()); }
    } master;

    slaveA.RequestGi(controller);
    master.Interrogate(controller);
    clock.AdvanceMs(300);
    slaveB.RequestGi(controller);
    EXPECT_EQ(slaveA.follower->GetStartTime(), T0);
    EXPECT_EQ(slaveB.follower->GetStatus(), InProgress);
    EXPECT_EQ(master.device->GetStartTime(), T0);

    clock.AdvanceMs(2000);
    master.DeviceAnswered();
    for (const FakeSlave* slave : {&slaveA, &slaveB}) {
        EXPECT_EQ(slave->told, 1);
        EXPECT_EQ(slave->statusWhenTold, Successful);
        EXPECT_EQ(slave->follower->GetFinishTime(), T0 + pt::milliseconds(2300));
    }
    EXPECT_EQ(Print(controller), "Successful, took 2 sec @ 2026-Jan-01 00:00:02.300000, subdevices: 1"
                                 "[ Successful, took 2 sec @ 2026-Jan-01 00:00:02.300000 ]");
}

TEST(InterrogationGeneral, CompletesOnceWhenNoSubdeviceIsInProgress)
{
    kavex::test::FakeClock clock;
    const auto general = std::make_shared<General>();
    general->Start(T0);
    int fired = 0;
    general->Connect([&](std::shared_ptr<StateBase>&) { ++fired; });
    const auto first = general->AddSubdevice();
    const auto second = general->AddSubdevice();

    first->Complete(T0 + pt::seconds(1));
    EXPECT_EQ(general->GetStatus(), InProgress);
    EXPECT_EQ(Print(*general),
              "In progress, started @ 2026-Jan-01 00:00:00, subdevices: 2"
              "[ Successful, took 1 sec @ 2026-Jan-01 00:00:01 ][ In progress, started @ 2026-Jan-01 00:00:00 ]");

    clock.AdvanceMs(3000);
    second->MarkTimeout();
    EXPECT_EQ(general->GetStatus(), Successful);
    EXPECT_EQ(general->GetFinishTime(), T0 + pt::seconds(3));
    EXPECT_EQ(fired, 1);

    // A status outside the table prints nothing of the record, the list still.
    general->SetStatus(0);
    EXPECT_EQ(Print(*general), ", subdevices: 2[ Successful, took 1 sec @ 2026-Jan-01 00:00:01 ]"
                               "[ Timeout, started @ 2026-Jan-01 00:00:00 finished @ not-a-date-time ]");
}

// Subdevices finishing at the same moment on several threads: no thread waits
// on another for ever, and the General completes exactly once.
TEST(InterrogationGeneral, ConcurrentSubdeviceCompletionNeitherDeadlocksNorCompletesTwice)
{
    for (int round = 0; round < 200; ++round) {
        const auto general = std::make_shared<General>();
        general->Start(T0);
        std::atomic<int> fired{0};
        general->Connect([&](std::shared_ptr<StateBase>&) { ++fired; });
        const auto a = general->AddSubdevice();
        const auto b = general->AddSubdevice();
        const auto follower = general->CreateFollower();
        std::thread ta([&] { a->Complete(T0); });
        std::thread tb([&] { b->MarkTimeout(); });
        std::thread printer([&] { Print(*general); });
        ta.join();
        tb.join();
        printer.join();
        ASSERT_EQ(fired.load(), 1) << "round " << round;
        EXPECT_EQ(follower->GetStatus(), Successful);
    }
}

TEST(InterrogationGeneral, RecordsThatOutliveEachOtherCallNothingDestroyed)
{
    std::shared_ptr<Worker> orphan;
    std::weak_ptr<Worker> goneFollower;
    {
        const auto general = std::make_shared<General>();
        general->Start(T0);
        orphan = general->AddSubdevice();
        goneFollower = general->CreateFollower();  // dropped at once
        general->Complete(T0);  // signals to a follower that no longer exists
    }
    // The General is gone; its subdevice finishing calls nothing.
    orphan->Complete(T0);
    EXPECT_EQ(orphan->GetStatus(), Successful);
    EXPECT_TRUE(goneFollower.expired());

    // A General on the stack (not held by a shared pointer) still completes
    // through its subdevices and cuts them off when it goes.
    std::shared_ptr<Worker> left;
    {
        General general;
        general.Start(T0);
        left = general.AddSubdevice();
        left->Complete(T0 + pt::seconds(1));
        EXPECT_EQ(general.GetStatus(), Successful);
        left->Start(T0);
    }
    left->Complete(T0);
    EXPECT_EQ(left->GetStatus(), Successful);
}

} // namespace
