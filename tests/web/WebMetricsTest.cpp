// The monitoring document judged by Debian's Prometheus client parser: the
// writer's escaping and numbers read back as written, and the document is
// served only behind the web server's digest login.
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WebTestSupport.h"
#include "database/journal/EventJournal.h"
#include "support/MemoryJournalDisk.h"
#include "system/PairOrders.h"
#include "web/WebMetrics.h"

using namespace kavex::test;
using Gateway::Web::MetricsWriter;

namespace {

const std::string kJudge = std::string(KAVEX_WEB_TEST_DIR) + "/../app/prometheus-judge.py";

// The parser's lines for the text (see prometheus-judge.py); ok is false
// when it refused the text.
std::string Judge(TempDir& tmp, const std::string& text, bool& ok)
{
    // The text goes to the same file name on each call, so a test may judge several documents in
    // turn with one TempDir. The parser reads that file, and the pipe below carries only its
    // answer.
    tmp.Write("scrape.txt", text);
    // Standard error joins the pipe, so the parser's complaint about a refused text ends up in the
    // returned string, which the callers print when an expectation fails.
    const std::string command = "/usr/bin/python3 " + kJudge + " " + tmp.Path() + "/scrape.txt 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ok = false;
        return out;
    }
    char block[4096];
    // Reads to the end of the stream before pclose: fread gives 0 only once the child has closed
    // its output, and closing earlier could cut off a child that is still writing.
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;)
        out.append(block, n);
    const int status = ::pclose(pipe);
    // Only a normal exit with status 0 counts. A child ended by a signal has no exit status, and a
    // pclose that failed with -1 does not pass WIFEXITED either.
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

bool HaveParser()
{
    // The result is 0 only if the shell found the interpreter and the import succeeded; a missing
    // python3 makes the shell exit with 127. Each call starts a new interpreter.
    return std::system("/usr/bin/python3 -c 'import prometheus_client.parser' 2>/dev/null") == 0;
}

} // namespace

// Label values with a quotation mark, a backslash and a line feed, help
// text with a backslash, and numbers of every kind reach the parser intact.
TEST(MetricsWriter, TheParserReadsBackEscapedLabelsAndNumbers)
{
    // This test consists of the parser's reading alone, so it is skipped without the parser; the
    // tests further down leave out just that step and keep their other checks.
    if (!HaveParser())
        GTEST_SKIP() << "python3-prometheus-client is not installed (scripts/install-deps installs it)";
    TempDir tmp;
    std::string text;
    MetricsWriter w(text);
    // Samples carry the name of the family opened last: the three below become kavexgw_test_total,
    // those after the next Family call kavexgw_test_gauge.
    w.Family("kavexgw_test_total", "A help text with a \\ backslash.", MetricsWriter::Type::Counter);
    w.Sample({{"channel", "chan_1"}, {"comment", "say \"hi\""}}, 3);
    // Fourteen digits still fit a double exactly (below 2^53), so all of them must come back. A
    // writer that kept six significant digits would give 1.23457e+13, which reads back as another
    // number.
    w.Sample({{"channel", "chan_2"}, {"comment", "C:\\path"}}, 12345678901234.0);
    w.Sample({{"channel", "chan_3"}, {"comment", "two\nlines"}}, 0);
    w.Family("kavexgw_test_gauge", "Numbers.", MetricsWriter::Type::Gauge);
    w.Sample({{"kind", "fraction"}}, 0.125);
    w.Sample({{"kind", "negative"}}, -2.5);
    // NaN is unequal even to itself, so the comparison below is one of text, where it is simply
    // the word nan.
    w.Sample({{"kind", "nan"}}, std::numeric_limits<double>::quiet_NaN());
    w.Sample({{"kind", "inf"}}, std::numeric_limits<double>::infinity());
    w.Sample(7);
    bool ok = false;
    const std::string judged = Judge(tmp, text, ok);
    ASSERT_TRUE(ok) << text << judged;
    // The judge prints one record per sample in the order written: name, each label as name=value,
    // then the number as Python shows a float (3 becomes 3.0), parted by tabs. The line feed in
    // chan_3's comment is a real one here, which proves that the escape was undone.
    const std::string expected = "kavexgw_test_total\tchannel=chan_1\tcomment=say \"hi\"\t3.0\n"
                                 "kavexgw_test_total\tchannel=chan_2\tcomment=C:\\path\t12345678901234.0\n"
                                 "kavexgw_test_total\tchannel=chan_3\tcomment=two\nlines\t0.0\n"
                                 "kavexgw_test_gauge\tkind=fraction\t0.125\n"
                                 "kavexgw_test_gauge\tkind=negative\t-2.5\n"
                                 "kavexgw_test_gauge\tkind=nan\tnan\n"
                                 "kavexgw_test_gauge\tkind=inf\tinf\n"
                                 "kavexgw_test_gauge\t7.0\n";
    EXPECT_EQ(judged, expected) << text;
}

