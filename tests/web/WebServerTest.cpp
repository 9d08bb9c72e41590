// The web server protocol: its setup, its start with the TLS files, the web
// event buffer and the object states, without a client.
#include <cctype>
#include <regex>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "WebTestSupport.h"
#include "database/engine/CDatabaseEngine.h"

using namespace kavex::test;
using Gateway::Web::WebServer;

namespace {

class WebServerSetup : public WebFixture {
protected:
    FakeClock clock;
};

} // namespace

TEST_F(WebServerSetup, ReadsUserPasswordAndHttpsOptions)
{
    struct Case {
        const char* children;
        bool auth, ssl, gen;
    } cases[] = {
        {"", false, false, false},
        {"<EnableSSL>yes</EnableSSL>", false, false, false},
        {"<EnableSSL>1</EnableSSL>", false, true, false},
        {"<EnableSSL GenKeyAndCert=\"true\">true</EnableSSL>", false, true, true},
        {"<User><![CDATA[op]]></User><Password><![CDATA[pw]]></Password>", true, false, false},
        // A user without a password: the login is required (the daemon is
        // then refused its start).
        {"<User><![CDATA[op]]></User>", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.children);
        LogCapture log;
        WebServer& web = Make(c.children);
        EXPECT_EQ(web.AuthRequired(), c.auth);
        EXPECT_EQ(web.SslEnabled(), c.ssl);
        EXPECT_EQ(web.GenKeyAndCert(), c.gen);
        EXPECT_TRUE(log.Contains("WebServer::Webservr()=> Start"));
        EXPECT_EQ(web.GetProtocolKind(), 9u);
        server.reset();
    }
}

// A port without a TCP server setup: the start fails with the cast's text,
// and is tried again only after the retry time, not on every step.
TEST_F(WebServerSetup, FailedStartIsRetriedAfterAPause)
{
    Channel2 serial(&core, nullptr, SetupNode());
    serial.AddPort(std::make_shared<MemoryPort>("ttyS1"));
    SetupNode device(XMLNode::parseString("<Device><Protocol/></Device>", "Device"));
    WebServer web(&serial, &protocolSetup, device);
    LogCapture log;
    EXPECT_EQ(web.Process(), CProtocol::PROCESS_TIMEOUT);
    EXPECT_TRUE(log.Contains("std::bad_cast"));
    log.Clear();
    EXPECT_EQ(web.Process(), CProtocol::PROCESS_NOTHING_COMPLETED);
    EXPECT_TRUE(log.Messages().empty());
    clock.AdvanceMs((WebServer::kStartRetrySeconds + 1) * 1000);
    EXPECT_EQ(web.Process(), CProtocol::PROCESS_TIMEOUT);
    EXPECT_FALSE(web.IsRunning());

    // The next attempt is the step the server reports due: not a step
    // before, and the attempt comes in the step at that time.
    const std::chrono::milliseconds due = web.NextDeadline();
    EXPECT_GT(due, std::chrono::milliseconds(WebServer::kStartRetrySeconds * 1000 - 10));
    EXPECT_LE(due, std::chrono::milliseconds(WebServer::kStartRetrySeconds * 1000 + 1));
    clock.AdvanceMs(due.count() - 2);
    EXPECT_EQ(web.Process(), CProtocol::PROCESS_NOTHING_COMPLETED);
    clock.AdvanceMs(2);
    EXPECT_EQ(web.Process(), CProtocol::PROCESS_TIMEOUT);
}

