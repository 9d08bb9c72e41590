// Two built gateways of one plant run as a pair on loopback, each in its own
// tree: the event generator's counters (a step every 5 ms) go to a
// lib60870-C control centre at its defaults (k = 12, w = 8: it confirms only
// every eighth frame) from the active side's IEC 104 slave. The active side
// is killed (SIGKILL) in the middle of the burst, the other takes over (the
// witness answers it, the partner is silent), and the centre, connected to
// it, gets the rest from there; the killed one starts again and follows as
// standby, its journal taken again from the new active's, and is the one
// that takes over at the next kill. The centre judges the whole run:
// nothing lost, nothing doubled beyond the frames it had not confirmed when
// a side died, every value in order and with the time tag it was made with.
#ifdef KAVEX_HAVE_LIB60870

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CounterCentre.h"
#include "GatewayProcess.h"
#include "Invariant.h"
#include "PairKey.h"
#include "KeptOnFailure.h"

namespace kavex::test::pair_journal_test {

namespace {

using kavex::test::ChildProcess;
using kavex::test::counter_centre::Centre;
using kavex::test::counter_centre::Judge;
using kavex::test::counter_centre::Verdict;
namespace fs = std::filesystem;

constexpr int kFirstCounter = 201;
constexpr int kCounters = 9;

// Per life, each jump of the first counter at the centre (a value that does
// not follow the one before), and its first and last value.
std::string Jumps(const std::map<int, std::vector<std::vector<kavex::test::counter_centre::Reading>>>& asdus)
{
    std::ostringstream out;
    for (const auto& [life, list] : asdus) {
        uint32_t first = 0, last = 0;
        for (const auto& asdu : list)
            for (const auto& r : asdu)
                if (r.ioa == kFirstCounter) {
                    if (last != 0 && r.value != last + 1)
                        out << "life " << life << ": " << r.value << " after " << last << "\n";
                    first = first == 0 ? r.value : first;
                    last = r.value;
                }
        out << "life " << life << ": " << list.size() << " frames, counter " << kFirstCounter << " from " << first
            << " to " << last << "\n";
    }
    return out.str();
}

// A listener on 127.0.0.1 that answers the pair's witness probes: it takes
// each connection and closes it, so the probes never fill its queue.
class Witness {
public:
    explicit Witness(uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_fd, 64) == 0;
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0) {
                    const int c = ::accept(m_fd, nullptr, nullptr);
                    if (c >= 0)
                        ::close(c);
                }
            }
        });
    }
    ~Witness()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    bool Bound() const { return m_bound; }

private:
    int m_fd = -1;
    bool m_bound = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

class PairJournal : public kavex::test::GatewayProcess {
protected:
    // Box a in the fixture's tree, box b in a copy of it below "b"; each
    // with its own IEC 104 port and data, the same setup, and its side of
    // the pair file.
    // plant: the plant description with the fixture's IEC 104 port.
    void WriteBoxes(const std::string& plant, uint16_t pairA, uint16_t pairB, uint16_t witness)
    {
        iec104[0] = iec104Port;
        iec104[1] = ListenPort();
        WritePlant(plant);
        SetOption("test.generator-period-ms = 5");
        // The generator's line per value would roll the pair's lines out of
        // the log.
        const std::string logConf = TempDir::Read(tmp / "demo/run/log-conf.xml");
        tmp.Write("demo/run/log-conf.xml",
                  Replace(logConf, "  <root>",
                          "  <logger name=\"Gateway.generator.db\"><level value=\"warn\"/></logger>\n"
                          "  <logger name=\"Gateway.iec104.db\"><level value=\"warn\"/></logger>\n  <root>"));
        fs::create_directories(tmp / "b/demo");
        fs::copy(tmp / "demo", tmp / "b/demo", fs::copy_options::recursive);
        const std::string demoB = tmp / "b/demo/run/config.xml";
        std::string xml = TempDir::Read(demoB);
        xml = Replace(xml, "<PortNumber>" + std::to_string(iec104[0]) + "<",
                      "<PortNumber>" + std::to_string(iec104[1]) + "<");
        tmp.Write("b/demo/run/config.xml", xml);
        const std::string shared = "key-file = " + kavex::test::WritePairKey(tmp) + "\nlink-a = 127.0.0.1\nlink-b = 127.0.0.1\nstation-a = 127.0.0.3\n"
                                   "station-b = 127.0.0.4\nport-a = " + std::to_string(pairA) +
                                   "\nport-b = " + std::to_string(pairB) +
                                   "\npreferred = a\nwitness = 127.0.0.1:" + std::to_string(witness) +
                                   "\nheartbeat-ms = 100\ndead-ms = 2000\nguard-ms = 1000\n";
        for (int side = 0; side < 2; ++side) {
            const std::string run = Box(side) + "/demo/run";
            tmp.Write(fs::relative(run + "/pair.conf", tmp.Path()).string(),
                      shared + "side = " + (side == 0 ? "a" : "b") + "\n");
            const std::string conf = run + "/kavex-gw.conf";
            tmp.Write(fs::relative(conf, tmp.Path()).string(),
                      TempDir::Read(conf) + "conf.pair.path = " + run + "/pair.conf\n");
        }
    }
    std::string Box(int side) const { return side == 0 ? tmp.Path() : tmp / "b"; }
    std::unique_ptr<ChildProcess> Start(int side) const
    {
        const std::string box = Box(side);
        return std::make_unique<ChildProcess>(
            box, std::vector<std::string>{"--conf-path", "demo/run/kavex-gw.conf", "--conf.user.path",
                                          "demo/run/kavex-gw.user.conf", "--www.path",
                                          fs::canonical(box + "/demo/run/www").string()});
    }

