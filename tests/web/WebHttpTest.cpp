// The web server seen through curl over HTTP and HTTPS: every route, the
// status codes, digest authentication, the output form and address blocking.
#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include "FakeClock.h"
#include "HeldLoop.h"
#include "LogCapture.h"
#include "WebTestSupport.h"
#include "Wait.h"
#include "database/engine/CDatabaseEngine.h"
#include "database/journal/EventJournal.h"
#include "port/TrafficRecorder.h"
#include "protocol/StepSchedule.h"
#include "support/MemoryJournalDisk.h"
#include "system/grants/MachineGrants.h"

using namespace kavex::test;
using Gateway::Web::WebServer;

namespace {

const char* const kCredentials =
    "<User><![CDATA[operator]]></User><Password><![CDATA[s3cret]]></Password>";
const char* const kRealm = "KAVEX-X(QV7, QVM, MDX-A, MDX-XA)";

std::string Md5(const std::string& text)
{
    unsigned char digest[16];
    EXPECT_EQ(gnutls_hash_fast(GNUTLS_DIG_MD5, text.data(), text.size(), digest), 0);
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// A digest client of the test's own, written from the definition of the
// scheme (MD5, qop "auth"): it takes the nonce and opaque value of a
// challenge and signs requests with the counts it is told.
struct DigestClient {
    std::string nonce;
    std::string opaque;

    bool Take(const HttpAnswer& challenge)
    {
        std::smatch match;
        if (!std::regex_search(challenge.headers, match, std::regex("nonce=\"([^\"]+)\"")))
            return false;
        nonce = match[1];
        if (!std::regex_search(challenge.headers, match, std::regex("opaque=\"([^\"]+)\"")))
            return false;
        opaque = match[1];
        return true;
    }
    std::string Header(const std::string& method, const std::string& uri, unsigned count,
                       const std::string& password = "s3cret") const
    {
        char nc[9];
        std::snprintf(nc, sizeof nc, "%08x", count);
        const std::string cnonce = "c" + std::to_string(count);
        const std::string ha1 = Md5(std::string("operator:") + kRealm + ":" + password);
        const std::string ha2 = Md5(method + ":" + uri);
        const std::string response = Md5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
        return "Authorization: Digest username=\"operator\", realm=\"" + std::string(kRealm) + "\", nonce=\"" +
               nonce + "\", uri=\"" + uri + "\", response=\"" + response + "\", opaque=\"" + opaque +
               "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\"";
    }
};

// One request without credentials on a connection of its own; true when the
// server answered.
bool BareGet(uint16_t port, const std::string& path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            while (::recv(fd, buffer, sizeof buffer, 0) > 0)
                answered = true;
        }
    }
    ::close(fd);
    return answered;
}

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
    // The session cookie's id and attributes, of the last answer that set
    // one (the one the client keeps); empty without one.
    std::string Cookie(const HttpAnswer& answer)
    {
        static const std::regex cookie("Set-Cookie: SESSION_ID=([0-9A-F]{32})([^\r\n]*)");
        std::string last;
        for (auto it = std::sregex_iterator(answer.headers.begin(), answer.headers.end(), cookie);
             it != std::sregex_iterator(); ++it)
            last = (*it)[1].str() + (*it)[2].str();
        return last;
    }
    // A login with a wrong password on a thread of its own, once its failed
    // check is pausing (its session was counted).
    // done, when given, is set once the wrong login has its answer.
    std::thread WrongLoginPausing(int pauseMs, std::atomic<bool>* done = nullptr)
    {
        server->SetFailurePauseMs(pauseMs);
        std::thread wrong([this, done] {
            Curl({"--digest", "-u", "operator:wrong", Url("/qv7event.xml")});
            if (done != nullptr)
                *done = true;
        });
        const bool pausing = WaitUntil([this] {
            int failures = 0;
            server->WithSessions([&](Gateway::Web::WebSessionTable& t) {
                for (int i = 0; i < 200; ++i)
                    failures += t[i].InUse() ? t[i].failures : 0;
            });
            return failures > 0;
        });
        EXPECT_TRUE(pausing);
        return wrong;
    }
    // The session's form token, asked for with the cookie jar; empty when
    // the answer holds none. answer: the whole answer, when given.
    std::string FormToken(const std::string& jar, HttpAnswer* answer = nullptr)
    {
        const HttpAnswer token = Get("/qv7token.xml", false, {"-c", jar, "-b", jar});
        if (answer != nullptr)
            *answer = token;
        std::smatch match;
        return std::regex_search(token.body, match, std::regex("<qv7token>([0-9A-F]{8})<")) ? match[1].str() : "";
    }
    // The cookie's attributes after its id; "(no cookie)" without one.
    std::string CookieAttributes(const HttpAnswer& answer)
    {
        const std::string cookie = Cookie(answer);
        return cookie.size() >= 32 ? cookie.substr(32) : "(no cookie)";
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
            EXPECT_EQ(CookieAttributes(answer), "; HttpOnly; SameSite=Strict; Secure") << answer.headers;
        }
    }
    // The info page is made anew by the gateway's script for each request.
    ASSERT_FALSE(runner->Calls().empty());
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

// The login a plant sets: the user with the password's HA1, or with a file
// that holds the password (its owner's alone), each as text or CDATA; with
// it every document and /metrics need the login. A user whose password
// cannot be had keeps the web server from starting: never served without a
// login, never with a wrong one.
TEST_F(WebHttp, ThePlantsLoginGuardsEveryDocumentAndTheMetrics)
{
    const std::string ha1 = Md5(std::string("operator:") + kRealm + ":s3cret");
    std::string upper = ha1;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string file = tmp.Write("web-password", "s3cret\n");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    for (const std::string& setup :
         {"<User>operator</User><PasswordHa1>" + ha1 + "</PasswordHa1>",
          "<User><![CDATA[operator]]></User><PasswordHa1>" + upper + "</PasswordHa1>",
          "<User>operator</User><PasswordFile>" + file + "</PasswordFile>"}) {
        SCOPED_TRACE(setup);
        Make(setup);
        Start();
        server->SetFailurePauseMs(0);
        EXPECT_TRUE(server->AuthRequired());
        user.clear();
        for (const char* path : {"/metrics", "/qv7event.xml", "/", "/qv7config.xml"})
            EXPECT_EQ(Get(path).status, 401) << path;
        user = "operator";
        password = "s3cret";
        const HttpAnswer metrics = Get("/metrics");
        EXPECT_EQ(metrics.status, 200);
        EXPECT_NE(metrics.body.find("kavexgw_"), std::string::npos) << metrics.body;
        EXPECT_EQ(Get("/qv7event.xml").status, 200);
        password = "wrong";
        EXPECT_EQ(Get("/metrics").status, 401);
        server.reset();
    }

    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    struct Refused {
        std::string setup;
        const char* why;
    } const refused[] = {
        {"<User>operator</User><PasswordFile>" + file + "</PasswordFile>",
         "is accessible by group or others (mode 0644), allow its owner only (chmod 600)"},
        {"<User>operator</User><PasswordFile>" + tmp / "missing" + "</PasswordFile>", "No such file or directory"},
        {"<User>operator</User><PasswordHa1>s3cret</PasswordHa1>", "PasswordHa1 is not 32 hexadecimal digits"},
        {"<User>operator</User>", "no PasswordHa1, PasswordFile or Password"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.setup);
        LogCapture log;
        Make(r.setup);
        EXPECT_TRUE(server->AuthRequired());
        EXPECT_EQ(server->Process(), CProtocol::PROCESS_TIMEOUT);
        EXPECT_FALSE(server->IsRunning());
        EXPECT_TRUE(log.ContainsFragment(r.why)) << r.why;
        EXPECT_TRUE(log.ContainsFragment("web server not started"));
        server.reset();
    }

    // A password file mended meanwhile is read again at the next attempt.
    FakeClock clock;
    Make("<User>operator</User><PasswordFile>" + file + "</PasswordFile>");
    EXPECT_EQ(server->Process(), CProtocol::PROCESS_TIMEOUT);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    clock.AdvanceMs((WebServer::kStartRetrySeconds + 1) * 1000);
    server->Process();
    ASSERT_TRUE(server->IsRunning());
    server->SetFailurePauseMs(0);
    user = "operator";
    password = "s3cret";
    EXPECT_EQ(Get("/metrics").status, 200);
}

