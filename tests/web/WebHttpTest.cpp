// The web server seen through curl over HTTP and HTTPS: every route, the
// status codes, digest authentication, the output form and address blocking.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "WebTestSupport.h"
#include "Wait.h"

using namespace kavex::test;
using Gateway::Web::WebServer;

namespace {

const char* const kCredentials =
    "<User><![CDATA[operator]]></User><Password><![CDATA[s3cret]]></Password>";

class WebHttp : public WebFixture {
protected:
    void SetUp() override
    {
        tmp.Write("log/console.log", "first line\nsecond line\n");
        tmp.Write("log/events.csv", "time;object;value\n");
        tmp.Write("varlog/error.log", "an error ]]> <here>\n");
        tmp.Write("var/log/messages", "kernel: hello\n");
        tmp.Write("www/firmware.html", "<html>fw</html>");
        tmp.Write("www/app.js", "var a;");
        tmp.Write("secret.txt", "outside");
        // A link inside the content directory is not followed.
        ::symlink((tmp / "secret.txt").c_str(), (tmp / "www/link.txt").c_str());
    }
    void SignIn()
    {
        user = "operator";
        password = "s3cret";
    }
    std::string Cookie(const HttpAnswer& answer)
    {
        std::smatch match;
        static const std::regex cookie("Set-Cookie: SESSION_ID=([0-9A-F]{32})([^\r\n]*)");
        return std::regex_search(answer.headers, match, cookie) ? match[1].str() + match[2].str() : "";
    }
};

} // namespace

