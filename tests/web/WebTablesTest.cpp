// The web event buffer and the session table.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "web/WebAlarms.h"
#include "web/WebEventBuffer.h"
#include "web/WebSessions.h"

using namespace Gateway::Web;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;

TEST(WebEventBuffer, EntriesAfterAHandle)
{
    WebEventBuffer buffer;
    WebEventFields fields;
    fields.addressUp = "1-2\"x";
    fields.timestamp = "2016-Apr-28 12:50:11.250000";
    fields.invalid = true;
    fields.content = "2";
    EXPECT_EQ(buffer.Append(fields), 1u);
    std::string all;
    buffer.AppendAfter(ParseQueryHandle("?qh=0"), all);
    EXPECT_EQ(all, "<entry id=\"1\" type=\"DI\" addressUp=\"1-2&quot;x\" timestamp=\"2016-Apr-28 12:50:11.250000\" "
                   "isInvalid=\"true\" isNotTopical=\"false\" noTime=\"false\" isOverflow=\"false\" >2</entry>");
    for (int i = 0; i < 6; ++i)
        buffer.Append(fields);
    std::string after3;
    EXPECT_EQ(buffer.AppendAfter(ParseQueryHandle("?qh=3"), after3), 3u);
    EXPECT_NE(after3.find("id=\"4\""), std::string::npos);
    EXPECT_EQ(after3.find("id=\"3\""), std::string::npos);
    std::string none;
    buffer.AppendAfter(ParseQueryHandle("?qh=7"), none);
    EXPECT_EQ(none, "");
    std::string noQuery;
    buffer.AppendAfter(ParseQueryHandle("/qv7event.xml"), noQuery);
    EXPECT_EQ(noQuery, "");
    std::string word;
    EXPECT_EQ(buffer.AppendAfter(ParseQueryHandle("?qh=abc"), word), 0u);
    EXPECT_NE(word.find("id=\"1\""), std::string::npos);
}

// Ids and handles past what 32 bits hold: a buffer that has run for long
// lists after a handle beyond 2^32 as after any other, and its entries and
// handle keep counting.
TEST(WebEventBuffer, HandlesBeyond32Bits)
{
    WebEventBuffer buffer((uint64_t{1} << 32) - 2);
    WebEventFields fields;
    for (int i = 0; i < 4; ++i)
        buffer.Append(fields);
    EXPECT_EQ(buffer.LastId(), (uint64_t{1} << 32) + 2);
    std::string after;
    EXPECT_EQ(buffer.AppendAfter(ParseQueryHandle("/qv7event.xml?qh=4294967296"), after), 2u);
    EXPECT_NE(after.find("<entry id=\"4294967297\""), std::string::npos) << after;
    EXPECT_NE(after.find("<entry id=\"4294967298\""), std::string::npos) << after;
    EXPECT_EQ(after.find("id=\"4294967296\""), std::string::npos) << after;
    std::string none;
    buffer.AppendAfter(ParseQueryHandle("/qv7event.xml?qh=4294967298"), none);
    EXPECT_EQ(none, "");
    // The same number taken modulo 2^32 names no entry: everything is listed.
    std::string truncated;
    EXPECT_EQ(buffer.AppendAfter(ParseQueryHandle("/qv7event.xml?qh=0"), truncated), 0u);
    EXPECT_NE(truncated.find("id=\"4294967295\""), std::string::npos) << truncated;
}

