// TLS ports of the socket manager judged by an outside TLS implementation:
// openssl s_client plays the centre that connects to a TLS server port,
// openssl s_server the substation a TLS client port connects to. The
// certificates are made for the test run into a temporary folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "Listening.h"
#include "LoopbackPeer.h"
#include "TcpTestPort.h"
#include "TempDir.h"
#include "iec/link104/Apci.h"
#include "port/network/GnutlsLibrary.h"
#include "port/network/SocketManagerImpl.h"
#include "port/network/TcpIpClientSetup.h"
#include "port/network/TcpIpServerSetup.h"
#include "port/network/TlsSession.h"
#include "port/network/TlsSetup.h"

using Gateway::Port::Network::SocketManagerImpl;
using Gateway::Port::Network::TlsContext;
using Gateway::Port::Network::TlsSetup;
using Gateway::Port::Network::TlsSetupError;
using kavex::test::FreePort;
using kavex::test::LogCapture;
using kavex::test::TcpTestPort;
using kavex::test::TempDir;
using kavex::test::WaitUntil;

namespace {

// The certificates of the whole run, made once.
const TempDir& Certificates()
{
    // Removed with its files when the test program ends.
    static TempDir folder;
    static const bool made = [] {
        // The script lies beside this file.
        const std::string script = std::string(KAVEX_SOURCE_DIR) + "/tests/port/network/make-tls-certs.sh";
        const std::string command = "bash '" + script + "' '" + folder.Path() + "'";
        const bool ok = std::system(command.c_str()) == 0;
        if (!ok)
            ADD_FAILURE() << "certificates not made: " << command;
        return ok;
    }();
    (void)made;
    return folder;
}

std::string Cert(const std::string& name) { return Certificates() / name; }

// openssl as a peer, its standard input and output on pipes. Ended (only
// this child) when the object goes.
class OpensslPeer {
public:
    explicit OpensslPeer(std::vector<std::string> arguments)
    {
        // A peer that has ended must fail a write, not end the test program.
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        const std::string errors = Certificates() / ("openssl-" + std::to_string(++s_count) + ".err");
        m_errorFile = errors;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const int error = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(error, 2);
            close(in[1]);
            close(out[0]);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>("openssl"));
            for (std::string& a : arguments)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("openssl", argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        fcntl(m_out, F_SETFL, O_NONBLOCK);
    }
    ~OpensslPeer()
    {
        if (m_in >= 0)
            close(m_in);
        if (m_out >= 0)
            close(m_out);
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            kill(m_pid, SIGCONT);
            waitpid(m_pid, nullptr, 0);
        }
    }
    void Send(const std::string& bytes) { [[maybe_unused]] auto n = write(m_in, bytes.data(), bytes.size()); }
    // What the peer wrote to its output so far, waiting until it holds
    // count bytes or the time is up.
    std::string Received(std::size_t count, int timeoutMs = 5000)
    {
        WaitUntil(
            [&] {
                char chunk[512];
                ssize_t n;
                while ((n = read(m_out, chunk, sizeof chunk)) > 0)
                    m_received.append(chunk, static_cast<std::size_t>(n));
                return m_received.size() >= count;
            },
            timeoutMs);
        return m_received;
    }
    // What the peer wrote so far, waiting until it holds text or the time
    // is up.
    std::string ReceivedContaining(const std::string& text, int timeoutMs = 10000)
    {
        WaitUntil(
            [&] {
                Received(0, 0);
                return m_received.find(text) != std::string::npos;
            },
            timeoutMs);
        return m_received;
    }
    bool Ended()
    {
        int status = 0;
        return m_pid > 0 && waitpid(m_pid, &status, WNOHANG) == m_pid && (m_pid = -1, true);
    }
    std::string Errors() const { return TempDir::Read(m_errorFile); }
    // Stops the peer where it is: it reads and answers nothing until it
    // is ended.
    void Freeze()
    {
        if (m_pid > 0)
            kill(m_pid, SIGSTOP);
    }

private:
    static inline int s_count = 0;
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_received;
    std::string m_errorFile;
};

// A centre on GnuTLS that hands back what it receives record by record
// (gnutls_record_recv_packet gives one record's bytes a call), so a test
// sees where the gateway's records begin and end.
class RecordReader {
public:
    RecordReader(uint16_t number, const std::string& who)
    {
        gnutls_certificate_allocate_credentials(&m_credentials);
        gnutls_certificate_set_x509_key_file(m_credentials, Cert(who + ".pem").c_str(), Cert(who + ".key").c_str(),
                                             GNUTLS_X509_FMT_PEM);
        gnutls_init(&m_session, GNUTLS_CLIENT);
        gnutls_set_default_priority(m_session);
        gnutls_credentials_set(m_session, GNUTLS_CRD_CERTIFICATE, m_credentials);
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(number);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return;
        // A record the gateway does not finish in time ends the test, not
        // the wait.
        const timeval limit{10, 0};
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        gnutls_transport_set_int(m_session, m_socket);
        int result;
        do
            result = gnutls_handshake(m_session);
        while (result < 0 && gnutls_error_is_fatal(result) == 0);
        m_connected = result == GNUTLS_E_SUCCESS;
    }
    ~RecordReader()
    {
        if (m_connected)
            gnutls_bye(m_session, GNUTLS_SHUT_WR);
        if (m_socket >= 0)
            close(m_socket);
        gnutls_deinit(m_session);
        gnutls_certificate_free_credentials(m_credentials);
    }
    bool Connected() const { return m_connected; }
    const std::string& Error() const { return m_error; }
    // The bytes of the next record of application data; empty when none
    // came or the connection failed.
    std::string Next()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            gnutls_packet_t packet = nullptr;
            const ssize_t result = gnutls_record_recv_packet(m_session, &packet);
            if (result > 0) {
                gnutls_datum_t data{};
                gnutls_packet_get(packet, &data, nullptr);
                std::string record(reinterpret_cast<const char*>(data.data), data.size);
                gnutls_packet_deinit(packet);
                return record;
            }
            if (packet != nullptr)
                gnutls_packet_deinit(packet);
            // A TLS 1.3 session ticket or another handshake message (GnuTLS
            // may then say "again" on a blocking socket too): read on, up to
            // the socket's time limit.
            if (result < 0 && gnutls_error_is_fatal(static_cast<int>(result)) == 0 &&
                std::chrono::steady_clock::now() < end)
                continue;
            m_error = result == 0 ? "the connection ended" : gnutls_strerror(static_cast<int>(result));
            return {};
        }
    }

