// The web server's connection guard on given times: which connection
// yields to a new client, which has waited too long for its request.
#include <gtest/gtest.h>

#include "web/WebConnectionGuard.h"

namespace web_connection_guard_test {

using Gateway::Web::WebConnectionGuard;
using std::chrono::milliseconds;
using Handle = WebConnectionGuard::Handle;

// Connection handles the test names by number.
Handle H(int n) { return reinterpret_cast<Handle>(static_cast<std::uintptr_t>(0x1000 + n)); }

class ConnectionGuard : public ::testing::Test {
protected:
    WebConnectionGuard guard{{3, 5, milliseconds(15000)}};
    WebConnectionGuard::Time t0 = WebConnectionGuard::Time() + std::chrono::hours(1);
    WebConnectionGuard::Time At(long ms) const { return t0 + milliseconds(ms); }
    // Admits and opens connection n from address at ms; the connections
    // closed for it.
    std::vector<Handle> Open(int n, const std::string& address, long ms, bool* admitted = nullptr)
    {
        std::vector<Handle> closing;
        const bool taken = guard.Admit(address, closing);
        if (admitted != nullptr)
            *admitted = taken;
        if (taken)
            guard.Opened(H(n), address, 100 + n, At(ms));
        return closing;
    }
};

// At an address's limit the connection of that address that has waited
// longest makes room; one that is being answered never does, and with
// none waiting the new client is refused.
TEST_F(ConnectionGuard, AtTheAddressLimitTheLongestWaitingYields)
{
    EXPECT_TRUE(Open(1, "a", 0).empty());
    EXPECT_TRUE(Open(2, "a", 10).empty());
    EXPECT_TRUE(Open(3, "a", 20).empty());
    EXPECT_TRUE(Open(9, "b", 25).empty());  // another address has its own count
    guard.Received(H(1));                   // 1 is being answered
    EXPECT_EQ(Open(4, "a", 30), std::vector<Handle>{H(2)});
    EXPECT_EQ(guard.Count("a"), 3u);
    EXPECT_EQ(guard.Descriptor(H(2)), 102);  // until the daemon closes it
    guard.Closed(H(2));
    EXPECT_EQ(guard.Descriptor(H(2)), -1);
    EXPECT_EQ(guard.Count("a"), 3u);
    // 1 answered at 40 waits again, but from then: 3 and 4 waited longer.
    guard.Answered(H(1), At(40));
    EXPECT_EQ(Open(5, "a", 50), std::vector<Handle>{H(3)});
    EXPECT_EQ(Open(6, "a", 60), std::vector<Handle>{H(4)});
    EXPECT_EQ(Open(7, "a", 70), std::vector<Handle>{H(1)});
    for (int n : {5, 6, 7})
        guard.Received(H(n));
    bool admitted = true;
    EXPECT_TRUE(Open(8, "a", 80, &admitted).empty());
    EXPECT_FALSE(admitted);
    EXPECT_EQ(guard.Count("a"), 3u);
    EXPECT_EQ(guard.Yielded(), 4u);
}

// At the server's limit a waiting connection of any address yields.
TEST_F(ConnectionGuard, AtTheServersLimitAWaitingConnectionOfAnyAddressYields)
{
    const char* addresses[] = {"a", "b", "c", "d", "e"};
    for (int n = 0; n < 5; ++n)
        EXPECT_TRUE(Open(n, addresses[n], n).empty());
    guard.Received(H(0));
    EXPECT_EQ(Open(5, "f", 10), std::vector<Handle>{H(1)});
    EXPECT_EQ(guard.Count(), 5u);
    EXPECT_EQ(guard.Count("b"), 0u);
    for (int n = 2; n <= 5; ++n)
        guard.Received(H(n));
    bool admitted = true;
    Open(6, "g", 20, &admitted);
    EXPECT_FALSE(admitted);
}

// A connection must bring a whole request within the bound from its start
// and from each answer; one being answered is never overdue.
TEST_F(ConnectionGuard, AWaitLongerThanTheBoundIsOverdue)
{
    EXPECT_EQ(guard.NextDue(), WebConnectionGuard::Time::max());
    Open(1, "a", 0);
    Open(2, "a", 1000);
    Open(3, "b", 2000);
    EXPECT_EQ(guard.NextDue(), At(15000));
    EXPECT_TRUE(guard.Overdue(At(14999)).empty());
    guard.Received(H(1));
    EXPECT_EQ(guard.NextDue(), At(16000));
    EXPECT_EQ(guard.Overdue(At(16000)), std::vector<Handle>{H(2)});
    EXPECT_EQ(guard.Count("a"), 1u);
    // 1, answered at 10 s, waits from then.
    guard.Answered(H(1), At(10000));
    EXPECT_EQ(guard.NextDue(), At(17000));
    EXPECT_EQ(guard.Overdue(At(30000)), (std::vector<Handle>{H(3), H(1)}));
    EXPECT_EQ(guard.TimedOut(), 3u);
    EXPECT_EQ(guard.Count(), 0u);
    EXPECT_EQ(guard.NextDue(), WebConnectionGuard::Time::max());
    // Closed by the daemon then: counted once only.
    for (int n : {1, 2, 3})
        guard.Closed(H(n));
    EXPECT_EQ(guard.Count(), 0u);
}

// A connection the daemon closed by itself frees its place at once.
TEST_F(ConnectionGuard, ACloseFreesThePlace)
{
    for (int n = 1; n <= 3; ++n) {
        Open(n, "a", n);
        guard.Received(H(n));
    }
    guard.Closed(H(2));
    bool admitted = false;
    EXPECT_TRUE(Open(4, "a", 10, &admitted).empty());
    EXPECT_TRUE(admitted);
    EXPECT_EQ(guard.Count("a"), 3u);
    EXPECT_EQ(guard.Yielded(), 0u);
}

} // namespace web_connection_guard_test