class WebMetrics : public WebFixture {};

// Without credentials the document is refused with the digest challenge;
// with them it is the text format (its Content-Type names the version) and
// shows the server's own channel and the process.
TEST_F(WebMetrics, TheDocumentStandsBehindTheLogin)
{
    Make("<User><![CDATA[operator]]></User><Password><![CDATA[s3cret]]></Password>");
    Start();
    const HttpAnswer refused = Get("/metrics");
    EXPECT_EQ(refused.status, 401);
    // The refusal's body must not give away even the name of a metric.
    EXPECT_EQ(refused.body.find("kavexgw_"), std::string::npos);
    // Get takes its credentials from these fixture members, so changing them between requests
    // changes the login while the same server keeps running.
    user = "operator";
    password = "s3cret";
    const HttpAnswer answer = Get("/metrics");
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.HasHeader("Content-Type: text/plain; version=0.0.4; charset=utf-8")) << answer.headers;
    // The leading line feed ties the match to the start of a line; without it the name inside a "#
    // HELP" or "# TYPE" line could satisfy the search. The series' value is left open.
    EXPECT_NE(answer.body.find("\nkavexgw_channel_connected{channel=\"chan_0\""), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("\nprocess_open_fds "), std::string::npos) << answer.body;
    if (HaveParser()) {
        bool ok = false;
        const std::string judged = Judge(tmp, answer.body, ok);
        EXPECT_TRUE(ok) << answer.body << judged;
    }
    // A login accepted before must not carry a later request with a wrong password.
    password = "wrong";
    EXPECT_EQ(Get("/metrics").status, 401);
}

// A channel with several ports is connected while any of them is, whichever
// comes last; its devices out of polling are counted, whichever is last.
TEST_F(WebMetrics, ConnectedIsAnyPortAndRemovedIsTheCountOfDevices)
{
    Make("");
    // The closed port is added after the fixture's open one, so a document that kept only the last
    // port's state would show 0 instead of the expected 1.
    auto closed = std::make_shared<MemoryPort>("standby", false);
    channel.AddPort(closed);
    CSetupProtocol deviceSetup{CSetupProtocol::IEC104_MASTER, 0, true, 0};
    // The third device stays in polling and is the last one: taking only the last device's state
    // would give 0, and a mere yes or no would give 1, where 2 is expected.
    ScriptedProtocol first(&channel, &deviceSetup), second(&channel, &deviceSetup), third(&channel, &deviceSetup);
    first.RemoveFromPolling();
    second.RemoveFromPolling();
    Start();
    const HttpAnswer answer = Get("/metrics");
    ASSERT_EQ(answer.status, 200);
    // Gives the number at the end of the family's line for chan_0. The text after the last space
    // is taken, so spaces inside label values do no harm, and a missing series gives "absent",
    // which cannot be mistaken for a 0.
    auto value = [&](const std::string& family) {
        const std::string start = "\n" + family + "{channel=\"chan_0\"";
        const auto at = answer.body.find(start);
        if (at == std::string::npos)
            return std::string("absent");
        const auto end = answer.body.find('\n', at + 1);
        const std::string line = answer.body.substr(at + 1, end - at - 1);
        return line.substr(line.rfind(' ') + 1);
    };
    EXPECT_EQ(value("kavexgw_channel_connected"), "1") << answer.body;
    EXPECT_EQ(value("kavexgw_channel_removed_from_polling"), "2") << answer.body;
}