private:
    gnutls_certificate_credentials_t m_credentials = nullptr;
    gnutls_session_t m_session = nullptr;
    int m_socket = -1;
    bool m_connected = false;
    std::string m_error;
};

// The socket manager with every wait of its thread written down: how many
// descriptors the pass watched and how long it asked to wait for them.
class WaitRecordingManager : public SocketManagerImpl {
public:
    struct Wait {
        std::size_t descriptors;
        int timeoutMs;
    };
    static constexpr int IdleWaitMs = static_cast<int>(IdlePassTimeoutMs);

    // The socket thread calls Poll until it is joined.
    ~WaitRecordingManager() override { Join(); }

    std::vector<Wait> Waits()
    {
        std::lock_guard<std::mutex> hold(m_waitLock);
        return m_waits;
    }

protected:
    int Poll(pollfd* descriptors, std::size_t count, int timeoutMs) override
    {
        {
            std::lock_guard<std::mutex> hold(m_waitLock);
            m_waits.push_back(Wait{count, timeoutMs});
        }
        return SocketManagerImpl::Poll(descriptors, count, timeoutMs);
    }

private:
    std::mutex m_waitLock;
    std::vector<Wait> m_waits;
};

// The gateway's TLS setup: its own certificate, the test CA and its
// revocation list.
std::shared_ptr<TlsSetup> GatewayTls(const std::string& own = "gateway")
{
    auto tls = std::make_shared<TlsSetup>();
    tls->ca = Cert("ca.pem");
    tls->certificate = Cert(own + ".pem");
    tls->key = Cert(own + ".key");
    tls->crl = Cert("crl.pem");
    return tls;
}

// A 104 STARTDT act and its confirmation: the first bytes of the road.
const std::string StartDtAct("\x68\x04\x07\x00\x00\x00", 6);
const std::string StartDtCon("\x68\x04\x0B\x00\x00\x00", 6);

class TlsPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Certificates();
        // TLS judges the certificates by this clock: at the real time, after
        // the authority's certificate was made.
        m_clock.Set(timeval{std::time(nullptr), 0});
        auto manager = std::make_unique<WaitRecordingManager>();
        m_waits = manager.get();
        m_manager = std::move(manager);
        m_manager->SetListenAddress("127.0.0.1");
        m_manager->SetSelectTimeout(20);
    }
    void TearDown() override
    {
        m_manager->RequestStop();
        m_manager->Join();
        m_manager.reset();
    }

    TcpTestPort& Server(uint16_t number, std::shared_ptr<const TlsSetup> tls)
    {
        auto setup = TcpTestPort::Server(number, "0.0.0.0");
        static_cast<Gateway::Port::Network::TcpIpServerSetup&>(*setup).SetTls(std::move(tls));
        m_ports.emplace_back(std::make_unique<TcpTestPort>(m_manager.get(), std::move(setup), "test.tls.port"));
        return *m_ports.back();
    }
    // A server port, started and listening.
    TcpTestPort& Listening(uint16_t number, std::shared_ptr<const TlsSetup> tls)
    {
        TcpTestPort& port = Server(number, std::move(tls));
        port.port->Configure();
        m_manager->Start();
        EXPECT_TRUE(WaitUntil([&] { return m_manager->ListenerCount() == 1; }));
        return port;
    }
    // A fresh manager without ports, the log emptied: the next case of a table.
    void Restart()
    {
        TearDown();
        m_ports.clear();
        m_log.Clear();
        SetUp();
    }
    TcpTestPort& Client(uint16_t number, std::shared_ptr<const TlsSetup> tls)
    {
        auto setup = TcpTestPort::Client("127.0.0.1", number);
        static_cast<Gateway::Port::Network::TcpIpClientSetup&>(*setup).SetTls(std::move(tls));
        m_ports.emplace_back(std::make_unique<TcpTestPort>(m_manager.get(), std::move(setup), "test.tls.port"));
        return *m_ports.back();
    }
    // Every captured line, for a failure's message.
    std::string AllLog()
    {
        std::string all;
        for (const auto& line : m_log.Lines())
            all += line.level + " " + line.message + "\n";
        return all;
    }
    std::vector<std::string> Lines(const std::string& level)
    {
        std::vector<std::string> lines;
        for (const auto& line : m_log.Lines())
            if (line.level == level)
                lines.push_back(line.message);
        return lines;
    }

    kavex::test::FakeClock m_clock;
    LogCapture m_log{"test.tls"};
    std::list<std::unique_ptr<TcpTestPort>> m_ports;
    std::unique_ptr<SocketManagerImpl> m_manager;
    WaitRecordingManager* m_waits = nullptr;
};

std::vector<std::string> ClientArguments(uint16_t number, const std::string& who)
{
    std::vector<std::string> arguments = {"s_client", "-connect", "127.0.0.1:" + std::to_string(number),
                                          "-CAfile", Cert("ca.pem"), "-verify_return_error", "-quiet"};
    if (!who.empty()) {
        arguments.insert(arguments.end(), {"-cert", Cert(who + ".pem"), "-key", Cert(who + ".key")});
    }
    return arguments;
}

// s_client as a centre that keeps its session in a file (-sess_out) or
// resumes the session kept there (-sess_in); not quiet, so it prints
// whether the session is new or reused.
std::vector<std::string> ResumingCentre(uint16_t number, const std::string& who, const char* option,
                                        const std::string& session)
{
    return {"s_client", "-connect", "127.0.0.1:" + std::to_string(number), "-CAfile", Cert("ca.pem"), "-cert",
            Cert(who + ".pem"), "-key", Cert(who + ".key"), option, session};
}

// Once openssl's session file holds a whole session, copies it to a file
// that nothing writes again and answers true. openssl writes its file anew
// (truncated, then written) for every ticket it receives, and the gateway
// sends two: a peer ended between the truncation and the write leaves a
// file that the next centre cannot resume from. Centres resume from the
// copy.
bool KeepSession(const std::string& written, const std::string& kept)
{
    const std::string text = TempDir::Read(written);
    const std::string end = "-----END SSL SESSION PARAMETERS-----\n";
    if (text.rfind("-----BEGIN SSL SESSION PARAMETERS-----\n", 0) != 0 || text.find(end) == std::string::npos)
        return false;
    std::ofstream out(kept, std::ios::binary | std::ios::trunc);
    out << text.substr(0, text.find(end) + end.size());
    out.close();
    return static_cast<bool>(out);
}

} // namespace