// Key and certificate are made by openssl run with argument vectors; a failing
// openssl ends the start with an error and is not run again at once.
TEST_F(WebServerSetup, KeyAndCertificateCommandsAndTheirFailure)
{
    runner.reset();
    runner = std::make_unique<OpenSslRunner>(false);
    Make("<EnableSSL GenKeyAndCert=\"true\">1</EnableSSL>");
    LogCapture log;
    EXPECT_EQ(server->Process(), CProtocol::PROCESS_TIMEOUT);
    const std::string p = std::to_string(port);
    const std::string key = tmp.Path() + "/etc/ssl/private/" + p + "_web_server_key.pem";
    const std::string cert = tmp.Path() + "/etc/ssl/certs/" + p + "_web_server_cert.pem";
    EXPECT_EQ(runner->Calls(),
              (std::vector<OpenSslRunner::Argv>{
                  {"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key},
                  {"/usr/bin/openssl", "req", "-new", "-x509", "-days", "365", "-subj",
                   "/C=ZQ/ST=Velmora/L=Calvori/CN=Kavex-QVM", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                   "-key", key, "-out", cert}}));
    // Nothing was written (the runner ran nothing): the read fails.
    EXPECT_TRUE(log.Contains("Failed to open server private key"));

    server.reset();
    runner.reset();
    runner = std::make_unique<OpenSslRunner>(false);
    runner->FailOpenSsl(true);
    Make("<EnableSSL GenKeyAndCert=\"true\">1</EnableSSL>");
    log.Clear();
    EXPECT_EQ(server->Process(), CProtocol::PROCESS_TIMEOUT);
    EXPECT_TRUE(log.Contains("Failed to create server private key (status 1)"));
    EXPECT_EQ(server->Process(), CProtocol::PROCESS_NOTHING_COMPLETED);
    EXPECT_EQ(runner->Calls().size(), 1u);
}

namespace {

class WebEvents : public WebServerSetup {
protected:
    void SetUp() override
    {
        Make("");
        Comment(0, 0, "DI-0");
        Comment(1, 1, "AI-1");
        Comment(0, 2, "CN-0");
    }
    CDatabaseEngine& db() { return *core.database; }
    EventLogger& events() { return server->getEventLogger(); }
    std::string Events()
    {
        return server->EventDocument("/qv7event.xml?qh=0");
    }
};

} // namespace

TEST_F(WebEvents, OneStepMovesADigitalAnAnalogAndACounterEvent)
{
    Database::SDigitalInput di;
    di.value = 2;
    di.invalid = true;
    di.time = boost::posix_time::time_from_string("2016-04-28 12:50:11.250");
    db().addDigitalInput(0, di, true, events());
    Database::SAnalogInput ai(0.5f, true, false, false, false, false);
    slaves->addAnalogInput(core.objects.getAnalogInput(1), 7, 0, 0.0f, 200.0f);
    db().addAnalogInput(1, ai, true, events());
    Database::SCounterInput cn;
    cn.value = -5;
    cn.overflow = true;
    db().addCounterInput(0, cn, true, events());

    server->pollEvents();
    const std::string doc = Events();
    EXPECT_NE(doc.find("<entry id=\"1\" type=\"DI\" addressUp=\"DI-0\" timestamp=\"2016-Apr-28 12:50:11.250000\" "
                       "isInvalid=\"true\" isNotTopical=\"false\" noTime=\"false\" isOverflow=\"false\" >2</entry>"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find("<entry id=\"2\" type=\"AI\" addressUp=\"AI-1\" timestamp=\"2026-Jan-01 00:00:00 UTC\" "
                       "isInvalid=\"false\" isNotTopical=\"false\" noTime=\"true\" isOverflow=\"false\" >100</entry>"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find("type=\"CN\" addressUp=\"CN-0\""), std::string::npos);
    EXPECT_NE(doc.find("isOverflow=\"true\" >-5</entry><queryHandle>3</queryHandle>"), std::string::npos) << doc;
    EXPECT_EQ(doc.rfind("<?xml version=\"1.0\"  encoding=\"ISO-8859-1\" ?><qv7event>", 0), 0u);
}

// An event whose comment and link are missing still gets an entry and is
// acknowledged, so the object's next event arrives too.
TEST_F(WebEvents, AnEventWithoutCommentOrLinkDoesNotBlockItsObject)
{
    Database::SAnalogInput ai(0.25f, true, false, false, false, false);
    db().addAnalogInput(3, ai, true, events());
    server->pollEvents();
    ai.value = 0.75f;
    db().addAnalogInput(3, ai, true, events());
    server->pollEvents();
    const std::string doc = Events();
    EXPECT_NE(doc.find("addressUp=\"\" timestamp"), std::string::npos);
    EXPECT_NE(doc.find(">0.25</entry>"), std::string::npos) << doc;
    EXPECT_NE(doc.find(">0.75</entry>"), std::string::npos) << doc;
    EXPECT_EQ(server->LastEventId(), 2u);
}

// The values document's quality bits: 1 invalid, 2 not topical, 4
// overflow, 8 substituted, 16 blocked, for the page's quality words.
TEST_F(WebEvents, ValuesCarryTheSubstitutedAndBlockedBits)
{
    Database::SDigitalInput di;
    di.value = 2;
    di.invalid = di.substituted = di.blocked = true;
    db().addDigitalInput(0, di, false, events());
    Database::SAnalogInput ai;
    ai.value = 7.0f;
    ai.blocked = true;
    db().addAnalogInput(0, ai, false, events());
    ai.value = 8.0f;
    ai.blocked = false;
    ai.substituted = ai.overflow = true;
    db().addAnalogInput(1, ai, false, events());
    const std::string values = server->ValuesJson();
    EXPECT_NE(values.find("\"DI\":[[2,25,"), std::string::npos) << values;
    EXPECT_NE(values.find("\"AI\":[[7,16,"), std::string::npos) << values;
    EXPECT_NE(values.find("[8,12,"), std::string::npos) << values;
}

TEST_F(WebEvents, ObjectStatesScaleEscapeAndHideOutputs)
{
    Comment(0, 1, "A<1>\"");
    slaves->addAnalogInput(core.objects.getAnalogInput(0), 1, 0, 10.0f, 0.0f);
    Database::SAnalogInput ai(0.5f, true, false, false, false, false);
    db().addAnalogInput(0, ai, false, events());
    std::string states;
    server->ObjectStatesToXml(states);
    EXPECT_NE(states.find("<object type=\"AI\" addressUp=\"A&lt;1&gt;&quot;\" isInvalid=\"false\" "
                          "isNotTopical=\"false\" noTime=\"true\" isOverflow=\"false\">5.5</object>"),
              std::string::npos)
        << states;
    EXPECT_NE(states.find("type=\"AO\""), std::string::npos);
    EXPECT_NE(states.find("type=\"DO\""), std::string::npos);
    server.reset();
    Make("<ForbidOutputs>1</ForbidOutputs>");
    std::string hidden;
    server->ObjectStatesToXml(hidden);
    EXPECT_EQ(hidden.find("type=\"AO\""), std::string::npos);
    EXPECT_EQ(hidden.find("type=\"DO\""), std::string::npos);
    EXPECT_NE(hidden.find("type=\"DI\""), std::string::npos);
}

// An output shows the command it received last and what became of it: no
// extra attributes before its first command; the database's own select of
// a direct execute, the execute after its select, then the device's
// confirmation; a refusal; a set-point with its value.
TEST_F(WebEvents, ObjectStatesShowAnOutputsLastCommandAndItsConfirmation)
{
    Comment(0, 100, "DO-0");
    Comment(0, 101, "AO-0");
    auto element = [&](const char* type, const char* address) {
        std::string states;
        server->ObjectStatesToXml(states);
        const std::string head = std::string("<object type=\"") + type + "\" addressUp=\"" + address + "\"";
        const auto at = states.find(head);
        return at == std::string::npos ? states : states.substr(at, states.find("</object>", at) + 9 - at);
    };
    const std::string fixed = " isInvalid=\"false\" isNotTopical=\"false\" noTime=\"true\" isOverflow=\"false\"";
    auto expect = [&](const char* type, const char* address, const std::string& attributes, const char* value) {
        EXPECT_EQ(element(type, address), std::string("<object type=\"") + type + "\" addressUp=\"" + address + "\"" +
                                              fixed + attributes + ">" + value + "</object>");
    };
    expect("DO", "DO-0", "", "0");
    expect("AO", "AO-0", "", "0");

    Database::SDigitalOutputCommand command;
    Database::SDigitalOutputResponse response;
    const struct {
        bool isCommand;
        uint8_t value;
        int32_t type;  // command or response type
        const char* attributes;
    } steps[] = {
        {true, 2, Database::CommandExecute, " command=\"internal select\" confirmation=\"none\""},
        {false, 2, Database::ResponseSelectOk, " command=\"execute\" confirmation=\"none\""},
        {false, 2, Database::ResponseExecDoneOk, " command=\"execute\" confirmation=\"exec done OK\""},
        // The next command waits for its own confirmation; a refusal shows.
        {true, 1, Database::CommandSelect, " command=\"select\" confirmation=\"none\""},
        {false, 1, Database::ResponseSelectNack, " command=\"select\" confirmation=\"select NACK\""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.attributes);
        if (step.isCommand) {
            command.value = step.value;
            command.commandType = step.type;
            db().addDigitalOutputCommand(0, 0, command, events());
        } else {
            response.value = step.value;
            response.responseType = step.type;
            db().addDigitalOutputResponse(0, response, events());
        }
        expect("DO", "DO-0", step.attributes, step.value == 2 ? "2" : "1");
    }

    Database::SAnalogOutputCommand setpoint;
    setpoint.value = 12.5f;
    setpoint.commandType = Database::CommandSelect;
    db().addAnalogOutputCommand(0, 0, setpoint, events());
    Database::SAnalogOutputResponse done;
    done.value = 12.5f;
    done.responseType = Database::ResponseExecOk;
    db().addAnalogOutputResponse(0, done, events());
    expect("AO", "AO-0", " command=\"select\" confirmation=\"exec OK\"", "12.5");
}

TEST_F(WebServerSetup, SetupDocumentCarriesNoSecrets)
{
    const std::string setup = "<User><![CDATA[op]]></User><Password><![CDATA[pw-secret]]></Password>"
                              "<ChatFile>ATDT secret-chat</ChatFile><PrivateKey>secret-key</PrivateKey>"
                              "<p n=\"Password\" v=\"secret-p\"/><Port>8080</Port>";
    Make(setup);
    Start();
    const std::string doc = server->SetupDocument();
    EXPECT_EQ(doc.find("secret"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<Port>8080</Port>"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<User>"), std::string::npos);
}

// Each web server keeps its own setup text: one that is destroyed takes
// nothing from another that still serves.
TEST_F(WebServerSetup, SetupTextOutlivesAnotherWebServer)
{
    Make("<Port>8080</Port>");
    Start();
    {
        Channel2 other(&core, nullptr, SetupNode());
        other.AddPort(std::make_shared<ServerPort>(FreePort()));
        SetupNode device(XMLNode::parseString("<Device><Protocol><Port>1</Port></Protocol></Device>", "Device"));
        WebServer second(&other, &protocolSetup, device);
        EXPECT_EQ(second.Process(), CProtocol::PROCESS_NOTHING_COMPLETED);
        EXPECT_NE(second.SetupDocument().find("<Port>1</Port>"), std::string::npos);
    }
    EXPECT_NE(server->SetupDocument().find("<Port>8080</Port>"), std::string::npos);
}

// Custom content is served from the port's own directory; a web server
// that never started stops without touching a daemon.
TEST_F(WebServerSetup, CustomContentDirectoryAndStopWithoutStart)
{
    Make("<CustomContent>1</CustomContent>");
    Start();
    EXPECT_EQ(server->FilesPath(), tmp / "www" + "-" + std::to_string(port));
    server.reset();
    LogCapture log;
    Make("");
    server.reset();
    EXPECT_TRUE(log.Contains("Daemon stopped"));
}

namespace {

// The changes of one kind in a values document, read back from its
// columns as the page reads them: "index value quality time" for an input,
// "index value command answer count" for an output, one per change.
std::vector<std::string> Changes(const std::string& doc, const std::string& kind)
{
    // Found by hand: a regular expression over a document of a thousand
    // objects recurses once per character and overflows the stack.
    auto between = [](const std::string& text, const std::string& open, char close, std::string& out) {
        const std::size_t start = text.find(open);
        if (start == std::string::npos)
            return false;
        const std::size_t end = text.find(close, start + open.size());
        if (end == std::string::npos)
            return false;
        out = text.substr(start + open.size(), end - start - open.size());
        return true;
    };
    std::string body;
    if (!between(doc, "\"" + kind + "\":{", '}', body))
        return {"no " + kind};
    auto column = [&](const char* name) {
        std::vector<std::string> items;
        std::string text;
        if (!between(body, std::string("\"") + name + "\":[", ']', text))
            return items;
        for (std::size_t at = 0; !text.empty() && at <= text.size();) {
            const std::size_t comma = text.find(',', at);
            items.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
            if (comma == std::string::npos)
                break;
            at = comma + 1;
        }
        return items;
    };
    const bool output = kind == "DO" || kind == "AO";
    const auto index = column("i"), value = column("v"), third = column(output ? "c" : "q"),
               fourth = column(output ? "r" : "t"), fifth = column("n");
    std::vector<std::string> changes;
    long long at = 0, time = 0;
    for (std::size_t n = 0; n < index.size(); ++n) {
        at += std::stoll(index[n]);
        std::string change = std::to_string(at) + " " + value.at(n) + " " + third.at(n) + " ";
        if (output) {
            change += fourth.at(n) + " " + fifth.at(n);
        } else {
            time += std::stoll(fourth.at(n));
            change += std::to_string(time);
        }
        changes.push_back(change);
    }
    return changes;
}

using Lines = std::vector<std::string>;

} // namespace

// The values document as the page asks for it: everything at first, then
// only what changed after the version the page holds, column by column with
// each index and time the step from the one before; a page holding another
// server's version (its epoch differs) gets everything again.
TEST_F(WebEvents, ValuesAfterAVersionHoldOnlyWhatChanged)
{
    Database::SAnalogInput ai;
    ai.value = 1.0f;
    for (uint32_t i = 0; i < 4; ++i)
        db().addAnalogInput(i, ai, false, events());
    const std::string first = server->ValuesJson("/values.json?since=0");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first, m, std::regex("\"v\":(\\d+),\"e\":\"([0-9A-F]+)\",\"all\":true")))
        << first;
    const std::string version = m[1], epoch = m[2];
    EXPECT_EQ(Changes(first, "AI"), (Lines{"0 1 0 0", "1 1 0 0", "2 1 0 0", "3 1 0 0"})) << first;
    // Two objects apart change, one with a time, one with a quality bit.
    ai.value = 5.0f;
    ai.time = boost::posix_time::time_from_string("2026-01-01 00:00:01");
    db().addAnalogInput(1, ai, false, events());
    ai.value = -2.5f;
    ai.invalid = true;
    ai.time = boost::posix_time::time_from_string("2026-01-01 00:00:00.500");
    db().addAnalogInput(3, ai, false, events());
    const std::string next = server->ValuesJson("/values.json?since=" + version + "&e=" + epoch);
    EXPECT_NE(next.find("\"all\":false"), std::string::npos) << next;
    EXPECT_EQ(Changes(next, "AI"), (Lines{"1 5 0 1767225601000", "3 -2.5 1 1767225600500"})) << next;
    EXPECT_NE(next.find("\"AI\":{\"i\":[1,2],"), std::string::npos) << next;
    EXPECT_EQ(Changes(next, "DI"), Lines{}) << next;
    ASSERT_TRUE(std::regex_search(next, m, std::regex("\"v\":(\\d+)")));
    const std::string later = m[1];
    EXPECT_GT(std::stoul(later), std::stoul(version));
    // Nothing changed since: nothing sent.
    const std::string quiet = server->ValuesJson("/values.json?since=" + later + "&e=" + epoch);
    EXPECT_EQ(Changes(quiet, "AI"), Lines{}) << quiet;
    // Another server's epoch, or a version from the future: everything.
    for (const std::string& url : {"/values.json?since=" + later + "&e=0BAD", "/values.json?since=999999&e=" + epoch}) {
        const std::string again = server->ValuesJson(url);
        EXPECT_NE(again.find("\"all\":true"), std::string::npos) << url << again;
        EXPECT_EQ(Changes(again, "AI"),
                  (Lines{"0 1 0 0", "1 5 0 1767225601000", "2 1 0 0", "3 -2.5 1 1767225600500"}))
            << url << again;
    }
}

namespace {

// A plant with more analog inputs than a first-rows answer carries.
class WebFirstValues : public kavex::test::WebFixture {
protected:
    WebFirstValues() : WebFixture(Sizes()) {}
    static kavex::test::FakeCore::Sizes Sizes()
    {
        kavex::test::FakeCore::Sizes sizes;
        sizes.di = 3;
        sizes.ai = WebServer::kFirstValues + 6;
        return sizes;
    }
    void SetUp() override { Make(""); }
    CDatabaseEngine& db() { return *core.database; }
    EventLogger& events() { return server->getEventLogger(); }
};

} // namespace

// A page's first rows before the whole answer: each kind's first N objects
// as they read now, in the same columns, capped, with no version (the page
// asks for everything after it as before).
TEST_F(WebFirstValues, AreEachKindsFirstObjectsCappedAndCarryNoVersion)
{
    const uint32_t many = WebServer::kFirstValues + 6;
    Database::SAnalogInput ai;
    for (uint32_t i = 0; i < many; ++i) {
        ai.value = static_cast<float>(i + 1);
        db().addAnalogInput(i, ai, false, events());
    }
    Database::SDigitalInput di;
    di.value = 2;
    for (uint32_t i = 0; i < 3; ++i)
        db().addDigitalInput(i, di, false, events());
    struct Case {
        std::string first;
        std::size_t ai, di;
    };
    for (const Case& c : {Case{"2", 2, 2}, Case{"0", 0, 0}, Case{"5", 5, 3}, Case{"99999", WebServer::kFirstValues, 3},
                          Case{"x", 0, 0}}) {
        SCOPED_TRACE("first=" + c.first);
        const std::string answer = server->ValuesJson("/values.json?first=" + c.first);
        const Lines analog = Changes(answer, "AI"), digital = Changes(answer, "DI");
        EXPECT_EQ(analog.size(), c.ai) << answer.substr(0, 300);
        EXPECT_EQ(digital.size(), c.di) << answer.substr(0, 300);
        if (!analog.empty()) {
            EXPECT_EQ(analog.back(), std::to_string(c.ai - 1) + " " + std::to_string(c.ai) + " 0 0");
        }
        EXPECT_EQ(answer.find("\"all\""), std::string::npos) << answer.substr(0, 300);
        // No version: no "v": member with a number (searched by hand: a
        // regular expression over the whole answer recurses per character).
        bool version = false;
        for (std::size_t at = answer.find("\"v\":"); at != std::string::npos; at = answer.find("\"v\":", at + 1))
            version = version || (at + 4 < answer.size() && std::isdigit(static_cast<unsigned char>(answer[at + 4])));
        EXPECT_FALSE(version) << answer.substr(0, 300);
    }
    // The whole answer after it is the first a page gets: everything.
    const std::string whole = server->ValuesJson("/values.json?since=0");
    EXPECT_NE(whole.find("\"all\":true"), std::string::npos);
    EXPECT_EQ(Changes(whole, "AI").size(), many);
}

// The same command again, answered the same, reads the same but for the
// output's count of stored commands: the page tells the repeat's answer
// from the one before by it, at the first values that bring it.
TEST_F(WebEvents, ARepeatedCommandChangesTheOutputsReading)
{
    Comment(0, 100, "DO-0");
    const std::string first = server->ValuesJson("/values.json?since=0");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first, m, std::regex("\"v\":(\\d+),\"e\":\"([0-9A-F]+)\"")));
    std::string version = m[1];
    const std::string epoch = m[2];
    ASSERT_FALSE(Changes(first, "DO").empty()) << first;
    EXPECT_EQ(Changes(first, "DO")[0], "0 0 \"\" \"\" 0") << first;
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        Database::SDigitalOutputCommand command;
        command.value = 2;
        command.commandType = Database::CommandSelect;
        db().addDigitalOutputCommand(0, 0, command, events());
        Database::SDigitalOutputResponse response;
        response.value = 2;
        response.responseType = Database::ResponseSelectOk;
        db().addDigitalOutputResponse(0, response, events());
        const std::string next = server->ValuesJson("/values.json?since=" + version + "&e=" + epoch);
        EXPECT_EQ(Changes(next, "DO"), Lines{"0 2 \"select\" \"select OK\" " + std::to_string(n)}) << next;
        ASSERT_TRUE(std::regex_search(next, m, std::regex("\"v\":(\\d+)")));
        version = m[1];
    }
}

