// Two sides of a pair in one process, over real sockets on 127.0.0.1: they
// pair, choose one active side, follow an operator's force, and refuse a
// partner whose plant differs. The timers are wide so that a loaded machine
// never makes a path look silent; what is checked is where the pair
// settles, never how fast.
#include <gtest/gtest.h>


#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "LogCapture.h"
#include "TempDir.h"
#include "PairSockets.h"
#include "pair/PairFrame.h"
#include "pair/PairService.h"
#include "pair/PlantChecksum.h"
#include "system/ActingGate.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace pair_service_test {

namespace {

using namespace Gateway::Pair;

using kavex::test::pair::ReservedPort;
using kavex::test::pair::Witness;
using kavex::test::pair::Settings;
using kavex::test::pair::WaitFor;

TEST(PairServiceTest, TwoSidesPairAndChooseOneActiveAndFollowTheForce)
{
    const ReservedPort pa, pb;
    const uint64_t sum = PlantChecksum("setup", Settings(Side::A, pa, pb).SharedText());
    PairService b(Settings(Side::B, pa, pb), sum);
    b.Start();
    PairService a(Settings(Side::A, pa, pb), sum);
    a.Start();
    ASSERT_TRUE(WaitFor([&] { return a.IsActive() && b.GetRole() == Role::Standby && b.PartnerHeard(); }))
        << RoleName(a.GetRole()) << " " << RoleName(b.GetRole());
    EXPECT_FALSE(b.IsActive());

    b.Force(Side::B);
    ASSERT_TRUE(WaitFor([&] { return b.IsActive() && a.GetRole() == Role::Standby; }));
    EXPECT_FALSE(a.IsActive());
    a.Force(std::nullopt);  // the force ends: the active side stays
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(b.IsActive());
    EXPECT_FALSE(a.IsActive());

    // The active side stops: without a witness the other side never takes
    // over on silence.
    b.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(a.GetRole(), Role::Standby);
}

// A claim is acknowledged when it is heard, not at the acknowledging side's
// next heartbeat: with heartbeats 5 s apart, the side the operator forces
// becomes active well within one. (The active side's yield sends its report
// at once and starts its next heartbeat anew; a claim acknowledged only at
// a heartbeat would wait a whole one.)
TEST(PairServiceTest, AClaimIsAcknowledgedAsSoonAsItIsHeard)
{
    const ReservedPort pa, pb;
    auto slow = [&](Side side) {
        PairSettings s = Settings(side, pa, pb);
        s.heartbeatMs = 5000;
        s.deadMs = 60000;
        s.guardMs = 10000;
        return s;
    };
    const uint64_t sum = PlantChecksum("setup", slow(Side::A).SharedText());
    PairService b(slow(Side::B), sum);
    b.Start();
    PairService a(slow(Side::A), sum);
    a.Start();
    ASSERT_TRUE(WaitFor([&] { return a.IsActive() && b.GetRole() == Role::Standby && b.PartnerHeard(); }))
        << RoleName(a.GetRole()) << " " << RoleName(b.GetRole());

    const auto forced = std::chrono::steady_clock::now();
    b.Force(Side::B);
    ASSERT_TRUE(WaitFor([&] { return b.IsActive(); }));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - forced).count();
    EXPECT_LT(ms, 2500) << "side b became active " << ms << " ms after the force, as if its claim waited for a heartbeat";
    EXPECT_FALSE(a.IsActive());
}

// The certificates of the TLS port tests, made once for the run.
const kavex::test::TempDir& Certificates()
{
    static kavex::test::TempDir folder;
    static const bool made = [] {
        const std::string command = "bash '" + std::string(KAVEX_SOURCE_DIR) +
                                    "/tests/port/network/make-tls-certs.sh' '" + folder.Path() + "'";
        return std::system(command.c_str()) == 0;
    }();
    EXPECT_TRUE(made) << "certificates not made";
    return folder;
}

PairSettings TlsSettings(Side side, uint16_t pa, uint16_t pb, const std::string& certificateB)
{
    PairSettings s = Settings(side, pa, pb);
    s.tlsCa = Certificates() / "ca.pem";
    s.tlsCertificate = {Certificates() / "gateway.pem", Certificates() / (certificateB + ".pem")};
    s.tlsKey = {Certificates() / "gateway.key", Certificates() / (certificateB + ".key")};
    return s;
}

