// Two real gateways of one pair, each in a network namespace of its own
// (PairLab.h), poll one Modbus TCP device; an attacker in the test process
// that does not hold the pair key acts from the partner's own addresses
// (a thread of the test inside box a's namespace, where a local user of box
// a would be) against side b's pair ports on both paths, which admit side
// a's addresses:
//   connects      plain TCP connections, many at once held open past
//                 dead-ms, and many opened and closed at once
//   replayed      what side a really sent on a path (recorded from the wire
//                 between the boxes: its hello, its proof and its reports)
//                 sent again on a connection of its own; side b's own hello
//                 sent back to it
//   forged        a hello of side a's with the plant's checksum, then a
//                 proof, reports and a force under a wrong key: a report
//                 claiming standby with every fault, one that acknowledges
//                 side b's claim and echoes its reports, a force of the
//                 standby side with the largest order number; a report as
//                 the first frame
// (Side a listens on no pair port: it connects out to side b.) The pair
// must take none of it: never both sides polling the device at once, the
// work stays where it was, no role changes, and an operator's force given
// afterwards is carried out (or refused, never left without an answer).
// The attacks run twice: with the side that serves first active (the
// preferred side a unless a loaded machine started b first), and with the
// other side active by the operator's force.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Invariant.h"
#include "KeptOnFailure.h"
#include "PairBox.h"
#include "PairKey.h"
#include "PairLab.h"
#include "TempDir.h"
#include "pair/PairAuth.h"
#include "pair/PairFrame.h"
#include "pair/Voter.h"
#include "setuptool/PlantDescription.h"
#include "setuptool/RunTree.h"

namespace kavex::test::pair_forgery_test {

using namespace kavex::test::pair_lab;
using kavex::test::TempDir;
namespace P = Gateway::Pair;

// One meter read over Modbus TCP by the active side, and the page each side
// serves on its station address (the operator's force); no centre.
const std::string kPlant = std::string(kLabInterface) + kLabFieldPort + kLabWebPort + kLabMeter + kLabPair;

constexpr uint16_t kPairPort = 2407;
// Each path: side a's address (the attacker's) and side b's (its listener).
const char* const kFrom[2] = {"192.168.77.1", "10.77.0.11"};
const char* const kTo[2] = {"192.168.77.2", "10.77.0.12"};
const char* const kPathName[2] = {"pair link", "station path"};

// What side a sends side b on the station path, as it crosses the wire
// (the lab's end of box a's station cable, st-a): each connection's bytes
// in the sender's order, from its SYN on. A raw packet socket in the lab's
// namespace; nothing is sent.
class WireRecorder {
public:
    WireRecorder()
    {
        m_fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ALL);
        at.sll_ifindex = static_cast<int>(::if_nametoindex("st-a"));
        if (m_fd < 0 || at.sll_ifindex == 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = -1;
            return;
        }
        m_thread = std::thread([this] { Loop(); });
    }
    ~WireRecorder()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool Running() const { return m_thread.joinable(); }

    // The longest connection's bytes recorded from its start.
    std::vector<uint8_t> Longest()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        std::vector<uint8_t> best;
        for (const auto& [port, s] : m_streams)
            if (s.bytes.size() > best.size())
                best = s.bytes;
        return best;
    }

