// Two sides of a pair in one process, over real sockets on 127.0.0.1: they
// pair, choose one active side, follow an operator's force, hand the work
// over before a stop, and refuse a partner whose plant differs. The timers
// are wide so that a loaded machine never makes a path look silent; what is
// checked is where the pair settles, never how fast.
#include <gtest/gtest.h>


#include <arpa/inet.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "HexBytes.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "PairSockets.h"
#include "pair/PairFrame.h"
#include "pair/PairService.h"
#include "pair/PlantChecksum.h"
#include "pair/Voter.h"
#include "system/ActingGate.h"
#include "system/PairOrders.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace pair_service_test {

namespace {

using namespace Gateway::Pair;

using kavex::test::pair::PlayedLink;
using kavex::test::pair::ReservedPort;
using kavex::test::pair::Witness;
using kavex::test::pair::Settings;
using kavex::test::pair::WaitFor;
using kavex::test::pair::WitnessedSettings;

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
    // The page shows the partner as heard and refused.
    a.OpenOrderDesk();
    const auto view = Gateway::System::GetPairView();
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(view->partnerHeard);
    EXPECT_TRUE(view->partnerRefused);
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

// A pair thread in step with its test: after each wait for its sockets
// (where a loaded machine's scheduler can hold it up) it stops until the
// test lets it run one round more. While it stands, the test moves its
// clock and writes what the partner sends.
class Lockstep {
public:
    // The pair thread's hook.
    void Pause()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_paused;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_free || m_released >= m_paused; });
    }
    // Lets the thread run one round and waits until it stands again; false
    // when it does not within 30 s.
    bool Round()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_paused > m_released; }))
            return false;
        m_released = m_paused;
        m_changed.notify_all();
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_paused > m_released; });
    }
    // From now on the thread runs freely (so that its service can stop).
    void Free()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_free = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_paused = 0, m_released = 0;
    bool m_free = false;
};

// Lets a paced thread run freely when the test's scope ends, before the
// service it paces stops (declared after the service).
struct FreeOnExit {
    Lockstep& lockstep;
    ~FreeOnExit() { lockstep.Free(); }
};

// Side a as a test plays it, active, on the paths it has connected: its
// hello (and its proof, once side b's hello has come), then a report at each
// time the test gives. What side b sends it reads and drops; a path side b
// closed it never makes again (a partner slow to make a closed path again,
// as on a loaded box). A write returns once side b's socket holds the
// bytes, so the round b runs next finds them.
class PlayedPartner {
public:
    PlayedPartner(std::vector<int> paths, uint64_t checksum)
    {
        for (int fd : paths)
            m_links.push_back(std::make_unique<PlayedLink>(fd, Side::A, checksum));
        m_report.incarnation = 7;
        m_report.role = Role::Active;
    }
    void Report(uint64_t at)
    {
        ++m_report.seq;
        m_report.sentAt = at;
        std::vector<uint8_t> bytes;
        AppendReport(bytes, m_report);
        for (auto& link : m_links) {
            if (!link)
                continue;
            // closed by side b (the socket stays the test's to close)
            if (!link->Pump()) {
                link.reset();
                continue;
            }
            if (link->Ready())
                link->Send(bytes);
            Delivered(link->Fd());
        }
    }

private:
    static void Delivered(int fd)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            int queued = 0;
            pollfd p{fd, POLLRDHUP, 0};
            if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0 || ::poll(&p, 1, 0) != 0)
                break;
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "side b's socket took no bytes for 10 s";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::vector<std::unique_ptr<PlayedLink>> m_links;
    Gateway::Pair::Report m_report;
};