// The port's client mask holds for the web server as for every TCP server
// port: a client it does not admit is closed without an answer (the test's
// client is 127.0.0.1), one it admits is served.
TEST_F(WebHttp, TheWebServerServesOnlyTheClientsItsClientMaskAdmits)
{
    struct MaskedPort : public MemoryPort {
        MaskedPort(uint16_t number, const char* mask)
            : MemoryPort("web"), setup(nullptr, number, 1, Gateway::Port::Network::IpAddress(mask))
        {
        }
        Gateway::Port::PortSetup* GetPortSetup() override { return &setup; }
        const Gateway::Port::PortSetup* GetPortSetup() const override { return &setup; }
        Gateway::Port::Network::TcpIpServerSetup setup;
    };
    const struct {
        const char* mask;
        bool served;
    } cases[] = {{"127.0.0.1", true}, {"127.0.0.0", true}, {"0.0.0.0", true}, {"127.0.0.2", false}, {"10.1.2.0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        const uint16_t number = FreePort();
        Channel2 masked(&core, nullptr, SetupNode());
        masked.AddPort(std::make_shared<MaskedPort>(number, c.mask));
        SetupNode device(XMLNode::parseString("<Device><Protocol/></Device>", "Device"));
        WebServer web(&masked, &protocolSetup, device);
        EXPECT_EQ(web.Process(), CProtocol::PROCESS_NOTHING_COMPLETED);
        ASSERT_TRUE(web.IsRunning());
        const HttpAnswer answer = Curl({"http://127.0.0.1:" + std::to_string(number) + "/websocket.txt"});
        EXPECT_EQ(answer.status == 200, c.served) << answer.status << " " << answer.exitCode;
    }

    // Listening on "::" (no gateway-wide address), an IPv4 client comes as a
    // mapped address: it is this machine's, and the mask admits it.
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (probe < 0)
        GTEST_SKIP() << "no IPv6 on this machine";
    ::close(probe);
    settings.SetValue("tcp.listen.address", std::string(""));
    // The server binds every address: its number is held on all of them.
    const HeldPort number;
    auto dual = std::make_shared<MaskedPort>(number, "127.0.0.1");
    dual->setup.SetListenAddress("::");
    Channel2 masked(&core, nullptr, SetupNode());
    masked.AddPort(dual);
    SetupNode device(XMLNode::parseString("<Device><Protocol/></Device>", "Device"));
    WebServer web(&masked, &protocolSetup, device);
    EXPECT_EQ(web.Process(), CProtocol::PROCESS_NOTHING_COMPLETED);
    ASSERT_TRUE(web.IsRunning());
    EXPECT_EQ(Curl({"http://127.0.0.1:" + std::to_string(number) + "/websocket.txt"}).status, 200);
}

// A scraper without digest (Prometheus) sends basic credentials: taken over
// HTTPS only; over plain HTTP they are not looked at and get the challenge.
TEST_F(WebHttp, BasicCredentialsAreTakenOverHttpsOnly)
{
    const std::string ha1 = Md5(std::string("operator:") + kRealm + ":s3cret");
    settings.SetPath("ssl.server.keys.path", tmp / "ssl/private");
    settings.SetPath("ssl.server.cert.path", tmp / "ssl/certs");
    tmp.Write("ssl/private/.keep", "");
    tmp.Write("ssl/certs/.keep", "");
    Make("<User>operator</User><PasswordHa1>" + ha1 + "</PasswordHa1><EnableSSL GenKeyAndCert=\"true\">1</EnableSSL>");
    Start();
    server->SetFailurePauseMs(0);
    const std::string https = Url("/metrics", true);
    const HttpAnswer good = Curl({"-k", "--basic", "-u", "operator:s3cret", https});
    EXPECT_EQ(good.status, 200);
    EXPECT_NE(good.body.find("kavexgw_"), std::string::npos);
    const HttpAnswer wrong = Curl({"-k", "--basic", "-u", "operator:wrong", https});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(Curl({"-k", "--basic", "-u", "intruder:s3cret", https}).status, 401);
    // The challenge offers both; a client that speaks digest takes it.
    const HttpAnswer challenge = Curl({"-k", https});
    EXPECT_EQ(challenge.status, 401);
    EXPECT_TRUE(challenge.HasHeader("WWW-Authenticate: Digest realm=")) << challenge.headers;
    EXPECT_TRUE(challenge.HasHeader("WWW-Authenticate: Basic realm=")) << challenge.headers;
    EXPECT_EQ(Curl({"-k", "--digest", "-u", "operator:s3cret", https}).status, 200);

    // Over plain HTTP the same basic credentials get the digest challenge only.
    server.reset();
    Make("<User>operator</User><PasswordHa1>" + ha1 + "</PasswordHa1>");
    Start();
    const HttpAnswer plain = Curl({"--basic", "-u", "operator:s3cret", Url("/metrics")});
    EXPECT_EQ(plain.status, 401);
    EXPECT_FALSE(plain.HasHeader("Basic realm")) << plain.headers;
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
    EXPECT_EQ(CookieAttributes(events), "; HttpOnly; SameSite=Strict");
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
    const std::string value = FormToken(jar);
    ASSERT_FALSE(value.empty());
    auto post = [&](const std::string& body) { return Get("/", false, {"-c", jar, "-b", jar, "--data", body}).status; };
    LogCapture log;
    EXPECT_EQ(post("addressUp=DO-1&value=2&action=execute&token=" + value + "&type=DO&id=1"), 200);
    EXPECT_EQ(post("addressUp=DO-1&value=2&action=execute&token=BADBAD00&type=DO&id=1"), 403);
    EXPECT_EQ(post("addressUp=DO-2&value=2&action=execute&token=" + value + "&type=DO&id=1"), 400);
    EXPECT_EQ(post("addressUp=DO-1&value=2&action=execute&token=" + value + "&type=DO"), 400);
    // The token is looked at first: a form without it is refused for it
    // (403), also when another field is missing or wrong.
    EXPECT_EQ(post("addressUp=DO-1&value=2&action=execute&type=DO&id=1"), 403);
    EXPECT_EQ(post("addressUp=DO-1&value=2&action=execute&token=&type=DO&id=1"), 403);
    EXPECT_EQ(post("addressUp=DO-1&value=2&action=execute&type=DO"), 403);
    EXPECT_EQ(post("addressUp=DO-1&value=2&action=execute&token=BADBAD00&type=DO"), 403);
    EXPECT_EQ(server->Process(), CProtocol::PROCESS_EXCHANGE_COMPLETE);
    EXPECT_TRUE(log.Contains("Output command from the browser: DO 1 execute 2"));

    server.reset();
    Make(std::string(kCredentials) + "<ForbidOutputs>1</ForbidOutputs>");
    Start();
    const std::string second = FormToken(jar);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(post("addressUp=DO-1&value=2&action=execute&token=" + second + "&type=DO&id=1"), 403);
}

// The fourth failed check of one session drops it and blocks the client's
// address in the packet filter, but never a loopback address (nor the box's
// own or one the plant names): the client here is 127.0.0.1, so granted or
// not, no packet-filter command is even recorded and no grant refusal is
// warned; one WARN says why it was kept, once per address (a second round
// of four is DEBUG). Each failed login is told in the journal, once per
// address and minute.
TEST_F(WebHttp, FourFailedChecksNeverBlockALoopbackAddress)
{
    for (const bool granted : {true, false}) {
        SCOPED_TRACE(granted ? "network granted" : "nothing granted");
        Gateway::System::ScopedMachineGrants grants(granted ? Gateway::System::MachineGrants{Gateway::System::MachineAction::Network}
                                                            : Gateway::System::MachineGrants{});
        FakeClock clock;
        server.reset();
        const auto blocks = [this] {
            std::vector<OpenSslRunner::Argv> found;
            for (const OpenSslRunner::Argv& call : runner->Calls())
                if (!call.empty() && call[0] == "/usr/sbin/iptables")
                    found.push_back(call);
            return found;
        };
        const std::size_t blocksBefore = blocks().size();
        Make(kCredentials);
        Start();
        server->SetFailurePauseMs(0);
        LogCapture log;
        const auto failFourTimes = [&] {
            const HttpAnswer challenge = Curl({Url("/qv7event.xml")});
            std::smatch nonce;
            ASSERT_TRUE(std::regex_search(challenge.headers, nonce, std::regex("nonce=\"([^\"]+)\"")));
            const std::string id = Cookie(challenge).substr(0, 32);
            for (int i = 1; i <= 4; ++i) {
                const std::string header = "Authorization: Digest username=\"operator\", realm=\"KAVEX-X(QV7, QVM, MDX-A, "
                                           "MDX-XA)\", nonce=\"" + nonce[1].str() + "\", uri=\"/qv7event.xml\", "
                                           "response=\"00000000000000000000000000000000\", opaque=\"" + id +
                                           "\", qop=auth, nc=0000000" + std::to_string(i) + ", cnonce=\"c\"";
                EXPECT_EQ(Curl({"-H", header, Url("/qv7event.xml")}).status, 401);
            }
            server->WithSessions([&](Gateway::Web::WebSessionTable& t) { EXPECT_EQ(t.Find(id), -1); });
        };
        failFourTimes();
        const std::string kept = "Authentication failed more that 3 times from 127.0.0.1, not blocked: a loopback address";
        EXPECT_EQ(log.Count(kept, "WARN"), 1u);
        EXPECT_FALSE(log.ContainsFragment("block 127.0.0.1"));
        EXPECT_EQ(server->BlockCount(), 0);
        EXPECT_EQ(blocks().size(), blocksBefore);
        EXPECT_FALSE(log.ContainsFragment("in the packet filter refused"));
        failFourTimes();
        EXPECT_EQ(log.Count(kept, "WARN"), 1u);
        EXPECT_EQ(log.Count(kept, "DEBUG"), 1u);
        EXPECT_EQ(blocks().size(), blocksBefore);
        // The failed logins: the first told at once, the ones after it with
        // their count once the minute is over.
        auto told = [&log] {
            std::vector<std::string> lines;
            for (const CapturedLine& line : log.Lines())
                if (line.message.rfind("Failed web login", 0) == 0) {
                    EXPECT_EQ(line.level, "WARN") << line.message;
                    lines.push_back(line.message);
                }
            return lines;
        };
        EXPECT_EQ(told(), std::vector<std::string>{"Failed web login from 127.0.0.1"});
        clock.AdvanceMs(59000);
        server->Process();
        EXPECT_EQ(told().size(), 1u);
        clock.AdvanceMs(1000);
        EXPECT_LE(server->NextDeadline(), StepSchedule::kNow);
        server->Process();
        EXPECT_EQ(told(), (std::vector<std::string>{"Failed web login from 127.0.0.1",
                                                    "Failed web logins from 127.0.0.1: 7 more within a minute"}));
    }
}

// The login gives its session a new id: the id handed with the challenge
// (or planted in the browser beforehand) names no signed-in session. The
// browser goes on with the new cookie while its digest credentials still
// carry the old opaque value.
TEST_F(WebHttp, TheLoginGivesTheSessionANewId)
{
    Make(kCredentials);
    Start();
    server->SetFailurePauseMs(0);
    const HttpAnswer challenge = Curl({Url("/qv7event.xml")});
    ASSERT_EQ(challenge.status, 401);
    DigestClient digest;
    ASSERT_TRUE(digest.Take(challenge));
    const std::string before = Cookie(challenge).substr(0, 32);
    ASSERT_EQ(before, digest.opaque);
    const HttpAnswer login = Curl({"-b", "SESSION_ID=" + before, "-H", digest.Header("GET", "/qv7event.xml", 1),
                                   Url("/qv7event.xml")});
    ASSERT_EQ(login.status, 200);
    const std::string after = Cookie(login).substr(0, 32);
    ASSERT_EQ(after.size(), 32u);
    EXPECT_NE(after, before);
    server->WithSessions([&](Gateway::Web::WebSessionTable& t) {
        EXPECT_EQ(t.Find(before), -1);
        ASSERT_NE(t.Find(after), -1);
        EXPECT_EQ(t[t.Find(after)].state, Gateway::Web::WebSession::Authenticated);
    });
    // The next request: the old opaque, the new cookie; the session holds.
    const HttpAnswer next = Curl({"-b", "SESSION_ID=" + after, "-H", digest.Header("GET", "/qv7event.xml", 2),
                                  Url("/qv7event.xml")});
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(Cookie(next).substr(0, 32), after);
    EXPECT_EQ(server->SessionsInUse(), 1u);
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
    std::thread wrong = WrongLoginPausing(1500);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(server->Process(), CProtocol::PROCESS_EXCHANGE_COMPLETE);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
    wrong.join();
    EXPECT_GE(server->SessionsInUse(), 1u);
    clock.AdvanceMs(61000);
    server->Process();
    EXPECT_EQ(server->SessionsInUse(), 0u);
}

// Two wrong passwords at once: the second wrong login comes while the
// first one's answer is pausing. The pauses run one after the other for the
// whole server, so the second answer comes a pause after the first's, two
// pauses after the first wrong login, not side by side with it.
TEST_F(WebHttp, TwoWrongPasswordsAtOnceAreAnsweredOnePauseApart)
{
    Make(kCredentials);
    Start();
    const auto pause = std::chrono::milliseconds(1500);
    using Clock = std::chrono::steady_clock;
    const auto failures = [this] {
        int n = 0;
        server->WithSessions([&](Gateway::Web::WebSessionTable& t) {
            for (int i = 0; i < 200; ++i)
                n += t[i].InUse() ? t[i].failures : 0;
        });
        return n;
    };
    std::atomic<bool> answered[2] = {false, false};
    Clock::time_point at[2];
    int status[2] = {0, 0};
    auto wrongLogin = [&](int k) {
        return std::thread([&, k] {
            status[k] = Curl({"--digest", "-u", "operator:wrong", Url("/qv7event.xml")}).status;
            at[k] = Clock::now();
            answered[k] = true;
        });
    };
    server->SetFailurePauseMs(static_cast<int>(pause.count()));
    const Clock::time_point start = Clock::now();
    std::thread first = wrongLogin(0);
    EXPECT_TRUE(WaitUntil([&] { return failures() == 1; }));
    std::thread second = wrongLogin(1);
    EXPECT_TRUE(WaitUntil([&] { return failures() == 2; }));
    // Both wrong logins were counted before either got its answer.
    EXPECT_FALSE(answered[0] || answered[1]);
    first.join();
    second.join();
    EXPECT_EQ(status[0], 401);
    EXPECT_EQ(status[1], 401);
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    EXPECT_GE(ms(at[0] - start), ms(pause));
    EXPECT_GE(ms(at[1] - start), 2 * ms(pause)) << "the answers came " << ms(at[1] - at[0]) << " ms apart";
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

// The page's charting library comes from the system's JavaScript folder
// under the root, also where that folder is a link (as the package lays it
// out); nothing leads out of it. The page's documents are JSON; its
// traffic view answers only behind the login.
TEST_F(WebHttp, PageLibraryFolderDocumentsAndTrafficBehindTheLogin)
{
    tmp.Write("js/dygraphs/dygraph.min.js", "var Dygraph;");
    tmp.Write("root/usr/share/.keep", "");
    ASSERT_EQ(::symlink((tmp / "js").c_str(), (tmp / "root/usr/share/javascript").c_str()), 0);
    settings.SetPath("path.root", tmp / "root");
    Make("<EnableSyslog>0</EnableSyslog>");
    Start();
    const HttpAnswer library = Get("/javascript/dygraphs/dygraph.min.js");
    EXPECT_EQ(library.status, 200);
    EXPECT_EQ(library.body, "var Dygraph;");
    EXPECT_TRUE(library.HasHeader("Content-Type: application/javascript")) << library.headers;
    EXPECT_EQ(Get("/javascript/../../../../secret.txt", false, {"--path-as-is"}).status, 404);
    EXPECT_EQ(Get("/javascript/dygraphs/missing.js").status, 404);
    const HttpAnswer plant = Get("/plant.json");
    EXPECT_EQ(plant.status, 200);
    EXPECT_EQ(plant.body.rfind("{\"now\":", 0), 0u) << plant.body;
    EXPECT_TRUE(plant.HasHeader("Content-Type: application/json")) << plant.headers;
    EXPECT_EQ(Get("/trend.json?k=DI&i=0").status, 404);
    EXPECT_EQ(Get("/trend.json?k=AI&i=99999").status, 404);
    EXPECT_EQ(Get("/traffic.json?ch=chan_0").status, 403);
}

TEST_F(WebHttp, TrafficAnswersBehindTheLogin)
{
    Make(kCredentials);
    Start();
    server->SetFailurePauseMs(0);
    EXPECT_EQ(Get("/traffic.json?ch=chan_0").status, 401);
    SignIn();
    const HttpAnswer traffic = Get("/traffic.json?ch=nothing&after=0");
    EXPECT_EQ(traffic.status, 200);
    EXPECT_EQ(traffic.body.rfind("{\"last\":", 0), 0u) << traffic.body;
}

// Two lines watched, their reads and writes interleaved: each answer about
// one line brings its newest 200 after the sequence number asked from and
// counts those it passes over apart from those the recorder overwrote, so
// that the frames and the two counts make up every read and write of the
// line after it.
TEST_F(WebHttp, EachTrafficAnswerCountsWhatItPassesOver)
{
    using Gateway::Port::TrafficRecorder;
    Make("");
    TrafficRecorder& recorder = TrafficRecorder::Instance();
    const Gateway::Port::Port* line = serverPort.get();
    const auto* other = reinterpret_cast<const Gateway::Port::Port*>(0x7100);
    const uint8_t poll[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    auto number = [](const std::string& json, const std::string& key) {
        std::smatch m;
        return std::regex_search(json, m, std::regex("\"" + key + "\":(\\d+)")) ? std::stoull(m[1].str()) : ~0ull;
    };
    struct Case {
        std::size_t recorded;
        uint64_t frames, skipped, overwritten;
    };
    // The line's ring holds 512: the third look finds 88 of its 600
    // overwritten and passes over the 312 held beyond the newest 200.
    for (const Case& c : {Case{150, 150, 0, 0}, Case{350, 200, 150, 0}, Case{600, 200, 312, 88}}) {
        SCOPED_TRACE(c.recorded);
        // The look arms the line; the other line is another viewer's.
        const uint64_t after = number(server->TrafficJson("/traffic.json?ch=chan_0&after=0"), "last");
        recorder.Arm({other}, 60);
        for (std::size_t n = 0; n < c.recorded; ++n) {
            recorder.Record(line, n % 2 == 0, poll, sizeof poll);
            recorder.Record(other, true, poll, sizeof poll);
        }
        const std::string json = server->TrafficJson("/traffic.json?ch=chan_0&after=" + std::to_string(after));
        uint64_t frames = 0;
        for (std::size_t at = json.find("\"seq\":"); at != std::string::npos; at = json.find("\"seq\":", at + 1))
            ++frames;
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(number(json, "skipped"), c.skipped) << json.substr(0, 80);
        EXPECT_EQ(number(json, "overwritten"), c.overwritten) << json.substr(0, 80);
        EXPECT_EQ(frames + number(json, "skipped") + number(json, "overwritten"), c.recorded);
    }
}

// A POST refused at its headers gets its 401 before the body is read: with
// no credentials, with a wrong password (curl sends the body with its second
// request), and with a stale nonce; the retry with a fresh nonce is taken.
TEST_F(WebHttp, ARefusedPostGetsItsChallenge)
{
    FakeClock clock;
    Make(kCredentials);
    Start();
    server->SetFailurePauseMs(0);
    const HttpAnswer none = Curl({"-d", "value=1", Url("/")});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(none.status, 401);
    EXPECT_TRUE(none.HasHeader("WWW-Authenticate: Digest ")) << none.headers;
    const HttpAnswer wrong = Curl({"--digest", "-u", "operator:wrong", "-d", "value=1", Url("/")});
    EXPECT_EQ(wrong.exitCode, 0);
    EXPECT_EQ(wrong.status, 401);
    // The right password: the form without its token is the only fault
    // left (403 for the token, after the login).
    EXPECT_EQ(Curl({"--digest", "-u", "operator:s3cret", "-d", "value=1", Url("/")}).status, 403);

    // A browser's nonce that expired while the page stayed open: the POST
    // with its body is answered stale, and the retry with the new nonce
    // passes.
    DigestClient client;
    ASSERT_TRUE(client.Take(Curl({Url("/qv7event.xml")})));
    clock.AdvanceMs(301000);
    const HttpAnswer stale = Curl({"-H", client.Header("POST", "/", 1), "-d", "value=1", Url("/")});
    EXPECT_EQ(stale.exitCode, 0);
    EXPECT_EQ(stale.status, 401);
    EXPECT_TRUE(stale.HasHeader(",stale=true")) << stale.headers;
    ASSERT_TRUE(client.Take(stale));
    EXPECT_EQ(Curl({"-H", client.Header("POST", "/", 1), "-d", "value=1", Url("/")}).status, 403);
    EXPECT_EQ(server->BlockCount(), 0);
}

// Two operator stations challenged in the same second each get a nonce of
// their own, and their alternating requests with their own counts all pass:
// no failure is counted and no address blocked.
TEST_F(WebHttp, TwoClientsChallengedInTheSameSecondDoNotLockEachOtherOut)
{
    FakeClock clock;
    Make(kCredentials);
    Start();
    server->SetFailurePauseMs(0);
    DigestClient first;
    DigestClient second;
    ASSERT_TRUE(first.Take(Curl({Url("/qv7event.xml")})));
    ASSERT_TRUE(second.Take(Curl({Url("/qv7event.xml")})));
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_NE(first.opaque, second.opaque);
    LogCapture log;
    for (unsigned count = 1; count <= 6; ++count) {
        for (DigestClient* client : {&first, &second}) {
            SCOPED_TRACE(count);
            const HttpAnswer answer = Curl({"-H", client->Header("GET", "/qv7event.xml", count), Url("/qv7event.xml")});
            EXPECT_EQ(answer.status, 200) << answer.headers;
        }
    }
    EXPECT_EQ(server->BlockCount(), 0);
    EXPECT_TRUE(runner->Calls().empty());
    EXPECT_FALSE(log.ContainsFragment("block"));
}

// A flood of requests without credentials, all in one second, before and
// after a client took its challenge: the client's answer is still taken,
// and curl's own digest login passes while a flood runs beside it.
TEST_F(WebHttp, AFloodOfChallengesDoesNotRefuseTheRightPassword)
{
    FakeClock clock;
    Make(kCredentials);
    Start();
    server->SetFailurePauseMs(0);
    const std::string flood = Url("/websocket.txt?n=[1-300]");
    ASSERT_EQ(Curl({flood}).exitCode, 0);
    DigestClient client;
    ASSERT_TRUE(client.Take(Curl({Url("/qv7event.xml")})));
    ASSERT_EQ(Curl({flood}).exitCode, 0);
    const HttpAnswer answer = Curl({"-H", client.Header("GET", "/qv7event.xml", 1), Url("/qv7event.xml")});
    EXPECT_EQ(answer.status, 200) << answer.headers;

    std::atomic<bool> flooding{true};
    std::thread flooder([&] {
        while (flooding)
            BareGet(port, "/websocket.txt");
    });
    for (int i = 0; i < 5; ++i) {
        const HttpAnswer login = Curl({"--digest", "-u", "operator:s3cret", Url("/qv7event.xml")});
        EXPECT_EQ(login.status, 200) << login.headers;
    }
    flooding = false;
    flooder.join();
    EXPECT_EQ(server->BlockCount(), 0);
}

// A count used twice and an expired nonce are no failed password: 401 with
// stale=true, no pause (a pause would outlast curl's time limit), no count
// towards a block; only a wrong response digest counts.
TEST_F(WebHttp, ACountUsedTwiceOrAnExpiredNonceIsStaleNotAFailure)
{
    FakeClock clock;
    Make(kCredentials);
    Start();
    server->SetFailurePauseMs(25000);
    DigestClient client;
    ASSERT_TRUE(client.Take(Curl({Url("/qv7event.xml")})));
    const std::string uri = "/qv7event.xml?qh=0";
    const HttpAnswer login = Curl({"-H", client.Header("GET", uri, 1), Url(uri)});
    ASSERT_EQ(login.status, 200);
    // The login gave the session a new id: the client goes on with its
    // cookie, as a browser does.
    const std::string session = Cookie(login).substr(0, 32);
    const std::string cookie = "SESSION_ID=" + session;
    auto failures = [&] {
        int n = -1;
        server->WithSessions([&](Gateway::Web::WebSessionTable& t) {
            const int slot = t.Find(session);
            n = slot < 0 ? -1 : t[slot].failures;
        });
        return n;
    };
    for (int i = 0; i < 5; ++i) {
        const HttpAnswer again = Curl({"-b", cookie, "-H", client.Header("GET", uri, 1), Url(uri)});
        EXPECT_EQ(again.exitCode, 0);
        EXPECT_EQ(again.status, 401);
        EXPECT_TRUE(again.HasHeader(",stale=true")) << again.headers;
    }
    EXPECT_EQ(failures(), 0);
    EXPECT_EQ(Curl({"-b", cookie, "-H", client.Header("GET", uri, 2), Url(uri)}).status, 200);
    // 300 seconds after its issue the nonce is still good, a second later
    // it is stale.
    clock.AdvanceMs(300000);
    EXPECT_EQ(Curl({"-b", cookie, "-H", client.Header("GET", uri, 3), Url(uri)}).status, 200);
    clock.AdvanceMs(1000);
    const HttpAnswer expired = Curl({"-b", cookie, "-H", client.Header("GET", uri, 4), Url(uri)});
    EXPECT_EQ(expired.status, 401);
    EXPECT_TRUE(expired.HasHeader(",stale=true")) << expired.headers;
    EXPECT_EQ(failures(), 0);
    EXPECT_EQ(server->BlockCount(), 0);
    ASSERT_TRUE(client.Take(expired));
    EXPECT_EQ(Curl({"-b", cookie, "-H", client.Header("GET", uri, 1), Url(uri)}).status, 200);
    // A wrong password is a failure, challenged without stale.
    server->SetFailurePauseMs(0);
    const HttpAnswer wrong = Curl({"-b", cookie, "-H", client.Header("GET", uri, 2, "wrong"), Url(uri)});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_FALSE(wrong.HasHeader("stale")) << wrong.headers;
    EXPECT_EQ(failures(), 1);
}

// The output form's value reaches the executing protocol's buffer as the
// double-point state: "on" and 2 as ON (2), "off" and 1 as OFF (1).
TEST_F(WebHttp, OutputCommandValuesReachTheDatabaseAsOnAndOff)
{
    Comment(1, 100, "DO-1");
    const uint32_t device = core.database->registerNewEventBuffer();
    Make(kCredentials);
    SignIn();
    Start();
    const std::string jar = tmp / "cookies";
    const std::string value = FormToken(jar);
    ASSERT_FALSE(value.empty());
    struct Case {
        const char* value;
        uint8_t state;
    } cases[] = {{"on", 2}, {"off", 1}, {"2", 2}, {"1", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const HttpAnswer post = Get("/", false,
                                    {"-c", jar, "-b", jar, "--data",
                                     std::string("addressUp=DO-1&value=") + c.value +
                                         "&action=execute&token=" + value + "&type=DO&id=1"});
        ASSERT_EQ(post.status, 200);
        server->Process();
        Database::SDigitalOutputCommand command;
        ASSERT_EQ(core.database->readDigitalOutputCommand(device, command), 1);
        EXPECT_EQ(command.value, c.state);
        core.database->ackDigitalOutputCommand(1, device);
    }
}

// Without a web user no output command is taken, not even one that carries
// the session's valid token.
TEST_F(WebHttp, WithoutAUserAValidTokenIsStillRefused)
{
    Comment(1, 100, "DO-1");
    const uint32_t device = core.database->registerNewEventBuffer();
    Make("");
    Start();
    const std::string jar = tmp / "cookies";
    HttpAnswer token;
    const std::string value = FormToken(jar, &token);
    ASSERT_FALSE(value.empty()) << token.body;
    const HttpAnswer post = Get(
        "/", false, {"-c", jar, "-b", jar, "--data", "addressUp=DO-1&value=2&action=execute&token=" + value + "&type=DO&id=1"});
    EXPECT_EQ(post.status, 403);
    server->Process();
    Database::SDigitalOutputCommand command;
    EXPECT_EQ(core.database->readDigitalOutputCommand(device, command), -1);
}

// A signed-in session used every 30 s keeps its id and form token past the
// 60 s idle limit.
TEST_F(WebHttp, ASessionUsedEvery30SecondsKeepsItsIdAndToken)
{
    FakeClock clock;
    Comment(1, 100, "DO-1");
    Make(kCredentials);
    SignIn();
    Start();
    const std::string jar = tmp / "cookies";
    HttpAnswer token;
    const std::string value = FormToken(jar, &token);
    ASSERT_FALSE(value.empty());
    const std::string id = Cookie(token).substr(0, 32);
    ASSERT_EQ(id.size(), 32u);
    for (int step = 1; step <= 4; ++step) {
        SCOPED_TRACE(step);
        clock.AdvanceMs(30000);
        server->Process();
        const HttpAnswer events = Get("/qv7event.xml", false, {"-c", jar, "-b", jar});
        EXPECT_EQ(events.status, 200);
        EXPECT_EQ(Cookie(events).substr(0, 32), id);
    }
    clock.AdvanceMs(30000);
    server->Process();
    EXPECT_EQ(Get("/", false,
                  {"-c", jar, "-b", jar, "--data",
                   "addressUp=DO-1&value=2&action=execute&token=" + value + "&type=DO&id=1"})
                  .status,
              200);
}

// A cookie-less poller fills the session table; the reuse of its sessions
// is one warning for the burst, and its count is told when the table has
// room again.
TEST_F(WebHttp, AFullSessionTableIsOneWarningPerBurst)
{
    FakeClock clock;
    Make("");
    Start();
    LogCapture log;
    // One curl for 300 requests on one connection, none with a cookie.
    const HttpAnswer burst = Curl({Url("/websocket.txt?n=[1-300]")});
    EXPECT_EQ(burst.exitCode, 0);
    EXPECT_EQ(server->SessionsInUse(), Gateway::Web::WebSessionTable::kSlots);
    int warnings = 0;
    for (const CapturedLine& line : log.Lines()) {
        EXPECT_NE(line.level, "ERROR") << line.message;
        warnings += line.level == "WARN" ? 1 : 0;
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(log.Contains("Failed to allocate session. Are we under DOS? Reusing the least recently used one"));
    clock.AdvanceMs(61000);
    server->Process();
    EXPECT_TRUE(log.Contains("Session table has room again: 100 sessions were reused while it was full"));
}

namespace {

// A keep-alive client from a loopback address of its own (127.0.0.x) that
// has been answered once; -1 when the server closed or refused it.
int HeldClient(uint8_t lastOctet, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000000u | lastOctet);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = "GET /websocket.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -1;
    }
    // The answer's body is the one character "0".
    std::string answer;
    char buffer[1024];
    while (answer.find("\r\n\r\n0") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return fd;
}

} // namespace

// 1,100 connections held from 22 addresses (50 each, the limit per address)
// are more than select() could watch: the daemon still serves them all, a
// 51st from one of those addresses takes the place of the one of them that
// has waited longest (idle keep-alive connections yield), a client from
// another address is served, and the process can still open a socket of
// its own.
TEST_F(WebHttp, HeldConnectionsFromManyAddressesLeaveRoomForOthers)
{
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // The test holds both ends: 2,200 descriptors and a reserve.
    if (files.rlim_cur < 4096 && files.rlim_max >= 4096) {
        files.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    if (files.rlim_cur < 4096)
        GTEST_SKIP() << "the process may not open 4,096 descriptors";
    Make("");
    Start();
    std::vector<int> held;
    for (uint8_t address = 2; address < 24; ++address)
        for (unsigned i = 0; i < WebServer::kConnectionsPerAddress; ++i) {
            const int fd = HeldClient(address, port);
            ASSERT_GE(fd, 0) << "client " << i << " of 127.0.0." << int(address);
            held.push_back(fd);
        }
    const int newer = HeldClient(2, port);
    EXPECT_GE(newer, 0);
    held.push_back(newer);
    // One of 127.0.0.2's first 50 was closed for it (once the server has
    // taken the new connection: a loaded machine may take its time). Which
    // one is the server's: the one whose answer it finished first, and
    // with several polling threads an earlier client's answer can finish
    // after a later one's.
    EXPECT_TRUE(WaitUntil([&] { return server->ConnectionsYielded() >= 1; }, 60000));
    const std::vector<int> first(held.begin(), held.begin() + WebServer::kConnectionsPerAddress);
    // Closed: an orderly end, or a reset where the server closed it with
    // the client's bytes still unread; open: nothing to read yet.
    const auto closedOnes = [&] {
        std::size_t closed = 0;
        for (int fd : first) {
            char byte = 0;
            const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
            if (got == 0 || (got < 0 && errno == ECONNRESET))
                ++closed;
        }
        return closed;
    };
    EXPECT_TRUE(WaitUntil([&] { return closedOnes() >= 1; }, 60000));
    EXPECT_EQ(closedOnes(), 1u);
    EXPECT_EQ(server->ConnectionsYielded(), 1u);
    const HttpAnswer other = Get("/websocket.txt", false, {"--interface", "127.0.0.30"});
    EXPECT_EQ(other.exitCode, 0);
    EXPECT_EQ(other.status, 200);
    const int own = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_GE(own, 0);
    EXPECT_EQ(::bind(own, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    EXPECT_EQ(::listen(own, 16), 0);
    ::close(own);
    for (int fd : held)
        ::close(fd);
}

namespace {

// A client that opens a connection and sends a request head but never its
// end (over HTTP), or nothing at all (over HTTPS, no handshake).
int SlowClient(uint16_t port, bool https)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string head = "GET /qv7event.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
        (!https && ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size()))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server ended the connection (within the client's receive
// limit): its end read, or a reset.
bool EndedByServer(int fd)
{
    char buffer[512];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
    }
}

} // namespace

// The daemon's limit leaves a quarter of the process's descriptors (at
// least 128) to the rest of the gateway.
TEST(WebConnectionLimit, StaysBelowTheDescriptorLimit)
{
    struct Case {
        unsigned long files;
        unsigned int limit;
    } cases[] = {{64, 8}, {256, 128}, {1024, 768}, {4096, 3072}, {20000, WebServer::kMaxConnections}};
    for (const Case& c : cases)
        EXPECT_EQ(WebServer::ConnectionLimit(c.files), c.limit) << c.files;
}

// 200 clients from the operator's own address hang with a request they
// never finish (or a handshake they never make): each waiting connection
// yields its place to a new one, so the operator's logins are all served.
TEST_F(WebHttp, CorrectLoginsAreServedWhile200SlowClientsHang)
{
    settings.SetPath("ssl.server.keys.path", tmp / "ssl/private");
    settings.SetPath("ssl.server.cert.path", tmp / "ssl/certs");
    tmp.Write("ssl/private/.keep", "");
    tmp.Write("ssl/certs/.keep", "");
    for (const bool https : {false, true}) {
        SCOPED_TRACE(https ? "HTTPS" : "HTTP");
        server.reset();
        Make(std::string(kCredentials) + (https ? "<EnableSSL GenKeyAndCert=\"true\">1</EnableSSL>" : ""));
        SignIn();
        Start();
        std::vector<int> slow;
        for (int i = 0; i < 200; ++i) {
            const int fd = SlowClient(port, https);
            ASSERT_GE(fd, 0) << i;
            slow.push_back(fd);
        }
        for (int login = 0; login < 12; ++login) {
            const HttpAnswer answer = Get("/qv7event.xml", https);
            EXPECT_EQ(answer.exitCode, 0) << login;
            EXPECT_EQ(answer.status, 200) << login;
        }
        // The first of the slow ones made room for the later ones.
        EXPECT_TRUE(EndedByServer(slow.front()));
        EXPECT_GE(server->ConnectionsYielded(), 150u);
        for (int fd : slow)
            ::close(fd);
    }
}

// A connection that brings no whole request within the bound is closed:
// one whose head never ends, one idle after its answer (keep-alive); one
// that sent its request in time is answered.
TEST_F(WebHttp, AConnectionWithoutAWholeRequestWithinTheBoundIsClosed)
{
    Make("");
    server->SetRequestBoundMs(300);
    Start();
    const int slow = SlowClient(port, false);
    ASSERT_GE(slow, 0);
    const int idle = HeldClient(1, port);
    ASSERT_GE(idle, 0);
    EXPECT_TRUE(EndedByServer(slow));
    EXPECT_TRUE(EndedByServer(idle));
    EXPECT_EQ(server->ConnectionsTimedOut(), 2u);
    EXPECT_EQ(server->ConnectionsYielded(), 0u);
    ::close(slow);
    ::close(idle);
    EXPECT_EQ(Get("/websocket.txt").status, 200);
}

// A wrong password's pause is taken without holding the daemon: a good
// request sent during it is answered at once.
TEST_F(WebHttp, AWrongPasswordsPauseHoldsNoOtherClient)
{
    // On one core, as on the board: the daemon runs one polling thread,
    // which a pause taken on it would hold.
    cpu_set_t cores;
    ASSERT_EQ(::sched_getaffinity(0, sizeof cores, &cores), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &cores)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(WebServer::PollingThreads(), 1u);
    Make(kCredentials);
    Start();
    std::atomic<bool> wrongAnswered{false};
    std::thread wrong = WrongLoginPausing(4000, &wrongAnswered);
    const auto before = std::chrono::steady_clock::now();
    const HttpAnswer good = Curl({"--digest", "-u", "operator:s3cret", Url("/websocket.txt")});
    EXPECT_EQ(good.status, 200);
    // Answered while the wrong one still waits out its pause.
    EXPECT_FALSE(wrongAnswered.load());
    wrong.join();
    EXPECT_GT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(3000));
    ::sched_setaffinity(0, sizeof cores, &cores);
}

// Files are served whole whatever their size: read at once up to a block,
// from their descriptor beyond it; a directory or a name with a "." or ".."
// component or a doubled "/" is no file to serve.
TEST_F(WebHttp, FilesOfEverySizeAreServedWhole)
{
    const std::size_t block = WebServer::kFileInMemory;
    std::vector<std::pair<std::string, std::string>> files;
    for (std::size_t size : {std::size_t{0}, block - 1, block, block + 1, 5 * block + 7}) {
        std::string body(size, 'a');
        for (std::size_t i = 0; i < size; ++i)
            body[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
        files.emplace_back("/f" + std::to_string(size) + ".txt", body);
        tmp.Write("www" + files.back().first, body);
    }
    ::mkdir((tmp / "www/sub").c_str(), 0755);
    tmp.Write("www/sub/in.txt", "inside");
    Make("");
    Start();
    for (const auto& file : files) {
        SCOPED_TRACE(file.first);
        const HttpAnswer answer = Get(file.first);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, file.second);
    }
    EXPECT_EQ(Get("/sub/in.txt").body, "inside");
    for (const char* path : {"/sub", "/sub/", "/sub//in.txt", "/sub/./in.txt", "/sub/../sub/in.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Get(path, false, {"--path-as-is"}).status, 404);
    }
}

// The deadline the web server reports to the main tick: a running server
// with nothing waiting needs no step; an event for its table is due at once
// until a step took it; a browser's output command wakes the sleeping tick
// and is due until a step passed it on.
TEST_F(WebHttp, ReportsItsNextStepToTheTick)
{
    Comment(1, 100, "DO-1");
    const uint32_t device = core.database->registerNewEventBuffer();
    Make(kCredentials);
    SignIn();
    Start();
    server->Process();
    EXPECT_EQ(server->NextDeadline(), StepSchedule::kNever);

    Database::SDigitalInput di;
    di.value = 2;
    core.database->addDigitalInput(1, di, true, server->getEventLogger());
    EXPECT_EQ(server->NextDeadline(), StepSchedule::kNow);
    for (int i = 0; i < 10 && server->NextDeadline() == StepSchedule::kNow; ++i)
        server->Process();
    EXPECT_EQ(server->NextDeadline(), StepSchedule::kNever);

    const std::string jar = tmp / "cookies";
    const std::string value = FormToken(jar);
    ASSERT_FALSE(value.empty());
    StepSchedule::Sleeper tick;
    tick.BeginPass();
    const auto before = StepSchedule::Clock::now();
    const HttpAnswer post = Get("/", false,
                                {"-c", jar, "-b", jar, "--data",
                                 "addressUp=DO-1&value=on&action=execute&token=" + value + "&type=DO&id=1"});
    ASSERT_EQ(post.status, 200);
    EXPECT_GE(tick.Reported(), before);
    EXPECT_LE(tick.Reported(), StepSchedule::Clock::now()) << "the command did not wake the tick";
    EXPECT_EQ(server->NextDeadline(), StepSchedule::kNow);
    server->Process();
    Database::SDigitalOutputCommand command;
    EXPECT_EQ(core.database->readDigitalOutputCommand(device, command), 1);
}

// An open session asks the tick for no step but the one that may expire
// it: a page polling the server with its cookie costs the main tick no
// wake-up beyond its heartbeat. A use of the session moves its expiry on.
TEST_F(WebHttp, AnOpenSessionAsksOnlyForTheStepThatExpiresIt)
{
    FakeClock clock;
    Make("");
    Start();
    server->Process();
    EXPECT_EQ(server->NextDeadline(), StepSchedule::kNever);
    const std::string jar = tmp / "cookies";
    ASSERT_EQ(Get("/qv7event.xml", false, {"-c", jar, "-b", jar}).status, 200);
    ASSERT_EQ(server->SessionsInUse(), 1u);
    server->Process();
    const std::chrono::milliseconds idle((WebServer::kSessionIdleSeconds + 1) * 1000);
    EXPECT_EQ(server->NextDeadline(), idle);

    // Used again after 30 s: still due when the first access may expire,
    // and that step leaves it be and reports its new expiry.
    clock.AdvanceMs(30000);
    ASSERT_EQ(Get("/qv7event.xml", false, {"-c", jar, "-b", jar}).status, 200);
    server->Process();
    EXPECT_EQ(server->NextDeadline(), idle - std::chrono::milliseconds(30000));
    clock.AdvanceMs(idle.count() - 30000 - 1);
    EXPECT_EQ(server->NextDeadline(), std::chrono::milliseconds(1));
    clock.AdvanceMs(1);
    EXPECT_EQ(server->NextDeadline(), StepSchedule::kNow);
    server->Process();
    EXPECT_EQ(server->SessionsInUse(), 1u);
    EXPECT_EQ(server->NextDeadline(), std::chrono::milliseconds(30000));

    clock.AdvanceMs(29999);
    server->Process();
    EXPECT_EQ(server->SessionsInUse(), 1u);
    clock.AdvanceMs(1);
    EXPECT_EQ(server->NextDeadline(), StepSchedule::kNow);
    server->Process();
    EXPECT_EQ(server->SessionsInUse(), 0u);
    EXPECT_EQ(server->NextDeadline(), StepSchedule::kNever);
}

// Each request the daemon's threads answer feeds the service manager's
// watchdog; a request held in its answer stops the feeding.
TEST_F(WebHttp, AHeldRequestStopsTheWatchdogFeeding)
{
    Make("");
    Start();
    std::thread client;
    HttpAnswer answer;
    ExpectAHeldLoopStopsTheFeeding("web-server", [&] { client = std::thread([&] { answer = Get("/"); }); });
    client.join();
    EXPECT_EQ(answer.exitCode, 0);
}

// The roles, judged by curl: the operator (User) and the viewer
// (ViewerUser, its password by HA1) each sign in with digest; every
// document answers each as its role allows. The viewer gets 403 on a
// command (even with the operator's token) and on the traffic
// and its export; the operator gets them all. A command refused for the role
// leaves nothing to run.
TEST_F(WebHttp, EachDocumentAndCommandAnswersAsTheRoleAllows)
{
    Comment(1, 100, "DO-1");
    const std::string viewerHa1 = Md5(std::string("watcher:") + kRealm + ":look");
    Make(std::string(kCredentials) + "<ViewerUser>watcher</ViewerUser><ViewerPasswordHa1>" + viewerHa1 +
         "</ViewerPasswordHa1>");
    Start();
    server->SetFailurePauseMs(0);
    struct Case {
        const char* path;
        int viewer;
        int operatorStatus;
    } cases[] = {
        {"/qv7event.xml?qh=0", 200, 200},
        {"/values.json?since=0", 200, 200},
        {"/objects.json", 200, 200},
        {"/plant.json", 200, 200},
        {"/qv7config.xml", 200, 200},
        {"/qv7log.xml?qh=0", 200, 200},
        {"/metrics", 200, 200},
        {"/qv7token.xml", 200, 200},
        {"/traffic.json?ch=chan_0&after=0", 403, 200},
        {"/traffic.pcapng?ch=chan_0", 403, 200},
    };
    for (const auto& [who, pass] : {std::pair<const char*, const char*>{"watcher", "look"}, {"operator", "s3cret"}}) {
        user = who;
        password = pass;
        const bool viewer = user == "watcher";
        for (const Case& c : cases)
            EXPECT_EQ(Get(c.path).status, viewer ? c.viewer : c.operatorStatus) << who << " " << c.path;
    }
    // The operator's token, sent by the viewer in its own session: refused
    // for the role before the token is looked at.
    const std::string jar = tmp / "cookies";
    user = "operator";
    password = "s3cret";
    const std::string token = FormToken(jar);
    ASSERT_FALSE(token.empty());
    auto post = [&](const std::string& body) { return Get("/", false, {"-c", jar, "-b", jar, "--data", body}).status; };
    const std::string command = "addressUp=DO-1&value=2&action=execute&token=" + token + "&type=DO&id=1";
    user = "watcher";
    password = "look";
    {
        LogCapture log;
        EXPECT_EQ(post(command), 403);
        EXPECT_TRUE(log.Contains("Output command refused: the viewer watcher may not command"));
    }
    EXPECT_EQ(server->Process(), CProtocol::PROCESS_EXCHANGE_COMPLETE);
    {
        LogCapture log;
        EXPECT_EQ(server->Process(), CProtocol::PROCESS_EXCHANGE_COMPLETE);
        EXPECT_FALSE(log.Contains("Output command from the browser"));
    }
    user = "operator";
    password = "s3cret";
    LogCapture log;
    EXPECT_EQ(post(command), 200);
    EXPECT_TRUE(log.Contains("Output command from the browser: DO 1 execute 2"));
}

// A viewer of the operator's name is no second user: the server does not
// start, and says why.
TEST_F(WebHttp, AViewerWithTheOperatorsNameKeepsTheServerFromStarting)
{
    Make(std::string(kCredentials) + "<ViewerUser>operator</ViewerUser><ViewerPasswordHa1>" +
         Md5(std::string("operator:") + kRealm + ":x") + "</ViewerPasswordHa1>");
    LogCapture log;
    server->Process();
    EXPECT_FALSE(server->IsRunning());
    EXPECT_TRUE(log.ContainsFragment("Web user operator without a usable password: the same name as the operator"));
}

// Alarms as the plant marks them (the protocol's Alarms element): a
// digital input alarms on, an analog input above a limit. Events raise and
// clear them; the list says raised, cleared, acknowledged, by whom, when;
// the operator acknowledges with the form token, the viewer may not;
// /metrics counts the unacknowledged ones.
TEST_F(WebHttp, AlarmsAreRaisedClearedAndAcknowledgedByTheOperator)
{
    Comment(0, 0, "DI-0");
    Comment(1, 1, "AI-1");
    const std::string viewerHa1 = Md5(std::string("watcher:") + kRealm + ":look");
    Make(std::string(kCredentials) + "<ViewerUser>watcher</ViewerUser><ViewerPasswordHa1>" + viewerHa1 +
         "</ViewerPasswordHa1><Alarms>di DI-0 on; ai AI-1 above 50; di DI-9 on; ai AI-1 sideways 3</Alarms>");
    Start();
    server->SetFailurePauseMs(0);
    auto& db = *core.database;
    auto& log = server->getEventLogger();
    Database::SDigitalInput di;
    di.value = 2;
    db.addDigitalInput(0, di, true, log);
    Database::SAnalogInput ai(70.0f, false, false, false, false, false);
    db.addAnalogInput(1, ai, true, log);
    server->pollEvents();
    SignIn();
    auto metric = [&] {
        std::smatch m;
        const std::string text = Get("/metrics").body;
        return std::regex_search(text, m, std::regex("\nkavexgw_web_alarms_unacknowledged (\\d+)\n")) ? m[1].str()
                                                                                                       : "none";
    };
    HttpAnswer list = Get("/alarms.json");
    ASSERT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("{\"unacknowledged\":2,\"active\":2,\"rules\":2,"), std::string::npos) << list.body;
    EXPECT_NE(list.body.find("\"kind\":\"AI\",\"i\":1,\"a\":\"AI-1\",\"rule\":\"ai AI-1 above 50\",\"value\":70"),
              std::string::npos)
        << list.body;
    EXPECT_EQ(metric(), "2");
    // The digital input goes off: its alarm is cleared, still to be
    // acknowledged.
    di.value = 1;
    db.addDigitalInput(0, di, true, log);
    server->pollEvents();
    list = Get("/alarms.json");
    EXPECT_NE(list.body.find("{\"unacknowledged\":2,\"active\":1,"), std::string::npos) << list.body;
    std::smatch id;
    ASSERT_TRUE(std::regex_search(list.body, id, std::regex("\"id\":(\\d+),\"kind\":\"DI\"")));

    const std::string jar = tmp / "cookies";
    auto ack = [&](const std::string& token, const std::string& alarm) {
        return Get("/", false, {"-c", jar, "-b", jar, "--data",
                                "type=ALARM&action=acknowledge&id=" + alarm + "&token=" + token})
            .status;
    };
    user = "watcher";
    password = "look";
    std::string token = FormToken(jar);
    EXPECT_EQ(ack(token, id[1]), 403);
    EXPECT_EQ(metric(), "2");
    SignIn();
    token = FormToken(jar);
    EXPECT_EQ(ack("BADBAD00", id[1]), 403);
    EXPECT_EQ(ack(token, id[1]), 200);
    EXPECT_EQ(ack(token, id[1]), 404);  // once only
    EXPECT_EQ(ack(token, "999"), 404);
    list = Get("/alarms.json");
    EXPECT_NE(list.body.find("{\"unacknowledged\":1,\"active\":1,"), std::string::npos) << list.body;
    EXPECT_TRUE(std::regex_search(list.body, std::regex("\"rule\":\"di DI-0 on\",\"value\":2,\"raised\":\\d+,"
                                                        "\"cleared\":[1-9]\\d*,\"acked\":[1-9]\\d*,\"by\":\"operator\"")))
        << list.body;
    EXPECT_EQ(metric(), "1");
}

// Without a web user nobody may acknowledge an alarm, whatever form token
// the client has (the token document is open to every loopback client).
TEST_F(WebHttp, WithoutAWebUserNoAlarmIsAcknowledged)
{
    Comment(0, 0, "DI-0");
    Make("<Alarms>di DI-0 on</Alarms>");
    Start();
    Database::SDigitalInput di;
    di.value = 2;
    core.database->addDigitalInput(0, di, true, server->getEventLogger());
    server->pollEvents();
    ASSERT_NE(Get("/alarms.json").body.find("{\"unacknowledged\":1,"), std::string::npos);
    const std::string jar = tmp / "cookies";
    const std::string token = FormToken(jar);
    ASSERT_FALSE(token.empty());
    const HttpAnswer ack =
        Get("/", false, {"-c", jar, "-b", jar, "--data", "type=ALARM&action=acknowledge&id=1&token=" + token});
    EXPECT_EQ(ack.status, 403);
    EXPECT_NE(Get("/alarms.json").body.find("{\"unacknowledged\":1,"), std::string::npos);
}

// The alarms and their acknowledgements outlive a restart: a new web server
// over the same data folder lists the same alarms, with their times and who
// acknowledged them, and no alarm is raised again for a condition that
// still holds.
TEST_F(WebHttp, AlarmsAndTheirAcknowledgementsSurviveARestart)
{
    settings.SetPath("var.kavex.path", tmp / "var");
    tmp.Write("var/.keep", "");
    Comment(0, 0, "DI-0");
    Comment(1, 1, "AI-1");
    const std::string setup = std::string(kCredentials) + "<Alarms>di DI-0 on; ai AI-1 above 50</Alarms>";
    Make(setup);
    Start();
    server->SetFailurePauseMs(0);
    auto& db = *core.database;
    Database::SDigitalInput di;
    di.value = 2;
    db.addDigitalInput(0, di, true, server->getEventLogger());
    Database::SAnalogInput ai(70.0f, false, false, false, false, false);
    db.addAnalogInput(1, ai, true, server->getEventLogger());
    server->pollEvents();
    SignIn();
    const std::string jar = tmp / "cookies";
    const std::string token = FormToken(jar);
    ASSERT_EQ(Get("/", false, {"-c", jar, "-b", jar, "--data", "type=ALARM&action=acknowledge&id=1&token=" + token})
                  .status,
              200);
    const std::string before = Get("/alarms.json").body;
    ASSERT_NE(before.find("\"acked\":"), std::string::npos);
    ASSERT_NE(before.find("\"by\":\"operator\""), std::string::npos) << before;

    server.reset();
    Make(setup);
    Start();
    // The same reading again after the restart: the active alarm holds.
    Database::SAnalogInput again(71.0f, false, false, false, false, false);
    db.addAnalogInput(1, again, true, server->getEventLogger());
    server->pollEvents();
    const std::string after = Get("/alarms.json").body;
    EXPECT_EQ(after, before);
}

// The page's road reads the event journal, which a flood overflows before
// the road takes the changes of two inputs that alarm: the analog input
// rises above its limit and the digital input goes on, later both go back,
// and each change goes with the flood's oldest events. The alarms follow
// the present values all the same, and the list says events were lost.
TEST_F(WebHttp, AlarmsFollowThePresentValuesWhenThePagesRoadLosesTheirEvents)
{
    Comment(0, 0, "DI-0");
    Comment(1, 1, "AI-1");
    Make("<Alarms>di DI-0 on; ai AI-1 above 1000</Alarms>");
    auto& db = *core.database;
    Database::Journal::JournalOptions small;
    small.capacityEvents = 100;
    small.capacityBytes = 64 << 10;
    small.segmentBytes = 2048;
    db.AttachJournal(std::make_shared<Database::Journal::EventJournal>(std::make_shared<MemoryJournalDisk>(), small,
                                                                       nullptr));
    // The web server goes before the journal does.
    struct Detach {
        std::unique_ptr<WebServer>& server;
        CDatabaseEngine& db;
        ~Detach()
        {
            server.reset();
            db.AttachJournal(nullptr);
        }
    } detach{server, db};
    const uint32_t buffer = server->getEventBufferId();
    db.setJournalRoad(buffer, "page", server->EventJournalKinds());
    Start();
    server->Process();
    auto& log = server->getEventLogger();
    auto flood = [&](float analog, uint8_t digital) {
        const uint64_t changes = db.journalNextSequence();
        Database::SAnalogInput ai(analog, false, false, false, false, false);
        db.addAnalogInput(1, ai, true, log);
        Database::SDigitalInput di;
        di.value = digital;
        db.addDigitalInput(0, di, true, log);
        for (int n = 0; n < 300; ++n) {
            Database::SAnalogInput other(static_cast<float>(n % 2), false, false, false, false, false);
            db.addAnalogInput(2, other, true, log);
        }
        // Both changes went before the road took them.
        ASSERT_GT(db.journalFirstSequence(), changes + 1);
        for (int n = 0; n < 1000 && db.getEventBufferCounts(buffer).backlog > 0; ++n)
            server->Process();
        ASSERT_EQ(db.getEventBufferCounts(buffer).backlog, 0u);
    };
    flood(1500, 2);
    const uint64_t lost = db.getEventBufferLost(buffer);
    ASSERT_GT(lost, 0u);
    std::string list = Get("/alarms.json").body;
    EXPECT_NE(list.find("{\"unacknowledged\":2,\"active\":2,\"rules\":2,\"lost\":" + std::to_string(lost) +
                        ",\"judged\":1"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("\"rule\":\"ai AI-1 above 1000\",\"value\":1500,"), std::string::npos) << list;
    EXPECT_NE(list.find("\"rule\":\"di DI-0 on\",\"value\":2,"), std::string::npos) << list;

    flood(20, 1);
    list = Get("/alarms.json").body;
    EXPECT_NE(list.find("{\"unacknowledged\":2,\"active\":0,"), std::string::npos) << list;
    EXPECT_GT(db.getEventBufferLost(buffer), lost);
}

// Without the event journal the page's road reads the image's event
// histories, and an object's own flood overruns its history: the alarm
// follows the present value at once, and what the history still holds for
// the road, older than that value, raises no alarm again.
TEST_F(WebHttp, AnAlarmFollowsThePresentValueWhenItsHistoryOverran)
{
    Comment(1, 1, "AI-1");
    Make("<Alarms>ai AI-1 above 1000</Alarms>");
    Start();
    server->Process();
    auto& db = *core.database;
    auto& log = server->getEventLogger();
    const uint32_t buffer = server->getEventBufferId();
    auto store = [&](float value) {
        Database::SAnalogInput ai(value, false, false, false, false, false);
        db.addAnalogInput(1, ai, true, log);
    };
    store(1500);
    server->Process();
    ASSERT_NE(Get("/alarms.json").body.find("\"active\":1,"), std::string::npos);
    for (int n = 1; n <= 2 * static_cast<int>(CDatabaseEngine::AnalogInputDepth); ++n)
        store(1500.0f + static_cast<float>(n));
    store(20);
    ASSERT_GT(db.getEventBufferLost(buffer), 0u);
    server->Process();
    EXPECT_NE(Get("/alarms.json").body.find("\"active\":0,"), std::string::npos) << Get("/alarms.json").body;
    for (int n = 0; n < 100 && db.getEventBufferCounts(buffer).backlog > 0; ++n)
        server->Process();
    const std::string list = Get("/alarms.json").body;
    EXPECT_NE(list.find("{\"unacknowledged\":1,\"active\":0,"), std::string::npos) << list;
}

// A control character in the path names no file: the daemon would hand on
// "/app.js%00.txt" as "/app.js".
TEST_F(WebHttp, APathWithAnEscapedControlCharacterServesNothing)
{
    Make("");
    Start();
    for (const char* path : {"/app.js%00.txt", "/app.js%00", "/app.js%0a", "/%00"}) {
        const HttpAnswer answer = Get(path);
        EXPECT_EQ(answer.status, 400) << path;
        EXPECT_EQ(answer.body.find("var a;"), std::string::npos) << path;
    }
    EXPECT_EQ(Get("/app.js").body, "var a;");
}

// The page's files are cacheable: each answer carries its validator and
// asks the browser to check it; the same validator gets 304 without the
// file, a changed file a new validator and the file.
TEST_F(WebHttp, StaticFilesAreAnsweredNotModifiedWhileTheyHold)
{
    Make("");
    Start();
    const HttpAnswer first = Get("/app.js");
    ASSERT_EQ(first.status, 200);
    EXPECT_TRUE(first.HasHeader("Cache-Control: no-cache")) << first.headers;
    std::smatch tag;
    ASSERT_TRUE(std::regex_search(first.headers, tag, std::regex("ETag: (\"[0-9a-f]+-[0-9a-f]+\")"))) << first.headers;
    const HttpAnswer again = Get("/app.js", false, {"-H", "If-None-Match: " + tag[1].str()});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    tmp.Write("www/app.js", "var a, b;");
    const HttpAnswer changed = Get("/app.js", false, {"-H", "If-None-Match: " + tag[1].str()});
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, "var a, b;");
}
