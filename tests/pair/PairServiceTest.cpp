// Two sides of a pair in one process, over real sockets on 127.0.0.1: they
// pair, choose one active side, follow an operator's force, and refuse a
// partner whose plant differs. The timers are wide so that a loaded machine
// never makes a path look silent; what is checked is where the pair
// settles, never how fast.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "LogCapture.h"
#include "pair/PairService.h"
#include "pair/PlantChecksum.h"

namespace {

using namespace Gateway::Pair;

uint16_t FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(fd);
    return ntohs(a.sin_port);
}

template <class F>
bool WaitFor(F condition, int seconds = 30)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

PairSettings Settings(Side side, uint16_t portA, uint16_t portB)
{
    PairSettings s;
    s.side = side;
    s.link = {"127.0.0.1", "127.0.0.1"};
    s.port = {portA, portB};
    s.heartbeatMs = 50;
    s.deadMs = 5000;
    s.guardMs = 2000;
    return s;
}

TEST(PairServiceTest, TwoSidesPairAndChooseOneActiveAndFollowTheForce)
{
    const uint16_t pa = FreePort(), pb = FreePort();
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

TEST(PairServiceTest, APartnerWithAnotherPlantIsRefusedWithBothChecksums)
{
    kavex::test::LogCapture log("Pair");
    const uint16_t pa = FreePort(), pb = FreePort();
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

} // namespace