// Side b's pair thread is held up after a wait for its sockets (as a loaded
// machine's scheduler holds it) while its active partner goes on reporting
// on both paths and the witness answers. The partner here is slow to make a
// closed path again: it never reconnects. Woken, side b reads what arrived
// meanwhile before it judges anything: it hears the partner active, closes
// no path, and never takes over, whether the hold-up was shorter than
// dead-ms (its witness run goes on) or longer (the run starts anew). Side
// b's clock is the test's and its thread runs in step with the test, so the
// partner reports all along, and nothing else holds b up, however loaded
// the machine.
TEST(PairServiceTest, AThreadHeldUpReadsTheReportsThatArrivedBeforeItJudgesSilence)
{
    const uint32_t heartbeatMs = 100, deadMs = 400, guardMs = 300, roundMs = 10;
    // Each hold-up begins right after a step of b, half a heartbeat after the
    // partner's latest report: a side that judged before it read would find
    // the partner silent for dead-ms + 30 ms and more, though the shorter
    // hold-up keeps b's steps less than dead-ms apart.
    for (const uint32_t holdMs : {deadMs - 2 * roundMs, deadMs + 200}) {
        SCOPED_TRACE("held up for " + std::to_string(holdMs) + " ms");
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
        const Witness witness(pw);
        ASSERT_TRUE(witness.Listening());
        PairSettings sb = WitnessedSettings(Side::B, pa, pb, pw, deadMs, guardMs);
        sb.heartbeatMs = heartbeatMs;
        const uint64_t sum = PlantChecksum("setup", sb.SharedText());
        std::atomic<uint64_t> clock{1000000};
        Lockstep lockstep;
        PairHooks hooks;
        hooks.now = [&] { return clock.load(); };
        hooks.waited = [&] { lockstep.Pause(); };
        hooks.lease = [](uint64_t) {};
        PairService b(sb, sum, hooks);
        const FreeOnExit freed{lockstep};
        b.Start();

        const int link = LoopbackSocket("127.0.0.1", "127.0.0.1", pb);
        const int station = LoopbackSocket("127.0.0.2", "127.0.0.3", pb);
        sockets.fds.insert(sockets.fds.end(), {link, station});
        ASSERT_GE(link, 0);
        ASSERT_GE(station, 0);
        PlayedPartner a({link, station}, sum);
        uint64_t reported = 0;
        // One round of b, a round's time later; the partner reports every
        // heartbeat.
        const auto round = [&] {
            clock += roundMs;
            if (clock - reported >= heartbeatMs) {
                reported = clock;
                a.Report(reported);
            }
            return lockstep.Round();
        };
        for (int i = 0; i < 100 && !b.PartnerHeard(); ++i)
            ASSERT_TRUE(round());
        ASSERT_TRUE(b.PartnerHeard());
        // The witness run of b lasts dead-ms: silence alone would now let it
        // take over.
        for (uint32_t ms = 0; ms < deadMs + 100 || clock - reported != heartbeatMs / 2; ms += roundMs)
            ASSERT_TRUE(round());

        // Held up: the partner's reports arrive meanwhile.
        const uint64_t woken = clock + holdMs;
        while (reported + heartbeatMs <= woken) {
            reported += heartbeatMs;
            clock = reported;
            a.Report(reported);
        }
        clock = woken;
        ASSERT_TRUE(lockstep.Round());
        bool everActive = b.GetRole() != Role::Standby;
        for (uint32_t ms = 0; ms < 2 * (deadMs + guardMs); ms += roundMs) {
            ASSERT_TRUE(round());
            everActive = everActive || b.GetRole() != Role::Standby;
        }
        EXPECT_FALSE(everActive) << "side b took over a partner that reported all along";
        EXPECT_TRUE(b.PartnerHeard());
        EXPECT_FALSE(log.ContainsFragment("lost: silent for")) << ::testing::PrintToString(log.Messages());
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
            PairSettings s = WitnessedSettings(side, pa, pb, pw, deadMs, guardMs);
            s.heartbeatMs = heartbeatMs;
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

// The stop's start is read by the thread that stops the process; the pair's
// thread judges the handover with the time it read at the top of its pass,
// which may come just before that start (here every pass's time is 20 ms
// behind the stopping thread's). The stop still waits for the partner to
// take the work over: the wait is no longer read below zero, as the bound
// long passed, so that the stop went on at once.
TEST(PairServiceTest, AStopJudgedWithATimeBeforeItsStartWaitsForTheHandover)
{
    kavex::test::LogCapture log("Pair");
    const ReservedPort pa, pb;
    const uint64_t sum = PlantChecksum("setup", Settings(Side::A, pa, pb).SharedText());
    PairService b(Settings(Side::B, pa, pb), sum, PairHooks{});
    b.Start();
    const std::thread::id stopper = std::this_thread::get_id();
    PairHooks ha;
    ha.now = [stopper] {
        const uint64_t t = Gateway::System::SteadyMs();
        return std::this_thread::get_id() == stopper ? t + 20 : t;
    };
    PairService a(Settings(Side::A, pa, pb), sum, ha);
    a.Start();
    ASSERT_TRUE(WaitFor([&] { return a.IsActive() && b.GetRole() == Role::Standby && b.PartnerHeard(); }))
        << RoleName(a.GetRole()) << " " << RoleName(b.GetRole());
    std::atomic<bool> goesOn{false}, bActive{false};
    ASSERT_TRUE(a.HandOverBeforeStop([&] {
        bActive = b.IsActive();
        goesOn = true;
    }));
    ASSERT_TRUE(WaitFor([&] { return goesOn.load(); }));
    EXPECT_TRUE(bActive) << "the partner was active when the stop went on";
    EXPECT_FALSE(log.ContainsFragment("has not taken the work over within"))
        << ::testing::PrintToString(log.Messages());
    a.Stop();
}

// The gateway is stopped while this side is active and hears its partner:
// the stop goes on only once the partner, through its claim, is active
// (this side then standby), with one line when the handover begins and one
// when it is done; until the process ends the stopped side never claims
// the work back, though the partner has a fault it has not (the centre has
// not reached it yet). A standby asked to stop has nothing to hand over:
// the stop goes on at once.
TEST(PairServiceTest, AStoppedActiveHandsTheWorkOverBeforeTheStopGoesOn)
{
    kavex::test::LogCapture log("Pair");
    const ReservedPort pa, pb;
    const uint64_t sum = PlantChecksum("setup", Settings(Side::A, pa, pb).SharedText());
    std::atomic<uint8_t> faultsB{0};
    PairHooks hb;
    hb.faults = [&] { return faultsB.load(); };
    std::atomic<uint64_t> roundsA{0};
    PairHooks ha;
    ha.waited = [&] { ++roundsA; };
    PairService b(Settings(Side::B, pa, pb), sum, hb);
    b.Start();
    PairService a(Settings(Side::A, pa, pb), sum, ha);
    a.Start();
    ASSERT_TRUE(WaitFor([&] { return a.IsActive() && b.GetRole() == Role::Standby && b.PartnerHeard(); }))
        << RoleName(a.GetRole()) << " " << RoleName(b.GetRole());

    std::atomic<bool> goesOn{false};
    std::atomic<bool> aActive{true}, bActive{false};
    ASSERT_TRUE(a.HandOverBeforeStop([&] {
        aActive = a.IsActive();
        bActive = b.IsActive();
        goesOn = true;
    }));
    ASSERT_TRUE(WaitFor([&] { return goesOn.load(); }));
    EXPECT_FALSE(aActive) << "the stopping side had yielded";
    EXPECT_TRUE(bActive) << "the partner was active when the stop went on";
    // The partner now lacks its centre: side a, no fault of its own but
    // stopping, steps on some 50 times before its process would end.
    faultsB = Gateway::Pair::CentreLost;
    const uint64_t rounds = roundsA;
    ASSERT_TRUE(WaitFor([&] { return roundsA >= rounds + 50; }));
    EXPECT_EQ(a.GetRole(), Role::Standby) << "the stopped side claimed the work back";
    EXPECT_TRUE(b.IsActive());
    EXPECT_TRUE(log.Contains("Pair: stopping: the work goes to side b first (at most 2500 ms)"))
        << ::testing::PrintToString(log.Messages());
    EXPECT_TRUE(log.ContainsFragment("Pair: stopping: side b took the work over in "))
        << ::testing::PrintToString(log.Messages());
    EXPECT_TRUE(log.ContainsFragment("Pair: side a is standby: yields to side b (faults here: stopping"))
        << ::testing::PrintToString(log.Messages());
    // Side a, standby now, asked to stop again (a second signal).
    bool standbyGoesOn = false;
    EXPECT_FALSE(a.HandOverBeforeStop([&] { standbyGoesOn = true; }));
    EXPECT_TRUE(standbyGoesOn) << "a standby's stop goes on at once";
    a.Stop();
    EXPECT_TRUE(b.IsActive()) << "the partner serves on";
}

// The partner is heard but never claims (its pair thread held up): the
// stopping side yields and waits, then lets the stop go on at the bound,
// the journal handover's 2 s and 500 ms, with a WARN; the partner never
// became active meanwhile. So does a side that had yielded to an order just
// before it was stopped, and still hands its journal over. Side a's clock is
// the test's and its thread runs in step with it, so the bound is met
// exactly on that clock.
void StopWithAPartnerThatNeverClaims(bool yieldedFirst)
{
    kavex::test::LogCapture log("Pair");
    const ReservedPort pa, pb;
    const uint64_t sum = PlantChecksum("setup", Settings(Side::A, pa, pb).SharedText());
    // Side b's thread stops after a wait for its sockets while `held`.
    std::mutex gate;
    std::condition_variable gateChanged;
    bool held = false;
    uint64_t heldRounds = 0;
    PairHooks hb;
    hb.waited = [&] {
        std::unique_lock<std::mutex> lock(gate);
        while (held) {
            ++heldRounds;
            gateChanged.notify_all();
            gateChanged.wait(lock);
        }
    };
    std::atomic<uint64_t> clock{1000000};
    Lockstep lockstep;
    PairHooks ha;
    ha.now = [&] { return clock.load(); };
    ha.waited = [&] { lockstep.Pause(); };
    PairService b(Settings(Side::B, pa, pb), sum, hb);
    b.Start();
    PairService a(Settings(Side::A, pa, pb), sum, ha);
    const FreeOnExit freed{lockstep};
    struct OpenOnExit {
        std::mutex& gate;
        std::condition_variable& changed;
        bool& held;
        ~OpenOnExit()
        {
            std::lock_guard<std::mutex> lock(gate);
            held = false;
            changed.notify_all();
        }
    } opened{gate, gateChanged, held};
    a.Start();
    // Rounds of side a, its clock 10 ms on before each, until done.
    const auto run = [&](const std::function<bool()>& done, int rounds) {
        for (int i = 0; i < rounds && !done(); ++i) {
            clock += 10;
            if (!lockstep.Round())
                return false;
        }
        return done();
    };
    ASSERT_TRUE(run([&] { return a.IsActive() && b.GetRole() == Role::Standby && b.PartnerHeard(); }, 3000))
        << RoleName(a.GetRole()) << " " << RoleName(b.GetRole());
    {
        std::unique_lock<std::mutex> lock(gate);
        held = true;
        ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(30), [&] { return heldRounds > 0; }));
    }

    if (yieldedFirst) {
        a.Force(Side::B);
        ASSERT_TRUE(run([&] { return a.GetRole() == Role::Standby; }, 100)) << "side a yields to the order";
    }
    std::atomic<bool> goesOn{false};
    std::atomic<uint64_t> goesOnAt{0};
    const uint64_t asked = clock;
    ASSERT_TRUE(a.HandOverBeforeStop([&] {
        goesOnAt = clock.load();
        goesOn = true;
    }));
    EXPECT_EQ(a.StopHandoverBoundMs(), 2500u);
    ASSERT_TRUE(run([&] { return a.GetRole() == Role::Standby; }, 100)) << "side a yields to its partner";
    ASSERT_TRUE(run([&] { return goesOn.load() || b.IsActive(); }, 1000));
    EXPECT_FALSE(b.IsActive());
    ASSERT_TRUE(goesOn);
    EXPECT_EQ(goesOnAt - asked, 2500u) << "the stop goes on at the bound, on side a's clock";
    EXPECT_TRUE(log.Contains("Pair: stopping: side b has not taken the work over within 2500 ms: the stop goes on "
                             "without it"))
        << ::testing::PrintToString(log.Messages());
}