// Listings start at the right entry wherever it lies in the storage, and
// the pieces of a listing keep their text while later entries push the
// listed ones out of the buffer.
TEST(WebEventBuffer, ListingsAcrossSegmentsStayValid)
{
    WebEventBuffer buffer;
    WebEventFields fields;
    for (std::size_t i = 1; i <= WebEventBuffer::kLimit + 1; ++i) {
        // One entry larger than a segment.
        fields.content = i == 300 ? std::string(WebEventBuffer::kSegmentBytes + 10, 'x') : std::to_string(i);
        buffer.Append(fields);
    }
    std::vector<TextPiece> pieces;
    EXPECT_EQ(buffer.ListAfter(ParseQueryHandle("?qh=0"), pieces), 0u);
    EXPECT_GT(pieces.size(), 2u);
    std::string all;
    for (const TextPiece& piece : pieces)
        all.append(piece.data, piece.size);
    EXPECT_EQ(all.rfind("<entry id=\"1\" ", 0), 0u);
    for (const std::size_t handle : {1ul, 97ul, 299ul, 300ul, 5000ul, WebEventBuffer::kLimit}) {
        SCOPED_TRACE(handle);
        std::string after;
        EXPECT_EQ(buffer.AppendAfter(ParseQueryHandle("?qh=" + std::to_string(handle)), after), handle);
        EXPECT_EQ(after, all.substr(all.find("<entry id=\"" + std::to_string(handle + 1) + "\" ")));
    }
    // Every listed entry is dropped by later ones: the pieces still read the
    // same text (the sanitizer would see freed memory).
    fields.content = "later";
    for (std::size_t i = 0; i <= WebEventBuffer::kLimit; ++i)
        buffer.Append(fields);
    std::string again;
    for (const TextPiece& piece : pieces)
        again.append(piece.data, piece.size);
    EXPECT_EQ(again, all);
    std::string now;
    EXPECT_EQ(buffer.AppendAfter(ParseQueryHandle("?qh=1"), now), 0u);
    EXPECT_EQ(now.rfind("<entry id=\"" + std::to_string(WebEventBuffer::kLimit + 2) + "\" ", 0), 0u);
    EXPECT_EQ(now.find(">1</entry>"), std::string::npos);
}

TEST(WebEventBuffer, HoldsOneMoreThanTheLimit)
{
    WebEventBuffer buffer;
    WebEventFields fields;
    for (std::size_t i = 0; i < WebEventBuffer::kLimit; ++i)
        buffer.Append(fields);
    buffer.Append(fields);
    EXPECT_EQ(buffer.Size(), WebEventBuffer::kLimit + 1);
    buffer.Append(fields);
    EXPECT_EQ(buffer.Size(), WebEventBuffer::kLimit + 1);
    EXPECT_EQ(buffer.LastId(), WebEventBuffer::kLimit + 2);
    // Entry 1 was dropped: a client at handle 1 gets the whole buffer.
    std::string out;
    EXPECT_EQ(buffer.AppendAfter(ParseQueryHandle("?qh=1"), out), 0u);
    EXPECT_EQ(out.find("id=\"1\" "), std::string::npos);
    EXPECT_EQ(out.rfind("<entry id=\"2\" ", 0), 0u);
}

TEST(WebSessions, AFullTableReplacesTheOldestPendingSessionOnly)
{
    WebSessionTable table;
    const ptime start = time_from_string("2026-01-01 00:00:00");
    bool reused = false;
    // One signed-in user, then 199 other sessions, then a flood.
    const int user = table.Allocate("USER", start, reused);
    table[user].state = WebSession::Authenticated;
    for (int i = 1; i < 200; ++i)
        table.Allocate("S" + std::to_string(i), start + seconds(i), reused);
    EXPECT_FALSE(reused);
    const int flood = table.Allocate("NEW", start + seconds(300), reused);
    EXPECT_TRUE(reused);
    EXPECT_EQ(table.Find("S1"), WebSessionTable::kNone);
    EXPECT_EQ(table.Find("NEW"), flood);
    EXPECT_EQ(table.Find("USER"), user);
    EXPECT_EQ(table.InUseCount(), 200u);
}

TEST(WebSessions, IdleForMoreThanTheLimitExpires)
{
    WebSessionTable table;
    const ptime start = time_from_string("2026-01-01 00:00:00");
    bool reused = false;
    table.Allocate("A", start, reused);
    std::vector<std::string> expired;
    auto record = [&](std::string_view id) { expired.emplace_back(id); };
    table.Expire(start + seconds(60), 60, record);
    EXPECT_TRUE(expired.empty());
    table.Expire(start + seconds(61), 60, record);
    EXPECT_EQ(expired, std::vector<std::string>{"A"});
    EXPECT_EQ(table.Find("A"), WebSessionTable::kNone);
    EXPECT_EQ(table.Find(""), WebSessionTable::kNone);
}