// The event history by pages: the newest n, the n after a handle (the
// handle then names the last one listed, so the page goes on from there),
// the n before an id; each with the oldest id the buffer holds.
TEST_F(WebEvents, EventPagesListTheNewestTheNextAndTheOlder)
{
    Database::SDigitalInput di;
    for (int n = 0; n < 5; ++n) {
        di.value = n % 2 == 0 ? 2 : 1;
        db().addDigitalInput(0, di, true, events());
        server->pollEvents();
    }
    ASSERT_EQ(server->LastEventId(), 5u);
    auto ids = [&](const std::string& url) {
        const std::string doc = server->EventDocument(url);
        std::string found;
        for (std::size_t at = doc.find("<entry id=\""); at != std::string::npos; at = doc.find("<entry id=\"", at + 1))
            found += doc.substr(at + 11, doc.find('"', at + 11) - at - 11) + ",";
        const std::size_t qh = doc.find("<queryHandle>");
        found += "qh " + doc.substr(qh + 13, doc.find('<', qh + 13) - qh - 13);
        const std::size_t first = doc.find("<firstId>");
        if (first != std::string::npos)
            found += " first " + doc.substr(first + 9, doc.find('<', first + 9) - first - 9);
        return found;
    };
    EXPECT_EQ(ids("/qv7event.xml?n=2"), "4,5,qh 5 first 1");
    EXPECT_EQ(ids("/qv7event.xml?qh=1&n=2"), "2,3,qh 3 first 1");
    EXPECT_EQ(ids("/qv7event.xml?qh=3&n=2"), "4,5,qh 5 first 1");
    EXPECT_EQ(ids("/qv7event.xml?qh=5&n=2"), "qh 5 first 1");
    EXPECT_EQ(ids("/qv7event.xml?before=4&n=2"), "2,3,qh 5 first 1");
    EXPECT_EQ(ids("/qv7event.xml?before=2&n=5"), "1,qh 5 first 1");
    // A handle of another server (beyond the newest): from the oldest.
    EXPECT_EQ(ids("/qv7event.xml?qh=99&n=2"), "1,2,qh 2 first 1");
    // Without n, the listing as before: everything after the handle.
    EXPECT_EQ(ids("/qv7event.xml?qh=2"), "3,4,5,qh 5");
}

