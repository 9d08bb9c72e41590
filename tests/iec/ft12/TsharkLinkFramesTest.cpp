// tshark's iec60870_104 and iec60870_101 dissectors judge the frames our link
// procedures send in whole sessions: every APCI frame of a controlled
// station (U, I and S formats, sequence numbers across the wrap) and every
// FT1.2 frame of balanced and unbalanced stations with one- and two-octet
// link addresses. Each frame travels as one TCP segment of a capture that
// tshark decodes as the protocol; no field may be malformed or an error, and
// tshark must read the control fields and addresses as we meant them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeClock.h"
#include "TempDir.h"
#include "iec/TsharkRun.h"
#include "iec/ft12/Ft12Stream.h"
#include "iec/ft12/Iec101BalancedLink.h"
#include "iec/ft12/Iec101UnbalancedMaster.h"
#include "iec/ft12/Iec101UnbalancedSlave.h"
#include "iec/link104/Iec104Link.h"
#include "iec/link104/TestLink.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace tshark_link_frames_test {

using kavex::test::FakeClock;
using kavex::test::TempDir;
using kavex::test::iec::Bytes;
using kavex::test::iec::RecordingHost;
using kavex::test::iec::RingConnection;
using Iec::LinkResult;

namespace {

// One line per frame: the fields asked for, then malformed and expert
// severities, separated by tabs.
std::vector<std::string> Decode(const TempDir& dir, const std::vector<std::vector<uint8_t>>& frames,
                                const std::string& options, const std::string& fields)
{
    return kavex::test::iec::TsharkFields(dir, "link.pcap", frames, options, fields, 40001, 2404);
}

std::string Join(const std::vector<std::string>& fields)
{
    std::string out;
    for (const auto& f : fields)
        out += (out.empty() ? "" : "\t") + f;
    return out;
}

const std::string kAsdu = "01 01 03 00 01 00 64 00 00 01";

class TsharkLinkFrames : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (kavex::test::iec::TsharkPath().empty())
            GTEST_SKIP() << "tshark is not installed (Debian package tshark): the dissector judge is skipped";
    }
    FakeClock clock;
    TempDir tmp;
};

TEST_F(TsharkLinkFrames, ApciFramesOfAControlledStation)
{
    RecordingHost host;
    RingConnection c(500, 20);
    Iec::Iec104Link link(host, false, {12, 2, 10});
    link.AddConnection(c);
    uint8_t rx[256];
    uint32_t n = 0;
    const auto asdu = Bytes(kAsdu);
    auto step = [&](bool offer) { return link.Step(rx, &n, 252, asdu.data(), offer ? 10 : 0, true); };

    c.Receive("68 04 07 00 00 00");
    step(false);
    step(true);
    c.vs = c.ack = 32767;  // across the wrap
    step(true);
    step(true);
    // The peer's I frames acknowledge ours (N(R) 1, after the wrap).
    c.Receive("68 0E 00 00 02 00 " + kAsdu + " 68 0E 02 00 02 00 " + kAsdu);
    step(false);
    step(false);
    step(false);  // w = 2: S frame
    clock.AdvanceMs(20001);
    step(false);  // idle: TESTFR act
    c.Receive("68 04 13 00 00 00");
    step(false);  // STOPDT con

    std::vector<std::vector<uint8_t>> frames;
    for (std::size_t at = 0; at < c.tx.size(); at += c.tx[at + 1] + 2u)
        frames.emplace_back(c.tx.begin() + static_cast<std::ptrdiff_t>(at),
                            c.tx.begin() + static_cast<std::ptrdiff_t>(at + c.tx[at + 1] + 2u));
    // Format (0 I, 1 S, 3 U), U function (tshark's bit of it), N(S), N(R).
    const std::vector<std::string> expected = {
        "0x00000003\t0x00000002\t\t", "0x00000000\t\t0\t0", "0x00000000\t\t32767\t0",
        "0x00000000\t\t0\t0",         "0x00000001\t\t\t2",  "0x00000003\t0x00000010\t\t",
        "0x00000003\t0x00000008\t\t",
    };
    const auto lines = Decode(tmp, frames, "-d tcp.port==2404,iec60870_104",
                              "-e iec60870_104.type -e iec60870_104.utype -e iec60870_104.tx -e iec60870_104.rx");
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], expected[i] + "\t\t") << "frame " << i << ": " << kavex::test::iec::Hex(frames[i]);
}

// Every octet two FT1.2 stations sent, cut into frames.
struct Ft12Session {
    explicit Ft12Session(uint32_t addressLength) : addressLength(addressLength) {}
    void Take(RingConnection& c, RingConnection& to)
    {
        Iec::Ft12::StreamScanner scanner(addressLength);
        std::vector<Iec::Ft12::FoundFrame> found;
        EXPECT_EQ(scanner.Feed(c.tx.data(), c.tx.size(), found), 0u);
        for (auto& f : found)
            frames.push_back(f.octets);
        to.Receive(c.tx);
        c.tx.clear();
    }
    uint32_t addressLength;
    std::vector<std::vector<uint8_t>> frames;
};

