#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "port/FakePort.h"
#include "port/network/SocketManagerImpl.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace delayed_ports_test {

using Gateway::Port::FakePort;
using Gateway::Port::Port;
using Gateway::Port::Network::SocketManagerImpl;
using DelayedPorts = SocketManagerImpl::DelayedPorts;

class DelayedPortsTest : public ::testing::Test {
protected:
    kavex::test::FakeClock m_clock;
    DelayedPorts m_delayed;
    FakePort m_a{nullptr, nullptr};
    FakePort m_b{nullptr, nullptr};

    Port* TakeOrNull()
    {
        Port* port = nullptr;
        return m_delayed.TryTake(port) ? port : nullptr;
    }
};

TEST_F(DelayedPortsTest, DelayDoublesUpToEightSecondsAndEachRetryWaitsItsDelay)
{
    std::vector<uint32_t> delays;
    for (int failure = 0; failure < 6; ++failure) {
        const uint32_t delay = m_delayed.Add(&m_a);
        delays.push_back(delay);
        // Not due one millisecond before the delay has passed, due after it.
        m_clock.AdvanceMs(delay - 1);
        EXPECT_EQ(nullptr, TakeOrNull()) << "failure " << failure;
        m_clock.AdvanceMs(2);
        EXPECT_EQ(&m_a, TakeOrNull()) << "failure " << failure;
        EXPECT_EQ(nullptr, TakeOrNull());
    }
    EXPECT_EQ((std::vector<uint32_t>{1000, 2000, 4000, 8000, 8000, 8000}), delays);
}

TEST_F(DelayedPortsTest, EstablishedConnectionStartsAgainAtOneSecond)
{
    m_delayed.Add(&m_a);
    m_clock.AdvanceMs(1001);
    ASSERT_EQ(&m_a, m_delayed.Take());
    EXPECT_EQ(2000u, m_delayed.Add(&m_a));
    m_clock.AdvanceMs(2001);
    ASSERT_EQ(&m_a, m_delayed.Take());
    m_delayed.Remove(&m_a);  // connected
    EXPECT_EQ(1000u, m_delayed.Add(&m_a));

    // Remove leaves a waiting record alone; Forget drops it.
    m_delayed.Remove(&m_a);
    EXPECT_EQ(1u, m_delayed.WaitingCount());
    m_delayed.Forget(&m_a);
    EXPECT_EQ(0u, m_delayed.WaitingCount());
    m_clock.AdvanceMs(10000);
    EXPECT_EQ(nullptr, TakeOrNull());
}

TEST_F(DelayedPortsTest, TakeFindsExpiredRecordsBehindUnexpiredOnesInWaitingOrder)
{
    // b fails twice, so its second delay (2 s) is longer than a's first.
    m_delayed.Add(&m_b);
    m_clock.AdvanceMs(1001);
    ASSERT_EQ(&m_b, m_delayed.Take());
    m_delayed.Add(&m_b);
    m_delayed.Add(&m_a);
    EXPECT_THROW(
        {
            try {
                m_delayed.Take();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ("no port", e.what());
                throw;
            }
        },
        std::runtime_error);
    m_clock.AdvanceMs(1001);
    EXPECT_EQ(&m_a, TakeOrNull());  // behind b, which still waits
    EXPECT_EQ(nullptr, TakeOrNull());
    m_clock.AdvanceMs(1000);
    EXPECT_EQ(&m_b, TakeOrNull());
}

TEST(DescriptorSetsTest, MaximumFollowsTheWatchedDescriptors)
{
    SocketManagerImpl::DescriptorSets sets;
    EXPECT_EQ(-1, sets.GetMax());
    sets.AddRead(7);
    sets.AddRead(4);
    EXPECT_EQ(7, sets.GetMax());
    sets.Remove(7);
    EXPECT_EQ(4, sets.GetMax());
    sets.Remove(4);
    EXPECT_EQ(-1, sets.GetMax());

    // A finished connect is watched for reading only, and descriptors far
    // above a select set's 1024 are kept like any other.
    sets.AddWrite(5000);
    sets.AddRead(5000);
    EXPECT_EQ(5000, sets.GetMax());
    EXPECT_EQ(POLLIN, sets.GetEvents().at(5000));
}

} // namespace delayed_ports_test