// The table skips its walk while the oldest last access is young enough:
// every session still goes at its own time, also one touched later and one
// used after the clock went back.
TEST(WebSessions, EachSessionExpiresOnItsOwnTimeWhateverTheOrderOfAccesses)
{
    WebSessionTable table;
    const ptime start = time_from_string("2026-01-01 00:00:00");
    bool reused = false;
    std::vector<std::string> expired;
    auto record = [&](std::string_view id) { expired.emplace_back(id); };
    auto expireAt = [&](int second) {
        expired.clear();
        table.Expire(start + seconds(second), 60, record);
        return expired;
    };
    using Ids = std::vector<std::string>;
    EXPECT_FALSE(table.MayHaveSessions());
    table.Allocate("A", start, reused);
    const int b = table.Allocate("B", start + seconds(10), reused);
    table.Allocate("C", start + seconds(20), reused);
    EXPECT_TRUE(table.MayHaveSessions());
    table.Touch(b, start + seconds(50)); // B used again
    EXPECT_EQ(expireAt(60), Ids{});
    EXPECT_EQ(expireAt(61), Ids{"A"});
    EXPECT_EQ(expireAt(80), Ids{});
    EXPECT_EQ(expireAt(81), Ids{"C"});
    // The clock went back an hour for D's access, then forwards again: D's
    // access lies before every other one.
    table.Allocate("D", start - seconds(3600), reused);
    EXPECT_EQ(expireAt(100), Ids{"D"});
    // E is looked at while the clock is still back.
    table.Allocate("E", start - seconds(3600), reused);
    EXPECT_EQ(expireAt(-3540), Ids{});
    EXPECT_EQ(expireAt(-3539), Ids{"E"});
    EXPECT_EQ(expireAt(110), Ids{});
    EXPECT_EQ(expireAt(111), Ids{"B"});
    EXPECT_EQ(table.InUseCount(), 0u);
    EXPECT_EQ(expireAt(10000), Ids{});
}

// The page's history by pages: a range of ids across segments, clipped to
// what the buffer holds, after the oldest entries were pushed out.
TEST(WebEventBuffer, RangesOfIdsAcrossSegmentsAreListedWhole)
{
    WebEventBuffer buffer;
    WebEventFields fields;
    for (std::size_t i = 1; i <= WebEventBuffer::kLimit + 500; ++i) {
        fields.content = "v" + std::to_string(i);
        buffer.Append(fields);
    }
    EXPECT_EQ(buffer.FirstId(), 500u);
    auto list = [&](uint64_t first, uint64_t last, std::size_t& count) {
        std::vector<TextPiece> pieces;
        count = buffer.ListRange(first, last, pieces);
        std::string text;
        for (const TextPiece& p : pieces)
            text.append(p.data, p.size);
        return text;
    };
    struct Case {
        uint64_t first, last;
        std::size_t count;
        uint64_t firstShown, lastShown;
    } const cases[] = {
        {1, 600, 101, 500, 600},                                // clipped at the oldest held
        {3000, 3999, 1000, 3000, 3999},                         // across segments
        {buffer.LastId() - 9, buffer.LastId() + 50, 10, buffer.LastId() - 9, buffer.LastId()},
        {7, 7, 0, 0, 0},                                        // pushed out
        {5000, 4000, 0, 0, 0},                                  // empty range
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
        std::size_t count = 0;
        const std::string text = list(c.first, c.last, count);
        EXPECT_EQ(count, c.count);
        std::size_t entries = 0;
        for (std::size_t at = text.find("<entry "); at != std::string::npos; at = text.find("<entry ", at + 1))
            ++entries;
        EXPECT_EQ(entries, c.count);
        if (c.count == 0)
            continue;
        EXPECT_EQ(text.rfind("<entry id=\"" + std::to_string(c.firstShown) + "\"", 0), 0u) << text.substr(0, 80);
        const std::string tail = ">v" + std::to_string(c.lastShown) + "</entry>";
        EXPECT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0) << text.substr(text.size() - 80);
    }
}