// Over TLS with the pair's own certificates: the sides pair; a partner
// whose certificate another authority signed is not admitted (one warning),
// and neither side acts on a partner it cannot hear.
TEST(PairServiceTest, TheLinkRunsOverTlsAndAdmitsOnlyThePairsAuthority)
{
    kavex::test::LogCapture log("Pair");
    const ReservedPort pa, pb;
    {
        const PairSettings sa = TlsSettings(Side::A, pa, pb, "substation");
        const uint64_t sum = PlantChecksum("setup", sa.SharedText());
        PairService b(TlsSettings(Side::B, pa, pb, "substation"), sum);
        b.Start();
        PairService a(sa, sum);
        a.Start();
        ASSERT_TRUE(WaitFor([&] { return a.IsActive() && b.PartnerHeard(); }))
            << ::testing::PrintToString(log.Messages());
    }
    log.Clear();
    const PairSettings sa = TlsSettings(Side::A, pa, pb, "stranger");
    const uint64_t sum = PlantChecksum("setup", sa.SharedText());
    PairService b(TlsSettings(Side::B, pa, pb, "stranger"), sum);
    b.Start();
    PairService a(sa, sum);
    a.Start();
    ASSERT_TRUE(WaitFor([&] { return log.ContainsFragment("Pair: TLS handshake on the pair link failed: "); }))
        << ::testing::PrintToString(log.Messages());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(a.PartnerHeard());
    EXPECT_FALSE(a.IsActive());
    EXPECT_FALSE(b.IsActive());
    a.Stop();
    b.Stop();
    int warnings = 0;
    for (const auto& line : log.Lines())
        warnings += line.level == "WARN";
    EXPECT_LE(warnings, 2) << "once per side, not once per attempt: " << ::testing::PrintToString(log.Messages());
}

TEST(PairServiceTest, APartnerWithAnotherPlantIsRefusedWithBothChecksums)
{
    kavex::test::LogCapture log("Pair");
    const ReservedPort pa, pb;
    const std::string shared = Settings(Side::A, pa, pb).SharedText();
    const uint64_t sumA = PlantChecksum("setup", shared), sumB = PlantChecksum("setup, changed", shared);
    PairService b(Settings(Side::B, pa, pb), sumB);
    b.Start();
    PairService a(Settings(Side::A, pa, pb), sumA);
    a.Start();
    const std::string atA = "Pair partner refused on the pair link: its plant checksum " + ChecksumText(sumB) +
                            " differs from this side's " + ChecksumText(sumA);
    const std::string atB = "Pair partner refused on the pair link: its plant checksum " + ChecksumText(sumA) +
                            " differs from this side's " + ChecksumText(sumB);
    ASSERT_TRUE(WaitFor([&] { return log.Contains(atA) && log.Contains(atB); })) << ::testing::PrintToString(log.Messages());
    // Refused, yet there: neither side takes the other for gone, and
    // neither acts on a partner it cannot trust.
    EXPECT_TRUE(a.PartnerHeard());
    EXPECT_FALSE(a.IsActive());
    EXPECT_FALSE(b.IsActive());
    a.Stop();
    b.Stop();
    int errors = 0;
    for (const auto& line : log.Lines())
        errors += line.level == "ERROR";
    EXPECT_EQ(errors, 2) << "one line per side, not one per attempt";
}