    // What a failure shows of both sides: their pair and link lines and
    // their warnings (the generator's values would bury them).
    static std::string PairLines(const std::array<std::unique_ptr<ChildProcess>, 2>& box)
    {
        std::string lines;
        for (int side = 0; side < 2; ++side) {
            lines += std::string("---- side ") + "ab"[side] + " ----\n";
            std::istringstream out(box[static_cast<std::size_t>(side)]->Out());
            for (std::string line; std::getline(out, line);)
                if (line.find("Pair") != std::string::npos || line.find("STARTDT") != std::string::npos ||
                    line.find("WARN") != std::string::npos || line.find("ERROR") != std::string::npos)
                    lines += line + "\n";
        }
        return lines;
    }

    // The side whose latest role line says it is active, the other's not
    // (-1: none such now).
    static int NowActive(const std::array<std::unique_ptr<ChildProcess>, 2>& box)
    {
        int active = -1;
        for (int side = 0; side < 2; ++side) {
            const std::string out = box[static_cast<std::size_t>(side)]->Out();
            const std::string prefix = std::string("Pair: side ") + "ab"[side] + " is ";
            const auto at = out.rfind(prefix);
            if (at != std::string::npos && out.compare(at + prefix.size(), 6, "active") == 0) {
                if (active >= 0)
                    return -1;
                active = side;
            }
        }
        return active;
    }

    std::array<uint16_t, 2> iec104{};
};

} // namespace