// Expects tshark to read each frame's control octet and address as ours.
void JudgeFt12(const TempDir& dir, const Ft12Session& session, uint32_t address)
{
    std::vector<std::vector<uint8_t>> framed;
    for (const auto& f : session.frames)
        if (f.size() > 1)  // the single character has no fields to compare
            framed.push_back(f);
    ASSERT_GE(framed.size(), 8u);
    const auto lines = Decode(dir, framed,
                              "-d tcp.port==2404,iec60870_101 -o iec60870_101.linkaddr_len:" +
                                  std::to_string(session.addressLength) +
                                  " -o iec60870_101.cot_len:2 -o iec60870_101.asdu_addr_len:2"
                                  " -o iec60870_101.asdu_ioa_len:3",
                              "-e iec60870_101.ctrl_prm -e iec60870_101.ctrl_fcv -e iec60870_101.ctrl_fcb "
                              "-e iec60870_101.ctrl_dfc -e iec60870_101.linkaddr");
    ASSERT_EQ(lines.size(), framed.size());
    for (std::size_t i = 0; i < framed.size(); ++i) {
        const uint8_t control = framed[i][0] == 0x10 ? framed[i][1] : framed[i][4];
        const bool primary = control & 0x40;
        const std::string want = Join({primary ? "1" : "0", primary ? ((control & 0x10) ? "1" : "0") : "",
                                       primary ? ((control & 0x20) ? "1" : "0") : "",
                                       primary ? "" : ((control & 0x10) ? "1" : "0"), std::to_string(address), "",
                                       ""});
        EXPECT_EQ(lines[i], want) << "frame " << i << ": " << kavex::test::iec::Hex(framed[i]);
    }
}

TEST_F(TsharkLinkFrames, BalancedStationsFrames)
{
    RecordingHost hostA, hostB;
    RingConnection a(500, 10), b(500, 10);
    Iec::BalancedLinkConfig config;
    config.linkAddress = 5;
    config.repetitionCount = 3;
    config.isMaster = true;
    Iec::Iec101BalancedLink linkA(hostA, a, config);
    config.isMaster = false;
    Iec::Iec101BalancedLink linkB(hostB, b, config);
    Ft12Session session(1);
    const auto asdu = Bytes(kAsdu);
    uint8_t rx[256];
    for (int i = 0; i < 30; ++i) {
        uint32_t n = 0;
        if (linkA.Step(0, rx, &n, 252, asdu.data(), linkA.IsTransmitPending() ? 0 : 10) == LinkResult::AsduReceived)
            linkA.AsduProcessed(true);
        session.Take(a, b);
        if (linkB.Step(0, rx, &n, 252, asdu.data(), linkB.IsTransmitPending() ? 0 : 10) == LinkResult::AsduReceived)
            linkB.AsduProcessed(true);
        session.Take(b, a);
    }
    JudgeFt12(tmp, session, 5);
}

TEST_F(TsharkLinkFrames, UnbalancedStationsFramesWithBothAddressLengths)
{
    for (uint32_t addressLength : {1u, 2u}) {
        RecordingHost masterHost;
        struct SlaveHost : RecordingHost {
            void RequestData(uint32_t c) override
            {
                if (c != 2)
                    throw std::runtime_error("no data");
                offered = true;
            }
            bool IsData(uint32_t c) override { return c == 2; }
            bool offered = false;
        } slaveHost;
        RingConnection m(500, 30), s(500, 30);
        const uint32_t address = addressLength == 1 ? 200 : 300;
        Iec::Iec101UnbalancedMaster master(masterHost, m, {address, addressLength, 0, false});
        Iec::Iec101UnbalancedSlave slave(slaveHost, s, {address, addressLength, 0});
        Ft12Session session(addressLength);
        const auto asdu = Bytes(kAsdu);
        uint8_t rx[256];
        for (int i = 0; i < 20; ++i) {
            uint32_t n = 0;
            master.Step(0, rx, &n, 252, asdu.data(), i == 12 ? 10 : 0);
            session.Take(m, s);
            if (slave.Step(rx, &n, 252, asdu.data(), slaveHost.offered ? 10 : 0) == LinkResult::ConfirmedPositive)
                slaveHost.offered = false;
            else if (n > 0)
                slave.AsduProcessed(true);
            session.Take(s, m);
        }
        JudgeFt12(tmp, session, address);
    }
}

} // namespace

} // namespace tshark_link_frames_test