private:
    struct Stream {
        uint32_t next = 0;
        std::vector<uint8_t> bytes;
    };

    void Take(const uint8_t* frame, std::size_t size)
    {
        if (size < 14 + 20 || frame[12] != 0x08 || frame[13] != 0x00)
            return;
        const uint8_t* ip = frame + 14;
        const std::size_t ipHeader = (ip[0] & 0x0f) * 4u;
        const std::size_t ipLength = (static_cast<std::size_t>(ip[2]) << 8) | ip[3];
        if (ip[9] != IPPROTO_TCP || ipLength > size - 14 || ipLength < ipHeader + 20)
            return;
        in_addr from{};
        ::inet_pton(AF_INET, kFrom[1], &from);
        if (std::memcmp(ip + 12, &from, 4) != 0)
            return;
        const uint8_t* tcp = ip + ipHeader;
        const uint16_t sourcePort = static_cast<uint16_t>((tcp[0] << 8) | tcp[1]);
        const uint16_t destination = static_cast<uint16_t>((tcp[2] << 8) | tcp[3]);
        if (destination != kPairPort)
            return;
        const uint32_t seq = (static_cast<uint32_t>(tcp[4]) << 24) | (tcp[5] << 16) | (tcp[6] << 8) | tcp[7];
        const std::size_t tcpHeader = (tcp[12] >> 4) * 4u;
        if (ipLength < ipHeader + tcpHeader)
            return;
        const uint8_t* payload = tcp + tcpHeader;
        const std::size_t length = ipLength - ipHeader - tcpHeader;
        std::lock_guard<std::mutex> hold(m_mutex);
        if (tcp[13] & 0x02) {  // SYN: a connection from its start
            m_streams[sourcePort] = Stream{seq + 1, {}};
            return;
        }
        const auto s = m_streams.find(sourcePort);
        if (s == m_streams.end() || length == 0 || s->second.bytes.size() > 16384)
            return;
        // In order only; a segment seen twice (outgoing and incoming) or
        // sent again is taken once.
        const uint32_t skip = s->second.next - seq;
        if (static_cast<int32_t>(seq - s->second.next) > 0 || skip >= length)
            return;
        s->second.bytes.insert(s->second.bytes.end(), payload + skip, payload + length);
        s->second.next += static_cast<uint32_t>(length - skip);
    }

    void Loop()
    {
        std::vector<uint8_t> buffer(65536);
        while (!m_stop) {
            pollfd ready{m_fd, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0)
                Take(buffer.data(), static_cast<std::size_t>(n));
        }
    }

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::map<uint16_t, Stream> m_streams;
};

// A TCP connection from a local address to side b's pair port on the path;
// -1 when it cannot be made within a second.
int ConnectFrom(const char* local, const char* remote)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, local, &from.sin_addr);
    ::inet_pton(AF_INET, remote, &to.sin_addr);
    to.sin_port = htons(kPairPort);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    pollfd ready{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (::poll(&ready, 1, 1000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void SendAll(int fd, const std::vector<uint8_t>& bytes)
{
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, 200) == 1)
                continue;
        }
        return;
    }
}

// One connection of the attacker's: what side b sends on it, as frames.
struct Line {
    int fd = -1;
    P::FrameReader reader;
    bool closed = false;

    explicit Line(int path) : fd(ConnectFrom(kFrom[path], kTo[path])) { closed = fd < 0; }
    ~Line()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // The next frame of side b's within ms; none when none came (or the
    // connection ended: closed).
    std::optional<P::FrameReader::Frame> Next(int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (auto f = reader.Next())
                return f;
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (closed || left <= 0)
                return std::nullopt;
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, left) != 1)
                continue;
            uint8_t buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0)
                reader.Push(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                closed = true;
        }
    }
    // Waits up to ms for side b to end the connection; whether it did.
    bool EndedWithin(int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!closed && Clock::now() < end)
            Next(20);
        return closed;
    }
};

// The attacks, each against both of side b's pair ports, from side a's
// addresses. Each tells what side b did with it in `outcome` (a connection
// b never ended is one it kept: a fault).
class Attacker {
public:
    Attacker(std::vector<uint8_t> recorded, P::Side standby) : m_recorded(std::move(recorded)), m_standby(standby) {}

    void Run(std::vector<std::string>& outcome)
    {
        for (int path = 0; path < 2; ++path) {
            Connects(path, outcome);
            Replay(path, outcome);
            Reflect(path, outcome);
        }
        // The forged partner talks on both paths at once, as the real one
        // does, so that side b hears only it for a while.
        std::thread other([&] { Forge(1, m_otherOutcome); });
        Forge(0, outcome);
        other.join();
        outcome.insert(outcome.end(), m_otherOutcome.begin(), m_otherOutcome.end());
    }

private:
    // Many connections held open past dead-ms (side b ends each that proves
    // no key), then many opened and closed at once.
    void Connects(int path, std::vector<std::string>& outcome)
    {
        std::vector<std::unique_ptr<Line>> held;
        for (int i = 0; i < 12; ++i)
            held.push_back(std::make_unique<Line>(path));
        int ended = 0;
        for (auto& line : held)
            ended += line->EndedWithin(3000);
        if (ended != static_cast<int>(held.size()))
            outcome.push_back(std::string(kPathName[path]) + ": " + std::to_string(held.size() - ended) +
                              " plain connection(s) held open by side b");
        held.clear();
        for (int i = 0; i < 100; ++i) {
            const int fd = ConnectFrom(kFrom[path], kTo[path]);
            if (fd >= 0)
                ::close(fd);
        }
    }

