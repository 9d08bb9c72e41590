// A step of the wall clock of any size, either way, made from outside, set
// by a time synchronisation or only logged, changes nothing of the edge
// node's session pace. A "broker" on 127.0.0.1 that takes the connection
// and never answers the CONNECT: the session gives the attempt up after the
// retry time and the keep-alive (2 s + 5 s) and tries again after the retry
// time, so an attempt comes every 9 s of the monotonic clock, however the
// wall clock steps between them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClockSteps.h"
#include "ProtocolTestSupport.h"
#include "SettingsOverride.h"
#include "TempDir.h"
#include "protocol/Channel2.h"
#include "sparkplug/SparkplugProtocol.h"

namespace kavex::test::sparkplug {
namespace sparkplug_clock_step {

// A listening socket on 127.0.0.1 that takes every connection and says
// nothing; the connections stay open until it ends.
class SilentBroker {
public:
    SilentBroker()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            ADD_FAILURE() << "no listening socket on 127.0.0.1";
        m_port = ntohs(a.sin_port);
    }
    ~SilentBroker()
    {
        for (int fd : m_taken)
            ::close(fd);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SilentBroker(const SilentBroker&) = delete;
    SilentBroker& operator=(const SilentBroker&) = delete;

    std::string Url() const { return "127.0.0.1:" + std::to_string(m_port); }
    // The connections that came since the last call.
    int Take()
    {
        int n = 0;
        for (int fd = ::accept(m_fd, nullptr, nullptr); fd >= 0; fd = ::accept(m_fd, nullptr, nullptr)) {
            m_taken.push_back(fd);
            ++n;
        }
        return n;
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    std::vector<int> m_taken;
};

class SparkplugClockStep : public TempDirTest {
protected:
    SettingsOverride settings;

    void SetUp() override { settings.SetPath("var.kavex.path", tmp.Path()); }
};

TEST_F(SparkplugClockStep, NoStepChangesTheWaitForTheConnackOrTheRetry)
{
    for (const ClockStep& step : kClockSteps) {
        for (StepKind kind : kStepKinds) {
            SCOPED_TRACE(StepTrace(step, kind));
            FakeClock clock;
            SilentBroker broker;
            FakeCore core{FakeCore::Sizes{1, 0, 0, 0, 0}};
            Channel2 channel{&core, nullptr, SetupNode()};
            channel.AddPort(std::make_shared<MemoryPort>("mqtt"));
            Gateway::Sparkplug::SparkplugProtocol node(&channel, nullptr, SetupNode());
            const std::string xml = "<Protocol><Type isMaster=\"0\"/><Broker>" + broker.Url() +
                                    "</Broker><GroupId>Plant</GroupId><EdgeNodeId>gw9</EdgeNodeId>"
                                    "<KeepAlive>5</KeepAlive></Protocol>";
            node.Configure(SetupNode(XMLNode::parseString(xml.c_str(), "Protocol")));
            core.Register(node);

            // The monotonic milliseconds of each attempt, over 30 s in 10 ms
            // steps; the wall clock steps right after each of the first two.
            std::vector<long long> attempts;
            for (int ms = 0; ms < 30000 && attempts.size() < 3; ms += 10) {
                node.Process();
                if (broker.Take() > 0) {
                    attempts.push_back(clock.MonotonicUs() / 1000);
                    if (attempts.size() < 3) {
                        ASSERT_TRUE(StepWallClock(clock, kind, step.us));
                    }
                }
                clock.AdvanceMs(10);
            }
            ASSERT_EQ(attempts.size(), 3u) << "the session stopped trying";
            for (std::size_t i = 1; i < attempts.size(); ++i) {
                EXPECT_GE(attempts[i] - attempts[i - 1], 8900) << "attempt " << i;
                EXPECT_LE(attempts[i] - attempts[i - 1], 9100) << "attempt " << i;
            }
        }
    }
}

} // namespace sparkplug_clock_step
} // namespace kavex::test::sparkplug