TEST_F(TlsPortTest, VerifiedCentreReachesTheServerPortBothWays)
{
    const uint16_t number = FreePort();
    TcpTestPort& port = Listening(number, GatewayTls());

    OpensslPeer centre(ClientArguments(number, "centre"));
    centre.Send(StartDtAct);
    ASSERT_TRUE(WaitUntil([&] { return port.in.Size() == StartDtAct.size(); })) << centre.Errors();
    EXPECT_EQ(StartDtAct, port.TakeIn());
    EXPECT_EQ(1, port.opened.load());
    port.Write(StartDtCon);
    EXPECT_EQ(StartDtCon, centre.Received(StartDtCon.size()));
    EXPECT_TRUE(m_log.Contains("Incoming connection from 127.0.0.1 established."));
    EXPECT_TRUE(Lines("WARN").empty());
    EXPECT_TRUE(Lines("ERROR").empty());
}

// The port's protocol frames leave one to a TLS record, also where the
// socket manager's block taken from the out buffer ends inside a frame: the
// rest of that frame is a record of its own and every frame behind it keeps
// its own. (A peer that takes one frame per wake-up of its socket would find
// the frames behind the cut inside a record it has read, and wait.)
TEST_F(TlsPortTest, EveryFrameLeavesInARecordOfItsOwnAlsoWhereABlockCutsIt)
{
    const uint16_t number = FreePort();
    TcpTestPort& port = Listening(number, GatewayTls());
    port.port->SetFrameLength(&Iec::Apci::FrameLength);
    RecordReader centre(number, "centre");
    ASSERT_TRUE(centre.Connected());
    ASSERT_TRUE(WaitUntil([&] { return port.opened == 1; })) << AllLog();
    // About 40 KB of frames of 6 to 255 bytes, written at once: the socket
    // manager takes them in more than one block, and its first block (16 KB
    // less one byte) ends one byte into a frame, before the frame's length.
    // Past its first, no octet of a frame is the start octet (0x68).
    std::string frames;
    std::vector<std::size_t> ends;
    for (int i = 0; frames.size() < 40000; ++i) {
        uint8_t length = static_cast<uint8_t>(4 + (i * 37) % 250);
        if (length == 0x68)
            ++length;
        frames += '\x68';
        frames += static_cast<char>(length);
        frames.append(length, static_cast<char>(0x11 + i % 0x50));
        ends.push_back(frames.size());
    }
    port.Write(frames);
    // Each record is one whole frame.
    std::string received;
    while (received.size() < frames.size()) {
        const std::string record = centre.Next();
        ASSERT_FALSE(record.empty()) << centre.Error() << " after " << received.size() << " of " << frames.size()
                                     << " bytes\n"
                                     << AllLog();
        const std::size_t from = received.size(), to = from + record.size();
        const std::size_t frameEnd = *std::upper_bound(ends.begin(), ends.end(), from);
        ASSERT_EQ(frameEnd, to) << "the record of bytes " << from << " to " << to << " is not one frame";
        received += record;
    }
    EXPECT_EQ(frames, received);
}

