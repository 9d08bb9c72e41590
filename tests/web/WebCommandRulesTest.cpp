// The page's output commands obey the rules every road shares (curl is the
// browser, a fake clock the time): a set-point's magnitude is the centre's,
// a value the output cannot take is refused, and an execute on a
// select-before-operate output needs this session's select of the same
// command within the select time.
#include <regex>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "WebTestSupport.h"
#include "database/engine/CDatabaseEngine.h"
#include "protocol/CommandRules.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupObjects.h"
#include "system/ActingGate.h"
#include "system/PairOrders.h"

// The file's names in a namespace of their own: a batched build compiles it
// with the other test files of its executable.
namespace kavex::test::web_command_rules_test {

namespace kavex::test {
namespace {

const char* const kLogin = "<User><![CDATA[operator]]></User><Password><![CDATA[s3cret]]></Password>";

// AO 0: normalised, direct; AO 1: select before operate (normalised);
// DO 1: select before operate; DO 0: direct. The addresses the page shows
// come from the comments.
class WebCommandRules : public WebFixture {
protected:
    void SetUp() override
    {
        slaves->addAnalogOutput(core.objects.getAnalogOutput(0), 401, 0.0f, 0.0f, false);
        slaves->addAnalogOutput(core.objects.getAnalogOutput(1), 402, 0.0f, 0.0f, true);
        slaves->addDigitalOutput(core.objects.getDigitalOutput(0), 300, 0, false);
        slaves->addDigitalOutput(core.objects.getDigitalOutput(1), 301, 0, true);
        Comment(0, 101, "401");
        Comment(1, 101, "402");
        Comment(0, 100, "300");
        Comment(1, 100, "301");
        // A protocol of the gateway executes the outputs (no answer comes:
        // a select stays unconfirmed rather than refused for want of one).
        channel.GetDoIndexMap()[0] = {0, 1};
        channel.GetAoIndexMap()[0] = {0, 1};
        Make(kLogin);
        user = "operator";
        password = "s3cret";
        Start();
    }
    // A session of its own (cookie jar) with its form token.
    struct Session {
        std::string jar;
        std::string token;
    };
    Session NewSession(const std::string& name)
    {
        Session s{tmp / ("cookies-" + name), ""};
        const HttpAnswer answer = Get("/qv7token.xml", false, {"-c", s.jar, "-b", s.jar});
        std::smatch match;
        if (std::regex_search(answer.body, match, std::regex("<qv7token>([0-9A-F]{8})<")))
            s.token = match[1].str();
        EXPECT_FALSE(s.token.empty()) << answer.body;
        return s;
    }
    // The page's POST: its status; the server's step then passes what it took
    // to the database.
    int Post(const Session& s, const char* type, int id, const char* address, const char* action,
             const std::string& value)
    {
        const std::string body = std::string("addressUp=") + address + "&value=" + value + "&action=" + action +
                                 "&token=" + s.token + "&type=" + type + "&id=" + std::to_string(id);
        const int status = Get("/", false, {"-c", s.jar, "-b", s.jar, "--data", body}).status;
        server->Process();
        return status;
    }
    Database::OutputState<Database::SAnalogOutputCommand, Database::SAnalogOutputResponse> Analog(uint32_t i)
    {
        return core.database->getAnalogOutputState(i);
    }
    Database::OutputState<Database::SDigitalOutputCommand, Database::SDigitalOutputResponse> Digital(uint32_t i)
    {
        return core.database->getDigitalOutputState(i);
    }
};

// The set-point a page sends means what a centre's of the output's type
// means: 0.5 of a normalised output is half its range (the device writes
// 500 of 0 ... 1000), not the register value 0.5; a value beyond it is
// refused and nothing is queued.
TEST_F(WebCommandRules, SetpointIsTheCentresMagnitude)
{
    const Session s = NewSession("a");
    EXPECT_EQ(Post(s, "AO", 0, "401", "execute", "0.5"), 200);
    const auto state = Analog(0);
    ASSERT_TRUE(state.commanded);
    EXPECT_FLOAT_EQ(state.command.value, 0.5f);
    EXPECT_TRUE(state.command.normalized) << "a fraction of the output's range, as a centre's NVA";

    LogCapture log;
    EXPECT_EQ(Post(s, "AO", 0, "401", "execute", "1.5"), 400);
    EXPECT_EQ(Post(s, "AO", 0, "401", "execute", "nan"), 400);
    EXPECT_FLOAT_EQ(Analog(0).command.value, 0.5f) << "nothing queued";
    EXPECT_TRUE(log.ContainsFragment("Output command refused: AO 0 execute 1.5: outside the output's range"));
}

// A commander that keeps sending what the page refuses (a value beyond the
// range, an execute without its select) writes one WARN for the burst, with
// its count, once the burst is over; each refusal is only a DEBUG line.
TEST_F(WebCommandRules, ABurstOfRefusalsIsOneWarnWithItsCount)
{
    FakeClock clock;
    const Session s = NewSession("a");
    LogCapture log;
    // 100 refused posts in one curl run (each --next a request of its own).
    std::vector<std::string> posts;
    for (int i = 0; i < 100; ++i) {
        const std::string body = i % 2 == 0 ? "addressUp=401&value=1.5&action=execute&token=" + s.token + "&type=AO&id=0"
                                            : "addressUp=301&value=on&action=execute&token=" + s.token + "&type=DO&id=1";
        if (i > 0)
            posts.insert(posts.end(), {Url("/", false), "--next", "--digest", "-u", user + ":" + password});
        posts.insert(posts.end(), {"-c", s.jar, "-b", s.jar, "-o", "/dev/null", "--data", body});
    }
    Get("/", false, posts);
    server->Process();
    auto warnings = [&] {
        std::vector<std::string> lines;
        for (const CapturedLine& line : log.Lines())
            if (line.level == "WARN")
                lines.push_back(line.message);
        return lines;
    };
    EXPECT_EQ(warnings(), std::vector<std::string>{}) << "the burst goes on";
    EXPECT_FALSE(Analog(0).commanded);
    EXPECT_FALSE(Digital(1).commanded);
    clock.AdvanceMs(Gateway::Commands::RefusalLog::kQuietMs);
    server->Process();
    EXPECT_EQ(warnings(), std::vector<std::string>{"Commands refused on the page: 100 in a burst, the first: AO 0 "
                                                   "execute 1.5: outside the output's range"});
    EXPECT_TRUE(log.ContainsFragment("Output command refused: DO 1 execute on: no select of this command"));
}

// An execute on a select-before-operate output: refused (409, nothing
// queued) without a select, after another session's select, with another
// command than the one selected, after the select time, after a cancel;
// carried out right after the same session's select of the same command.
TEST_F(WebCommandRules, ExecuteNeedsTheSessionsSelectInTime)
{
    FakeClock clock;
    const Session a = NewSession("a");
    const Session b = NewSession("b");
    LogCapture log;

    EXPECT_EQ(Post(a, "DO", 1, "301", "execute", "on"), 409) << "no select";
    EXPECT_FALSE(Digital(1).commanded);
    EXPECT_TRUE(log.ContainsFragment("Output command refused: DO 1 execute on: no select of this command"));

    EXPECT_EQ(Post(a, "DO", 1, "301", "select", "on"), 200);
    EXPECT_EQ(Digital(1).command.commandType, Database::CommandSelect);
    EXPECT_EQ(Post(b, "DO", 1, "301", "execute", "on"), 409) << "another session's select";
    EXPECT_EQ(Post(a, "DO", 1, "301", "execute", "off"), 409) << "another command than the one selected";
    EXPECT_EQ(Digital(1).command.commandType, Database::CommandSelect) << "nothing queued";
    clock.AdvanceMs(1000);
    EXPECT_EQ(Post(a, "DO", 1, "301", "execute", "on"), 200);
    // No device confirmed the select here: the execute came before the
    // select's confirmation, so the database's rule of every road refuses
    // it (the page shows exec NACK) and ends the select.
    EXPECT_EQ(Digital(1).command.commandType, Database::CommandExecute);
    EXPECT_EQ(Digital(1).confirmation.responseType, Database::ResponseExecNack);
    EXPECT_EQ(Post(a, "DO", 1, "301", "execute", "on"), 409) << "one select, one execute";

    // The select time runs out.
    EXPECT_EQ(Post(a, "AO", 1, "402", "select", "0.25"), 200);
    clock.AdvanceMs(int64_t{Gateway::Commands::kSelectSeconds} * 1000 + 1);
    EXPECT_EQ(Post(a, "AO", 1, "402", "execute", "0.25"), 409) << "select timed out";
    EXPECT_EQ(Analog(1).command.commandType, Database::CommandSelect);

    // A cancel ends the select; a cancel with nothing selected is refused.
    EXPECT_EQ(Post(a, "AO", 1, "402", "select", "0.25"), 200);
    EXPECT_EQ(Post(b, "AO", 1, "402", "cancel", "0.25"), 409);
    EXPECT_EQ(Post(a, "AO", 1, "402", "cancel", "0.25"), 200);
    EXPECT_EQ(Post(a, "AO", 1, "402", "execute", "0.25"), 409);
    EXPECT_EQ(Analog(1).command.commandType, Database::CommandSelect);

    // An output without select before operate executes at once.
    EXPECT_EQ(Post(b, "DO", 0, "300", "execute", "on"), 200);
    EXPECT_TRUE(Digital(0).commanded);

    // A select the device side refuses ends it: the execute is refused.
    channel.GetDoIndexMap().clear();
    EXPECT_EQ(Post(a, "DO", 1, "301", "select", "on"), 200);
    server->Process();
    EXPECT_EQ(Digital(1).confirmation.responseType, Database::ResponseSelectNack);
    EXPECT_EQ(Post(a, "DO", 1, "301", "execute", "on"), 409);
}

// A side of a pair that may not act takes no command from the page: one
// sent to the standby is refused at once (409, nothing queued, its reason
// logged); one the page took just before the side yielded is refused when
// the server's step passes it on (the output shows exec NACK) and never
// queued for a device. A cancel reaches no device and is taken.
TEST_F(WebCommandRules, AStandbyTakesNoCommand)
{
    struct Restore {
        ~Restore() { Gateway::System::ClearActingGate(); }
    } restore;
    const auto acting = [] { Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000); };
    const Session s = NewSession("a");
    LogCapture log;
    const struct {
        const char* type;
        int id;
        const char* address;
        const char* value;
    } outputs[] = {{"DO", 0, "300", "on"}, {"AO", 0, "401", "0.5"}};
    for (const auto& o : outputs) {
        SCOPED_TRACE(o.type);
        const bool digital = std::string(o.type) == "DO";
        const auto commanded = [&] { return digital ? Digital(0).commanded : Analog(0).commanded; };
        acting();
        Gateway::System::SetActingLease(0);
        EXPECT_EQ(Post(s, o.type, o.id, o.address, "execute", o.value), 409);
        EXPECT_FALSE(commanded());
        EXPECT_TRUE(log.ContainsFragment(std::string("Output command refused: ") + o.type + " 0 execute " + o.value +
                                         ": this gateway is the standby of its pair"));
    }
    for (const auto& o : outputs) {
        SCOPED_TRACE(std::string(o.type) + " taken before the yield");
        const bool digital = std::string(o.type) == "DO";
        acting();
        const std::string body = std::string("addressUp=") + o.address + "&value=" + o.value +
                                 "&action=execute&token=" + s.token + "&type=" + o.type + "&id=0";
        EXPECT_EQ(Get("/", false, {"-c", s.jar, "-b", s.jar, "--data", body}).status, 200);
        Gateway::System::SetActingLease(0);
        server->Process();
        const int32_t confirmation =
            digital ? Digital(0).confirmation.responseType : Analog(0).confirmation.responseType;
        EXPECT_EQ(confirmation, Database::ResponseExecNack);
        EXPECT_FALSE(digital ? core.database->hasDigitalOutputCommands(server->getEventBufferId())
                             : core.database->hasAnalogOutputCommands(server->getEventBufferId()));
    }
    // The page's select ends on the standby too.
    acting();
    EXPECT_EQ(Post(s, "AO", 1, "402", "select", "0.25"), 200);
    Gateway::System::SetActingLease(0);
    EXPECT_EQ(Post(s, "AO", 1, "402", "cancel", "0.25"), 200);
}

// The pair's force from the page: the operator's command right and form
// token, then the pair's rule (Gateway::System::PairOrders.h): 200 where the
// pair takes the order, 409 where it cannot (or there is no pair), 400 for
// no such order, 403 without the session's token; the order names the side
// (none: end the force) and the user. plant.json shows the pair.
TEST_F(WebCommandRules, ThePairsForceIsAnOperatorsCommand)
{
    std::vector<Gateway::System::PairOrder> orders;
    auto verdict = Gateway::System::PairOrderVerdict::Done;
    Gateway::System::PairView view;
    view.side = 1;
    view.role = "standby";
    view.partnerHeard = true;
    view.force = 0;
    Gateway::System::SetPairOrders(
        {},
        [&](const Gateway::System::PairOrder& order) {
            orders.push_back(order);
            return Gateway::System::PairOrderAnswer{verdict, "the partner is heard on no path"};
        },
        [&] { return view; });
    const Session s = NewSession("pair");
    const auto post = [&](const std::string& value, const std::string& token) {
        return Get("/", false, {"-c", s.jar, "-b", s.jar, "--data", "type=PAIR&value=" + value + "&token=" + token})
            .status;
    };
    const struct {
        const char* value;
        bool token;
        Gateway::System::PairOrderVerdict verdict;
        int status;
        int force;  // the order the pair got: -1 none, 0 end, 1 force
        int side;   // -1: none
    } cases[] = {
        {"b", true, Gateway::System::PairOrderVerdict::Done, 200, 1, 1},
        {"a", true, Gateway::System::PairOrderVerdict::Done, 200, 1, 0},
        {"release", true, Gateway::System::PairOrderVerdict::Done, 200, 0, -1},
        {"b", true, Gateway::System::PairOrderVerdict::Refused, 409, 1, 1},
        {"c", true, Gateway::System::PairOrderVerdict::Done, 400, -1, -1},
        {"b", false, Gateway::System::PairOrderVerdict::Done, 403, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + (c.token ? "" : " without the token"));
        orders.clear();
        verdict = c.verdict;
        EXPECT_EQ(post(c.value, c.token ? s.token : "00000000"), c.status);
        ASSERT_EQ(orders.size(), c.force < 0 ? 0u : 1u);
        if (c.force < 0)
            continue;
        EXPECT_EQ(orders[0].force, c.force == 1);
        EXPECT_EQ(orders[0].side, c.side < 0 ? std::optional<int>() : std::optional<int>(c.side));
        EXPECT_EQ(orders[0].who, "the page (operator)");
    }
    const std::string plant = Get("/plant.json", false, {"-c", s.jar, "-b", s.jar}).body;
    EXPECT_NE(plant.find(R"("pair":{"side":"b","role":"standby","partnerHeard":true,"partnerRefused":false,"force":"a"})"),
              std::string::npos)
        << plant;
    // A partner heard but refused (its plant differs) is no partner the
    // pair can hand over to: the page says so.
    view.partnerRefused = true;
    const std::string refused = Get("/plant.json", false, {"-c", s.jar, "-b", s.jar}).body;
    EXPECT_NE(refused.find(R"("partnerHeard":true,"partnerRefused":true)"), std::string::npos) << refused;
    Gateway::System::ClearPairOrders();
    EXPECT_EQ(post("b", s.token), 409) << "no pair";
    EXPECT_EQ(Get("/plant.json", false, {"-c", s.jar, "-b", s.jar}).body.find("\"pair\""), std::string::npos);
}

} // namespace
} // namespace kavex::test

} // namespace kavex::test::web_command_rules_test
