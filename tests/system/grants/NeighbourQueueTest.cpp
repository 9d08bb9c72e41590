// The kernel's queue below a connection for a next hop it is resolving,
// read and dropped through route netlink. Every case runs in a network
// namespace of the test's own (the test thread's, made here and left at the
// end), never in the machine's: a veth whose peer end is down (the link up
// but no carrier, as a box whose cable was pulled), UDP sent to an address
// behind it queues in that address's unresolved entry, and the peer end is
// then brought up and the entry given its hardware address, which lets
// whatever is still queued out onto the peer end, where a packet socket
// counts it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "system/grants/NeighbourQueue.h"

namespace neighbour_queue_test {

using Gateway::System::KernelNeighbourQueue;
using Gateway::System::NeighbourQueue;

std::string NamespaceOfThisThread()
{
    char buffer[64] = {};
    const ssize_t n = ::readlink("/proc/thread-self/ns/net", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Runs ip (no shell) in the calling thread's namespace; its exit code.
int Ip(std::vector<std::string> args)
{
    args.insert(args.begin(), "ip");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execvp("ip", argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The test thread in a namespace of its own, with v0 (10.99.0.1/24, up) and
// its veth peer v1 (down: v0 has no carrier), and 10.98.0.0/24 routed
// through 10.99.0.2. Skips where the namespace cannot be made; acts on
// nothing unless the thread is in a namespace other than the one it came
// from.
class NeighbourQueueInPrivateNamespace : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a network namespace needs root";
        const std::string home = NamespaceOfThisThread();
        m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_home < 0 || home.empty() || ::unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "no network namespace can be made here: " << std::strerror(errno);
        m_entered = true;
        if (NamespaceOfThisThread() == home)
            GTEST_SKIP() << "the thread is still in its own namespace";
        if (Ip({"link", "set", "lo", "up"}) != 0)
            GTEST_SKIP() << "the program ip cannot configure the namespace";
        m_ready = Wire();
        ASSERT_TRUE(m_ready);
    }
    // The veth pair and the route, made anew (with no neighbour entries).
    bool Wire()
    {
        Ip({"link", "del", "v0"});
        return Ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1", "address", kPeerEnd}) == 0 &&
               Ip({"addr", "add", "10.99.0.1/24", "dev", "v0"}) == 0 && Ip({"link", "set", "v0", "up"}) == 0 &&
               Ip({"route", "add", "10.98.0.0/24", "via", "10.99.0.2", "dev", "v0", "onlink"}) == 0;
    }
    void TearDown() override
    {
        if (m_sender >= 0)
            ::close(m_sender);
        if (m_entered)
            ::setns(m_home, CLONE_NEWNET);  // the private namespace goes with its last user
        if (m_home >= 0)
            ::close(m_home);
    }

    // Datagrams to address:9, each carrying the marker; they wait in the
    // unresolved entry of the next hop.
    void SendQueued(const std::string& address, int count)
    {
        if (m_sender < 0)
            m_sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(::sendto(m_sender, kMarker, sizeof kMarker, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                      static_cast<ssize_t>(sizeof kMarker))
                << std::strerror(errno);
    }

    // Brings v1 up and gives 10.99.0.2 v1's hardware address: what the
    // entry still queues goes out. Answers the marked packets that reached
    // v1 within 300 ms.
    int ReleasedOnThePeerEnd()
    {
        const int capture = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        EXPECT_GE(capture, 0) << std::strerror(errno);
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ALL);
        at.sll_ifindex = static_cast<int>(::if_nametoindex("v1"));
        EXPECT_EQ(::bind(capture, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
        EXPECT_EQ(Ip({"link", "set", "v1", "up"}), 0);
        EXPECT_EQ(Ip({"neigh", "replace", "10.99.0.2", "lladdr", kPeerEnd, "dev", "v0", "nud", "reachable"}), 0);
        int marked = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{capture, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char frame[2048];
            const ssize_t n = ::recv(capture, frame, sizeof frame, 0);
            if (n > 0 && memmem(frame, static_cast<std::size_t>(n), kMarker, sizeof kMarker - 1) != nullptr)
                ++marked;
        }
        ::close(capture);
        return marked;
    }

    static constexpr char kMarker[] = "queued-below-the-connection";
    static constexpr const char* kPeerEnd = "02:00:00:00:00:02";  // v1's hardware address
    bool m_ready = false;

private:
    int m_home = -1;
    bool m_entered = false;
    int m_sender = -1;
};

// The queue toward a peer on the link, and toward one routed through a
// next hop on it; left alone, it goes out once the link comes back (what
// the fixture must show), dropped, nothing of it does.
TEST_F(NeighbourQueueInPrivateNamespace, AnUnresolvedNextHopsQueueIsDroppedWithItsEntryAndNeverSent)
{
    struct Case {
        const char* peer;
        bool drop;
    };
    for (const Case c : {Case{"10.99.0.2", false}, Case{"10.99.0.2", true}, Case{"10.98.0.5", false},
                         Case{"10.98.0.5", true}}) {
        SCOPED_TRACE(std::string(c.peer) + (c.drop ? " dropped" : " left"));
        if (!m_ready)
            return;
        ASSERT_TRUE(Wire());
        SendQueued(c.peer, 5);
        const NeighbourQueue seen = KernelNeighbourQueue(c.peer, false);
        EXPECT_TRUE(seen.looked) << seen.error;
        EXPECT_EQ(seen.nextHop, "10.99.0.2");
        EXPECT_EQ(seen.device, "v0");
        EXPECT_TRUE(seen.unresolved);
        EXPECT_FALSE(Gateway::System::NothingQueued(seen));
        if (c.drop) {
            const NeighbourQueue dropped = KernelNeighbourQueue(c.peer, true);
            EXPECT_EQ(dropped.error, "");
            EXPECT_EQ(dropped.dropped, 1);
            EXPECT_TRUE(Gateway::System::NothingQueued(dropped));
            // The entry is gone.
            const NeighbourQueue after = KernelNeighbourQueue(c.peer, false);
            EXPECT_FALSE(after.unresolved);
            EXPECT_NE(Ip({"neigh", "get", "10.99.0.2", "dev", "v0"}), 0);
        }
        const int released = ReleasedOnThePeerEnd();
        if (c.drop)
            EXPECT_EQ(released, 0);
        else
            EXPECT_EQ(released, 5);
    }
}

// A resolved entry holds no queue and stays; a local peer, a peer without
// a route and no address at all have nothing below a connection.
TEST_F(NeighbourQueueInPrivateNamespace, ResolvedEntriesStayAndPeersWithoutANextHopHaveNoQueue)
{
    if (!m_ready)
        return;
    ASSERT_EQ(Ip({"neigh", "replace", "10.99.0.3", "lladdr", "02:00:00:00:00:03", "dev", "v0", "nud", "stale"}), 0);
    const NeighbourQueue resolved = KernelNeighbourQueue("10.99.0.3", true);
    EXPECT_TRUE(resolved.looked) << resolved.error;
    EXPECT_FALSE(resolved.unresolved);
    EXPECT_EQ(resolved.dropped, 0);
    EXPECT_TRUE(Gateway::System::NothingQueued(resolved));
    EXPECT_EQ(Ip({"neigh", "get", "10.99.0.3", "dev", "v0"}), 0) << "the resolved entry was left alone";

    struct Case {
        const char* peer;
        bool looked;
    };
    for (const Case c : {Case{"127.0.0.1", true}, Case{"10.99.0.1", true}, Case{"::ffff:127.0.0.1", true},
                         Case{"10.97.0.1", true}, Case{"10.99.0.9", true}, Case{"not an address", false}}) {
        SCOPED_TRACE(c.peer);
        const NeighbourQueue q = KernelNeighbourQueue(c.peer, true);
        EXPECT_EQ(q.looked, c.looked) << q.error;
        EXPECT_EQ(q.dropped, 0);
        EXPECT_FALSE(q.unresolved);
        EXPECT_EQ(Gateway::System::NothingQueued(q), c.looked);
    }
}

// Without CAP_NET_ADMIN the kernel refuses the delete: the result says so,
// and the entry keeps its queue.
TEST_F(NeighbourQueueInPrivateNamespace, ARefusedDropSaysWhyAndLeavesTheQueue)
{
    if (!m_ready)
        return;
    SendQueued("10.99.0.2", 3);
    NeighbourQueue refused;
    // Capabilities belong to each thread: this one gives its own up; the
    // thread inherits the test thread's namespace.
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0)
            return;
        data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
        if (::syscall(SYS_capset, &header, data) != 0)
            return;
        refused = KernelNeighbourQueue("10.99.0.2", true);
    }).join();
    EXPECT_TRUE(refused.unresolved);
    EXPECT_EQ(refused.dropped, 0);
    EXPECT_NE(refused.error.find("Operation not permitted"), std::string::npos) << refused.error;
    EXPECT_FALSE(Gateway::System::NothingQueued(refused));
    EXPECT_EQ(ReleasedOnThePeerEnd(), 3);
}

} // namespace neighbour_queue_test