// A gateway with a pair shows its side's role (one sample per role), the
// partner heard and the losses on each path the plant gives, whether the
// partner is refused, the role changes and, only where the view has it (the
// active side knowing where the standby's journal stands), the replication
// lag. The parser reads every line; a gateway without a pair shows none.
TEST_F(WebMetrics, APairShowsItsSeriesForThePathsItHas)
{
    using Gateway::System::PairView;
    struct Case {
        const char* name;
        PairView view;
        std::vector<std::string> lines;  // the pair's sample lines, in order
    };
    // In the views, side 0 prints as "a" and 1 as "b"; path 0 prints as "link" and 1 as "station".
    // Neither view sets hasPath[0], yet both are expected to show the link's series.
    PairView standbyOnTheLink;
    standbyOnTheLink.side = 1;
    standbyOnTheLink.role = "standby";
    standbyOnTheLink.partnerHeard = true;
    standbyOnTheLink.heardOn[0] = true;
    standbyOnTheLink.losses[0] = 3;
    // Refusals are counted by path and then by reason. Each reason of a path the view has gets a
    // line, so those left unset here are expected as 0 beside the 2000 for the key.
    standbyOnTheLink.refusals[0][static_cast<std::size_t>(Gateway::System::PairRefusal::Key)] = 2000;
    standbyOnTheLink.roleChanges = 2;
    PairView activeOnTwoPaths;
    activeOnTwoPaths.side = 0;
    activeOnTwoPaths.role = "active";
    activeOnTwoPaths.partnerHeard = true;
    activeOnTwoPaths.partnerRefused = true;
    // This brings in the station path's lines. It is not heard here and so shows 0, whereas the
    // standby's view, without that path, must have no station line at all.
    activeOnTwoPaths.hasPath[1] = true;
    activeOnTwoPaths.heardOn[0] = true;
    activeOnTwoPaths.losses[0] = 1;
    activeOnTwoPaths.losses[1] = 4;
    activeOnTwoPaths.refusals[1][static_cast<std::size_t>(Gateway::System::PairRefusal::Plant)] = 5;
    activeOnTwoPaths.refusals[1][static_cast<std::size_t>(Gateway::System::PairRefusal::Address)] = 1;
    activeOnTwoPaths.roleChanges = 1;
    activeOnTwoPaths.replicationLag = 7;
    const Case cases[] = {
        {"a standby on the pair link only, no lag",
         standbyOnTheLink,
         {"kavexgw_pair_role{side=\"b\",role=\"active\"} 0", "kavexgw_pair_role{side=\"b\",role=\"claiming\"} 0",
          "kavexgw_pair_role{side=\"b\",role=\"standby\"} 1", "kavexgw_pair_partner_heard{path=\"link\"} 1",
          "kavexgw_pair_partner_refused 0", "kavexgw_pair_role_changes_total 2",
          "kavexgw_pair_path_losses_total{path=\"link\"} 3",
          "kavexgw_pair_refusals_total{path=\"link\",reason=\"address\"} 0",
          "kavexgw_pair_refusals_total{path=\"link\",reason=\"hello\"} 0",
          "kavexgw_pair_refusals_total{path=\"link\",reason=\"version\"} 0",
          "kavexgw_pair_refusals_total{path=\"link\",reason=\"side\"} 0",
          "kavexgw_pair_refusals_total{path=\"link\",reason=\"plant\"} 0",
          "kavexgw_pair_refusals_total{path=\"link\",reason=\"key\"} 2000"}},
        {"an active on both paths, its partner refused, a lag",
         activeOnTwoPaths,
         {"kavexgw_pair_role{side=\"a\",role=\"active\"} 1", "kavexgw_pair_role{side=\"a\",role=\"claiming\"} 0",
          "kavexgw_pair_role{side=\"a\",role=\"standby\"} 0", "kavexgw_pair_partner_heard{path=\"link\"} 1",
          "kavexgw_pair_partner_heard{path=\"station\"} 0", "kavexgw_pair_partner_refused 1",
          "kavexgw_pair_role_changes_total 1", "kavexgw_pair_path_losses_total{path=\"link\"} 1",
          "kavexgw_pair_path_losses_total{path=\"station\"} 4",
          "kavexgw_pair_refusals_total{path=\"link\",reason=\"address\"} 0",
          "kavexgw_pair_refusals_total{path=\"link\",reason=\"hello\"} 0",
          "kavexgw_pair_refusals_total{path=\"link\",reason=\"version\"} 0",
          "kavexgw_pair_refusals_total{path=\"link\",reason=\"side\"} 0",
          "kavexgw_pair_refusals_total{path=\"link\",reason=\"plant\"} 0",
          "kavexgw_pair_refusals_total{path=\"link\",reason=\"key\"} 0",
          "kavexgw_pair_refusals_total{path=\"station\",reason=\"address\"} 1",
          "kavexgw_pair_refusals_total{path=\"station\",reason=\"hello\"} 0",
          "kavexgw_pair_refusals_total{path=\"station\",reason=\"version\"} 0",
          "kavexgw_pair_refusals_total{path=\"station\",reason=\"side\"} 0",
          "kavexgw_pair_refusals_total{path=\"station\",reason=\"plant\"} 5",
          "kavexgw_pair_refusals_total{path=\"station\",reason=\"key\"} 0",
          "kavexgw_pair_replication_lag_records 7"}},
    };
    Make("");
    Start();
    // Collects the pair's sample lines in document order. The line feed before the name keeps out
    // the "# HELP" and "# TYPE" lines, and each search resumes one character on, so the feed that
    // ends one line can start the next match.
    const auto pairLines = [](const std::string& body) {
        std::vector<std::string> lines;
        for (std::size_t at = body.find("\nkavexgw_pair_"); at != std::string::npos;
             at = body.find("\nkavexgw_pair_", at + 1))
            lines.push_back(body.substr(at + 1, body.find('\n', at + 1) - at - 1));
        return lines;
    };
    // The pair orders belong to the process, not to the fixture. The destructor clears them even
    // when an ASSERT leaves the test early, so that no later test in the executable sees this
    // pair.
    struct ClearedAfter {
        ~ClearedAfter() { Gateway::System::ClearPairOrders(); }
    } cleared;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PairView view = c.view;
        // The function holds its own copy of the view, as it stays set after this round's locals
        // are gone. Setting it again replaces the view under the running server, and the next
        // request must show the new one only.
        Gateway::System::SetPairOrders({}, {}, [view] { return view; });
        const HttpAnswer answer = Get("/metrics");
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(pairLines(answer.body), c.lines) << answer.body;
        // pairLines passes over the comment lines, so the declared types are checked on their own.
        EXPECT_NE(answer.body.find("\n# TYPE kavexgw_pair_role_changes_total counter\n"), std::string::npos);
        EXPECT_NE(answer.body.find("\n# TYPE kavexgw_pair_path_losses_total counter\n"), std::string::npos);
        EXPECT_NE(answer.body.find("\n# TYPE kavexgw_pair_refusals_total counter\n"), std::string::npos);
        if (HaveParser()) {
            bool ok = false;
            const std::string judged = Judge(tmp, answer.body, ok);
            EXPECT_TRUE(ok) << answer.body << judged;
        }
    }
    Gateway::System::ClearPairOrders();
    EXPECT_TRUE(pairLines(Get("/metrics").body).empty());
}