// The alarm list against its store: a rule raises once while it holds and
// clears when it no longer does, an invalid reading changes nothing, each
// change reaches the store, and a list made from the store (a restart)
// holds the same alarms and goes on counting after them.
TEST(WebAlarms, RaiseClearAcknowledgeAndReloadFromTheStore)
{
    std::string fault;
    std::vector<AlarmRule> rules = ParseAlarmRules("ai A1 below -5; counter C2 above 10; di D3 off", fault);
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(fault, "");
    rules[0].index = 1;
    rules[1].index = 2;
    rules[2].index = 3;
    struct Recording : AlarmStore {
        std::vector<AlarmEntry>* kept;
        explicit Recording(std::vector<AlarmEntry>* k) : kept(k) {}
        std::vector<AlarmEntry> Load() override { return *kept; }
        void Changed(const AlarmEntry& e) override
        {
            for (AlarmEntry& k : *kept)
                if (k.id == e.id) {
                    k = e;
                    return;
                }
            kept->push_back(e);
        }
    };
    std::vector<AlarmEntry> kept;
    {
        WebAlarms alarms(rules, std::make_unique<Recording>(&kept));
        alarms.Evaluate(1, 1, -6, false, 1000);
        alarms.Evaluate(1, 1, -7, false, 1100);   // still below: no second alarm
        alarms.Evaluate(1, 1, 3, true, 1200);     // invalid: nothing changes
        alarms.Evaluate(2, 2, 11, false, 1300);
        alarms.Evaluate(0, 3, 1, false, 1400);    // off
        alarms.Evaluate(1, 1, 0, false, 1500);    // cleared
        EXPECT_EQ(alarms.Unacknowledged(), 3u);
        EXPECT_EQ(alarms.Active(), 2u);
        EXPECT_TRUE(alarms.Acknowledge(1, "op", 1600));
        EXPECT_FALSE(alarms.Acknowledge(1, "op", 1700));
        EXPECT_EQ(alarms.Unacknowledged(), 2u);
    }
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].clearedMs, 1500);
    EXPECT_EQ(kept[0].ackedBy, "op");
    WebAlarms again(rules, std::make_unique<Recording>(&kept));
    EXPECT_EQ(again.Unacknowledged(), 2u);
    EXPECT_EQ(again.Active(), 2u);
    // The counter's alarm is still active after the restart: it clears,
    // and a new one gets the next id.
    again.Evaluate(2, 2, 5, false, 2000);
    again.Evaluate(2, 2, 12, false, 2100);
    EXPECT_NE(again.Json().find("{\"id\":4,\"kind\":\"CN\""), std::string::npos) << again.Json();

    for (const auto& [text, why] : std::vector<std::pair<std::string, std::string>>{
             {"di D on 3", "expected \"di <address> on|off\""},
             {"ai A above x", "expected a number as the limit"},
             {"do D on", "expected di, ai or counter"},
             {"di D maybe", "a digital input alarms on or off"}}) {
        std::string wrong;
        EXPECT_TRUE(ParseAlarmRules(text, wrong).empty()) << text;
        EXPECT_NE(wrong.find(why), std::string::npos) << text << ": " << wrong;
    }
}