// Three kills of the active side, each while the centre takes the burst:
// the side active first, then the other, then the first again; the side
// killed comes back as standby before the next kill.
//
// What a killed side made and its standby did not hold yet never reached a
// centre (the centre gets only what the standby holds) and is gone with it:
// the generator's step writes one value to all nine counters, and where the
// kill falls between the step's records, the new active reads the
// generator's value anew and goes on from there. The judge counts those
// values apart (never replicated) from the lost ones. KAVEX_PAIR_DUMP
// prints the first counter's jumps, KAVEX_JOURNAL_KILL_DUMP every value
// missing.
TEST_F(PairJournal, EachKilledActiveLeavesTheCentreNothingLostOrDoubled)
{
    const uint16_t pairA = ListenPort(), pairB = ListenPort(), witnessPort = ListenPort();
    Witness witness(witnessPort);
    ASSERT_TRUE(witness.Bound());
    WriteBoxes(kavex::test::counter_centre::BurstPlant(iec104Port, kFirstCounter, kCounters), pairA, pairB,
               witnessPort);
    std::array<std::unique_ptr<ChildProcess>, 2> box{Start(0), Start(1)};
    const auto logs = [&] { return PairLines(box); };
    Centre centre;
    // A failed check keeps both boxes' logs (each life's) and the centre's
    // jumps: files in the build tree, their last lines in the output.
    const kavex::test::KeptOnFailure kept("PairJournal", [&] {
        std::vector<kavex::test::KeptOnFailure::Text> texts;
        for (int side = 0; side < 2; ++side) {
            std::string log;
            for (int life = 1; life <= 3; ++life)
                log += TempDir::Read(Box(side) + "/demo/run/var/log/kavex-gw.log.life-" + std::to_string(life));
            if (box[static_cast<std::size_t>(side)])
                log += box[static_cast<std::size_t>(side)]->Out();
            texts.push_back({std::string(1, "ab"[side]) + ".log", log, 300});
        }
        texts.push_back({"jumps", Jumps(centre.Asdus()), 200});
        return texts;
    });
    // Both configured (faults known), the active side as it settled.
    ASSERT_TRUE(box[0]->Prints("Configure() done", 30000) && box[1]->Prints("Configure() done", 30000)) << logs();
    int active = -1;
    ASSERT_TRUE(kavex::test::WaitUntil([&] { return (active = NowActive(box)) >= 0; }, 30000)) << logs();
    // The active side replicates to the standby: from then on its centre
    // gets only what the standby holds.
    const auto replicating = [&](int side) {
        return Count(box[static_cast<std::size_t>(side)]->Out(), "Pair: the journal goes to side ") +
               Count(box[static_cast<std::size_t>(side)]->Out(), "Pair: the partner's journal is not this side's");
    };
    ASSERT_TRUE(kavex::test::WaitUntil([&] { return replicating(active) > 0; }, 30000)) << logs();

    const int kills = 3;
    std::vector<uint64_t> killsMs;
    const auto serve = [&](int life) {
        ASSERT_TRUE(centre.Connect(iec104[static_cast<std::size_t>(active)], life)) << life << "\n" << logs();
        const std::size_t target = centre.Readings() + 300;
        ASSERT_TRUE(kavex::test::WaitUntil([&] { return centre.Readings() >= target; }, 60000))
            << "life " << life << " got " << centre.Readings() << "\n"
            << logs();
    };
    ASSERT_NO_FATAL_FAILURE(serve(0));
    for (int life = 1; life <= kills; ++life) {
        const int killed = active;
        killsMs.push_back(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count()));
        box[static_cast<std::size_t>(killed)]->Signal(SIGKILL);
        box[static_cast<std::size_t>(killed)]->Wait();
        centre.Disconnect();
        // The other side takes over: the centre's connection to it is
        // served once it does (a standby holds the centre's STARTDT).
        active = 1 - killed;
        ASSERT_NO_FATAL_FAILURE(serve(life));
        if (life == kills)
            break;
        // The killed side comes back on its own journal and follows; once
        // the active replicates to it, the centre gets only what its journal
        // holds, so what the centre gets from then on says it caught up.
        fs::rename(Box(killed) + "/demo/run/var/log/kavex-gw.log",
                   Box(killed) + "/demo/run/var/log/kavex-gw.log.life-" + std::to_string(life));
        const std::size_t before = replicating(active);
        box[static_cast<std::size_t>(killed)] = Start(killed);
        ASSERT_TRUE(kavex::test::WaitUntil([&] { return replicating(active) > before; }, 30000)) << logs();
        const std::size_t target = centre.Readings() + 300;
        ASSERT_TRUE(kavex::test::WaitUntil([&] { return centre.Readings() >= target; }, 60000)) << logs();
    }
    centre.Disconnect();
    for (auto& b : box) {
        b->Signal(SIGTERM);
        b->Wait();
    }
    // A value may come again from the new active when it was in the last k
    // frames (the centre may not have confirmed them), or confirmed while
    // the standby's copy of the marks lagged: one pair step (10 ms, two of
    // the generator's steps) on an idle machine, up to 200 ms at the load of
    // the stress runs. Anything further back is doubled.
    const Verdict v = Judge(centre.Asdus(), kills, 12 + 40, killsMs);
    // Per life, the first and the last value of the first counter
    // (KAVEX_PAIR_DUMP: and every jump in it).
    {
        std::istringstream lines(Jumps(centre.Asdus()));
        for (std::string line; std::getline(lines, line);)
            if (std::getenv("KAVEX_PAIR_DUMP") != nullptr || line.find(" frames, counter ") != std::string::npos)
                std::printf("[ pair ] %s\n", line.c_str());
    }
    std::printf("[ pair ] %d kills: %llu values, lost %llu, never replicated %llu, doubled %llu, repeated "
                "(unconfirmed frames) %llu, out of order %llu, time tag changed %llu\n",
                kills, (unsigned long long)v.values, (unsigned long long)v.lost,
                (unsigned long long)v.neverReplicated, (unsigned long long)v.doubled,
                (unsigned long long)v.repeated, (unsigned long long)v.outOfOrder,
                (unsigned long long)v.timeChanged);
    EXPECT_GE(v.values, (2 * kills + 1) * 300u / 2);
    KAVEX_INVARIANT(EXPECT_EQ(v.lost, 0u)) << "kept: " << kept.Prefix() << ".*\n" << logs();
    KAVEX_INVARIANT(EXPECT_EQ(v.doubled, 0u));
    KAVEX_INVARIANT(EXPECT_EQ(v.outOfOrder, 0u));
    EXPECT_EQ(v.timeChanged, 0u);
    EXPECT_EQ(v.timeBackwards, 0u);
}