// A flood the web server could not keep up with: an object's history
// overran before the server took its events. Each page of the history
// counts what the server's road lost, so the events view can say that its
// history lacks them; nothing lost reads 0.
TEST_F(WebEvents, EventPagesCountTheEventsTheServerLostUnread)
{
    auto lost = [&](const std::string& url) {
        const std::string doc = server->EventDocument(url);
        const std::size_t at = doc.find("<lost>");
        return at == std::string::npos ? std::string("none") : doc.substr(at + 6, doc.find('<', at + 6) - at - 6);
    };
    Database::SDigitalInput di;
    di.value = 2;
    db().addDigitalInput(0, di, true, events());
    server->pollEvents();
    EXPECT_EQ(lost("/qv7event.xml?n=250"), "0");
    // The history keeps depth + 1 changes of an object: 6 more are lost.
    const uint32_t depth = CDatabaseEngine::DigitalInputDepth;
    for (uint32_t n = 0; n < depth + 7; ++n) {
        di.value = n % 2 == 0 ? 1 : 2;
        db().addDigitalInput(0, di, true, events());
    }
    server->pollEvents();
    for (const char* url : {"/qv7event.xml?n=250", "/qv7event.xml?qh=0&n=250", "/qv7event.xml?before=3&n=10"})
        EXPECT_EQ(lost(url), "6") << url;
    // The listing without n is left as it was.
    EXPECT_EQ(lost("/qv7event.xml?qh=0"), "none");
}