TEST(PairServiceTest, AStopWhosePartnerDoesNotTakeOverGoesOnAtTheBound)
{
    for (const bool yieldedFirst : {false, true}) {
        SCOPED_TRACE(yieldedFirst ? "yielded to an order first" : "active");
        StopWithAPartnerThatNeverClaims(yieldedFirst);
    }
}

// A side refuses a partner whose plant differs only after the partner's
// hello, which it reads together with the connection: it still sends its own
// hello first, so the partner learns of the refusal and hears it there too.
// A side that saw only a connection closed at once took its refused partner
// for silent and, with a witness answering, became active beside it. The
// partner's hello here waits in side b's socket before b accepts the
// connection, so b reads it in the same round as it could first write.
TEST(PairServiceTest, ASideThatRefusesAPartnerStillSendsItsHelloFirst)
{
    kavex::test::LogCapture log("Pair");
    const ReservedPort pa, pb;
    const PairSettings sb = Settings(Side::B, pa, pb);
    const uint64_t sumA = PlantChecksum("setup", sb.SharedText());
    const uint64_t sumB = PlantChecksum("setup, changed", sb.SharedText());
    Lockstep lockstep;
    PairHooks hooks;
    hooks.waited = [&] { lockstep.Pause(); };
    PairService b(sb, sumB, hooks);
    const FreeOnExit freed{lockstep};
    b.Start();
    ASSERT_TRUE(lockstep.Round());

    Sockets sockets;
    const int link = LoopbackSocket("127.0.0.1", "127.0.0.1", pb);
    sockets.fds.push_back(link);
    ASSERT_GE(link, 0);
    Hello hello;
    hello.side = Side::A;
    hello.checksum = sumA;
    std::vector<uint8_t> bytes;
    AppendHello(bytes, hello);
    ASSERT_EQ(::send(link, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));

    FrameReader reader;
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        ASSERT_TRUE(lockstep.Round());
        uint8_t in[4096];
        for (;;) {
            const ssize_t n = ::recv(link, in, sizeof in, MSG_DONTWAIT);
            if (n > 0) {
                ASSERT_TRUE(reader.Push(in, static_cast<std::size_t>(n))) << reader.Fault();
                continue;
            }
            closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
            break;
        }
    }
    EXPECT_TRUE(closed) << "side b kept the connection of a partner whose plant differs";
    EXPECT_TRUE(log.ContainsFragment("Pair partner refused on the pair link: its plant checksum " + ChecksumText(sumA)))
        << ::testing::PrintToString(log.Messages());
    const auto frame = reader.Next();
    ASSERT_TRUE(frame.has_value()) << "side b closed the connection without its hello";
    ASSERT_EQ(frame->type, static_cast<uint8_t>(FrameType::Hello));
    const auto theirs = DecodeHello(frame->payload.data(), frame->payload.size());
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(theirs->side, Side::B);
    EXPECT_EQ(theirs->checksum, sumB);
}