// The journal's figures: the events a start found lost (a segment gone from
// the middle of the folder), and, while the disk refuses, the events held in
// memory only, back to none once it takes them; the dropped count only for
// the roads the document shows.
TEST(JournalMetrics, TheEventsHeldInMemoryOnlyAndTheLostOnesAreCounted)
{
    using Database::Journal::EventJournal;
    using Database::Journal::EventRecord;
    using Database::Journal::JournalOptions;
    auto disk = std::make_shared<MemoryJournalDisk>();
    JournalOptions options;
    // Small segments make the 300 events spread over several files, so that one can be taken from
    // the middle.
    options.segmentBytes = 4096;
    {
        // The block ends this journal before its files are listed and one is removed; a second
        // journal then opens what is left on the same disk.
        EventJournal journal(disk, options, nullptr);
        for (int n = 0; n < 300; ++n) {
            EventRecord record;
            record.payloadLength = 10;
            journal.Append(record);
            journal.Flush();
        }
    }
    std::vector<std::string> segments;
    for (const std::string& name : disk->List())
        if (name.rfind("seg-", 0) == 0)
            segments.push_back(name);
    std::sort(segments.begin(), segments.end());
    // Three segments at least: one must remain on either side of the removed one, and the lines
    // below index up to segments[2].
    ASSERT_GE(segments.size(), 3u);
    // The number in a segment's name is that of its first event, so the distance between two
    // neighbours is the count of events in the earlier one. With starts at 101 and 201, removing
    // the first of them would lose 100.
    const uint64_t gone = std::stoull(segments[2].substr(4, 20)) - std::stoull(segments[1].substr(4, 20));
    disk->files.erase(segments[1]);

    EventJournal journal(disk, options, nullptr);
    journal.Road("iec104:centre/DI");
    journal.Road("usb-line/DI");
    // The disk fills only after the journal has opened and its roads exist, so just the seven
    // events appended below are held in memory.
    disk->full = true;
    for (int n = 0; n < 7; ++n) {
        EventRecord record;
        record.payloadLength = 10;
        journal.Append(record);
        journal.Flush();
    }
    // Writes the document anew from the journal's present state. The line feed put in front lets a
    // search for a line's start find the first line too; it is taken off again before the parser
    // reads the text.
    const auto document = [&journal] {
        std::string text;
        MetricsWriter w(text);
        Gateway::Web::WriteJournalMetrics(
            w, journal, [](const std::string& road) { return road.rfind("iec104:centre/", 0) == 0; });
        return "\n" + text;
    };
    // The space after the sample makes the name match in full, not as the beginning of a longer
    // one. The value starts behind the line feed, the sample and that space, hence the 2 in the
    // offsets.
    const auto value = [](const std::string& text, const std::string& sample) {
        const auto at = text.find("\n" + sample + " ");
        if (at == std::string::npos)
            return std::string("absent");
        const auto end = text.find('\n', at + 1);
        return text.substr(at + sample.size() + 2, end - at - sample.size() - 2);
    };
    std::string text = document();
    EXPECT_EQ(value(text, "kavexgw_journal_memory_only_events"), "7") << text;
    EXPECT_EQ(value(text, "kavexgw_journal_lost_events_total"), std::to_string(gone)) << text;
    EXPECT_EQ(value(text, "kavexgw_journal_dropped_events_total{road=\"iec104:centre/DI\"}"), "0") << text;
    // The road the filter turns down must not appear anywhere in the text, not even with a count
    // of 0.
    EXPECT_EQ(text.find("usb-line"), std::string::npos) << text;
    if (HaveParser()) {
        TempDir tmp;
        bool ok = false;
        const std::string judged = Judge(tmp, text.substr(1), ok);
        EXPECT_TRUE(ok) << text << judged;
    }
    disk->full = false;
    journal.Sync();  // the disk is tried again at once
    text = document();
    EXPECT_EQ(value(text, "kavexgw_journal_memory_only_events"), "0") << text;
    // Seven appends met the full disk, yet one failure is expected: an unbroken spell of refusals
    // counts once, not once per event.
    EXPECT_EQ(value(text, "kavexgw_journal_write_failures_total"), "1") << text;
}
