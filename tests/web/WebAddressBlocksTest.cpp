// The web server's address blocks through the program runner (recorded,
// never run): every rule at the top of the INPUT chain, the station's own
// addresses never blocked and counting for nothing, a block iptables
// refused told once and tried again at the next failure.
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "LogCapture.h"
#include "system/SysCall.h"
#include "system/grants/KeptAddresses.h"
#include "system/grants/MachineGrants.h"
#include "web/WebAddressBlocks.h"

// The file's names in a namespace of their own: a batched build compiles it
// with the other test files of its executable.
namespace kavex::test::web_address_blocks_test {

namespace {

using Gateway::System::MachineAction;
using Gateway::Web::WebAddressBlocks;
using Argv = std::vector<std::string>;
using Outcome = WebAddressBlocks::Outcome;

Argv Rule(const std::string& address)
{
    return {"/usr/sbin/iptables", "-t", "filter", "-I", "INPUT", "1", "-s", address, "-j", "DROP"};
}

// Records every program call and answers the statuses queued (0 when none
// is left). The box's own address is 192.168.7.2, the web server's own port
// names nothing to keep.
class WebAddressBlocksTest : public ::testing::Test {
protected:
    WebAddressBlocksTest()
        : m_grants({MachineAction::Network}),
          m_ownBefore(Gateway::System::SetOwnAddressReader([] { return std::vector<std::string>{"192.168.7.2"}; })),
          m_runnerBefore(Gateway::System::SetProgramRunner([this](const Gateway::System::ProgramCall& call, std::string*) {
              calls.push_back(call.argv);
              if (statuses.empty())
                  return 0;
              const int status = statuses.front();
              statuses.pop_front();
              return status;
          }))
    {
    }
    ~WebAddressBlocksTest() override
    {
        Gateway::System::SetProgramRunner(m_runnerBefore);
        Gateway::System::SetOwnAddressReader(m_ownBefore);
    }

    Outcome Block(const std::string& address) { return blocks.Block(address, &m_webPort, logger); }

    std::vector<Argv> calls;
    std::deque<int> statuses;
    WebAddressBlocks blocks;
    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.WebAddressBlocksTest");

private:
    Gateway::System::ScopedMachineGrants m_grants;
    Gateway::System::OwnAddressReader m_ownBefore;
    Gateway::System::ProgramRunner m_runnerBefore;
    int m_webPort = 0;
};

// An operator's typos on the station's own addresses come first, round
// after round: nothing runs, nothing is counted, one WARN per address. The
// attackers after them are each dropped by a rule at the top of the chain,
// where no rule the chain held already (an ACCEPT for the web port) is met
// before it and no position can lie past the chain's end.
TEST_F(WebAddressBlocksTest, EveryBlockGoesToTheTopAndKeptAddressesMoveNothing)
{
    LogCapture log("Gateway.WebAddressBlocksTest");
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(Block("127.0.0.1"), Outcome::Kept);
        EXPECT_EQ(Block("192.168.7.2"), Outcome::Kept);
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(blocks.Count(), 0);
    EXPECT_EQ(log.Count("Authentication failed more that 3 times from 127.0.0.1, not blocked: a loopback address",
                        "WARN"),
              1u);
    EXPECT_EQ(log.Count("Authentication failed more that 3 times from 192.168.7.2, not blocked: one of this box's "
                        "own addresses",
                        "WARN"),
              1u);

    EXPECT_EQ(Block("10.9.9.2"), Outcome::Blocked);
    EXPECT_EQ(Block("127.0.0.1"), Outcome::Kept);
    EXPECT_EQ(Block("10.9.9.3"), Outcome::Blocked);
    EXPECT_EQ(calls, (std::vector<Argv>{Rule("10.9.9.2"), Rule("10.9.9.3")}));
    EXPECT_EQ(blocks.Count(), 2);
    EXPECT_EQ(log.Count("Authentication failed more that 3 times, block 10.9.9.2", "INFO"), 1u);
    EXPECT_FALSE(log.ContainsFragment("Failed to block"));
}

// A block iptables refused ("Index of insertion too big", a table it cannot
// reach) is one ERROR and no block: the next failure tries again, at the
// top as ever, and the address is blocked then.
TEST_F(WebAddressBlocksTest, ARefusedBlockIsOneErrorAndTheNextFailureTriesAgain)
{
    LogCapture log("Gateway.WebAddressBlocksTest");
    statuses = {1};
    EXPECT_EQ(Block("10.9.9.2"), Outcome::Refused);
    EXPECT_EQ(blocks.Count(), 0);
    EXPECT_EQ(log.Count("Failed to block 10.9.9.2 (status 1)", "ERROR"), 1u);
    EXPECT_EQ(Block("10.9.9.2"), Outcome::Blocked);
    EXPECT_EQ(calls, (std::vector<Argv>{Rule("10.9.9.2"), Rule("10.9.9.2")}));
    EXPECT_EQ(blocks.Count(), 1);
    EXPECT_EQ(log.Count("Failed to block 10.9.9.2 (status 1)", "ERROR"), 1u);
}

// Without the grant nothing runs: the grant's refusal is warned (once a
// minute), and the session goes as with a block.
TEST_F(WebAddressBlocksTest, WithoutTheNetworkGrantNothingRuns)
{
    Gateway::System::ScopedMachineGrants none(Gateway::System::MachineGrants{});
    LogCapture log("Gateway.MachineActions");
    EXPECT_EQ(Block("10.9.9.2"), Outcome::NotGranted);
    EXPECT_EQ(Block("10.9.9.4"), Outcome::NotGranted);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(blocks.Count(), 0);
    EXPECT_EQ(log.Count("Blocking 10.9.9.2 in the packet filter refused: \"network\" is not granted by the plant "
                        "(machine-actions)",
                        "WARN"),
              1u);
    EXPECT_EQ(log.Lines().size(), 1u);
}

} // namespace

} // namespace kavex::test::web_address_blocks_test