// The lines of the log whose message starts with the text, as "LEVEL
// message".
std::vector<std::string> LinesStartingWith(const kavex::test::LogCapture& log, const std::string& text)
{
    std::vector<std::string> found;
    for (const auto& line : log.Lines())
        if (line.message.rfind(text, 0) == 0)
            found.push_back(line.level + " " + line.message);
    return found;
}

// Hooks that run a side on the test's clock (the pair's every "now") and
// take no lease.
PairHooks OnTestClock(std::atomic<uint64_t>& clock)
{
    PairHooks hooks;
    hooks.now = [&clock] { return clock.load(); };
    hooks.lease = [](uint64_t) {};
    return hooks;
}

// A path to the partner that breaks again and again (a flapping cable, a
// partner restarting in a loop) logs its first loss as a WARN, the others of
// the burst as DEBUG, and, once the path has had no loss for a while, one
// WARN with their count; the connection made again after the first loss is
// an INFO line, the others DEBUG. A loss after that quiet spell is a WARN
// again. The same on each path; the monitoring view counts every loss.
// Side a is played by the test: it connects, says hello and closes, 20
// times, while side b's clock (the test's) moves 50 ms per break.
TEST(PairServiceTest, APathBrokenAgainAndAgainLogsOneWarningAndACountPerBurst)
{
    struct Case {
        const char* name;
        const char* from;  // side a's address on the path
        const char* to;    // side b's
        const char* path;  // as the log names it
        int index;         // in the monitoring view
    };
    const Case cases[] = {
        {"pair link", "127.0.0.1", "127.0.0.1", "pair link", 0},
        {"station path", "127.0.0.2", "127.0.0.3", "station path", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kavex::test::LogCapture log("Pair");
        const ReservedPort pa, pb;
        PairSettings sb = Settings(Side::B, pa, pb);
        sb.station = {"127.0.0.2", "127.0.0.3"};
        const uint64_t sum = PlantChecksum("setup", sb.SharedText());
        std::atomic<uint64_t> clock{1000000};
        PairService b(sb, sum, OnTestClock(clock));
        b.Start();
        b.OpenOrderDesk();
        const std::string up = std::string("Pair: ") + c.path + " up, partner side a";
        const std::string lost = std::string("Pair: ") + c.path + " lost: ";
        // One connection of side a: made, taken by side b once it has
        // proved the key (its up line), closed, and judged lost by side b.
        const auto connection = [&](std::size_t lossesBefore) {
            Sockets sockets;
            const int fd = LoopbackSocket(c.from, c.to, pb);
            sockets.fds.push_back(fd);
            ASSERT_GE(fd, 0);
            const std::size_t ups = LinesStartingWith(log, up).size();
            PlayedLink link(fd, Side::A, sum);
            ASSERT_TRUE(WaitFor([&] {
                link.Pump();
                return LinesStartingWith(log, up).size() > ups;
            }))
                << ::testing::PrintToString(log.Messages());
            ::close(fd);
            sockets.fds.clear();
            ASSERT_TRUE(WaitFor([&] { return LinesStartingWith(log, lost).size() > lossesBefore; }))
                << ::testing::PrintToString(log.Messages());
        };
        for (std::size_t i = 0; i < 20; ++i) {
            ASSERT_NO_FATAL_FAILURE(connection(i));
            clock += 50;
        }
        const std::vector<std::string> losses = LinesStartingWith(log, lost);
        ASSERT_EQ(losses.size(), 20u);
        EXPECT_EQ(losses[0].rfind("WARN ", 0), 0u) << losses[0];
        for (std::size_t i = 1; i < losses.size(); ++i)
            EXPECT_EQ(losses[i].rfind("DEBUG ", 0), 0u) << i << ": " << losses[i];
        const std::vector<std::string> ups = LinesStartingWith(log, up);
        ASSERT_EQ(ups.size(), 20u);
        EXPECT_EQ(ups[0].rfind("INFO ", 0), 0u) << ups[0];  // before any loss
        EXPECT_EQ(ups[1].rfind("INFO ", 0), 0u) << ups[1];  // after the burst's first loss
        for (std::size_t i = 2; i < ups.size(); ++i)
            EXPECT_EQ(ups[i].rfind("DEBUG ", 0), 0u) << i << ": " << ups[i];
        const std::string count = std::string("Pair: ") + c.path + " lost 19 more time(s) in the last ";
        EXPECT_TRUE(LinesStartingWith(log, count).empty()) << "counted while the burst goes on";

        // Quiet for the burst's span (ten times dead-ms here): one WARN
        // counts the losses it logged as DEBUG, from its first loss.
        clock += 10 * sb.deadMs;
        ASSERT_TRUE(WaitFor([&] { return !LinesStartingWith(log, count).empty(); }))
            << ::testing::PrintToString(log.Messages());
        EXPECT_EQ(LinesStartingWith(log, count),
                  std::vector<std::string>{"WARN " + count + std::to_string((1000 + 10 * sb.deadMs + 999) / 1000) + " s"});

        // A loss after the quiet spell is a WARN again, and so is its path
        // made again an INFO.
        ASSERT_NO_FATAL_FAILURE(connection(20));
        EXPECT_EQ(LinesStartingWith(log, lost).back().rfind("WARN ", 0), 0u) << LinesStartingWith(log, lost).back();
        EXPECT_EQ(LinesStartingWith(log, up).back().rfind("INFO ", 0), 0u) << LinesStartingWith(log, up).back();
        const auto view = Gateway::System::GetPairView();
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->losses[c.index], 21u);
        EXPECT_EQ(view->losses[1 - c.index], 0u);
        b.Stop();
        int warnings = 0;
        for (const auto& line : log.Lines())
            warnings += line.level == "WARN";
        EXPECT_EQ(warnings, 3) << ::testing::PrintToString(log.Messages());
    }
}

