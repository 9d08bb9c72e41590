// The page's trends and events view read the event journal: the demo
// gateway beside its Modbus device (its seconds register changes every
// second), killed (SIGKILL) and started again, shows through curl the
// trend points and the events it showed before, then goes on with new ones;
// and the events view pages back past what it keeps in memory through
// everything the journal holds, also after a kill.
#include <csignal>
#include <cstdio>
#include <map>
#include <regex>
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
    const std::string command = "curl -s --max-time 30 'http://127.0.0.1:" + std::to_string(port) + path + "'";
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

// One entry of the event document.
struct Entry {
    uint64_t id = 0;
    std::string type, address, time, text;  // text: the whole element
    std::string value;
};

// The entries of an event document, in its order, and its firstId.
std::vector<Entry> Entries(const std::string& document, uint64_t* firstId = nullptr)
{
    static const std::regex entry("<entry id=\"(\\d+)\" type=\"(\\w+)\" addressUp=\"([^\"]*)\" timestamp=\"([^\"]*)\""
                                  "[^>]*>([^<]*)</entry>");
    std::vector<Entry> out;
    for (auto it = std::sregex_iterator(document.begin(), document.end(), entry); it != std::sregex_iterator(); ++it) {
        Entry e;
        e.id = std::stoull((*it)[1]);
        e.type = (*it)[2];
        e.address = (*it)[3];
        e.time = (*it)[4];
        e.value = (*it)[5];
        e.text = (*it)[0];
        out.push_back(e);
    }
    if (firstId != nullptr) {
        const std::size_t at = document.find("<firstId>");
        *firstId = at == std::string::npos ? 0 : std::stoull(document.substr(at + 9));
    }
    return out;
}

uint64_t NewestId(uint16_t port)
{
    const std::vector<Entry> newest = Entries(Get(port, "/qv7event.xml?n=1"));
    return newest.empty() ? 0 : newest.back().id;
}

// The generator alone, fast, with analog inputs, digital inputs and
// counters (an analog input first: a digital input first would be its
// device's link state), and the web server without a login.
std::string GeneratorPlant(uint16_t webPort)
{
    std::string plant =
        "[general]\nconfiguration-version = 4\nip-address = \"127.0.0.1/8\"\ndefault-gateway = \"0.0.0.0\"\n\n"
        "[xml]\ndevice-id = \"kavex-gw\"\nlogger = \"Gateway\"\ntimezone = \"UTC0\"\n\n"
        "[[xml.interface]]\nname = \"lo\"\naddress = \"127.0.0.1\"\nnetmask = \"255.0.0.0\"\n\n"
        "[[port]]\nname = \"web\"\ntype = \"tcp-server\"\ntcp-port = " +
        std::to_string(webPort) +
        "\nclient-mask = \"127.0.0.1\"\ninterface = \"lo\"\nlisten-address = \"127.0.0.1\"\n"
        "protocol = \"web-server\"\nrole = \"slave\"\n"
        "xml = { EnableSSL = false, EnableLogging = true, EnableSyslog = false, EnableEvents = true, "
        "EnableGenInfo = true, EnableConfig = true, CustomContent = false, ForbidOutputs = false, "
        "WebConfiguration = false, GeneralInterrogationForwarding = false }\n\n"
        "[[port]]\nname = \"generator\"\ntype = \"virtual\"\nprotocol = \"event-generator\"\nrole = \"master\"\n"
        "xml = { GeneralInterrogationForwarding = false }\n\n"
        "[[device]]\nname = \"generator\"\ncomment = \"Event generator\"\nport = \"generator\"\n"
        "time-sync-forwarding = false\n";
    static const char* const kinds[] = {"ai", "di", "counter"};
    for (int n = 0; n < 9; ++n)
        plant += std::string("\n  [[device.object]]\n  kind = \"") + kinds[n % 3] + "\"\n  address = " +
                 std::to_string(201 + n) + "\n  comment = \"Generator " + std::to_string(n) + "\"\n";
    return plant;
}

// A whole event document (asked again when curl gave up on a gateway slowed
// by a loaded machine).
std::string Document(uint16_t port, const std::string& path)
{
    std::string document;
    for (int attempt = 0; attempt < 5 && document.find("</qv7event>") == std::string::npos; ++attempt)
        document = Get(port, path);
    EXPECT_NE(document.find("</qv7event>"), std::string::npos) << path << ": " << document;
    return document;
}

// Pages the events view back with before= from its newest n, as the page's
// "older" control does, until an answer lists none: every entry it gets,
// oldest first. firstId: the first answer's.
std::vector<Entry> PageBack(uint16_t port, uint64_t& firstId)
{
    std::vector<Entry> all = Entries(Document(port, "/qv7event.xml?n=1000"), &firstId);
    for (int pages = 0; !all.empty() && pages < 1000; ++pages) {
        const std::vector<Entry> older =
            Entries(Document(port, "/qv7event.xml?n=1000&before=" + std::to_string(all.front().id)));
        if (older.empty())
            break;
        all.insert(all.begin(), older.begin(), older.end());
    }
    return all;
}

