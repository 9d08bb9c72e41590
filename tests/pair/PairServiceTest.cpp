// Two sides of a pair in one process, over real sockets on 127.0.0.1: they
// pair, choose one active side, follow an operator's force, and refuse a
// partner whose plant differs. The timers are wide so that a loaded machine
// never makes a path look silent; what is checked is where the pair
// settles, never how fast.
#include <gtest/gtest.h>


#include <chrono>
#include <thread>

#include "LogCapture.h"
#include "TempDir.h"
#include "PairSockets.h"
#include "pair/PairService.h"
#include "pair/PlantChecksum.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace pair_service_test {

namespace {

using namespace Gateway::Pair;

using kavex::test::pair::FreePort;
using kavex::test::pair::Settings;
using kavex::test::pair::WaitFor;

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
    const uint16_t pa = FreePort(), pb = FreePort();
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
    EXPECT_LE(warnings, 2) << "once per side, not once per attempt";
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

} // namespace pair_service_test