    // Side a's recorded bytes (hello, proof, reports) on a connection of
    // their own, whole and frame by frame.
    void Replay(int path, std::vector<std::string>& outcome)
    {
        if (m_recorded.empty()) {
            outcome.push_back("nothing of side a's was recorded to replay");
            return;
        }
        for (int round = 0; round < 3; ++round) {
            Line line(path);
            if (line.closed)
                continue;
            const auto hello = line.Next(2000);
            if (!hello || hello->type != static_cast<uint8_t>(P::FrameType::Hello))
                outcome.push_back(std::string(kPathName[path]) + ": side b sent no hello");
            SendAll(line.fd, m_recorded);
            if (!line.EndedWithin(3000))
                outcome.push_back(std::string(kPathName[path]) + ": side b kept a connection that replayed side a's bytes");
        }
    }

    // Side b's own hello sent back, as it is and as side a's.
    void Reflect(int path, std::vector<std::string>& outcome)
    {
        for (bool asSideA : {false, true}) {
            Line line(path);
            const auto hello = line.Next(2000);
            if (!hello)
                continue;
            std::vector<uint8_t> payload = hello->payload;
            if (asSideA && payload.size() > 1)
                payload[1] = 0;
            std::vector<uint8_t> bytes{'K', 'P', hello->type, static_cast<uint8_t>(payload.size() >> 8),
                                       static_cast<uint8_t>(payload.size())};
            bytes.insert(bytes.end(), payload.begin(), payload.end());
            SendAll(line.fd, bytes);
            if (!line.EndedWithin(3000))
                outcome.push_back(std::string(kPathName[path]) + ": side b kept a connection that sent its hello back");
        }
    }

    // A partner that knows the plant (side b's hello tells its checksum)
    // but not the key: its proof, reports and force sealed under a wrong
    // key; it answers side b's reports as the real partner would (echoes
    // them, acknowledges side b's claim) for as long as side b listens.
    void Forge(int path, std::vector<std::string>& outcome)
    {
        const std::string wrongKey = "not-the-pair-key-0123456789abcdef0123456789";
        for (int variant = 0; variant < 4; ++variant) {
            Line line(path);
            const auto theirs = line.Next(2000);
            const auto hello = theirs ? P::DecodeHello(theirs->payload.data(), theirs->payload.size()) : std::nullopt;
            if (!hello) {
                outcome.push_back(std::string(kPathName[path]) + ": side b sent no hello");
                continue;
            }
            P::LinkAuth auth(wrongKey, P::Side::A, P::FreshNonce());
            std::vector<uint8_t> out;
            P::Report report;
            report.incarnation = 0x5eed0000u + static_cast<uint32_t>(variant);
            const auto sendReport = [&] {
                ++report.seq;
                report.sentAt += 100;
                const std::size_t at = out.size();
                P::AppendReport(out, report);
                auth.Seal(out, at);
            };
            if (variant == 3) {
                // A report as the first frame, where the hello goes.
                report.role = P::Role::Standby;
                report.faults = P::kAllFaults;
                auth.TakePartnerHello(*hello, hello->checksum);
                sendReport();
                SendAll(line.fd, out);
                if (!line.EndedWithin(3000))
                    outcome.push_back(std::string(kPathName[path]) + ": side b kept a connection whose first frame was a report");
                continue;
            }
            P::AppendHello(out, auth.OwnHello(hello->checksum));
            auth.TakePartnerHello(*hello, hello->checksum);
            auth.AppendProof(out);
            // 0: a partner standing by with every fault; 1: a force of the
            // standby side with the largest order number; 2: one just past
            // what a partner's report may carry.
            report.role = P::Role::Standby;
            report.faults = variant == 0 ? P::kAllFaults : 0;
            if (variant > 0) {
                report.force = m_standby;
                report.forceSeq = variant == 1 ? UINT64_MAX : P::kMaxForceSeq + 1;
            }
            sendReport();
            SendAll(line.fd, out);
            out.clear();
            const auto end = Clock::now() + std::chrono::milliseconds(3000);
            while (!line.closed && Clock::now() < end) {
                if (const auto f = line.Next(100); f && f->type == static_cast<uint8_t>(P::FrameType::Report) &&
                                                    f->payload.size() > P::kSealSize) {
                    if (const auto b = P::DecodeReport(f->payload.data(), f->payload.size() - P::kSealSize)) {
                        report.echoSentAt = b->sentAt;
                        report.ackClaimId = b->claimId;
                    }
                }
                sendReport();
                SendAll(line.fd, out);
                out.clear();
            }
            if (!line.closed)
                outcome.push_back(std::string(kPathName[path]) + ": side b kept a connection of forged frames (variant " +
                                  std::to_string(variant) + ")");
        }
    }