// A TCP socket on 127.0.0.x: bound to `from` (port chosen by the system) and
// connected to `to`:port, or listening on `to`:port when from is empty.
int LoopbackSocket(const char* from, const char* to, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (from != nullptr) {
        inet_pton(AF_INET, from, &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    a.sin_port = htons(port);
    inet_pton(AF_INET, to, &a.sin_addr);
    if (from == nullptr) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Side b's pair thread is held up after a wait for its sockets (as a loaded
// machine's scheduler holds it) while its active
// partner goes on reporting on both paths and the witness answers. The
// partner here is slow to make a closed path again (a loaded box): it keeps
// its connections and never reconnects. Woken, side b reads what arrived
// meanwhile before it judges anything: it hears the partner active, closes
// no path, and never takes over, whether the hold-up was shorter than
// dead-ms (its witness run goes on) or longer (the run starts anew).
// A thread of the test that is stopped and joined on every way out of its
// scope, a failed assertion or a throw included (a std::thread destroyed
// while it runs would end the whole test program).
class Background {
public:
    template <class F>
    explicit Background(F body) : m_thread([this, body] { body(m_done); })
    {
    }
    ~Background()
    {
        m_done = true;
        m_thread.join();
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// Sockets of the test, closed on every way out of its scope.
struct Sockets {
    std::vector<int> fds;
    ~Sockets()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
};

TEST(PairServiceTest, AThreadHeldUpReadsTheReportsThatArrivedBeforeItJudgesSilence)
{
    const uint32_t deadMs = 400, guardMs = 300;
    for (const uint32_t holdMs : {deadMs - 10, deadMs + 200}) {
        // A run whose partner thread the machine held up itself (it did not
        // report all along) proves nothing either way: run again, up to three
        // times.
        for (int attempt = 1;; ++attempt) {
            SCOPED_TRACE("held up for " + std::to_string(holdMs) + " ms, attempt " + std::to_string(attempt));
            kavex::test::LogCapture log("Pair");
            Sockets sockets;
            const ReservedPort pa, pb, pw;
            // Another program's socket that is given side b's port on the
            // station address between the choice and the listen (a connection of
            // a suite running beside) would keep side b from starting: the
            // reservation keeps it out.
            const int stranger = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockets.fds.push_back(stranger);
            {
                sockaddr_in at{};
                at.sin_family = AF_INET;
                at.sin_port = htons(pb);
                inet_pton(AF_INET, "127.0.0.3", &at.sin_addr);
                EXPECT_NE(::bind(stranger, reinterpret_cast<sockaddr*>(&at), sizeof at), 0)
                    << "the port chosen for side b was given to another socket";
            }
            // The witness: takes every probe and closes it.
            const Witness witness(pw);
            ASSERT_TRUE(witness.Listening());
            PairSettings sb = Settings(Side::B, pa, pb);
            sb.heartbeatMs = 100;
            sb.deadMs = deadMs;
            sb.guardMs = guardMs;
            sb.station = {"127.0.0.2", "127.0.0.3"};
            sb.witness = "127.0.0.1:" + std::to_string(pw);
            const uint64_t sum = PlantChecksum("setup", sb.SharedText());
            std::atomic<bool> hold{false};
            PairHooks hooks;
            hooks.waited = [&] {
                if (hold.exchange(false))
                    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
            };
            hooks.lease = [](uint64_t) {};
            PairService b(sb, sum, hooks);
            b.Start();

            // The active partner, side a, on both paths: its hello, then a
            // report every heartbeat; what b sends it reads and drops.
            int paths[2] = {-1, -1};
            std::atomic<uint64_t> longestGap{0};  // between two reports of the partner, ms
            ASSERT_TRUE(WaitFor([&] {
                if (paths[0] < 0 && (paths[0] = LoopbackSocket("127.0.0.1", "127.0.0.1", pb)) >= 0)
                    sockets.fds.push_back(paths[0]);
                if (paths[1] < 0 && (paths[1] = LoopbackSocket("127.0.0.2", "127.0.0.3", pb)) >= 0)
                    sockets.fds.push_back(paths[1]);
                return paths[0] >= 0 && paths[1] >= 0;
            }, 5));
            const Background partner([&](const std::atomic<bool>& done) {
                Hello hello;
                hello.side = Side::A;
                hello.checksum = sum;
                std::vector<uint8_t> helloBytes;
                AppendHello(helloBytes, hello);
                for (int fd : paths)
                    ::send(fd, helloBytes.data(), helloBytes.size(), MSG_NOSIGNAL);
                Report r;
                r.incarnation = 7;
                r.role = Role::Active;
                while (!done) {
                    ++r.seq;
                    const uint64_t before = r.sentAt;
                    r.sentAt = Gateway::System::SteadyMs();
                    if (before != 0)
                        longestGap = std::max<uint64_t>(longestGap, r.sentAt - before);
                    std::vector<uint8_t> bytes;
                    AppendReport(bytes, r);
                    uint8_t sink[4096];
                    for (int fd : paths) {
                        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                        while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
                        }
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(sb.heartbeatMs));
                }
            });
            EXPECT_TRUE(WaitFor([&] { return b.PartnerHeard(); }, 10));
            // The witness run of b has lasted dead-ms: silence alone would now
            // let it take over.
            std::this_thread::sleep_for(std::chrono::milliseconds(deadMs + 100));
            hold = true;
            bool everActive = false;
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs + 2 * (deadMs + guardMs));
            while (std::chrono::steady_clock::now() < end) {
                everActive = everActive || b.GetRole() != Role::Standby;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            EXPECT_FALSE(hold) << "the hold-up happened";
            if (longestGap >= deadMs / 2 && attempt < 3)
                continue;
            EXPECT_LT(longestGap, deadMs / 2) << "the partner did not report all along";
            EXPECT_FALSE(everActive) << "side b took over a partner that reported all along";
            EXPECT_TRUE(b.PartnerHeard());
            EXPECT_FALSE(log.ContainsFragment("lost: silent for")) << ::testing::PrintToString(log.Messages());
            break;
        }
    }
}

// Side b acts; its pair thread is then held up before a wait for its
// sockets (where a frozen process most often stops) until side a, hearing
// it on no path while the witness answers, has taken over. Side a makes its
// paths again meanwhile, so they wait for b at its release. Woken, b's
// first report must already say what it has stepped to (standby: its lease
// ran out), however long that step takes: the side that took over never
// yields to it. A run a loaded machine disturbed (a's waiting connection
// closed before b's release, or a's own lease run out) shows nothing either
// way and is run again, up to three times.
TEST(PairServiceTest, ASideWokenPastItsLeaseNeverReportsItselfActive)
{
    const uint32_t heartbeatMs = 50, deadMs = 600, guardMs = 100;
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        kavex::test::LogCapture log("Pair");
        Sockets sockets;
        const ReservedPort pa, pb, pw;
        const Witness witness(pw);
        ASSERT_TRUE(witness.Listening());
        const auto settings = [&](Side side) {
            PairSettings s = Settings(side, pa, pb);
            s.preferred = Side::B;
            s.heartbeatMs = heartbeatMs;
            s.deadMs = deadMs;
            s.guardMs = guardMs;
            s.station = {"127.0.0.2", "127.0.0.3"};
            s.witness = "127.0.0.1:" + std::to_string(pw);
            return s;
        };
        const uint64_t sum = PlantChecksum("setup", settings(Side::A).SharedText());

        // Every role each side steps to, in order.
        std::mutex mutex;
        std::vector<Role> roles[2];
        const auto hooksOf = [&](int side) {
            PairHooks h;
            h.lease = [](uint64_t) {};
            h.roleChanged = [&, side](Role role, const std::string&) {
                std::lock_guard<std::mutex> lock(mutex);
                roles[side].push_back(role);
            };
            return h;
        };
        const auto rolesOf = [&](int side) {
            std::lock_guard<std::mutex> lock(mutex);
            return roles[side];
        };
        std::atomic<bool> hold{false}, held{false}, release{false}, slowStep{false};
        PairHooks hb = hooksOf(1);
        hb.waiting = [&] {
            if (!hold.exchange(false))
                return;
            held = true;
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!release && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            slowStep = true;
        };
        // The first step after the release is slow (a loaded machine): a
        // report sent before it would stand for several of a's steps.
        hb.faults = [&]() -> uint8_t {
            if (slowStep.exchange(false))
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
            return 0;
        };
        PairService b(settings(Side::B), sum, hb);
        b.Start();
        PairService a(settings(Side::A), sum, hooksOf(0));
        a.Start();
        ASSERT_TRUE(WaitFor([&] { return b.IsActive() && a.GetRole() == Role::Standby && a.PartnerHeard(); }, 30))
            << RoleName(a.GetRole()) << " " << RoleName(b.GetRole());

        hold = true;
        ASSERT_TRUE(WaitFor([&] { return held.load(); }, 10));
        const bool tookOver = WaitFor([&] { return a.GetRole() == Role::Active; }, 10);
        // a made its paths again after dead-ms of silence; they wait until
        // a finds them silent for dead-ms too. Released well inside that.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::size_t before = rolesOf(0).size();
        const std::size_t beforeB = rolesOf(1).size();
        const std::size_t linesBefore = log.Messages().size();
        release = true;
        ASSERT_TRUE(tookOver) << "side a did not take over the held side";
        // b has come back once it hears a again (a's report on the path it
        // takes at its release); then it has had time to act wrongly.
        const bool heard = WaitFor([&] { return b.PartnerHeard(); }, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * (deadMs + guardMs)));

        // The paths that waited for b were alive at its release (none of
        // them ended at once as one side a had already given up), and a's
        // lease, from the witness until b's reports echo it, did not run
        // out on a loaded machine: else the run shows nothing of the woken
        // side's report, and is run again.
        bool disturbed = false;
        const std::vector<std::string> lines = log.Messages();
        for (std::size_t i = linesBefore; i < lines.size(); ++i)
            disturbed = disturbed || lines[i].find("lost: the partner closed it") != std::string::npos ||
                        lines[i].find("side a is standby: isolated") != std::string::npos;
        if (disturbed && attempt < 3)
            continue;
        EXPECT_TRUE(heard);
        // Whatever the machine did: a never yields to the woken side.
        EXPECT_FALSE(log.ContainsFragment("the partner is active too")) << ::testing::PrintToString(lines);
        if (!disturbed) {
            const std::vector<Role> rolesA = rolesOf(0);
            const std::vector<Role> after(rolesA.begin() + static_cast<std::ptrdiff_t>(before), rolesA.end());
            EXPECT_TRUE(after.empty()) << "side a stepped to " << RoleName(after.empty() ? Role::Active : after[0])
                                       << " after the held side woke: " << ::testing::PrintToString(lines);
            EXPECT_EQ(a.GetRole(), Role::Active);
            EXPECT_EQ(b.GetRole(), Role::Standby);
            const std::vector<Role> rolesB = rolesOf(1);
            EXPECT_EQ(std::count(rolesB.begin() + static_cast<std::ptrdiff_t>(beforeB), rolesB.end(), Role::Active),
                      0)
                << "the held side acted again after it woke";
        }
        break;
    }
}

} // namespace

} // namespace pair_service_test