// The voter's inputs from the running gateway: the active side's field line
// loses its only device (a Modbus TCP device that is not there), or a
// control centre holds a connection to the standby only. Either way the
// voter ranks the active side below the standby, which claims, and the
// active yields.
TEST_F(PairJournal, AnActiveWithAWorseFaultHandsOver)
{
    // The plant: an IEC 104 slave, and with a field line a Modbus master
    // that gives its device up at the first unanswered request.
    const auto plant = [this](bool withFieldLine) {
        std::string text =
            "[xml]\ntimezone = \"UTC0\"\n\n"
            "[[xml.interface]]\nname = \"lo\"\naddress = \"127.0.0.1\"\nnetmask = \"255.0.0.0\"\n\n"
            "[[port]]\nname = \"iec104\"\ntype = \"tcp-server\"\ntcp-port = " + std::to_string(iec104Port) +
            "\nclient-mask = \"127.0.0.1\"\ninterface = \"lo\"\nlisten-address = \"127.0.0.1\"\n"
            "protocol = \"iec104\"\nrole = \"slave\"\n\n";
        if (withFieldLine)
            text += "[[port]]\nname = \"modbus\"\ntype = \"tcp-client\"\nremote-address = \"127.0.0.1\"\n"
                    "tcp-port = " + std::to_string(modbusPort) +
                    "\ninterface = \"lo\"\nprotocol = \"modbus\"\nrole = \"master\"\n"
                    "polling-timeout = \"100 ms\"\nremove-count = 1\nremove-time = \"60 s\"\n\n"
                    "[[device]]\nname = \"meter\"\nport = \"modbus\"\nlink-address = 1\n"
                    "time-sync-forwarding = false\npoints = \"plant-modbus-device.csv\"\n";
        return text;
    };
    // Which side is active first depends on which one was configured
    // first: the cases look at the sides as they settle.
    const auto yielded = [](const std::string& out, char side, const std::string& faults) {
        return out.find(std::string("Pair: side ") + side + " is standby: yields to side " + "ab"[side == 'a'] +
                        " (faults here: " + faults) != std::string::npos;
    };
    for (const bool lostCentre : {false, true}) {
        SCOPED_TRACE(lostCentre ? "lost centre connection" : "lost field devices");
        // Each case on fresh trees.
        fs::remove_all(tmp / "b");
        fs::remove_all(tmp / "demo");
        SetUp();
        const uint16_t pairA = ListenPort(), pairB = ListenPort(), witnessPort = ListenPort();
        Witness witness(witnessPort);
        ASSERT_TRUE(witness.Bound());
        WriteBoxes(plant(!lostCentre), pairA, pairB, witnessPort);
        std::array<std::unique_ptr<ChildProcess>, 2> box{Start(0), Start(1)};
        const auto logs = [&] { return PairLines(box); };
        const kavex::test::KeptOnFailure kept(lostCentre ? "PairJournal-lost-centre" : "PairJournal-lost-field", [&] {
            return std::vector<kavex::test::KeptOnFailure::Text>{{"a.log", box[0]->Out(), 300},
                                                                 {"b.log", box[1]->Out(), 300}};
        });
        ASSERT_TRUE(box[0]->Prints("Configure() done", 30000) && box[1]->Prints("Configure() done", 30000)) << logs();
        Centre centre;
        if (!lostCentre) {
            // The side that polls the missing device yields to the other.
            ASSERT_TRUE(kavex::test::WaitUntil(
                [&] {
                    return yielded(box[0]->Out(), 'a', "lost field devices") ||
                           yielded(box[1]->Out(), 'b', "lost field devices");
                },
                60000))
                << logs();
        } else {
            // Both configured, neither reached by a centre: equal faults, the
            // active side stays, until a centre reaches the other.
            int active = -1;
            ASSERT_TRUE(kavex::test::WaitUntil([&] { return (active = NowActive(box)) >= 0; }, 30000)) << logs();
            const int other = 1 - active;
            ASSERT_TRUE(centre.Connect(iec104[static_cast<std::size_t>(other)], 0)) << logs();
            ASSERT_TRUE(box[static_cast<std::size_t>(active)]->Prints(
                std::string("Pair: side ") + "ab"[active] + " is standby: yields to side " + "ab"[other] +
                    " (faults here: lost centre connection; at the partner: none)",
                30000))
                << logs();
        }
        ASSERT_TRUE(kavex::test::WaitUntil([&] { return NowActive(box) >= 0; }, 30000)) << logs();
        centre.Disconnect();
        for (auto& b : box) {
            b->Signal(SIGTERM);
            EXPECT_EQ(b->Wait(), 0) << logs();
        }
    }
}

} // namespace kavex::test::pair_journal_test

#endif