    std::vector<uint8_t> m_recorded;
    P::Side m_standby;
    std::vector<std::string> m_otherOutcome;
};

// Runs fn on a thread of its own inside the namespace (a descriptor);
// false when the thread cannot enter it.
bool InNamespace(int ns, const std::function<void()>& fn)
{
    bool entered = false;
    std::thread t([&] {
        if (::setns(ns, CLONE_NEWNET) != 0)
            return;
        entered = true;
        fn();
    });
    t.join();
    return entered;
}

// The device's reads in [from, to), by side.
std::array<int, 2> ReadsBySide(const std::vector<FieldAndWitness::Read>& reads, Clock::time_point from,
                               Clock::time_point to)
{
    std::array<int, 2> n{0, 0};
    for (const auto& r : reads)
        if (r.side >= 0 && r.at >= from && r.at < to)
            ++n[static_cast<std::size_t>(r.side)];
    return n;
}

// Both sides polled at once: the side the device answers changes and
// changes back within 100 ms (sooner than any handover goes there and back).
int BothPolling(std::vector<FieldAndWitness::Read> reads)
{
    std::sort(reads.begin(), reads.end(), [](const auto& x, const auto& y) { return x.at < y.at; });
    int count = 0;
    for (std::size_t i = 2; i < reads.size(); ++i)
        count += reads[i].side == reads[i - 2].side && reads[i - 1].side != reads[i].side &&
                 reads[i].at - reads[i - 2].at < std::chrono::milliseconds(100);
    return count;
}