// What a run of entries must show: every id once and without a gap from 1
// (the view's ids are the journal's sequences, and every journal event is
// the page's), each counter counting on by one and each digital input
// toggling, with time tags that never go back.
void ExpectWhole(const std::vector<Entry>& entries, const std::string& what)
{
    ASSERT_FALSE(entries.empty()) << what;
    std::map<std::string, Entry> last;
    std::size_t faults = 0;
    for (std::size_t i = 0; i < entries.size() && faults < 10; ++i) {
        const Entry& e = entries[i];
        if (e.id != i + 1) {
            ADD_FAILURE() << what << ": entry " << i << " has id " << e.id;
            ++faults;
        }
        const auto before = last.find(e.address);
        if (before != last.end()) {
            const Entry& b = before->second;
            const bool counts = e.type != "CN" || std::stoll(e.value) == std::stoll(b.value) + 1;
            const bool toggles = e.type != "DI" || e.value != b.value;
            if (!counts || !toggles || e.time < b.time) {
                ADD_FAILURE() << what << ": " << b.text << " then " << e.text;
                ++faults;
            }
        }
        last[e.address] = e;
    }
}

// More events than the view keeps in memory (10,241): it pages back past
// them through the journal to the first, in order and whole; killed and
// started again (its memory empty at first, then the newest events), it
// pages back through the same events, each entry as it was shown before the
// kill (its time tag, quality and value), and a browser's handle from
// before the kill goes on after it. curl is the judge.
TEST_F(PageHistory, TheEventsViewPagesBackThroughTheJournalAlsoAfterAKill)
{
    WritePlant(GeneratorPlant(webPort));
    const std::string conf = TempDir::Read(tmp / "demo/run/kavex-gw.conf");
    // The generator outruns the page's web server (on a loaded machine by
    // far): a journal large enough that none of the events is dropped
    // while the page catches up.
    tmp.Write("demo/run/kavex-gw.conf", conf + "test.generator-period-ms = 2\njournal.capacity-events = 2000000\n"
                                               "journal.capacity-mb = 512\n");
    constexpr uint64_t kBeyondMemory = 11000;
    // The waits are bounds for a heavily loaded machine (the page takes its
    // 11,000 events in some 20 s on a quiet one, in minutes under load).
    std::map<uint64_t, std::string> shown;  // id to entry, as the first life showed it
    uint64_t lastFirstLife = 0;
    {
        ChildProcess gateway(tmp.Path(), Args());
        ASSERT_TRUE(gateway.Prints("Daemon started on port: " + std::to_string(webPort))) << gateway.Out();
        ASSERT_TRUE(WaitUntil([&] { return NewestId(webPort) >= kBeyondMemory; }, 600000)) << gateway.Console();
        uint64_t firstId = 0;
        const std::vector<Entry> entries = PageBack(webPort, firstId);
        EXPECT_EQ(firstId, 1u);
        ASSERT_GE(entries.size(), kBeyondMemory);
        ExpectWhole(entries, "first life");
        for (const Entry& e : entries)
            shown[e.id] = e.text;
        lastFirstLife = entries.back().id;
        gateway.Signal(SIGKILL);
        gateway.Wait();
    }

    // The second life, generating on: once 2,000 more events came, the
    // oldest 2,000 entries the first life held in memory come from the
    // journal.
    // (The log of every event rolls over: the web server's start is seen
    // by its answers.)
    ChildProcess gateway(tmp.Path(), Args());
    ASSERT_TRUE(WaitUntil([&] { return NewestId(webPort) >= lastFirstLife + 2000; }, 600000))
        << gateway.Console();
    uint64_t firstId = 0;
    const std::vector<Entry> entries = PageBack(webPort, firstId);
    EXPECT_EQ(firstId, 1u);
    ExpectWhole(entries, "second life");
    std::size_t same = 0;
    for (const Entry& e : entries) {
        const auto before = shown.find(e.id);
        if (before == shown.end())
            continue;
        EXPECT_EQ(e.text, before->second);
        ++same;
    }
    EXPECT_EQ(same, shown.size());

    // A browser's handle from the first life, below what the view now
    // holds in memory, goes on: the events after it come from the journal,
    // then from memory, in order.
    std::vector<Entry> onward;
    const uint64_t from = lastFirstLife - 10000;
    uint64_t handle = from;
    // A page from the journal ends where memory begins: short pages while
    // memory runs ahead of the browser.
    for (int pages = 0; pages < 1000 && onward.size() < 3000; ++pages) {
        const std::string document = Document(webPort, "/qv7event.xml?n=250&qh=" + std::to_string(handle));
        const std::vector<Entry> page = Entries(document);
        ASSERT_FALSE(page.empty()) << document.substr(0, 400);
        onward.insert(onward.end(), page.begin(), page.end());
        const std::size_t qh = document.find("<queryHandle>");
        handle = std::stoull(document.substr(qh + 13));
        EXPECT_EQ(handle, page.back().id);
    }
    ASSERT_GE(onward.size(), 3000u);
    for (std::size_t i = 0; i < onward.size(); ++i) {
        ASSERT_EQ(onward[i].id, from + 1 + i);
        ASSERT_EQ(onward[i].text, entries[onward[i].id - 1].text);
    }
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();
}

} // namespace
} // namespace kavex::test::PageHistoryTest