// A trend tells a stretch of bad quality: an analog input's not-topical
// value is a null point (a gap on the page), its good values numbers.
TEST_F(WebEvents, ATrendHasAGapWhereTheValueWasNotTopical)
{
    Database::SAnalogInput ai(0.25f, false, false, false, false, false);
    for (const bool notTopical : {false, true}) {
        ai.notTopical = notTopical;
        ai.time = boost::posix_time::time_from_string(notTopical ? "2026-01-01 00:00:20" : "2026-01-01 00:00:00");
        db().addAnalogInput(1, ai, true, events());
        server->pollEvents();
    }
    const std::string trend = server->TrendJson("/trend.json?k=AI&i=1");
    EXPECT_NE(trend.find("\"points\":[[1767225600000,"), std::string::npos) << trend;
    EXPECT_NE(trend.find("[1767225620000,null]]"), std::string::npos) << trend;
}

namespace {

// Slices of 4 objects: three of digital inputs (the last of 3), a kind with
// no object between kinds that have some, outputs that want a select.
constexpr uint32_t kColumnsSlice = 4;

class WebObjectColumns : public kavex::test::WebFixture {
protected:
    WebObjectColumns() : WebFixture(Sizes()) {}
    static kavex::test::FakeCore::Sizes Sizes()
    {
        kavex::test::FakeCore::Sizes sizes;
        sizes.di = 2 * kColumnsSlice + 3;
        sizes.ai = 4;
        sizes.cn = 0;
        sizes.dout = 2;
        sizes.aout = 1;
        return sizes;
    }
};

} // namespace

