// The deadline the IEC 62056-21 master and slave report to the main tick,
// against the old tick on the fake clock: the channel is stepped every 2 ms
// as before, and every pass that does anything (sends, counts a timeout,
// changes the polling or exchange state, stores a value) must have been
// announced as due within the tick. The passes announced quiet are counted:
// the pause between readouts, the wait for an answer and, for a slave, the
// time between a reader's requests need no step.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Iec62056Rig.h"
#include "MeterSimulator.h"

namespace kavex::test::iec62056 {
namespace {

using Gateway::Protocol::Iec62056::Master;
using Gateway::Protocol::Iec62056::Slave;

const std::string Request = "/?5!\r\n";
const std::string OptionSelect = std::string("\x06") + "050\r\n";

template <class Protocol>
class StepDeadline : public ::testing::Test, public MeterRig<Protocol> {
};

using MasterStepDeadline = StepDeadline<Master>;
using SlaveStepDeadline = StepDeadline<Slave>;

// A meter that answers every readout, read for 10 s of the old tick: each
// request, option select and stored readout comes in an announced step, and
// the pause of the communication delay and the waits for the meter's
// answers are quiet.
TEST_F(MasterStepDeadline, AnsweringMeterIsReadInAnnouncedSteps)
{
    EXPECT_EQ(channel.NextStepIn(), StepSchedule::kNow) << "the first request waits for a step";
    int readouts = 0;
    const int quiet = QuietPasses(5000, [&](const std::string& sent, int) -> std::string {
        if (sent == Request)
            return "/ABC5XYZ\r\n";
        if (sent == OptionSelect)
            return DataMessage("1.8.0(" + std::to_string(++readouts) + "*kWh)\r\n");
        return "";
    });
    EXPECT_GE(readouts, 35) << "read more slowly than the delay allows";
    EXPECT_GE(core.Cn(0).value, readouts - 1);
    EXPECT_EQ(0u, protocol->getTimeoutsTotal());
    EXPECT_GT(quiet, 4500);
}

// A meter that does not answer, and one that answers only the request: the
// response time runs out (a timeout after the pause), the second timeout
// removes the meter from polling for 2 s, then it is read again. Every
// timeout, the removal and the return are announced; the waits are quiet.
TEST_F(MasterStepDeadline, SilentMeterTimesOutAndWaitsOutTheRemoveTime)
{
    struct Case {
        const char* name;
        bool identifies;
    } const cases[] = {{"silent", false}, {"identifies, then silent", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t timeoutsBefore = protocol->getTimeoutsTotal();
        const uint64_t retriesBefore = protocol->getRetriesTotal();
        int requests = 0;
        bool removed = false;
        const int quiet = QuietPasses(5000, [&](const std::string& sent, int) -> std::string {
            removed |= protocol->isRemovedFromPolling();
            if (sent == Request) {
                ++requests;
                return c.identifies ? "/ABC5XYZ\r\n" : "";
            }
            return "";
        });
        EXPECT_GE(protocol->getTimeoutsTotal() - timeoutsBefore, 4u);
        EXPECT_TRUE(removed);
        EXPECT_GE(protocol->getRetriesTotal() - retriesBefore, 2u) << "not back in polling after the remove time";
        EXPECT_GE(requests, 4);
        EXPECT_GT(quiet, 4900);
    }
}

// A silent meter is removed at its remove-count of failed readouts, each
// the response time (300 ms) and the pause (200 ms): 2 x 500 ms; after the
// remove time of 2 s it is asked again.
TEST_F(MasterStepDeadline, SilentMeterIsRemovedAtItsCountAndAskedAgainAfterTheRemoveTime)
{
    std::vector<int> requestsAt;
    int removedAt = -1;
    QuietPasses(2000, [&](const std::string& sent, int pass) -> std::string {
        const int ms = 2 * (pass + 1);
        if (removedAt < 0 && protocol->isRemovedFromPolling())
            removedAt = ms;
        if (sent == Request)
            requestsAt.push_back(ms);
        return "";
    });
    ASSERT_GE(removedAt, 0);
    EXPECT_GE(removedAt, 1000);
    EXPECT_LE(removedAt, 1020);
    const auto retry = std::find_if(requestsAt.begin(), requestsAt.end(), [&](int ms) { return ms > removedAt; });
    ASSERT_NE(retry, requestsAt.end());
    EXPECT_GE(*retry, removedAt + 2000);
    EXPECT_LE(*retry, removedAt + 2020);
    EXPECT_EQ(2, std::count_if(requestsAt.begin(), requestsAt.end(), [&](int ms) { return ms <= removedAt; }));
}

// A slave nobody reads needs no step at all; a reader's request asks for
// its own step, and the answer, the pause behind it and the completed
// exchange come in announced steps, the time between requests quiet.
TEST_F(SlaveStepDeadline, IdleSlaveIsQuietAndAnswersAReader)
{
    EXPECT_EQ(channel.NextStepIn(), StepSchedule::kNever);
    const auto nothing = [](const std::string&, int) { return std::string(); };
    EXPECT_EQ(QuietPasses(3000, nothing), 3000);
    EXPECT_EQ(channel.NextStepIn(), StepSchedule::kNever);

    // A reader every half second: the request, then the option select.
    int identifications = 0, dataMessages = 0;
    const int quiet = QuietPasses(
        5000,
        [&](const std::string& sent, int pass) -> std::string {
            if (sent.rfind("/OVN", 0) == 0)
                ++identifications;
            if (!sent.empty() && sent[0] == '\x02')
                ++dataMessages;
            if (pass % 250 == 0)
                return Request;
            if (pass % 250 == 150)
                return OptionSelect;
            return "";
        },
        5);
    EXPECT_EQ(identifications, 20);
    EXPECT_EQ(dataMessages, 20);
    EXPECT_GT(quiet, 4700);
    // Quiet again once the last exchange's pause is over.
    QuietPasses(150, nothing);
    EXPECT_EQ(channel.NextStepIn(), StepSchedule::kNever);
}

} // namespace
} // namespace kavex::test::iec62056