// The list in its file outlives the list: a list made anew over the same
// file (a restart) holds the same alarms with their times and
// acknowledgements, also when the plant wrote its rules in another order;
// an alarm of a rule the plant dropped goes, a line that cannot be read is
// passed over, and the file, written anew when long, says the same.
TEST(WebAlarms, TheFileStoreKeepsTheListAcrossARestart)
{
    kavex::test::TempDir tmp;
    const std::string path = tmp / "web-alarms.txt";
    std::string fault;
    std::vector<AlarmRule> rules = ParseAlarmRules("di D1 on; ai A2 above 50; counter C3 below 2", fault);
    ASSERT_EQ(rules.size(), 3u);
    for (std::size_t r = 0; r < rules.size(); ++r)
        rules[r].index = static_cast<uint32_t>(r + 1);
    auto texts = [](const std::vector<AlarmRule>& list) {
        std::vector<std::string> out;
        for (const AlarmRule& rule : list)
            out.push_back(rule.text);
        return out;
    };
    std::string before;
    {
        WebAlarms alarms(rules, std::make_unique<FileAlarmStore>(path, texts(rules)));
        alarms.Evaluate(0, 1, 2, false, 1000);     // raised
        alarms.Evaluate(1, 2, 70.25, false, 1100);  // raised
        alarms.Evaluate(0, 1, 1, false, 1200);     // cleared
        EXPECT_TRUE(alarms.Acknowledge(1, "op \"night\"", 1300));
        alarms.Evaluate(2, 3, 1, false, 1400);     // raised, acknowledged below
        EXPECT_TRUE(alarms.Acknowledge(3, "viewer", 1500));
        before = alarms.Json();
    }
    {
        WebAlarms again(rules, std::make_unique<FileAlarmStore>(path, texts(rules)));
        EXPECT_EQ(again.Json(), before);
        // Still active after the restart: it clears, no second alarm is raised.
        again.Evaluate(1, 2, 80, false, 2000);
        EXPECT_EQ(again.Active(), 2u);
    }
    // The plant reorders its rules and drops the counter's: the others keep
    // their alarms; a damaged line is passed over.
    tmp.Write("web-alarms.txt", kavex::test::TempDir::Read(path) + "A 9 zz\n");
    std::vector<AlarmRule> reordered = {rules[1], rules[0]};
    reordered[0].index = 2;
    reordered[1].index = 1;
    auto store = std::make_unique<FileAlarmStore>(path, texts(reordered));
    FileAlarmStore* file = store.get();
    WebAlarms changed(reordered, std::move(store));
    EXPECT_EQ(file->Unreadable(), 1u);
    const std::string json = changed.Json();
    EXPECT_NE(json.find("{\"id\":2,\"kind\":\"AI\",\"i\":2,\"a\":\"A2\",\"rule\":\"ai A2 above 50\",\"value\":70.25,"
                        "\"raised\":1100,\"cleared\":0,\"acked\":0,\"by\":\"\"}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"id\":1,\"kind\":\"DI\",\"i\":1,\"a\":\"D1\",\"rule\":\"di D1 on\",\"value\":2,\"raised\":1000,"
                        "\"cleared\":1200,\"acked\":1300,\"by\":\"op \\\"night\\\"\"}"),
              std::string::npos)
        << json;
    EXPECT_EQ(json.find("C3"), std::string::npos) << json;
    // Many changes: the file is written anew and still reads the same.
    for (int n = 0; n < 200; ++n)
        changed.Evaluate(0, 1, n % 2 == 0 ? 2 : 1, false, 3000 + n);
    const std::string many = changed.Json();
    const std::string written = kavex::test::TempDir::Read(path);
    EXPECT_LT(std::count(written.begin(), written.end(), '\n'), 400);
    WebAlarms last(reordered, std::make_unique<FileAlarmStore>(path, texts(reordered)));
    EXPECT_EQ(last.Json(), many);
}