// Someone on the partner's address (side a's: 127.0.0.1) while the pair
// runs, side a active: plain connections that send nothing, a forged hello
// and forged reports without the key (side a standby and failing, an
// operator's force of side a with the largest order number), the same
// sealed under another key, and a whole session of side a recorded before
// (its hello, its proof, its reports) replayed. None of them moves the work,
// ends the pair's connection or makes both sides active, and an operator's
// force of side b afterwards is done.
TEST(PairServiceTest, ForgedReplayedAndPlainConnectionsFromThePartnersAddressMoveNothing)
{
    kavex::test::LogCapture log("Pair");
    const ReservedPort pa, pb;
    const uint64_t sum = PlantChecksum("setup", Settings(Side::A, pa, pb).SharedText());
    std::mutex mutex;
    std::vector<std::string> changes;
    const auto hooksOf = [&](const char* side) {
        PairHooks h;
        h.lease = [](uint64_t) {};
        h.roleChanged = [&, side](Role role, const std::string&) {
            std::lock_guard<std::mutex> lock(mutex);
            changes.push_back(std::string(side) + " " + RoleName(role));
        };
        return h;
    };
    const auto changed = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return changes.size();
    };
    PairService b(Settings(Side::B, pa, pb), sum, hooksOf("b"));
    b.Start();
    Sockets sockets;
    const auto connect = [&] {
        const int fd = LoopbackSocket("127.0.0.1", "127.0.0.1", pb);
        sockets.fds.push_back(fd);
        return fd;
    };
    // The forger's report: side a standby with every fault, forcing side a
    // with the largest order number.
    Report forged;
    forged.incarnation = 99;
    forged.seq = 1;
    forged.role = Role::Standby;
    forged.faults = Stopping | FieldLost | CentreLost;
    forged.force = Side::A;
    forged.forceSeq = UINT64_MAX;
    std::vector<uint8_t> forgedReport;
    AppendReport(forgedReport, forged);

    // A session of side a with the key, recorded before side a runs.
    std::vector<uint8_t> recorded;
    {
        const int fd = connect();
        ASSERT_GE(fd, 0);
        PlayedLink link(fd, Side::A, sum);
        std::vector<uint8_t> hello;
        AppendHello(hello, link.OwnHello());
        recorded = hello;
        ASSERT_TRUE(WaitFor([&] {
            link.Pump();
            return link.Proved();
        }));
        recorded.insert(recorded.end(), link.ProofSent().begin(), link.ProofSent().end());
        for (uint32_t i = 1; i <= 3; ++i) {
            Report r = forged;
            r.seq = i;
            std::vector<uint8_t> bytes;
            AppendReport(bytes, r);
            const auto sent = link.Send(bytes);
            recorded.insert(recorded.end(), sent.begin(), sent.end());
        }
        ASSERT_TRUE(WaitFor([&] { return b.PartnerHeard(); }));
    }

    PairService a(Settings(Side::A, pa, pb), sum, hooksOf("a"));
    a.Start();
    ASSERT_TRUE(WaitFor([&] { return a.IsActive() && b.GetRole() == Role::Standby && b.PartnerHeard(); }))
        << RoleName(a.GetRole()) << " " << RoleName(b.GetRole());
    // Let b's judgement of the recorded partner's silence settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t changesBefore = changed();
    const std::size_t linesBefore = log.Messages().size();

    const struct {
        const char* what;
        std::function<void(int fd)> send;
    } attacks[] = {
        {"a plain connection", [](int) {}},
        {"a forged hello and reports without the key",
         [&](int fd) {
             Hello h;
             h.side = Side::A;
             h.checksum = sum;
             std::vector<uint8_t> bytes;
             AppendHello(bytes, h);
             bytes.insert(bytes.end(), forgedReport.begin(), forgedReport.end());
             ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
         }},
        {"a hello, a proof and reports under another key",
         [&](int fd) {
             PlayedLink link(fd, Side::A, sum, "another key that is not the pair's, long enough");
             WaitFor([&] {
                 link.Pump();
                 return link.Ready();
             }, 5);
             link.Send(forgedReport);
         }},
        {"a recorded session replayed",
         [&](int fd) { ::send(fd, recorded.data(), recorded.size(), MSG_NOSIGNAL); }},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.what);
        for (int i = 0; i < 3; ++i) {
            const int fd = connect();
            ASSERT_GE(fd, 0);
            attack.send(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(a.IsActive());
        EXPECT_FALSE(b.IsActive());
        EXPECT_EQ(changed(), changesBefore) << "the work moved";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(a.IsActive());
    EXPECT_FALSE(b.IsActive());
    EXPECT_EQ(changed(), changesBefore);
    const std::vector<std::string> lines = log.Messages();
    for (std::size_t i = linesBefore; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].find(" lost"), std::string::npos) << "the pair's connection ended: " << lines[i];
    EXPECT_TRUE(log.ContainsFragment("Pair partner refused on the pair link: it does not prove the pair key"))
        << ::testing::PrintToString(lines);

    // The operator's force of side b is done, whatever order number was
    // forged.
    EXPECT_EQ(b.Order(true, Side::B, "the test"), std::nullopt);
    EXPECT_TRUE(WaitFor([&] { return b.IsActive() && !a.IsActive(); }, 10));
}