// Over HTTPS with a key and certificate made at start-up (curl checks the
// certificate against the address), with digest credentials.
TEST_F(WebHttp, HttpsWithDigestServesEveryRoute)
{
    // The key and certificate go into the folders the options name.
    settings.SetPath("ssl.server.keys.path", tmp / "ssl/private");
    settings.SetPath("ssl.server.cert.path", tmp / "ssl/certs");
    tmp.Write("ssl/private/.keep", "");
    tmp.Write("ssl/certs/.keep", "");
    Make(std::string(kCredentials) + "<EnableSSL GenKeyAndCert=\"true\">1</EnableSSL>");
    SignIn();
    Start();
    EXPECT_EQ(server->KeyFile(), tmp / "ssl/private/" + std::to_string(port) + "_web_server_key.pem");
    struct stat key {};
    ASSERT_EQ(::stat(server->KeyFile().c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u);
    // The certificate names the loopback address: curl checks it by name.
    const HttpAnswer byName = Curl({"--cacert", server->CertFile(), "--resolve",
                                    "localhost:" + std::to_string(port) + ":127.0.0.1",
                                    "https://localhost:" + std::to_string(port) + "/websocket.txt"});
    EXPECT_EQ(byName.exitCode, 0);
    struct Case {
        const char* path;
        int status;
        const char* type;
        const char* fragment;
    } cases[] = {
        {"/qv7event.xml?gi=true&qh=0", 200, "text/xml", "<object type=\"AI\""},
        {"/qv7log.xml?qh=0", 200, "text/xml", "<entry><![CDATA[second line]]></entry><queryHandle>2</queryHandle>"},
        {"/qv7error.xml?qh=0", 200, "text/xml", "<![CDATA[an error ]]]]><![CDATA[> <here>]]>"},
        {"/qv7config.xml", 200, "text/xml", "<qv7config><Device>"},
        {"/qv7token.xml", 200, "text/xml", "<qv7token>"},
        {"/websocket.txt", 200, "text/xml", "0"},
        {"/", 200, "text/html", "index"},
        {"/events.csv", 200, "text/csv", "time;object;value"},
        {"/console.log", 200, "text/plain", "first line"},
        {"/syslog", 200, "text/plain", "kernel: hello"},
        {"/firmware.html", 200, "text/html", "fw"},
        {"/app.js", 200, "application/javascript", "var a;"},
        {"/missing.html", 404, nullptr, "Failed to load page"},
        {"/../secret.txt", 404, nullptr, "Failed to load page"},
        {"/link.txt", 404, nullptr, "Failed to load page"},
        {"/info.html", 404, nullptr, "Failed to load page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const HttpAnswer answer = Get(c.path, true, {"--path-as-is"});
        EXPECT_EQ(answer.exitCode, 0);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_NE(answer.body.find(c.fragment), std::string::npos) << answer.body;
        if (c.type != nullptr) {
            EXPECT_TRUE(answer.HasHeader(std::string("Content-Type: ") + c.type)) << answer.headers;
            EXPECT_EQ(Cookie(answer).substr(32), "; HttpOnly; SameSite=Strict; Secure") << answer.headers;
        }
    }
    // The info page is made anew by the gateway's script for each request.
    EXPECT_EQ(runner->Calls().back(), OpenSslRunner::Argv{tmp.Path() + "/usr/local/bin/kavex/geninfo.sh"});
}

TEST_F(WebHttp, DigestChallengeAndWrongPassword)
{
    Make(kCredentials);
    Start();
    server->SetFailurePauseMs(0);
    const HttpAnswer challenge = Curl({Url("/qv7event.xml")});
    EXPECT_EQ(challenge.status, 401);
    EXPECT_NE(challenge.body.find("Access denied"), std::string::npos);
    const std::string id = Cookie(challenge).substr(0, 32);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_TRUE(challenge.HasHeader("opaque=\"" + id + "\"")) << challenge.headers;
    EXPECT_TRUE(challenge.HasHeader("realm=\"KAVEX-X(QV7, QVM, MDX-A, MDX-XA)\"")) << challenge.headers;

    user = "operator";
    password = "wrong";
    EXPECT_EQ(Get("/qv7event.xml").status, 401);
    password = "s3cret";
    const HttpAnswer good = Get("/qv7event.xml");
    EXPECT_EQ(good.status, 200);
    EXPECT_NE(good.body.find("<queryHandle>0</queryHandle>"), std::string::npos) << good.body;
}

// Without user and password only the loopback address is served and no
// output command is taken; a route switched off answers nothing.
TEST_F(WebHttp, WithoutCredentialsReadOnlyForLoopback)
{
    Make("<EnableSyslog>0</EnableSyslog>");
    LogCapture log;
    Start();
    EXPECT_TRUE(log.ContainsFragment("read-only documents for the loopback address only"));
    const HttpAnswer events = Get("/qv7event.xml?gi=true");
    EXPECT_EQ(events.status, 200);
    EXPECT_EQ(Cookie(events).substr(32), "; HttpOnly; SameSite=Strict");
    EXPECT_EQ(Get("/syslog").exitCode, 52);
    EXPECT_EQ(Get("/qv7event.xml", false, {"-I"}).exitCode, 52);
    const HttpAnswer post = Get("/", false, {"--data", "addressUp=a&value=2&action=execute&token=t&type=DO&id=0"});
    EXPECT_EQ(post.status, 403);
    sockaddr_in outside{};
    outside.sin_family = AF_INET;
    outside.sin_addr.s_addr = htonl(0x0A000001);
    EXPECT_FALSE(server->AdmitsClient(reinterpret_cast<sockaddr*>(&outside)));
    outside.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_TRUE(server->AdmitsClient(reinterpret_cast<sockaddr*>(&outside)));
}

// A signed-in browser takes a form token and sends an output command with
// it; a wrong token, a stale address and a missing field are refused.
TEST_F(WebHttp, OutputFormNeedsTheSessionToken)
{
    Comment(1, 100, "DO-1");
    Make(kCredentials);
    SignIn();
    Start();
    const std::string jar = tmp / "cookies";
    const HttpAnswer token = Get("/qv7token.xml", false, {"-c", jar, "-b", jar});
    std::smatch match;
    ASSERT_TRUE(std::regex_search(token.body, match, std::regex("<qv7token>([0-9A-F]{8})<")));
    const std::string value = match[1];
    auto post = [&](const std::string& body) { return Get("/", false, {"-c", jar, "-b", jar, "--data", body}).status; };
    LogCapture log;
    EXPECT_EQ(post("addressUp=DO-1&value=2&action=execute&token=" + value + "&type=DO&id=1"), 200);
    EXPECT_EQ(post("addressUp=DO-1&value=2&action=execute&token=BADBAD00&type=DO&id=1"), 403);
    EXPECT_EQ(post("addressUp=DO-2&value=2&action=execute&token=" + value + "&type=DO&id=1"), 400);
    EXPECT_EQ(post("addressUp=DO-1&value=2&action=execute&token=" + value + "&type=DO"), 400);
    EXPECT_EQ(server->Process(), CProtocol::PROCESS_EXCHANGE_COMPLETE);
    EXPECT_TRUE(log.Contains("Output command from the browser: DO 1 execute 2"));

    server.reset();
    Make(std::string(kCredentials) + "<ForbidOutputs>1</ForbidOutputs>");
    Start();
    const HttpAnswer second = Get("/qv7token.xml", false, {"-c", jar, "-b", jar});
    ASSERT_TRUE(std::regex_search(second.body, match, std::regex("<qv7token>([0-9A-F]{8})<")));
    EXPECT_EQ(post("addressUp=DO-1&value=2&action=execute&token=" + match[1].str() + "&type=DO&id=1"), 403);
}

// The fourth failed check of one session blocks the client's address: the
// packet-filter command is only recorded, never run.
TEST_F(WebHttp, FourFailedChecksBlockTheAddress)
{
    Make(kCredentials);
    Start();
    server->SetFailurePauseMs(0);
    const HttpAnswer challenge = Curl({Url("/qv7event.xml")});
    std::smatch nonce;
    ASSERT_TRUE(std::regex_search(challenge.headers, nonce, std::regex("nonce=\"([^\"]+)\"")));
    const std::string id = Cookie(challenge).substr(0, 32);
    LogCapture log;
    for (int i = 1; i <= 4; ++i) {
        const std::string header = "Authorization: Digest username=\"operator\", realm=\"KAVEX-X(QV7, QVM, MDX-A, "
                                   "MDX-XA)\", nonce=\"" + nonce[1].str() + "\", uri=\"/qv7event.xml\", "
                                   "response=\"00000000000000000000000000000000\", opaque=\"" + id +
                                   "\", qop=auth, nc=0000000" + std::to_string(i) + ", cnonce=\"c\"";
        EXPECT_EQ(Curl({"-H", header, Url("/qv7event.xml")}).status, 401);
    }
    EXPECT_TRUE(log.Contains("Authenication failed more that 3 times, block 127.0.0.1"));
    EXPECT_EQ(runner->Calls().back(), (OpenSslRunner::Argv{"/usr/sbin/iptables", "-t", "filter", "-I", "INPUT", "1",
                                                            "-s", "127.0.0.1", "-j", "DROP"}));
    EXPECT_EQ(server->BlockCount(), 1);
    server->WithSessions([&](Gateway::Web::WebSessionTable& t) { EXPECT_EQ(t.Find(id), -1); });
}

// A signed-in session's opaque (and cookie) does not stand in for the
// credentials: a request with a wrong digest response under them is refused.
TEST_F(WebHttp, AnAuthenticatedSessionStillNeedsTheRightResponse)
{
    Make(kCredentials);
    SignIn();
    Start();
    server->SetFailurePauseMs(0);
    const std::string jar = tmp / "cookies";
    const HttpAnswer good = Get("/qv7event.xml", false, {"-c", jar, "-b", jar});
    ASSERT_EQ(good.status, 200);
    std::smatch nonce;
    ASSERT_TRUE(std::regex_search(good.headers, nonce, std::regex("nonce=\"([^\"]+)\"")));
    const std::string id = Cookie(good).substr(0, 32);
    ASSERT_EQ(id.size(), 32u);
    const std::string header = "Authorization: Digest username=\"operator\", realm=\"KAVEX-X(QV7, QVM, MDX-A, "
                               "MDX-XA)\", nonce=\"" + nonce[1].str() + "\", uri=\"/qv7event.xml\", "
                               "response=\"00000000000000000000000000000000\", opaque=\"" + id +
                               "\", qop=auth, nc=00000009, cnonce=\"c\"";
    EXPECT_EQ(Curl({"-b", jar, "-H", header, Url("/qv7event.xml")}).status, 401);
}

// The polling step neither waits for a request that pauses after a wrong
// password nor keeps idle sessions beyond their minute.
TEST_F(WebHttp, PollingStepIsNotHeldByRequests)
{
    FakeClock clock;
    Make(kCredentials);
    Start();
    server->SetFailurePauseMs(1500);
    std::thread wrong([this] { Curl({"--digest", "-u", "operator:wrong", Url("/qv7event.xml")}); });
    // Wait until the failed check is pausing (its session was counted).
    ASSERT_TRUE(WaitUntil([this] {
        int failures = 0;
        server->WithSessions([&](Gateway::Web::WebSessionTable& t) {
            for (int i = 0; i < 200; ++i)
                failures += t[i].InUse() ? t[i].failures : 0;
        });
        return failures > 0;
    }));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(server->Process(), CProtocol::PROCESS_EXCHANGE_COMPLETE);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
    wrong.join();
    EXPECT_GE(server->SessionsInUse(), 1u);
    clock.AdvanceMs(61000);
    server->Process();
    EXPECT_EQ(server->SessionsInUse(), 0u);
}

// The content directory named through a symbolic link (as a relative name
// would be) still serves its files: the served name is compared with the
// directory's own canonical name.
TEST_F(WebHttp, ContentDirectoryBehindALinkIsServed)
{
    ASSERT_EQ(::symlink((tmp / "www").c_str(), (tmp / "wwwlink").c_str()), 0);
    settings.SetPath("www.path", tmp / "wwwlink");
    Make("<EnableSyslog>0</EnableSyslog>");
    Start();
    const HttpAnswer page = Get("/firmware.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<html>fw</html>");
    // A link inside the directory is still not followed.
    EXPECT_EQ(Get("/link.txt").status, 404);
}