// The rules follow the process image where the page's road reads the event
// journal: at a start every rule is judged against the present values (an
// invalid one changes nothing); an event older than the values judged is
// passed over (it would take the alarm back in time), a newer one is judged;
// after events were lost, each rule is judged again: a value that rose
// raises its alarm, one that fell clears it, whatever the road lost, and
// the list says how many were lost and when it judged.
TEST(WebAlarms, RulesAreJudgedAgainstThePresentValuesAtAStartAndAfterLostEvents)
{
    std::string fault;
    std::vector<AlarmRule> rules = ParseAlarmRules("ai A1 above 1000; di D2 on; counter C3 below 5", fault);
    ASSERT_EQ(rules.size(), 3u);
    for (std::size_t r = 0; r < rules.size(); ++r)
        rules[r].index = static_cast<uint32_t>(r + 1);
    WebAlarms alarms(rules, std::make_unique<MemoryAlarmStore>());
    // The image: each rule's object by its text.
    std::map<std::string, WebAlarms::Present> image;
    auto present = [&](const AlarmRule& rule) { return image[rule.text]; };
    auto entry = [&](uint64_t id) {
        const std::string json = alarms.Json();
        const std::size_t at = json.find("{\"id\":" + std::to_string(id) + ",");
        return at == std::string::npos ? std::string("none") : json.substr(at, json.find('}', at) + 1 - at);
    };

    // The start: the analog input stands at 1500 since t=500, the digital
    // input is on, the counter is invalid (below its limit, but not read).
    image["ai A1 above 1000"] = {1500, false, 500, 0};
    image["di D2 on"] = {2, false, 600, 0};
    image["counter C3 below 5"] = {1, true, 700, 0};
    alarms.JudgePresent(present, 100, 0, 900);
    EXPECT_EQ(alarms.Active(), 2u);
    EXPECT_NE(entry(1).find("\"rule\":\"ai A1 above 1000\",\"value\":1500,\"raised\":500,\"cleared\":0"),
              std::string::npos)
        << entry(1);
    EXPECT_NE(entry(2).find("\"rule\":\"di D2 on\",\"value\":2,\"raised\":600,"), std::string::npos) << entry(2);
    EXPECT_NE(alarms.Json().find("\"rules\":3,\"lost\":0,\"judged\":0,"), std::string::npos) << alarms.Json();
    // The road's events below the judgment are older than the values.
    alarms.Evaluate(1, 1, 20, false, 400, 99);
    alarms.Evaluate(0, 2, 1, false, 450, 98);
    EXPECT_EQ(alarms.Active(), 2u);
    // A newer event is judged.
    alarms.Evaluate(0, 2, 1, false, 1000, 100);
    EXPECT_NE(entry(2).find("\"cleared\":1000,"), std::string::npos) << entry(2);

    // The road lost the events that set the digital input on again and
    // brought the analog input down: judged anew, each follows its value.
    image["ai A1 above 1000"] = {20, false, 1200, 0};
    image["di D2 on"] = {2, false, 1300, 0};
    alarms.JudgePresent(present, 500, 7, 2000);
    EXPECT_NE(entry(1).find("\"cleared\":1200,"), std::string::npos) << entry(1);
    EXPECT_NE(entry(3).find("\"rule\":\"di D2 on\",\"value\":2,\"raised\":1300,\"cleared\":0"), std::string::npos)
        << entry(3);
    EXPECT_EQ(alarms.Active(), 1u);
    EXPECT_NE(alarms.Json().find("\"lost\":7,\"judged\":2000,"), std::string::npos) << alarms.Json();
    // What the road still hands over from before that judgment raises and
    // clears nothing; the next change does.
    alarms.Evaluate(1, 1, 1500, false, 1100, 499);
    alarms.Evaluate(0, 2, 1, false, 1150, 300);
    EXPECT_EQ(alarms.Active(), 1u);
    EXPECT_EQ(entry(4), "none");
    alarms.Evaluate(1, 1, 1600, false, 2500, 500);
    EXPECT_NE(entry(4).find("\"rule\":\"ai A1 above 1000\",\"value\":1600,\"raised\":2500,"), std::string::npos)
        << entry(4);
    // Judged again with nothing lost since: the list keeps its figures.
    alarms.JudgePresent(present, 600, 7, 3000);
    EXPECT_NE(alarms.Json().find("\"lost\":7,\"judged\":2000,"), std::string::npos) << alarms.Json();
}

// Where the road reads the image's event histories, what an object's
// history still holds for the road when the rules are judged is older than
// its present value: exactly that many of its events are passed over, each
// object counted apart, and the next one is judged.
TEST(WebAlarms, TheHistoriesOlderEventsArePassedOverAfterAJudgment)
{
    std::string fault;
    std::vector<AlarmRule> rules = ParseAlarmRules("ai A1 above 1000; ai A1 below 10; di D2 on", fault);
    ASSERT_EQ(rules.size(), 3u);
    rules[0].index = 1;
    rules[1].index = 1;
    rules[2].index = 2;
    WebAlarms alarms(rules, std::make_unique<MemoryAlarmStore>());
    alarms.Evaluate(1, 1, 1500, false, 100);
    ASSERT_EQ(alarms.Active(), 1u);
    // The value fell to 500; the road lost events and still holds two of
    // the analog input's older ones (1500 and 5) and one of the digital
    // input's.
    std::map<uint32_t, WebAlarms::Present> image{{1, {500, false, 200, 2}}, {2, {1, false, 200, 1}}};
    alarms.JudgePresent([&](const AlarmRule& rule) { return image[rule.index]; }, 0, 3, 300);
    EXPECT_EQ(alarms.Active(), 0u);
    alarms.Evaluate(1, 1, 1500, false, 150);
    alarms.Evaluate(1, 1, 5, false, 160);
    alarms.Evaluate(0, 2, 2, false, 170);
    EXPECT_EQ(alarms.Active(), 0u) << alarms.Json();
    // The next of each is newer than the judgment.
    alarms.Evaluate(0, 2, 2, false, 400);
    alarms.Evaluate(1, 1, 5, false, 410);
    EXPECT_EQ(alarms.Active(), 2u) << alarms.Json();
}