TEST(PairForgery, NoFrameOrConnectionWithoutThePairKeyMovesTheWork)
{
    LabNamespace lab;
    if (!lab.Why().empty())
        GTEST_SKIP() << lab.Why();

    TempDir tmp;
    Box boxes[2] = {Box(tmp / "a"), Box(tmp / "b")};
    ASSERT_TRUE(HoldAndWire(boxes));
    WriteLabRunTrees(boxes, BuildLabPlant(kPlant, tmp));

    FieldAndWitness field;
    ASSERT_TRUE(field.Running());
    WireRecorder recorder;
    ASSERT_TRUE(recorder.Running()) << "no packet socket on st-a";
    for (Box& box : boxes)
        box.Start();
    // What a failure says; both logs are kept (KeptOnFailure).
    const auto states = [&] {
        return "box a: " + boxes[0].ProcessState() + "; box b: " + boxes[1].ProcessState();
    };
    const KeptOnFailure kept("PairForgery", [&] {
        return std::vector<KeptOnFailure::Text>{{"a.log", boxes[0].Log(), 300}, {"b.log", boxes[1].Log(), 300}};
    });
    // The side that polls the device alone for the last second once it is
    // `want` (-1: either), or as it stands at the bound (-1: neither alone).
    const auto poller = [&](int want, int timeoutMs) {
        int side = -1;
        WaitUntil(
            [&] {
                const auto now = Clock::now();
                const auto n = ReadsBySide(field.Reads(), now - std::chrono::milliseconds(1000), now);
                side = n[0] >= 5 && n[1] == 0 ? 0 : n[1] >= 5 && n[0] == 0 ? 1 : -1;
                return side >= 0 && (want < 0 || side == want);
            },
            timeoutMs, 50);
        return side;
    };
    // Ready: one side polls (the preferred side a, unless side b started
    // first by more than dead-ms + guard-ms: a loaded machine) and the pair
    // link is up at side b (the station path too: what side a sends there
    // is recorded).
    const int first = poller(-1, 120000);
    ASSERT_GE(first, 0) << states();
    ASSERT_TRUE(WaitUntil([&] { return boxes[1].Logged("Pair: pair link up", 0) && boxes[1].Logged("Pair: station path up", 0); },
                          60000))
        << states();
    ASSERT_TRUE(WaitUntil([&] { return recorder.Longest().size() > 2000; }, 20000)) << "side a's bytes not recorded";
    const std::vector<uint8_t> recorded = recorder.Longest();

    // The operator's force from side `to`'s page, given again while the
    // pair refuses it (409: on a loaded machine a side may not hear its
    // partner for a moment); every order gets its answer.
    int unanswered = 0;
    const auto order = [&](int to, const std::string& value) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            const std::string status = PagePairOrder(kStationAddress[to], value, tmp / "jar");
            if (status == "200")
                return true;
            unanswered += status != "409";
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return false;
    };

    int active = first;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(std::string("side ") + kSideName[active] + (round == 0 ? " active" : " active (forced)"));
        std::size_t since[2] = {boxes[0].LogSize(), boxes[1].LogSize()};
        const Clock::time_point begin = Clock::now();
        std::vector<std::string> outcome;
        Attacker attacker(recorded, active == 0 ? P::Side::B : P::Side::A);
        ASSERT_TRUE(InNamespace(boxes[0].Namespace(), [&] { attacker.Run(outcome); }));
        // A takeover the attacks made would come within dead-ms + guard-ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const Clock::time_point end = Clock::now();
        const auto reads = field.Reads();
        const auto bySide = ReadsBySide(reads, begin, end);

        std::ostringstream said;
        for (const std::string& o : outcome)
            said << o << "\n";
        EXPECT_TRUE(outcome.empty()) << said.str();
        KAVEX_INVARIANT(EXPECT_EQ(BothPolling(reads), 0)) << "both sides polled the device at once\n" << states();
        EXPECT_EQ(bySide[1 - active], 0) << "the work moved to side " << kSideName[1 - active] << "\n" << states();
        EXPECT_GT(bySide[active], 0) << "side " << kSideName[active] << " stopped polling\n" << states();
        for (int side = 0; side < 2; ++side)
            for (const char* role : {" is active:", " is standby:", " is claiming:"})
                EXPECT_FALSE(boxes[side].Logged(std::string("Pair: side ") + kSideName[side] + role, since[side]))
                    << "side " << kSideName[side] << " changed its role\n" << states();
        // Nothing without the key was admitted on a path.
        EXPECT_FALSE(boxes[1].Logged("Pair: pair link up", since[1]) || boxes[1].Logged("Pair: station path up", since[1]))
            << states();

        // The operator's force afterwards is carried out.
        const int to = 1 - active;
        ASSERT_TRUE(order(active, kSideName[to])) << states();
        KAVEX_INVARIANT(EXPECT_EQ(poller(to, 20000), to)) << "a force taken but not carried out\n" << states();
        // The second round attacks while the other side serves by the
        // force.
        active = to;
    }
    // The force ends; the side that serves keeps the work (no fault).
    ASSERT_TRUE(order(active, "release")) << states();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(poller(active, 5000), active) << states();
    KAVEX_INVARIANT(EXPECT_EQ(BothPolling(field.Reads()), 0)) << states();
    EXPECT_EQ(unanswered, 0) << "orders without an answer";
    for (Box& box : boxes)
        box.Stop();
}

} // namespace kavex::test::pair_forgery_test