// Every centre the gateway must not admit: refused in the handshake with
// one WARN that says why, and not one byte reaches the port, nor is the
// port told of a connection. A second try within the minute is not logged
// again; a minute later it is.
TEST_F(TlsPortTest, EveryUnfitCentreIsRefusedWithOneWarnAndNoByteReachesThePort)
{
    struct Case {
        const char* name;
        std::vector<std::string> extra;  // appended to s_client's arguments
        const char* who;                 // the centre's certificate, "" none
        std::vector<std::string> peerNames;
        const char* reason;              // a fragment of the WARN
    } const cases[] = {
        {"no client certificate", {}, "", {}, "refused"},
        {"certificate of another CA", {}, "stranger", {}, "refused: certificate of"},
        {"expired certificate", {}, "expired", {}, "expired"},
        {"revoked certificate", {}, "revoked", {}, "revoked"},
        {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "centre", {}, "refused"},
        {"TLS 1.2 with CBC suites only", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA"},
         "centre", {}, "refused"},
        {"name not among the allowed peers", {}, "centre", {"other-centre.test"}, "not one of the allowed peers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        auto tls = GatewayTls();
        tls->peerNames = c.peerNames;
        const uint16_t number = FreePort();
        TcpTestPort& port = Listening(number, tls);

        for (int attempt = 0; attempt < 2; ++attempt) {
            std::vector<std::string> arguments = ClientArguments(number, c.who);
            arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
            OpensslPeer centre(arguments);
            centre.Send(StartDtAct);
            EXPECT_TRUE(WaitUntil([&] { return centre.Ended(); })) << centre.Errors();
        }
        ASSERT_TRUE(WaitUntil([&] { return !Lines("WARN").empty(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::vector<std::string> warns = Lines("WARN");
        ASSERT_EQ(1u, warns.size());
        EXPECT_NE(std::string::npos, warns[0].find("TLS connection from 127.0.0.1 refused")) << warns[0];
        EXPECT_NE(std::string::npos, warns[0].find(c.reason)) << warns[0];
        EXPECT_TRUE(Lines("ERROR").empty());
        EXPECT_EQ(0, port.opened.load());
        EXPECT_EQ(0u, port.in.Size());
        EXPECT_FALSE(port.port->IsOpen());

        // A minute later the next refusal is logged again, with the count.
        m_clock.Advance(61LL * 1000 * 1000);
        {
            std::vector<std::string> arguments = ClientArguments(number, c.who);
            arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
            OpensslPeer centre(arguments);
            EXPECT_TRUE(WaitUntil([&] { return centre.Ended(); }));
        }
        ASSERT_TRUE(WaitUntil([&] { return Lines("WARN").size() == 2; }));
        EXPECT_NE(std::string::npos, Lines("WARN")[1].find("(1 more refused in the last minute)"))
            << Lines("WARN")[1];
        EXPECT_EQ(0, port.opened.load());
    }
}

TEST_F(TlsPortTest, AllowedPeerNamesAdmitByNameOrFingerprint)
{
    // The centre's certificate fingerprint as openssl computes it.
    const std::string fingerprintFile = Certificates() / "centre.sha256";
    const std::string command = "openssl x509 -in '" + Cert("centre.pem") +
                                "' -noout -fingerprint -sha256 | cut -d= -f2 > '" + fingerprintFile + "'";
    ASSERT_EQ(0, std::system(command.c_str()));
    std::string fingerprint = TempDir::Read(fingerprintFile);
    fingerprint.erase(fingerprint.find_last_not_of("\n") + 1);
    for (const std::string& allowed : {std::string("centre.test"), std::string("CN=centre.test,O=Test Grid"),
                                       std::string("O = Test Grid, CN = centre.test"),
                                       "SHA256:" + fingerprint}) {
        SCOPED_TRACE(allowed);
        Restart();
        auto tls = GatewayTls();
        tls->peerNames = {"someone-else.test", allowed};
        const uint16_t number = FreePort();
        TcpTestPort& port = Listening(number, tls);
        OpensslPeer centre(ClientArguments(number, "centre"));
        centre.Send(StartDtAct);
        EXPECT_TRUE(WaitUntil([&] { return port.in.Size() == StartDtAct.size(); })) << centre.Errors();
        EXPECT_EQ(1, port.opened.load());
    }
}

TEST_F(TlsPortTest, ClientPortTalksToAVerifiedSubstationAndRefusesAnUnknownOne)
{
    // A substation with the CA's certificate.
    {
        const uint16_t number = FreePort();
        OpensslPeer station({"s_server", "-accept", "127.0.0.1:" + std::to_string(number), "-cert",
                             Cert("gateway.pem"), "-key", Cert("gateway.key"), "-CAfile", Cert("ca.pem"),
                             "-Verify", "1", "-verify_return_error", "-quiet", "-naccept", "1"});
        ASSERT_TRUE(kavex::test::WaitListening(number)) << station.Errors();
        TcpTestPort& port = Client(number, GatewayTls("centre"));
        port.port->Configure();
        m_manager->Start();
        ASSERT_TRUE(WaitUntil([&] { return port.port->IsOpen(); })) << station.Errors();
        port.Write(StartDtAct);
        EXPECT_EQ(StartDtAct, station.Received(StartDtAct.size())) << station.Errors();
        station.Send(StartDtCon);
        EXPECT_TRUE(WaitUntil([&] { return port.in.Size() == StartDtCon.size(); }));
        EXPECT_EQ(StartDtCon, port.TakeIn());
        EXPECT_TRUE(Lines("WARN").empty());
    }
    Restart();
    // A substation whose certificate another CA signed.
    {
        const uint16_t number = FreePort();
        OpensslPeer station({"s_server", "-accept", "127.0.0.1:" + std::to_string(number), "-cert",
                             Cert("stranger.pem"), "-key", Cert("stranger.key"), "-CAfile", Cert("ca.pem"),
                             "-quiet", "-naccept", "1"});
        ASSERT_TRUE(kavex::test::WaitListening(number)) << station.Errors();
        TcpTestPort& port = Client(number, GatewayTls("centre"));
        port.port->Configure();
        m_manager->Start();
        ASSERT_TRUE(WaitUntil([&] { return !Lines("WARN").empty(); })) << station.Errors();
        EXPECT_NE(std::string::npos, Lines("WARN")[0].find("TLS connection to 127.0.0.1:" + std::to_string(number) +
                                                           " refused: certificate of"))
            << Lines("WARN")[0];
        EXPECT_EQ(0, port.opened.load());
        port.Write(StartDtAct);
        EXPECT_EQ("", station.Received(1, 300));
    }
}

TEST_F(TlsPortTest, KeyReadableByOthersIsASetupFaultAndThePortStaysDown)
{
    TempDir dir;
    const std::string key = dir.Write("gateway.key", TempDir::Read(Cert("gateway.key")));
    ASSERT_EQ(0, chmod(key.c_str(), 0640));
    auto tls = GatewayTls();
    tls->key = key;
    EXPECT_THROW(TlsContext(*tls, true), TlsSetupError);

    TcpTestPort& port = Server(FreePort(), tls);
    port.port->Configure();
    m_manager->Start();
    ASSERT_TRUE(WaitUntil([&] { return !Lines("ERROR").empty(); }));
    EXPECT_NE(std::string::npos, Lines("ERROR")[0].find("is accessible by group or others (mode 0640)"))
        << Lines("ERROR")[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0u, m_manager->ListenerCount());
    EXPECT_EQ(1u, Lines("ERROR").size());

    ASSERT_EQ(0, chmod(key.c_str(), 0600));
    EXPECT_NO_THROW(TlsContext(*tls, true));
}

// GnuTLS is loaded with the first TLS port: where it cannot be, the port is
// a setup fault that names the package, and the real library serves the
// next port again.
TEST(TlsContext, WithoutTheTlsLibraryAPortIsASetupFaultNamingItsPackage)
{
    Certificates();
    const std::string real = Gateway::Port::Network::SetGnutlsFile("libkavex-absent-tls.so.30");
    std::string error;
    try {
        TlsContext context(*GatewayTls(), true);
    } catch (const TlsSetupError& e) {
        error = e.what();
    }
    Gateway::Port::Network::SetGnutlsFile(real);
    EXPECT_EQ(error.rfind("cannot load the TLS library libkavex-absent-tls.so.30 (package libgnutls30): ", 0), 0u)
        << error;
    EXPECT_NO_THROW(TlsContext(*GatewayTls(), true));
}

TEST(TlsContext, CertificateEndingWithin30DaysIsOneWarnADay)
{
    Certificates();
    auto tls = GatewayTls("soon");
    TlsContext context(*tls, true);
    const std::time_t now = std::time(nullptr);
    const auto first = context.ExpiryWarning(now);
    ASSERT_TRUE(first.has_value());
    // Made with ten days to run a moment ago: ten days, or nine and some hours.
    EXPECT_TRUE(first->find("expires in 9 days") != std::string::npos ||
                first->find("expires in 10 days") != std::string::npos)
        << *first;
    EXPECT_FALSE(context.ExpiryWarning(now + 3600).has_value());
    EXPECT_TRUE(context.ExpiryWarning(now + 86400).has_value());
    EXPECT_NE(std::string::npos, context.ExpiryWarning(now + 20 * 86400)->find("has expired"));

    TlsContext lasting(*GatewayTls("gateway"), true);
    EXPECT_FALSE(lasting.ExpiryWarning(now).has_value());
}

// The session keys are renewed once the interval has passed: a TLS 1.3 key
// update (ours, and the peer's on our request), seen in openssl's message
// trace, and the bytes keep flowing both ways in the new keys. A TLS 1.2
// session is renegotiated: the gateway asks the centre for it.
TEST_F(TlsPortTest, KeysAreRenewedAfterTheRekeyInterval)
{
    struct Case {
        const char* version;
        const char* message;  // in openssl's trace once the keys are renewed
        bool renewed;
    } const cases[] = {{"-tls1_3", "KeyUpdate", true}, {"-tls1_2", "HelloRequest", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        Restart();
        auto tls = GatewayTls();
        tls->rekeyMinutes = 30;
        const uint16_t number = FreePort();
        TcpTestPort& port = Listening(number, tls);
        const std::string trace = Certificates() / (std::string("trace") + c.version);
        std::vector<std::string> arguments = ClientArguments(number, "centre");
        arguments.insert(arguments.end(), {c.version, "-msg", "-msgfile", trace});
        OpensslPeer centre(arguments);
        centre.Send(StartDtAct);
        ASSERT_TRUE(WaitUntil([&] { return port.in.Size() == StartDtAct.size(); })) << centre.Errors();
        port.TakeIn();
        port.Write(StartDtCon);
        ASSERT_EQ(StartDtCon, centre.Received(StartDtCon.size()));
        EXPECT_EQ(std::string::npos, TempDir::Read(trace).find(c.message));

        m_clock.Advance(31LL * 60 * 1000 * 1000);
        const std::string testFrAct("\x68\x04\x43\x00\x00\x00", 6);
        port.Write(testFrAct);
        EXPECT_EQ(StartDtCon + testFrAct, centre.Received(StartDtCon.size() + testFrAct.size())) << [&] {
            std::string all = TempDir::Read(trace) + centre.Errors();
            for (const auto& line : m_log.Lines())
                all += line.level + " " + line.message + "\n";
            return all;
        }();
        EXPECT_EQ(c.renewed,
                  WaitUntil([&] { return TempDir::Read(trace).find(c.message) != std::string::npos; }, 1000))
            << TempDir::Read(trace);
        // The peer's bytes after the renewal.
        const std::string testFrCon("\x68\x04\x83\x00\x00\x00", 6);
        centre.Send(testFrCon);
        EXPECT_TRUE(WaitUntil([&] { return port.in.Size() == testFrCon.size(); })) << [&] {
            std::string all;
            for (const auto& line : m_log.Lines())
                all += line.level + " " + line.message + "\n";
            return all;
        }();
        EXPECT_EQ(testFrCon, port.TakeIn());
        port.Write(testFrAct);
        EXPECT_EQ(StartDtCon + testFrAct + testFrAct, centre.Received(StartDtCon.size() + 2 * testFrAct.size()));
        EXPECT_TRUE(Lines("WARN").empty());
        EXPECT_EQ(1, port.opened.load());
    }
}

// A client port offers its last session to the server again; the server
// port resumes a session of its own tickets.
TEST_F(TlsPortTest, SessionsAreResumed)
{
    LogCapture debug{"test.tls"};
    {
        const uint16_t number = FreePort();
        OpensslPeer station({"s_server", "-accept", "127.0.0.1:" + std::to_string(number), "-cert",
                             Cert("substation.pem"), "-key", Cert("substation.key"), "-CAfile", Cert("ca.pem"),
                             "-Verify", "1", "-verify_return_error", "-quiet", "-naccept", "2"});
        ASSERT_TRUE(kavex::test::WaitListening(number)) << station.Errors();
        TcpTestPort& port = Client(number, GatewayTls("centre"));
        port.port->Configure();
        m_manager->Start();
        ASSERT_TRUE(WaitUntil([&] { return port.port->IsOpen(); })) << station.Errors();
        // The ticket of a TLS 1.3 session comes after the handshake, before
        // the station's first bytes: once the port has read those, it holds
        // the ticket, however late its reading thread ran.
        port.Write(StartDtAct);
        EXPECT_EQ(StartDtAct, station.Received(StartDtAct.size()));
        station.Send(StartDtCon);
        ASSERT_TRUE(WaitUntil([&] { return port.in.Size() == StartDtCon.size(); })) << station.Errors();
        EXPECT_EQ(StartDtCon, port.TakeIn());
        port.port->Close("test");
        // The retry delay runs on the test's clock.
        ASSERT_TRUE(WaitUntil([&] { return port.closed == 1; }));
        m_clock.Advance(2LL * 1000 * 1000);
        ASSERT_TRUE(WaitUntil([&] { return port.opened == 2; })) << station.Errors() << [&] {
            std::string all;
            for (const auto& line : m_log.Lines())
                all += line.level + " " + line.message + "\n";
            return all;
        }();
        EXPECT_TRUE(WaitUntil([&] { return debug.ContainsFragment(", resumed"); }));
    }
    Restart();
    {
        const uint16_t number = FreePort();
        TcpTestPort& port = Listening(number, GatewayTls());
        const std::string written = Certificates() / "centre.session";
        const std::string session = Certificates() / "centre.kept.session";
        ::unlink(written.c_str());
        ::unlink(session.c_str());
        {
            OpensslPeer centre(ResumingCentre(number, "centre", "-sess_out", written));
            // The ticket comes after the handshake; openssl keeps it then.
            EXPECT_NE(std::string::npos, centre.ReceivedContaining("New, TLSv1.3").find("New, TLSv1.3"));
            EXPECT_TRUE(WaitUntil([&] { return KeepSession(written, session); })) << centre.Errors();
        }
        // The port serves one connection at a time: the next centre comes
        // once it has seen this one go.
        ASSERT_TRUE(WaitUntil([&] { return port.closed == 1; }));
        OpensslPeer centre(ResumingCentre(number, "centre", "-sess_in", session));
        const std::string out = centre.ReceivedContaining("Reused, TLSv1.3");
        EXPECT_NE(std::string::npos, out.find("Reused, TLSv1.3")) << out;
        centre.Send(StartDtAct);
        EXPECT_TRUE(WaitUntil([&] { return port.opened == 2 && port.in.Size() == StartDtAct.size(); }));
    }
}

// A resumed session is admitted only while the certificate of the session
// it resumes still is: a centre whose certificate has expired since its
// full handshake is refused, though the resumption itself went through.
TEST_F(TlsPortTest, AResumedSessionIsRefusedOnceThePeersCertificateHasExpired)
{
    const uint16_t number = FreePort();
    TcpTestPort& port = Listening(number, GatewayTls());
    const std::string written = Certificates() / "ending.session";
    const std::string session = Certificates() / "ending.kept.session";
    ::unlink(written.c_str());
    ::unlink(session.c_str());
    // What the port's log says, for a failure's message.
    const auto log = [&] {
        std::string all;
        for (const auto& line : m_log.Lines())
            all += line.level + " " + line.message + "\n";
        return all;
    };
    {
        OpensslPeer centre(ResumingCentre(number, "ending", "-sess_out", written));
        centre.ReceivedContaining("New, TLSv1.3");
        ASSERT_TRUE(WaitUntil([&] { return KeepSession(written, session); })) << centre.Errors();
        ASSERT_TRUE(WaitUntil([&] { return port.opened == 1; }));
    }
    // Each centre comes once the port has seen the one before it go: the
    // port serves one connection at a time.
    ASSERT_TRUE(WaitUntil([&] { return port.closed == 1; })) << log();
    // Resumed within the certificate's time: admitted.
    {
        OpensslPeer centre(ResumingCentre(number, "ending", "-sess_in", session));
        const std::string out = centre.ReceivedContaining("Reused, TLSv1.3");
        EXPECT_NE(std::string::npos, out.find("Reused, TLSv1.3")) << out << centre.Errors() << log();
        EXPECT_TRUE(WaitUntil([&] { return port.opened == 2; })) << log();
    }
    ASSERT_TRUE(WaitUntil([&] { return port.closed == 2; })) << log();
    // Two hours on the certificate has expired; the session's ticket is
    // still good.
    m_clock.Advance(2LL * 3600 * 1000 * 1000);
    OpensslPeer centre(ResumingCentre(number, "ending", "-sess_in", session));
    centre.Send(StartDtAct);
    EXPECT_NE(std::string::npos, centre.ReceivedContaining("Reused, TLSv1.3").find("Reused, TLSv1.3"));
    EXPECT_TRUE(WaitUntil([&] { return centre.Ended(); })) << centre.Errors();
    ASSERT_TRUE(WaitUntil([&] { return !Lines("WARN").empty(); }));
    EXPECT_NE(std::string::npos, Lines("WARN")[0].find("TLS connection from 127.0.0.1 refused")) << Lines("WARN")[0];
    EXPECT_NE(std::string::npos, Lines("WARN")[0].find("expired")) << Lines("WARN")[0];
    EXPECT_EQ(2, port.opened.load());
    EXPECT_EQ(0u, port.in.Size());
}

// A port admits the TLS versions its setup allows and no other.
TEST_F(TlsPortTest, APortAdmitsOnlyItsVersions)
{
    struct Case {
        bool tls12, tls13;   // the port's versions
        const char* client;  // s_client's version option
        bool admitted;
    } const cases[] = {
        {false, true, "-tls1_2", false},
        {false, true, "-tls1_3", true},
        {true, false, "-tls1_3", false},
        {true, false, "-tls1_2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tls12 ? "1.2" : "1.3") + " port, client " + c.client);
        Restart();
        auto tls = GatewayTls();
        tls->tls12 = c.tls12;
        tls->tls13 = c.tls13;
        const uint16_t number = FreePort();
        TcpTestPort& port = Listening(number, tls);
        std::vector<std::string> arguments = ClientArguments(number, "centre");
        arguments.push_back(c.client);
        OpensslPeer centre(arguments);
        centre.Send(StartDtAct);
        if (c.admitted) {
            EXPECT_TRUE(WaitUntil([&] { return port.in.Size() == StartDtAct.size(); })) << centre.Errors();
            EXPECT_TRUE(Lines("WARN").empty());
        } else {
            EXPECT_TRUE(WaitUntil([&] { return centre.Ended(); })) << centre.Errors();
            EXPECT_TRUE(WaitUntil([&] { return !Lines("WARN").empty(); }));
            EXPECT_EQ(0, port.opened.load());
            EXPECT_EQ(0u, port.in.Size());
        }
    }
}

// A peer that opens a connection and says nothing is dropped after the
// handshake's time, with one WARN.
TEST_F(TlsPortTest, AStalledHandshakeIsDropped)
{
    const uint16_t number = FreePort();
    TcpTestPort& port = Listening(number, GatewayTls());
    kavex::test::PeerSocket silent = kavex::test::PeerSocket::Connect(number);
    ASSERT_TRUE(silent.IsValid());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(Lines("WARN").empty());
    m_clock.Advance(11LL * 1000 * 1000);
    ASSERT_TRUE(WaitUntil([&] { return !Lines("WARN").empty(); }));
    EXPECT_EQ("TLS connection from 127.0.0.1 refused: handshake not completed within 10 seconds", Lines("WARN")[0]);
    EXPECT_TRUE(silent.WaitClosed());
    EXPECT_EQ(0, port.opened.load());
}

// With nothing connected a TLS server port costs its thread no more passes
// than a plain one: the thread waits a second for what wakes it, not the
// select timeout (20 ms here, 30 ms in the gateway: 3,000 and 2,000 passes a
// minute for nothing). A handshake under way brings the short wait back, so
// its deadline is kept (AStalledHandshakeIsDropped), and its end lets the
// thread idle again. Each wait is read as the thread asked for it, so no
// figure depends on how fast the machine runs.
TEST_F(TlsPortTest, ANetworkPortWithNothingConnectedAsksForNoMorePassesThanAPlainOne)
{
    // The first wait after the given index whose poll set holds count
    // descriptors (the wake event, the listener and a handshake's socket).
    auto waitWith = [&](std::size_t count, std::size_t after, std::size_t* index = nullptr) {
        WaitRecordingManager::Wait found{0, -2};
        EXPECT_TRUE(WaitUntil([&] {
            const auto waits = m_waits->Waits();
            for (std::size_t i = after; i < waits.size(); ++i)
                if (waits[i].descriptors == count) {
                    found = waits[i];
                    if (index != nullptr)
                        *index = i;
                    return true;
                }
            return false;
        })) << "no wait over " << count << " descriptors";
        return found.timeoutMs;
    };
    auto passesAMinute = [](int timeoutMs) { return timeoutMs <= 0 ? 60000 : (60000 + timeoutMs - 1) / timeoutMs; };

    int plain = 0;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS server port" : "plain server port");
        Restart();
        const uint16_t number = FreePort();
        TcpTestPort& port = Listening(number, tls ? GatewayTls() : nullptr);
        const int idle = waitWith(2, 0);
        EXPECT_EQ(WaitRecordingManager::IdleWaitMs, idle);
        EXPECT_LE(passesAMinute(idle), 60);
        if (!tls) {
            plain = passesAMinute(idle);
            continue;
        }
        EXPECT_LE(passesAMinute(idle), plain) << "a TLS port with nothing connected costs more passes";

        // A client that connects and says nothing: its handshake's deadline
        // is served by the short wait.
        kavex::test::PeerSocket silent = kavex::test::PeerSocket::Connect(number);
        ASSERT_TRUE(silent.IsValid());
        std::size_t during = 0;
        EXPECT_EQ(20, waitWith(3, 0, &during)) << "a handshake under way waits as long as an idle port";
        silent.Close();
        EXPECT_EQ(WaitRecordingManager::IdleWaitMs, waitWith(2, during + 1)) << "the ended handshake keeps the short wait";
        EXPECT_EQ(0, port.opened.load());
    }
}

namespace {

// Bytes that do not repeat within 251, so a byte lost, doubled or moved
// shows.
std::string Pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed) % 251);
    return bytes;
}

// The pieces appear in the text in this order (other text may lie between).
bool InOrder(const std::string& text, const std::vector<std::string>& pieces)
{
    std::size_t at = 0;
    for (const std::string& piece : pieces) {
        at = text.find(piece, at);
        if (at == std::string::npos)
            return false;
        at += piece.size();
    }
    return true;
}

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

} // namespace

// A TLS 1.2 renegotiation moves no byte out of its place. The centre's
// bytes already on their way when the gateway asks for new keys (held in
// TCP here: the port's ring is full) arrive in the middle of the handshake
// and reach the port in order; the gateway's bytes wait for the new keys;
// both ways go on afterwards. openssl's trace shows the second handshake
// to its end.
TEST_F(TlsPortTest, Tls12RenegotiationKeepsEveryByteInOrderBothWays)
{
    auto tls = GatewayTls();
    tls->rekeyMinutes = 30;
    const uint16_t number = FreePort();
    TcpTestPort& port = Listening(number, tls);
    const std::string trace = Certificates() / "trace-renegotiation";
    std::vector<std::string> arguments = ClientArguments(number, "centre");
    arguments.insert(arguments.end(), {"-tls1_2", "-msg", "-msgfile", trace});
    OpensslPeer centre(arguments);
    centre.Send(StartDtAct);
    ASSERT_TRUE(WaitUntil([&] { return port.in.Size() == StartDtAct.size(); })) << centre.Errors();
    port.TakeIn();

    const std::size_t ring = port.in.Capacity();
    const std::string before = Pattern(ring, 3), during = Pattern(5000, 11), after = Pattern(3000, 17);
    centre.Send(before);
    ASSERT_TRUE(WaitUntil([&] { return port.port->IsReceiveHeldBack(); }));
    centre.Send(during);
    // openssl passes the bytes on to TCP before the gateway asks.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    m_clock.Advance(31LL * 60 * 1000 * 1000);
    const std::string testFrAct("\x68\x04\x43\x00\x00\x00", 6);
    port.Write(testFrAct);
    ASSERT_TRUE(WaitUntil([&] { return TempDir::Read(trace).find("HelloRequest") != std::string::npos; }));

    std::string got;
    ASSERT_TRUE(WaitUntil([&] {
        got += port.TakeIn();
        port.port->NotifyDataTaken();
        return got.size() >= before.size() + during.size();
    })) << got.size() << [&] {
        std::string all = TempDir::Read(trace);
        for (const auto& line : m_log.Lines())
            all += line.level + " " + line.message + "\n";
        return all;
    }();
    EXPECT_TRUE(got == before + during) << "every byte once, in order";
    EXPECT_EQ(testFrAct, centre.Received(testFrAct.size())) << centre.Errors();
    // The second handshake ran to its end: two client hellos, and the
    // Finished of both sides twice.
    ASSERT_TRUE(WaitUntil([&] { return Count(TempDir::Read(trace), "Finished") == 4; })) << TempDir::Read(trace);
    EXPECT_EQ(2u, Count(TempDir::Read(trace), "ClientHello"));

    centre.Send(after);
    got.clear();
    EXPECT_TRUE(WaitUntil([&] {
        got += port.TakeIn();
        return got.size() >= after.size();
    }));
    EXPECT_TRUE(got == after);
    port.Write(StartDtCon);
    EXPECT_EQ(testFrAct + StartDtCon, centre.Received(testFrAct.size() + StartDtCon.size()));
    EXPECT_TRUE(Lines("WARN").empty());
    EXPECT_EQ(1, port.opened.load());
    EXPECT_EQ(0, port.closed.load());
}

// A client port renews TLS 1.2 keys by starting a renegotiation when its
// interval is due, and follows the substation when it asks for one; the
// bytes go on both ways in the new keys.
TEST_F(TlsPortTest, ClientPortRenegotiatesWhenDueAndWhenTheSubstationAsks)
{
    const uint16_t number = FreePort();
    const std::string trace = Certificates() / "trace-client-renegotiation";
    // Not quiet: a line "r" asks the gateway for a renegotiation.
    OpensslPeer station({"s_server", "-accept", "127.0.0.1:" + std::to_string(number), "-cert",
                         Cert("substation.pem"), "-key", Cert("substation.key"), "-CAfile", Cert("ca.pem"),
                         "-Verify", "1", "-verify_return_error", "-naccept", "1", "-tls1_2",
                         "-client_renegotiation", "-msg", "-msgfile", trace});
    ASSERT_TRUE(kavex::test::WaitListening(number)) << station.Errors();
    auto tls = GatewayTls("centre");
    tls->rekeyMinutes = 30;
    TcpTestPort& port = Client(number, tls);
    port.port->Configure();
    m_manager->Start();
    ASSERT_TRUE(WaitUntil([&] { return port.port->IsOpen(); })) << station.Errors();
    port.Write(StartDtAct);
    ASSERT_NE(std::string::npos, station.Received(1 << 20, 1000).find(StartDtAct));

    // Due: the gateway's second client hello, then its bytes.
    m_clock.Advance(31LL * 60 * 1000 * 1000);
    const std::string testFrAct("\x68\x04\x43\x00\x00\x00", 6);
    port.Write(testFrAct);
    EXPECT_TRUE(WaitUntil([&] { return Count(TempDir::Read(trace), "ClientHello") == 2; })) << TempDir::Read(trace);
    EXPECT_TRUE(WaitUntil([&] { return InOrder(station.Received(1 << 20, 100), {StartDtAct, testFrAct}); }))
        << station.Received(0, 0);
    station.Send(StartDtCon);
    EXPECT_TRUE(WaitUntil([&] { return port.in.Size() == StartDtCon.size(); }));
    EXPECT_EQ(StartDtCon, port.TakeIn());

    // Asked by the substation: a third client hello, and the bytes still flow.
    station.Send("r\n");
    EXPECT_TRUE(WaitUntil([&] { return Count(TempDir::Read(trace), "ClientHello") == 3; })) << TempDir::Read(trace);
    EXPECT_TRUE(WaitUntil([&] { return Count(TempDir::Read(trace), "Finished") == 6; })) << TempDir::Read(trace);
    const std::string testFrCon("\x68\x04\x83\x00\x00\x00", 6);
    port.Write(testFrCon);
    EXPECT_TRUE(WaitUntil([&] {
        return InOrder(station.Received(1 << 20, 100), {StartDtAct, testFrAct, testFrCon});
    })) << station.Received(0, 0);
    station.Send(StartDtCon);
    EXPECT_TRUE(WaitUntil([&] { return port.in.Size() == StartDtCon.size(); }));
    EXPECT_EQ(StartDtCon, port.TakeIn());
    EXPECT_TRUE(Lines("WARN").empty());
    EXPECT_EQ(1, port.opened.load());
}

// A peer that refuses the renegotiation: the keys must not outlive their
// interval, so the connection is closed, with one WARN that says why.
TEST_F(TlsPortTest, APeerRefusingTheRenegotiationIsClosedWithOneWarn)
{
    for (const bool gatewayIsServer : {true, false}) {
        SCOPED_TRACE(gatewayIsServer ? "server port" : "client port");
        Restart();
        const uint16_t number = FreePort();
        std::unique_ptr<OpensslPeer> peer;
        TcpTestPort* port = nullptr;
        if (gatewayIsServer) {
            auto tls = GatewayTls();
            tls->rekeyMinutes = 30;
            port = &Listening(number, tls);
            std::vector<std::string> arguments = ClientArguments(number, "centre");
            arguments.insert(arguments.end(), {"-tls1_2", "-no_renegotiation"});
            peer = std::make_unique<OpensslPeer>(arguments);
            peer->Send(StartDtAct);
            ASSERT_TRUE(WaitUntil([&] { return port->in.Size() == StartDtAct.size(); })) << peer->Errors() << AllLog();
        } else {
            peer = std::make_unique<OpensslPeer>(std::vector<std::string>{
                "s_server", "-accept", "127.0.0.1:" + std::to_string(number), "-cert", Cert("substation.pem"),
                "-key", Cert("substation.key"), "-CAfile", Cert("ca.pem"), "-Verify", "1",
                "-verify_return_error", "-quiet", "-naccept", "1", "-tls1_2", "-no_renegotiation"});
            ASSERT_TRUE(kavex::test::WaitListening(number)) << peer->Errors();
            auto tls = GatewayTls("centre");
            tls->rekeyMinutes = 30;
            port = &Client(number, tls);
            port->port->Configure();
            m_manager->Start();
            ASSERT_TRUE(WaitUntil([&] { return port->port->IsOpen(); })) << peer->Errors();
        }
        EXPECT_TRUE(Lines("WARN").empty());
        m_clock.Advance(31LL * 60 * 1000 * 1000);
        port->Write(StartDtCon);
        ASSERT_TRUE(WaitUntil([&] { return port->closed.load() == 1; })) << peer->Errors();
        ASSERT_TRUE(WaitUntil([&] { return !Lines("WARN").empty(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::vector<std::string> warns = Lines("WARN");
        ASSERT_EQ(1u, warns.size());
        EXPECT_NE(std::string::npos, warns[0].find("TLS connection with 127.0.0.1")) << warns[0];
        EXPECT_NE(std::string::npos, warns[0].find("renegotiation")) << warns[0];
        EXPECT_TRUE(Lines("ERROR").empty());
        EXPECT_FALSE(port->port->IsOpen());
    }
}

// A peer that leaves the gateway's request for a renegotiation unanswered
// has refused it: closed after the handshake's time, with one WARN.
TEST_F(TlsPortTest, AnUnansweredRenegotiationIsClosedAfterTheHandshakeTime)
{
    auto tls = GatewayTls();
    tls->rekeyMinutes = 30;
    const uint16_t number = FreePort();
    TcpTestPort& port = Listening(number, tls);
    std::vector<std::string> arguments = ClientArguments(number, "centre");
    arguments.push_back("-tls1_2");
    OpensslPeer centre(arguments);
    centre.Send(StartDtAct);
    ASSERT_TRUE(WaitUntil([&] { return port.in.Size() == StartDtAct.size(); })) << centre.Errors();
    centre.Freeze();
    m_clock.Advance(31LL * 60 * 1000 * 1000);
    port.Write(StartDtCon);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(port.port->IsOpen());
    EXPECT_TRUE(Lines("WARN").empty());
    m_clock.Advance(11LL * 1000 * 1000);
    ASSERT_TRUE(WaitUntil([&] { return port.closed.load() == 1; }));
    ASSERT_EQ(1u, Lines("WARN").size());
    EXPECT_EQ("TLS connection with " + port.port->GetPeerName() + " closed: renegotiation not completed within 10 seconds",
              Lines("WARN")[0]);
    EXPECT_EQ(0u, port.port->GetPeerName().find("127.0.0.1:"));
    EXPECT_TRUE(Lines("ERROR").empty());
}