// A partner of another pair version, older or later, is refused with a line
// that names both versions: a later one's frames this side cannot read.
TEST(PairServiceTest, APartnerOfAnotherPairVersionIsRefused)
{
    kavex::test::LogCapture log("Pair");
    const ReservedPort pa, pb;
    const uint64_t sum = PlantChecksum("setup", Settings(Side::A, pa, pb).SharedText());
    PairService b(Settings(Side::B, pa, pb), sum);
    b.Start();
    Sockets sockets;
    for (const char* hello : {"4B 50 01 00 0A 06 00 00 00 00 00 00 00 00 00",
                              "4B 50 01 00 1A 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"}) {
        SCOPED_TRACE(hello);
        const auto bytes = kavex::test::HexOctets(hello);
        const int fd = LoopbackSocket("127.0.0.1", "127.0.0.1", pb);
        sockets.fds.push_back(fd);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        const std::string line = "Pair partner refused on the pair link: it speaks pair version " +
                                 std::to_string(bytes[5]) + ", this side " + std::to_string(kPairVersion);
        EXPECT_TRUE(WaitFor([&] { return log.Contains(line); }, 10)) << ::testing::PrintToString(log.Messages());
    }
    EXPECT_FALSE(b.IsActive());
}

// A forger that connects again and again without the key is never silent
// and never floods the log: each path and reason counts its refusals (the
// monitoring document's counter), the first of a burst is its line, and
// while they go on one line a minute counts those since; a minute without
// one ends the burst, and the next is its line again.
TEST(PairServiceTest, RefusedConnectionsAreCountedByPathAndReasonWithOneLineAMinute)
{
    kavex::test::LogCapture log("Pair");
    const ReservedPort pa, pb;
    const PairSettings sb = Settings(Side::B, pa, pb);
    const uint64_t sum = PlantChecksum("setup", sb.SharedText());
    std::atomic<uint64_t> clock{1000000};
    PairService b(sb, sum, OnTestClock(clock));
    b.Start();
    b.OpenOrderDesk();
    const auto version = static_cast<std::size_t>(Gateway::System::PairRefusal::Version);
    const auto address = static_cast<std::size_t>(Gateway::System::PairRefusal::Address);
    const auto refused = [&](std::size_t reason) {
        const auto view = Gateway::System::GetPairView();
        return view ? view->refusals[0][reason] : 0;
    };
    // n connections with a hello of pair version 6, and n from an address
    // that is not the partner's.
    const auto forge = [&](uint64_t n) {
        const uint64_t before = refused(version) + refused(address);
        const auto hello = kavex::test::HexOctets("4B 50 01 00 0A 06 00 00 00 00 00 00 00 00 00");
        for (uint64_t i = 0; i < n; ++i) {
            Sockets sockets;
            const int fd = LoopbackSocket("127.0.0.1", "127.0.0.1", pb);
            sockets.fds.push_back(fd);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
            ASSERT_TRUE(WaitFor([&] { return refused(version) + refused(address) > before + 2 * i; }, 10));
            sockets.fds.push_back(LoopbackSocket("127.0.0.5", "127.0.0.1", pb));
            ASSERT_TRUE(WaitFor([&] { return refused(version) + refused(address) > before + 2 * i + 1; }, 10));
        }
    };
    const std::string versionLine = "Pair partner refused on the pair link: it speaks pair version 6, this side " +
                                    std::to_string(kPairVersion);
    const std::string addressLine = "Pair: connection from 127.0.0.5 to the pair link refused: not the partner's address";
    // The refusals' lines, each with its level.
    const auto lines = [&] {
        std::vector<std::string> found;
        for (const auto& line : log.Lines())
            if (line.message.find("refused") != std::string::npos)
                found.push_back(line.level + " " + line.message);
        return found;
    };
    const auto counted = [&](uint64_t n, const std::string& line) {
        return "Pair: " + std::to_string(n) + " more connection(s) refused in the last 60 s, the latest: " + line;
    };
    ASSERT_NO_FATAL_FAILURE(forge(5));
    EXPECT_EQ(lines(), (std::vector<std::string>{"ERROR " + versionLine, "WARN " + addressLine}));
    clock += 60000;
    ASSERT_TRUE(WaitFor([&] { return lines().size() == 4; })) << ::testing::PrintToString(lines());
    ASSERT_NO_FATAL_FAILURE(forge(3));
    clock += 60000;
    ASSERT_TRUE(WaitFor([&] { return lines().size() == 6; })) << ::testing::PrintToString(lines());
    // A quiet minute ends the bursts, with no line.
    clock += 60000;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_NO_FATAL_FAILURE(forge(1));
    EXPECT_TRUE(WaitFor([&] { return lines().size() == 8; })) << ::testing::PrintToString(lines());
    std::vector<std::string> seen = lines();
    ASSERT_EQ(seen.size(), 8u);
    std::sort(seen.begin() + 2, seen.begin() + 4);
    std::sort(seen.begin() + 4, seen.begin() + 6);
    std::sort(seen.begin() + 6, seen.begin() + 8);
    EXPECT_EQ(seen, (std::vector<std::string>{"ERROR " + versionLine, "WARN " + addressLine,
                                               "ERROR " + counted(4, versionLine), "WARN " + counted(4, addressLine),
                                               "ERROR " + counted(3, versionLine), "WARN " + counted(3, addressLine),
                                               "ERROR " + versionLine, "WARN " + addressLine}));
    EXPECT_EQ(refused(version), 9u);
    EXPECT_EQ(refused(address), 9u);
    b.Stop();
}

} // namespace

} // namespace pair_service_test