// The page's columns carry every object as the object form does: the same
// names, addresses, devices, units and selects, in slices that follow each
// other. Names with a line break and quotes stay inside their line;
// addresses that are no plain number ("007", "1.2.3") stay texts.
TEST_F(WebObjectColumns, TheColumnsListEveryObjectAsTheObjectFormDoes)
{
    auto comment = [&](uint32_t index, uint32_t kind, const std::string& upper, const std::string& name,
                       const std::string& unit = std::string()) {
        protocolSetup.getObjectComments().add(index, kind, ObjectComment("low", upper, name, unit));
    };
    comment(0, 0, "17", "line one\nline \"two\"\\");
    comment(kColumnsSlice - 1, 0, "0", "last of the first slice");
    comment(kColumnsSlice, 0, "007", "\xc3\x84nderung");
    comment(2 * kColumnsSlice + 2, 0, "1.2.3", "last");
    comment(3, 1, "900", "flow", "m\xc2\xb3/h");
    comment(1, 100, "12", "breaker");
    comment(0, 101, "4000000000000000000", "set-point");
    slaves->addDigitalOutput(core.objects.getDigitalOutput(1), 12, 0, true);
    slaves->addAnalogOutput(core.objects.getAnalogOutput(0), 5, 0.0f, 100.0f, true);
    Make("");
    const std::vector<std::string> objects = kavex::test::ListedObjects(server->ObjectsJson());
    const std::string columns = server->ObjectColumnsJson(kColumnsSlice);
    EXPECT_EQ(kavex::test::ListedColumns(columns, kColumnsSlice), objects);
    ASSERT_EQ(objects.size(), 2u * kColumnsSlice + 3 + 4 + 0 + 2 + 1);
    for (const std::string& listed :
         {std::string("DI 0|line one\nline \"two\"\\|17||||"), std::string("DI 4|\xc3\x84nderung|007||||"),
          std::string("DI 3|last of the first slice|0||||"), std::string("DI 10|last|1.2.3||||"),
          std::string("AI 3|flow|900|||m\xc2\xb3/h|"), std::string("DO 1|breaker|12||||s"),
          std::string("AO 0|set-point|4000000000000000000||||s")})
        EXPECT_NE(std::find(objects.begin(), objects.end(), listed), objects.end()) << listed;
    // One line a slice: the head, three of digital inputs, one of each other
    // kind that has objects, the array's end.
    EXPECT_EQ(std::count(columns.begin(), columns.end(), '\n'), 1 + 3 + 3 + 1);
    EXPECT_EQ(columns.find("\"k\":\"CN\""), std::string::npos);
    // The page's own slices hold at most kObjectSlice objects.
    EXPECT_EQ(kavex::test::ListedColumns(server->ObjectColumnsJson(), Gateway::Web::WebServer::kObjectSlice),
              objects);
}
