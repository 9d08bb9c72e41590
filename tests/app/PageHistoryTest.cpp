// The page's trends and events view read the event journal: the demo
// gateway beside its Modbus device (its seconds register changes every
// second), killed (SIGKILL) and started again, shows through curl the
// trend points and the events it showed before, then goes on with new ones.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "CommandOutput.h"
#include "GatewayProcess.h"

namespace kavex::test::PageHistoryTest {
namespace {

// curl's answer to a GET of the page's document (the path is this test's
// own text); empty when curl fails.
std::string Get(uint16_t port, const std::string& path)
{
    const std::string command = "curl -s --max-time 10 'http://127.0.0.1:" + std::to_string(port) + path + "'";
    return kavex::test::CommandOutput(command);
}

// The points of a trend document: "[ms,value]" texts, oldest first.
std::vector<std::string> Points(const std::string& trend)
{
    std::vector<std::string> out;
    const std::size_t start = trend.find("\"points\":[");
    if (start == std::string::npos)
        return out;
    for (std::size_t at = trend.find('[', start + 10); at != std::string::npos; at = trend.find('[', at + 1)) {
        const std::size_t end = trend.find(']', at);
        if (end == std::string::npos)
            break;
        out.push_back(trend.substr(at, end - at + 1));
        at = end;
    }
    return out;
}

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class PageHistory : public GatewayProcess {};

TEST_F(PageHistory, TrendsAndEventsSurviveAKill)
{
    ChildProcess device(tmp.Path(), {std::to_string(modbusPort), "1"}, KAVEX_MODBUS_DEMO_DEVICE, "device.txt");
    ASSERT_TRUE(WaitUntil(
        [&] { return TempDir::Read(tmp / "device.txt").find("Modbus TCP device on") != std::string::npos; }, 20000));
    WritePlant(DemoPlant());

    // The analog input whose trend grows: the device's seconds.
    std::string trendPath;
    std::vector<std::string> before;
    std::size_t entriesBefore = 0;
    {
        ChildProcess gateway(tmp.Path(), Args());
        ASSERT_TRUE(gateway.Prints("Daemon started on port: " + std::to_string(webPort))) << gateway.Out();
        // The trends are asked for only once events have come for a while:
        // a trend asked for before its point's first event starts with the
        // value at that moment, which is no event of the journal.
        ASSERT_TRUE(WaitUntil([&] { return Count(Get(webPort, "/qv7event.xml?n=10240"), "<entry") >= 150; }, 60000))
            << gateway.Out();
        std::size_t most = 0;
        for (int i = 0; i < 16; ++i) {
            const std::string path = "/trend.json?k=AI&i=" + std::to_string(i);
            const std::size_t points = Points(Get(webPort, path)).size();
            if (points > most)
                most = points, trendPath = path;
        }
        ASSERT_GE(most, 3u) << gateway.Out();
        before = Points(Get(webPort, trendPath));
        entriesBefore = Count(Get(webPort, "/qv7event.xml?n=10240"), "<entry");
        ASSERT_GE(entriesBefore, before.size());
        gateway.Signal(SIGKILL);
        gateway.Wait();
    }

    // The log goes on in the same file: the second start is the second
    // "Daemon started".
    const std::string started = "Daemon started on port: " + std::to_string(webPort);
    ChildProcess gateway(tmp.Path(), Args());
    ASSERT_TRUE(WaitUntil([&] { return Count(gateway.Out(), started) >= 2; }, 20000)) << gateway.Out();
    // Every point shown before the kill is shown again, in its place (the
    // newest bucket may have taken a later value before the kill). The
    // device's values carry no time tag: live and from the history alike
    // the page places each at the time it was stored.
    std::vector<std::string> after;
    ASSERT_TRUE(WaitUntil([&] { return (after = Points(Get(webPort, trendPath))).size() >= before.size(); }, 20000))
        << ::testing::PrintToString(before) << " " << ::testing::PrintToString(after) << gateway.Out();
    for (std::size_t i = 0; i + 1 < before.size(); ++i) {
        EXPECT_EQ(after[i], before[i]) << i << " " << ::testing::PrintToString(before) << " "
                                       << ::testing::PrintToString(after);
    }
    EXPECT_GE(Count(Get(webPort, "/qv7event.xml?n=10240"), "<entry"), entriesBefore)
        << "the events view shows the events from before the kill";
    EXPECT_TRUE(gateway.Prints("event(s) read back from the event journal")) << gateway.Out();
    // And it goes on: new points after the old ones.
    EXPECT_TRUE(WaitUntil([&] { return Points(Get(webPort, trendPath)).size() > before.size() + 1; }, 20000));
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();
}

} // namespace
} // namespace kavex::test::PageHistoryTest