// A full history lets go of what is over (cleared and acknowledged) first,
// never of an alarm still to be acknowledged, cleared or not.
TEST(WebAlarms, AFullHistoryKeepsWhatIsNotAcknowledged)
{
    std::string fault;
    std::vector<AlarmRule> rules = ParseAlarmRules("di D1 on; di D2 on", fault);
    rules[0].index = 1;
    rules[1].index = 2;
    WebAlarms alarms(rules, std::make_unique<MemoryAlarmStore>());
    // The first: cleared, never acknowledged.
    alarms.Evaluate(0, 2, 2, false, 1);
    alarms.Evaluate(0, 2, 1, false, 2);
    // Then more than the history holds, each cleared and acknowledged.
    int64_t t = 10;
    for (std::size_t n = 0; n < WebAlarms::kHistory + 10; ++n) {
        alarms.Evaluate(0, 1, 2, false, ++t);
        alarms.Evaluate(0, 1, 1, false, ++t);
        ASSERT_TRUE(alarms.Acknowledge(n + 2, "op", ++t));
    }
    EXPECT_EQ(alarms.Unacknowledged(), 1u);
    EXPECT_NE(alarms.Json().find("{\"id\":1,\"kind\":\"DI\",\"i\":2,"), std::string::npos);
}

// Ids given by the event journal (its sequences) ascend with gaps: a
// listing after a handle or over a range finds its place among them across
// segments; an id already shown (a road that hands an event over again) is
// not appended twice; one below every entry held (a journal begun anew)
// starts the buffer again.
TEST(WebEventBuffer, JournalIdsWithGapsAreListedInPlaceAndNeverTwice)
{
    WebEventBuffer buffer;
    WebEventFields fields;
    const std::size_t count = WebEventBuffer::kLimit + 300;  // the newest id: 31,620
    for (std::size_t i = 1; i <= count; ++i) {
        fields.content = "v" + std::to_string(3 * i);
        ASSERT_EQ(buffer.Append(fields, 3 * i), 3 * i);
    }
    // kLimit + 1 held: the oldest are ids 3 * 300 ...
    EXPECT_EQ(buffer.Size(), WebEventBuffer::kLimit + 1);
    EXPECT_EQ(buffer.FirstId(), 3u * 300);
    EXPECT_EQ(buffer.LastId(), 3u * count);
    auto ids = [](const std::vector<TextPiece>& pieces) {
        std::string text, found;
        for (const TextPiece& p : pieces)
            text.append(p.data, p.size);
        for (std::size_t at = text.find("<entry id=\""); at != std::string::npos; at = text.find("<entry id=\"", at + 1))
            found += text.substr(at + 11, text.find('"', at + 11) - at - 11) + ",";
        return found;
    };
    struct Case {
        uint64_t first, last;
        const char* shown;
    } const ranges[] = {
        {3001, 3008, "3003,3006,"},        // bounds in gaps
        {3003, 3006, "3003,3006,"},        // bounds on entries
        {1, 903, "900,903,"},              // clipped at the oldest held
        {3004, 3005, ""},                  // only a gap
        {31616, 31700, "31617,31620,"},  // clipped at the newest
    };
    for (const Case& c : ranges) {
        std::vector<TextPiece> pieces;
        buffer.ListRange(c.first, c.last, pieces);
        EXPECT_EQ(ids(pieces), c.shown) << c.first << ".." << c.last;
    }
    std::vector<TextPiece> after;
    EXPECT_EQ(buffer.ListAfter(ParseQueryHandle("?qh=31613"), after), WebEventBuffer::kLimit - 2);
    EXPECT_EQ(ids(after), "31614,31617,31620,");
    EXPECT_EQ(buffer.IdAt(buffer.Position(31614)), 31614u);

    // Shown already (held, or in a gap between held entries): nothing changes.
    for (const uint64_t again : {uint64_t{3000}, uint64_t{3001}, uint64_t{3u * count}}) {
        EXPECT_EQ(buffer.Append(fields, again), 0u) << again;
        EXPECT_EQ(buffer.Size(), WebEventBuffer::kLimit + 1);
        EXPECT_EQ(buffer.LastId(), 3u * count);
    }
    // Below everything held: a new numbering, the buffer starts again.
    EXPECT_EQ(buffer.Append(fields, 5), 5u);
    EXPECT_EQ(buffer.Size(), 1u);
    EXPECT_EQ(buffer.FirstId(), 5u);
    EXPECT_EQ(buffer.LastId(), 5u);
}
