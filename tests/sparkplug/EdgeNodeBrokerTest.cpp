// The edge node against Debian's mosquitto, its bytes judged by
// mosquitto_sub and protoc --decode. Each test names the rules of the
// Sparkplug B 3.0 specification it checks by their test ids.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "NodeHarness.h"
#include "OutsidePeers.h"
#include "RecordingPower.h"
#include "StandInCore.h"
#include "TempDir.h"
#include "Wait.h"
#include "PairSockets.h"
#include "pair/PairFrame.h"
#include "pair/PairService.h"
#include "sparkplug/SparkplugProtocol.h"
#include "system/ActingGate.h"
#include "system/PairBirthSequence.h"
#include "system/grants/MachineGrants.h"

namespace kavex::test::sparkplug {
namespace {

std::string NodeCommand(const std::string& name, bool value)
{
    sp::Payload p;
    p.timestamp = NowMs();
    sp::Metric m;
    m.name = name;
    m.value = sp::Value::Boolean(value);
    p.metrics.push_back(m);
    return sp::Encode(p);
}

// The metric of a payload by name.
const TextNode* MetricNamed(const TextNode& payload, const std::string& name)
{
    for (const TextNode* m : payload.All("metrics"))
        if (m->Text("name") == name)
            return m;
    return nullptr;
}

// A string property of a metric.
std::string PropertyText(const TextNode& metric, const std::string& key)
{
    const TextNode* props = metric.Get("properties");
    if (props == nullptr)
        return {};
    const auto keys = props->All("keys");
    const auto values = props->All("values");
    for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i)
        if (keys[i]->text == "\"" + key + "\"")
            return values[i]->Text("string_value");
    return {};
}

class EdgeNodeBrokerTest : public TempDirTest {
protected:
    std::vector<TextNode> Decode(const std::vector<Captured>& messages)
    {
        return DecodeWithProtoc(messages, tmp.Path());
    }
    // The directories of the two sides of a pair in run n of a test; side
    // b's bdSeq file holds a stale value of its own (3).
    std::pair<std::string, std::string> PairSides(int n)
    {
        const std::string name = std::to_string(n);
        tmp.Write("b-" + name + "/sparkplug-gw1.bdseq", "3\n");
        return {tmp / ("a-" + name), tmp / ("b-" + name)};
    }
    // A side's bdSeq file in its directory.
    static void WriteBdSeq(const std::string& dir, uint64_t next)
    {
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/sparkplug-gw1.bdseq") << next << "\n";
    }
};

// First connect, data, quality, device death and birth, rebirth, the
// orderly end: the session as a host sees it.
// tck-id-topics-nbirth-topic, -nbirth-mqtt, -nbirth-seq-num, -nbirth-timestamp,
// -nbirth-bdseq-included, -nbirth-rebirth-metric, -nbirth-metrics,
// tck-id-operational-behavior-data-commands-rebirth-name-aliases,
// tck-id-topics-dbirth-topic, -dbirth-mqtt, -dbirth-seq, -dbirth-metrics,
// tck-id-payloads-alias-birth-requirement, -alias-uniqueness,
// tck-id-payloads-metric-datatype-req, tck-id-message-flow-device-birth-publish-nbirth-wait,
// tck-id-topics-ddata-topic, -ddata-mqtt, -ddata-seq-num, -ddata-timestamp,
// tck-id-payloads-name-requirement (aliases in DATA),
// tck-id-payloads-propertyset-quality-value-type, -quality-value-value,
// tck-id-operational-behavior-device-ddeath, tck-id-topics-ddeath-seq-num,
// tck-id-operational-behavior-data-commands-rebirth-action-1/-2/-3,
// tck-id-operational-behavior-edge-node-intentional-disconnect-ndeath,
// tck-id-topics-ndeath-payload, tck-id-topics-ndeath-seq,
// tck-id-payloads-sequence-num-incrementing.
TEST_F(EdgeNodeBrokerTest, SessionAsTheHostSeesIt)
{
    Broker broker(tmp.Path());
    Capture capture(tmp.Path(), broker.Port());
    NodeHarness h(tmp.Path(), {broker.Url()});
    h.Start();
    ASSERT_TRUE(h.PumpUntil([&] { return h.node->Online(); }));
    ASSERT_TRUE(h.PumpUntil([&] { return capture.With("DBIRTH").size() == 2; }));

    const uint64_t t0 = NowMs();
    h.node->Change(0, 1, sp::Value::Double(12.5), sp::kQualityGood, t0);
    h.node->Change(0, 0, sp::Value::Boolean(true), sp::kQualityBad, t0 + 1);  // invalid at the gateway
    h.node->Change(0, 2, sp::Value::UInt64(7), sp::kQualityStale, t0 + 2);    // not topical
    h.Step();
    h.node->DeviceLink(1, false, NowMs());
    h.node->DeviceLink(1, true, NowMs());
    ASSERT_TRUE(h.PumpUntil([&] { return capture.With("DBIRTH").size() == 3; }));
    PublishWithClient(broker.Port(), "spBv1.0/Plant/NCMD/gw1", NodeCommand("Node Control/Rebirth", true), false,
                      tmp.Path());
    ASSERT_TRUE(h.PumpUntil([&] { return capture.With("NBIRTH").size() == 2; }));
    ASSERT_TRUE(h.PumpUntil([&] { return capture.With("DBIRTH").size() == 5; }));
    // Every live message written is confirmed: nothing waits to go again.
    EXPECT_TRUE(h.PumpUntil([&] { return h.node->Drained(); }));
    h.Stop();
    ASSERT_TRUE(WaitUntil([&] { return capture.With("NDEATH").size() == 1; }));
    // An orderly session and its orderly end: not one WARN.
    EXPECT_TRUE(h.warnings.empty()) << h.warnings.front();

    const std::vector<Captured> all = capture.Messages();
    const std::vector<TextNode> payloads = Decode(all);
    ASSERT_EQ(payloads.size(), all.size());
    std::vector<std::string> kinds;
    for (const Captured& c : all)
        kinds.push_back(c.topic);
    const std::vector<std::string> expected = {
        "spBv1.0/Plant/NBIRTH/gw1",        "spBv1.0/Plant/DBIRTH/gw1/Feeder", "spBv1.0/Plant/DBIRTH/gw1/Relay",
        "spBv1.0/Plant/DDATA/gw1/Feeder",  "spBv1.0/Plant/DDEATH/gw1/Relay",  "spBv1.0/Plant/DBIRTH/gw1/Relay",
        "spBv1.0/Plant/NBIRTH/gw1",        "spBv1.0/Plant/DBIRTH/gw1/Feeder", "spBv1.0/Plant/DBIRTH/gw1/Relay",
        "spBv1.0/Plant/NDEATH/gw1"};
    ASSERT_EQ(kinds, expected);

    // Every message but NDEATH: QoS 0, not retained, a timestamp, seq one
    // more than the one before (from 0 at each NBIRTH).
    uint64_t expectedSeq = 0;
    std::set<uint64_t> aliases;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const TextNode& p = payloads[i];
        EXPECT_TRUE(p.Has("timestamp")) << all[i].topic;
        EXPECT_FALSE(all[i].retain) << all[i].topic;
        if (all[i].topic.find("NDEATH") != std::string::npos) {
            EXPECT_FALSE(p.Has("seq"));
            continue;
        }
        EXPECT_EQ(all[i].qos, 0) << all[i].topic;
        if (all[i].topic.find("NBIRTH") != std::string::npos)
            expectedSeq = 0;
        EXPECT_EQ(p.Number("seq"), expectedSeq) << all[i].topic;
        expectedSeq = (expectedSeq + 1) % 256;
        if (all[i].topic.find("DBIRTH") != std::string::npos && i < 3) {
            for (const TextNode* m : p.All("metrics")) {
                EXPECT_TRUE(m->Has("name"));
                EXPECT_TRUE(m->Has("datatype"));
                EXPECT_TRUE(m->Has("timestamp"));
                EXPECT_TRUE(m->Has("alias"));
                EXPECT_TRUE(aliases.insert(m->Number("alias")).second) << "alias used twice";
                // Hosts read alias 0 as "no alias".
                EXPECT_NE(m->Number("alias"), 0u);
                // Never read yet: null with quality bad.
                EXPECT_EQ(m->Text("is_null"), "true");
                EXPECT_EQ(QualityOf(*m), 0);
            }
        }
    }
    // NBIRTH: bdSeq (Int64) 0 on the first connection, the node controls
    // as Booleans false without alias.
    const TextNode* bd = MetricNamed(payloads[0], "bdSeq");
    ASSERT_NE(bd, nullptr);
    EXPECT_EQ(bd->Number("datatype"), 4u);
    EXPECT_EQ(bd->Number("long_value"), 0u);
    const TextNode* rebirth = MetricNamed(payloads[0], "Node Control/Rebirth");
    ASSERT_NE(rebirth, nullptr);
    EXPECT_EQ(rebirth->Number("datatype"), 11u);
    EXPECT_EQ(rebirth->Text("boolean_value"), "false");
    EXPECT_FALSE(rebirth->Has("alias"));
    // The unit of the power metric.
    const TextNode* power = MetricNamed(payloads[1], "Active power");
    ASSERT_NE(power, nullptr);
    EXPECT_EQ(power->Number("datatype"), 10u);
    EXPECT_EQ(PropertyText(*power, "engineeringUnit"), "MW");

    // DDATA: aliases only, the changes in order with their own time, the
    // quality of each (bad 0, stale 500 as type 3 Int32, good: none).
    const auto data = payloads[3].All("metrics");
    ASSERT_EQ(data.size(), 3u);
    for (const TextNode* m : data) {
        EXPECT_FALSE(m->Has("name"));
        EXPECT_TRUE(m->Has("alias"));
    }
    EXPECT_EQ(data[0]->Text("double_value"), "12.5");
    EXPECT_EQ(data[0]->Number("timestamp"), t0);
    EXPECT_EQ(QualityOf(*data[0]), 192);
    EXPECT_FALSE(data[0]->Has("properties"));
    EXPECT_EQ(QualityOf(*data[1]), 0);
    EXPECT_EQ(data[1]->Get("properties")->Get("values")->Number("type"), 3u);
    EXPECT_EQ(QualityOf(*data[2]), 500);
    EXPECT_EQ(data[2]->Number("long_value"), 7u);

    // The rebirth: the same bdSeq, no new connection; the births carry the
    // current values.
    EXPECT_EQ(MetricNamed(payloads[6], "bdSeq")->Number("long_value"), 0u);
    EXPECT_EQ(MetricNamed(payloads[7], "Active power")->Text("double_value"), "12.5");
    // NDEATH: only bdSeq, the same value.
    ASSERT_EQ(payloads[9].All("metrics").size(), 1u);
    EXPECT_EQ(MetricNamed(payloads[9], "bdSeq")->Number("long_value"), 0u);
}

// The will: a connection that ends without DISCONNECT makes the broker
// publish NDEATH, QoS 1, not retained, with the bdSeq of the NBIRTH; the
// next connection's bdSeq is one more.
// tck-id-message-flow-edge-node-birth-publish-will-message, -will-message-topic,
// -will-message-payload, -will-message-payload-bdSeq, -will-message-qos,
// -will-message-will-retained, tck-id-topics-nbirth-bdseq-matching,
// tck-id-topics-nbirth-bdseq-increment, tck-id-payloads-ndeath-bdseq.
//
// For MQTT 3.1.1 and MQTT 5 alike, judged by the broker's own log: the
// CONNECT has the protocol level and the clean session / clean start flag
// (MQTT 5: no session expiry property, so the session ends with the
// connection); the orderly end is NDEATH first, then a DISCONNECT the broker
// logs as the client's own. Under MQTT 3.1.1 the will is then not published
// (one NDEATH); under MQTT 5 the DISCONNECT carries "Disconnect with Will
// Message" (0x04), so the broker publishes the will as well: a second NDEATH
// of the same bdSeq, with no WARN at the node for its own end.
// tck-id-principles-persistence-clean-session-311, -clean-session-50,
// tck-id-payloads-ndeath-will-message-publisher-disconnect-mqtt311, -mqtt50,
// tck-id-operational-behavior-edge-node-intentional-disconnect-ndeath, -packet.
TEST_F(EdgeNodeBrokerTest, WillIsTheDeathOfThisConnection)
{
    const struct {
        int version;
        const char* connectLog;  // what mosquitto logs of the CONNECT
        std::size_t orderlyDeaths;  // NDEATH messages of the orderly end
    } versions[] = {{4, "as kavex-test-gw1 (p2, c1, k30)", 1}, {5, "as kavex-test-gw1 (p5, c1, k30)", 2}};
    for (const auto& v : versions) {
        SCOPED_TRACE(v.version);
        const std::string log = tmp / ("mosquitto-" + std::to_string(v.version) + ".log");
        Broker broker(tmp.Path(), 0, "", log);
        Capture capture(tmp.Path(), broker.Port());
        NodeHarness h(tmp.Path(), {broker.Url()});
        h.session.mqttVersion = v.version;
        h.Start();
        ASSERT_TRUE(h.PumpUntil([&] { return capture.With("NBIRTH").size() == 1; }));
        EXPECT_NE(TempDir::Read(log).find(v.connectLog), std::string::npos) << TempDir::Read(log);
        // The socket goes without a DISCONNECT packet.
        ::shutdown(h.mqtt->Socket(), SHUT_RDWR);
        ASSERT_TRUE(h.PumpUntil([&] { return capture.With("NDEATH").size() == 1; }));
        ASSERT_TRUE(h.PumpUntil([&] { return capture.With("NBIRTH").size() == 2; }));

        const auto births = Decode(capture.With("NBIRTH"));
        const auto deaths = capture.With("NDEATH");
        EXPECT_EQ(deaths[0].qos, 1);
        EXPECT_FALSE(deaths[0].retain);
        const auto death = Decode(deaths);
        ASSERT_EQ(death[0].All("metrics").size(), 1u);
        EXPECT_FALSE(death[0].Has("seq"));
        EXPECT_EQ(MetricNamed(death[0], "bdSeq")->Number("datatype"), 4u);
        EXPECT_EQ(MetricNamed(death[0], "bdSeq")->Number("long_value"),
                  MetricNamed(births[0], "bdSeq")->Number("long_value"));
        EXPECT_EQ(MetricNamed(births[1], "bdSeq")->Number("long_value"),
                  MetricNamed(births[0], "bdSeq")->Number("long_value") + 1);

        // The orderly end: the node's own NDEATH with this session's bdSeq,
        // then DISCONNECT; nothing after it.
        const std::size_t warned = h.warnings.size();
        h.Stop();
        EXPECT_EQ(h.warnings.size(), warned) << h.warnings.back();
        ASSERT_TRUE(WaitUntil([&] {
            return TempDir::Read(log).find("Received DISCONNECT from kavex-test-gw1") != std::string::npos;
        })) << TempDir::Read(log);
        ASSERT_TRUE(WaitUntil([&] { return capture.With("NDEATH").size() >= 1 + v.orderlyDeaths; }));
        ASSERT_TRUE(capture.WaitReady(broker.Port()));
        const auto ends = Decode(capture.With("NDEATH"));
        ASSERT_EQ(ends.size(), 1 + v.orderlyDeaths);
        for (std::size_t i = 1; i < ends.size(); ++i)
            EXPECT_EQ(MetricNamed(ends[i], "bdSeq")->Number("long_value"),
                      MetricNamed(births[1], "bdSeq")->Number("long_value"));
        // Only the cut socket ended a session without DISCONNECT.
        const std::string text = TempDir::Read(log);
        const std::size_t cut = text.find("Client kavex-test-gw1 closed its connection");
        EXPECT_NE(cut, std::string::npos) << text;
        EXPECT_EQ(text.find("Client kavex-test-gw1 closed its connection", cut + 1), std::string::npos) << text;
    }
}

// A pair of gateways hands its edge node from one side to the other: the
// active side's node (same client id on both sides) is born, its next bdSeq
// travels in the pair's reports (adopted at the standby as the pair does),
// then the active side yields (MqttSession's hold), dies (its socket cut, no
// DISCONNECT) or freezes (its session left open), and the standby's node,
// with a stale bdSeq file of its own, opens the session. A yield races the
// next active's session: the yielding side's end may reach the broker
// before it, after it (the new session with the same client id takes the
// old one's place), or while it is under way, under MQTT 3.1.1 and 5.
// Judged at the broker by a Sparkplug host (mosquitto_sub, decoded by
// protoc): the old node's NDEATH with its NBIRTH's bdSeq before the new
// NBIRTH, whose bdSeq is the next; one NDEATH; never two births without a
// death between them.
TEST_F(EdgeNodeBrokerTest, APairHandsTheNodeOverWithTheNextBdSeq)
{
    enum class Fault { Yield, Kill, Freeze };
    // Where the next active's session begins, at a yield.
    enum class Next { AfterTheEnd, BeforeTheEnd, DuringTheEnd };
    const struct {
        const char* what;
        Fault fault;
        Next next;
        int version;
    } cases[] = {
        {"the active yields", Fault::Yield, Next::AfterTheEnd, 4},
        {"the active yields (MQTT 5)", Fault::Yield, Next::AfterTheEnd, 5},
        {"the active yields after the next session began", Fault::Yield, Next::BeforeTheEnd, 4},
        {"the active yields after the next session began (MQTT 5)", Fault::Yield, Next::BeforeTheEnd, 5},
        {"the next session begins while the active yields", Fault::Yield, Next::DuringTheEnd, 4},
        {"the next session begins while the active yields (MQTT 5)", Fault::Yield, Next::DuringTheEnd, 5},
        {"the active dies", Fault::Kill, Next::AfterTheEnd, 4},
        {"the active freezes", Fault::Freeze, Next::AfterTheEnd, 4},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Gateway::System::ClearPairBdSeq();
        Broker broker(tmp.Path());
        Capture capture(tmp.Path(), broker.Port());
        const auto [dirA, dirB] = PairSides(run++);
        WriteBdSeq(dirA, 17);
        NodeHarness a(dirA, {broker.Url()});
        NodeHarness b(dirB, {broker.Url()});
        a.session.mqttVersion = b.session.mqttVersion = c.version;
        a.Start();
        ASSERT_TRUE(a.PumpUntil([&] { return capture.With("NBIRTH").size() == 1; }));
        // The active's report carries its next bdSeq; the standby adopts it.
        ASSERT_EQ(Gateway::System::NextBdSeq(), 18u);
        Gateway::System::AdoptPartnerBdSeq(*Gateway::System::NextBdSeq());
        const auto nextBorn = [&] { return capture.With("NBIRTH").size() == 2; };
        switch (c.fault) {
        case Fault::Yield:
            if (c.next == Next::BeforeTheEnd) {
                b.Start();
                ASSERT_TRUE(b.PumpUntil(nextBorn));
            } else if (c.next == Next::DuringTheEnd) {
                a.mqtt->SetHandOverHook([&] {
                    b.Start();
                    EXPECT_TRUE(b.PumpUntil(nextBorn));
                });
            }
            a.mqtt->Hold(NowMs());
            break;
        case Fault::Kill: ::shutdown(a.mqtt->Socket(), SHUT_RDWR); break;
        case Fault::Freeze: break;
        }
        if (!b.mqtt)
            b.Start();
        ASSERT_TRUE(b.PumpUntil([&] {
            return capture.With("NBIRTH").size() == 2 && capture.With("NDEATH").size() >= 1;
        }));
        // Nothing more comes: one NDEATH.
        b.PumpUntil([] { return false; }, 300);
        std::vector<Captured> node;
        for (const Captured& m : capture.Messages())
            if (m.topic == "spBv1.0/Plant/NBIRTH/gw1" || m.topic == "spBv1.0/Plant/NDEATH/gw1")
                node.push_back(m);
        std::vector<std::string> topics;
        for (const Captured& m : node)
            topics.push_back(m.topic);
        ASSERT_EQ(node.size(), 3u) << ::testing::PrintToString(topics);
        EXPECT_EQ(node[0].topic, "spBv1.0/Plant/NBIRTH/gw1");
        EXPECT_EQ(node[1].topic, "spBv1.0/Plant/NDEATH/gw1");
        EXPECT_EQ(node[2].topic, "spBv1.0/Plant/NBIRTH/gw1");
        const auto decoded = Decode(node);
        EXPECT_EQ(MetricNamed(decoded[0], "bdSeq")->Number("long_value"), 17u);
        EXPECT_EQ(MetricNamed(decoded[1], "bdSeq")->Number("long_value"), 17u);
        EXPECT_EQ(MetricNamed(decoded[2], "bdSeq")->Number("long_value"), 18u);
        EXPECT_EQ(TempDir::Read(dirB + "/sparkplug-gw1.bdseq"), "19\n");
        // The side that yielded says nothing of its own end.
        EXPECT_TRUE(a.warnings.empty()) << a.warnings.front();
        b.Stop();
        a.mqtt.reset();
    }
    Gateway::System::ClearPairBdSeq();
}

// Side a of a pair, played over the pair link (and the station path, where
// given) of a real side b: its hello, then a report every 20 ms on each,
// with its own next bdSeq: standby acknowledging b's claim, or active. It
// reads b's reports and echoes the latest. Held: the bdSeq it would be born
// with, should it take over (the later of its own and the one in b's latest
// report, as a side takes it). Silenced, it sends nothing more.
class PairPartnerA {
public:
    PairPartnerA(uint16_t port, uint64_t checksum, uint64_t bdSeq, Gateway::Pair::Role role, bool station = false)
        : m_own(bdSeq)
    {
        m_thread = std::thread([this, port, checksum, role, station] { Run(port, checksum, role, station); });
    }
    ~PairPartnerA()
    {
        m_done = true;
        m_thread.join();
    }
    PairPartnerA(const PairPartnerA&) = delete;
    PairPartnerA& operator=(const PairPartnerA&) = delete;
    uint64_t Held() const
    {
        const int64_t b = m_bLatest;
        return b >= 0 && !Gateway::System::BdSeqAfter(m_own, static_cast<uint64_t>(b)) ? static_cast<uint64_t>(b)
                                                                                       : m_own;
    }
    // Reports of b's it has echoed.
    int Echoed() const { return m_echoed; }
    void Silence() { m_silent = true; }

private:
    static int Connect(const char* from, const char* to, uint16_t port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, from, &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        a.sin_port = htons(port);
        inet_pton(AF_INET, to, &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void Run(uint16_t port, uint64_t checksum, Gateway::Pair::Role role, bool station)
    {
        namespace pr = Gateway::Pair;
        std::vector<int> fds;
        while (!m_done && fds.size() < (station ? 2u : 1u)) {
            const int fd = fds.empty() ? Connect("127.0.0.1", "127.0.0.1", port) : Connect("127.0.0.2", "127.0.0.3", port);
            if (fd >= 0)
                fds.push_back(fd);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::vector<std::unique_ptr<kavex::test::pair::PlayedLink>> links;
        for (int fd : fds)
            links.push_back(std::make_unique<kavex::test::pair::PlayedLink>(fd, pr::Side::A, checksum));
        pr::Report r;
        r.incarnation = 7;
        r.role = role;
        uint32_t claim = 0;
        uint64_t echo = 0;
        while (!m_done) {
            for (auto& link : links) {
                link->Pump();
                for (const auto& f : link->Received()) {
                    if (f.type != static_cast<uint8_t>(pr::FrameType::Report))
                        continue;
                    const auto heard = pr::DecodeReport(f.payload.data(), f.payload.size());
                    if (!heard || heard->sentAt <= echo)
                        continue;
                    echo = heard->sentAt;
                    claim = heard->claimId;
                    if (heard->bdSeq)
                        m_bLatest = static_cast<int64_t>(*heard->bdSeq);
                }
                link->Received().clear();
            }
            if (!m_silent) {
                ++r.seq;
                r.sentAt = Gateway::System::SteadyMs();
                r.echoSentAt = echo;
                r.ackClaimId = role == pr::Role::Standby ? claim : 0;
                r.bdSeq = m_own;
                std::vector<uint8_t> out;
                pr::AppendReport(out, r);
                for (auto& link : links)
                    if (link->Ready())
                        link->Send(out);
                m_echoed += echo != 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (int fd : fds)
            ::close(fd);
    }

    const uint64_t m_own;
    std::atomic<int64_t> m_bLatest{-1};  // -1: none heard
    std::atomic<int> m_echoed{0};
    std::atomic<bool> m_silent{false};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// The node's births and deaths at the host, as protoc reads them
// ("NBIRTH 14", "NDEATH 14"), each checked: each NDEATH with the bdSeq of
// the NBIRTH before it, each NBIRTH with one after every NDEATH before it.
std::vector<std::string> BirthsAndDeaths(Capture& capture, const std::string& dir)
{
    std::vector<Captured> node;
    for (const Captured& m : capture.Messages())
        if (m.topic == "spBv1.0/Plant/NBIRTH/gw1" || m.topic == "spBv1.0/Plant/NDEATH/gw1")
            node.push_back(m);
    const auto decoded = DecodeWithProtoc(node, dir);
    EXPECT_EQ(decoded.size(), node.size());
    std::vector<std::string> seen;
    std::optional<uint64_t> lastBirth, lastDeath;
    for (std::size_t i = 0; i < node.size() && i < decoded.size(); ++i) {
        const uint64_t bdSeq = MetricNamed(decoded[i], "bdSeq")->Number("long_value");
        const bool birth = node[i].topic == "spBv1.0/Plant/NBIRTH/gw1";
        seen.push_back(std::string(birth ? "NBIRTH " : "NDEATH ") + std::to_string(bdSeq));
        if (birth) {
            EXPECT_TRUE(!lastDeath || Gateway::System::BdSeqAfter(bdSeq, *lastDeath))
                << "a birth with a bdSeq not after the death before it";
            lastBirth = bdSeq;
        } else {
            EXPECT_EQ(lastBirth, bdSeq) << "a death without the bdSeq of the birth before it";
            lastDeath = bdSeq;
        }
    }
    return seen;
}

// One side of a pair takes the node over and takes its bdSeq (the one its
// partner, the old active, reported as next); then its lease ends and the
// partner takes the node back with the bdSeq it holds. Where the side's
// pair thread is held up (a loaded machine) from the moment it became
// active, its reports stop: the partner never hears that the bdSeq was
// taken. The side's session waits for the partner to hold the next bdSeq
// before its CONNECT leaves, so the partner is never born again with the
// bdSeq of the side's death. Judged at the broker by a Sparkplug host
// (mosquitto_sub, protoc): each NDEATH carries the bdSeq of the NBIRTH
// before it, each NBIRTH one after every NDEATH before it, and the
// partner's birth the next bdSeq when it heard the side's.
TEST_F(EdgeNodeBrokerTest, ASideOfAPairIsBornOnlyWithABdSeqItsPartnerWillNotTakeAgain)
{
    const struct {
        const char* what;
        bool heldUp;  // the side's pair thread, from the moment it became active
        bool sideBorn;
        uint64_t partnerBorn;
    } cases[] = {
        {"the partner hears the bdSeq taken", false, true, 15},
        {"the side's pair thread is held up once it acts", true, false, 14},
    };
    kavex::test::LogCapture log("Pair");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [dirA, dirB] = PairSides(static_cast<int>(&c - cases));
        Gateway::System::ClearPairBdSeq();
        Broker broker(tmp.Path());
        Capture capture(tmp.Path(), broker.Port());

        // Side b: a real pair service whose lease is the gateway's acting
        // gate, until the test takes it away.
        const kavex::test::pair::ReservedPort pa, pb;
        Gateway::Pair::PairSettings settings = kavex::test::pair::Settings(Gateway::Pair::Side::B, pa, pb);
        settings.preferred = Gateway::Pair::Side::B;
        std::atomic<bool> leaseTaken{false}, holdWhenActive{c.heldUp}, held{false}, release{false};
        Gateway::Pair::PairHooks hooks;
        hooks.lease = [&](uint64_t until) { Gateway::System::SetActingLease(leaseTaken ? 0 : until); };
        hooks.roleChanged = [&](Gateway::Pair::Role role, const std::string&) {
            if (role != Gateway::Pair::Role::Active || !holdWhenActive.exchange(false))
                return;
            // Held after this step's reports are sent.
            held = true;
        };
        hooks.waiting = [&] {
            if (!held)
                return;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        struct Restore {
            ~Restore()
            {
                Gateway::System::ClearActingGate();
                Gateway::System::ClearPairBdSeq();
            }
        } restore;
        Gateway::Pair::PairService sideB(settings, 42, hooks);
        struct Release {
            std::atomic<bool>& release;
            ~Release() { release = true; }
        } releaseOnExit{release};
        sideB.Start();
        // Side a, the old active: its next bdSeq is 14.
        PairPartnerA partner(pb, 42, 14, Gateway::Pair::Role::Standby);
        ASSERT_TRUE(WaitUntil([&] { return sideB.IsActive() && (held || !c.heldUp); }, 20000));

        // Side b's node opens its session as the gateway's protocol does
        // while the side may act.
        NodeHarness b(dirB, {broker.Url()});
        b.Start();
        ASSERT_TRUE(b.PumpUntil([&] { return b.mqtt->Waiting() || capture.With("NBIRTH").size() == 1; }));
        if (c.sideBorn) {
            ASSERT_TRUE(b.PumpUntil([&] { return capture.With("NBIRTH").size() == 1; }));
        }
        // Its lease ends: the session is held (its will, the node's NDEATH,
        // published by the broker).
        leaseTaken = true;
        Gateway::System::SetActingLease(0);
        b.mqtt->Hold(NowMs());
        if (c.sideBorn) {
            ASSERT_TRUE(WaitUntil([&] { return capture.With("NDEATH").size() == 1; }));
        }
        // Side a takes the node over with the bdSeq it holds now.
        const uint64_t partnerHeld = partner.Held();
        EXPECT_EQ(partnerHeld, c.partnerBorn);
        release = true;
        sideB.Stop();

        Gateway::System::ClearPairBdSeq();
        Gateway::System::ClearActingGate();
        WriteBdSeq(dirA, partnerHeld);
        NodeHarness a(dirA, {broker.Url()});
        const std::size_t birthsBefore = capture.With("NBIRTH").size();
        a.Start();
        ASSERT_TRUE(a.PumpUntil([&] { return capture.With("NBIRTH").size() == birthsBefore + 1; }));

        const std::vector<std::string> seen = BirthsAndDeaths(capture, tmp.Path());
        const std::vector<std::string> expected =
            c.sideBorn ? std::vector<std::string>{"NBIRTH 14", "NDEATH 14", "NBIRTH 15"}
                       : std::vector<std::string>{"NBIRTH 14"};
        EXPECT_EQ(seen, expected);
        a.Stop();
        b.Stop();
    }
}

// Both sides' leases lapse by turns: side b's pair thread is held up past
// dead-ms while side a acts, and side a, its reports stopped before they
// carried the bdSeq its session took, is born with it and then freezes
// (its session left open). Back, side b hears a on no path and takes over
// on silence (the witness answers), its node's session taking a's place at
// the broker: side b cannot know what a took meanwhile, and takes the
// bdSeq after the one a would have taken. Judged at the broker by a
// Sparkplug host (mosquitto_sub, protoc): a's NBIRTH 14, its will's
// NDEATH 14, then b's NBIRTH 15, never 14 again.
TEST_F(EdgeNodeBrokerTest, ASideBackFromAHoldUpTakesOverWithABdSeqAfterItsPartnersUnheardOne)
{
    kavex::test::LogCapture log("Pair");
    Gateway::System::ClearPairBdSeq();
    struct Restore {
        ~Restore()
        {
            Gateway::System::ClearActingGate();
            Gateway::System::ClearPairBdSeq();
        }
    } restore;
    Broker broker(tmp.Path());
    Capture capture(tmp.Path(), broker.Port());
    tmp.Write("a/sparkplug-gw1.bdseq", "14\n");
    tmp.Write("b/sparkplug-gw1.bdseq", "3\n");  // side b's own, stale

    // Side a's node is born with 14, then frozen: its session stays open.
    NodeHarness a(tmp / "a", {broker.Url()});
    a.Start();
    ASSERT_TRUE(a.PumpUntil([&] { return capture.With("NBIRTH").size() == 1; }));

    // Side b, standby beside active side a, whose latest report it heard
    // says 14 (the report that would say 15 never left).
    const kavex::test::pair::ReservedPort pa, pb, pw;
    const kavex::test::pair::Witness witness(pw);
    ASSERT_TRUE(witness.Listening());
    Gateway::Pair::PairSettings settings = kavex::test::pair::Settings(Gateway::Pair::Side::B, pa, pb);
    settings.heartbeatMs = 50;
    settings.deadMs = 600;
    settings.guardMs = 300;
    settings.station = {"127.0.0.2", "127.0.0.3"};
    settings.witness = "127.0.0.1:" + std::to_string(pw);
    std::atomic<bool> hold{false}, held{false};
    Gateway::Pair::PairHooks hooks;
    hooks.lease = [](uint64_t until) { Gateway::System::SetActingLease(until); };
    hooks.waiting = [&] {
        if (!hold.exchange(false))
            return;
        held = true;
        // Held up past dead-ms (its process frozen, or the machine loaded).
        std::this_thread::sleep_for(std::chrono::milliseconds(settings.deadMs + 200));
    };
    Gateway::Pair::PairService sideB(settings, 42, hooks);
    sideB.Start();
    PairPartnerA partner(pb, 42, 14, Gateway::Pair::Role::Active, true);
    ASSERT_TRUE(WaitUntil([&] { return sideB.PartnerHeard() && partner.Echoed() >= 3; }, 20000));
    ASSERT_EQ(sideB.GetRole(), Gateway::Pair::Role::Standby);

    hold = true;
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }, 20000));
    partner.Silence();
    ASSERT_TRUE(WaitUntil([&] { return sideB.IsActive(); }, 20000)) << ::testing::PrintToString(log.Messages());

    NodeHarness b(tmp / "b", {broker.Url()});
    b.Start();
    ASSERT_TRUE(b.PumpUntil([&] {
        return capture.With("NBIRTH").size() == 2 && capture.With("NDEATH").size() == 1;
    }));
    EXPECT_EQ(BirthsAndDeaths(capture, tmp.Path()), (std::vector<std::string>{"NBIRTH 14", "NDEATH 14", "NBIRTH 15"}));
    b.Stop();
    sideB.Stop();
    a.mqtt.reset();
}

// seq runs 0 to 255 and wraps to 0 (tck-id-payloads-sequence-num-incrementing,
// tck-id-payloads-sequence-num-req-nbirth).
TEST_F(EdgeNodeBrokerTest, SeqWrapsAfter255)
{
    Broker broker(tmp.Path());
    Capture capture(tmp.Path(), broker.Port());
    NodeHarness h(tmp.Path(), {broker.Url()});
    h.Start();
    ASSERT_TRUE(h.PumpUntil([&] { return capture.With("DBIRTH").size() == 2; }));
    for (int i = 0; i < 300; ++i) {
        h.node->Change(0, 2, sp::Value::UInt64(static_cast<uint64_t>(i)), sp::kQualityGood, NowMs());
        h.Step();
    }
    ASSERT_TRUE(h.PumpUntil([&] { return capture.With("DDATA").size() == 300; }));
    const auto payloads = Decode(capture.Messages());
    for (std::size_t i = 0; i < payloads.size(); ++i)
        EXPECT_EQ(payloads[i].Number("seq"), i % 256) << i;
}

// The broker killed and started again during 10,000 changes: every change
// reaches the host at most once, the stored ones with is_historical after
// the births, each run in order. Data go at QoS 0 (tck-id-topics-ddata-mqtt):
// a change leaves the store once its message is written, so what the killed
// broker had taken from its socket but not passed on dies with it, and only
// that: one run of changes made before the kill. The node waits for the host's STATE (3.0
// JSON) after each connect, so the capture is back before the births.
// tck-id-message-flow-edge-node-birth-publish-phid-wait, -phid-wait-online,
// tck-id-operational-behavior-edge-node-birth-sequence-wait.
TEST_F(EdgeNodeBrokerTest, BrokerRestartLosesNothing)
{
    Broker broker(tmp.Path());
    Capture capture(tmp.Path(), broker.Port());
    NodeHarness h(tmp.Path(), {broker.Url()});
    h.settings.primaryHost = "scada";
    h.settings.flushPerSecond = 20000;
    h.Start();
    ASSERT_TRUE(h.PumpUntil([&] { return h.node->Connected(); }));
    EXPECT_FALSE(h.node->Online()) << "births before the host is online";
    PublishWithClient(broker.Port(), "spBv1.0/STATE/scada", StateJson(true, NowMs()), true, tmp.Path());
    ASSERT_TRUE(h.PumpUntil([&] { return h.node->Online(); }));
    // The births have reached the host before the broker can be killed:
    // what the killed broker had not yet passed on is lost with it.
    ASSERT_TRUE(h.PumpUntil([&] { return capture.With("DBIRTH").size() == 2; }));

    // Each step of the outage waits for its event (the node losing its
    // session, the node and the capture back on the new broker), never for
    // a time: on a loaded machine the changes keep their places.
    constexpr uint64_t kChanges = 10000;
    for (uint64_t i = 0; i < kChanges; ++i) {
        h.node->Change(0, 2, sp::Value::UInt64(i), sp::kQualityGood, NowMs());
        if (i % 20 == 0)
            h.Step();
        if (i == 3000) {
            broker.Kill();
            ASSERT_TRUE(h.PumpUntil([&] { return !h.node->Connected(); }));
            // Attempts that find no broker (no CONNECT sent).
            ASSERT_TRUE(h.PumpUntil([&] {
                return std::count_if(h.lines.begin(), h.lines.end(), [](const std::string& line) {
                           return line.rfind("Cannot connect to broker", 0) == 0;
                       }) >= 3;
            }));
        }
        if (i == 6000) {
            broker.Restart();
            ASSERT_TRUE(h.PumpUntil([&] { return h.node->Connected(); }));
            EXPECT_FALSE(h.node->Online()) << "births before the host is back";
            // The host comes back once the capture has subscribed again.
            ASSERT_TRUE(capture.WaitReady(broker.Port()));
            PublishWithClient(broker.Port(), "spBv1.0/STATE/scada", StateJson(true, NowMs()), true, tmp.Path());
        }
    }
    ASSERT_TRUE(h.PumpUntil([&] { return h.node->Online() && h.node->Drained(); }, 30000));
    h.Stop();
    ASSERT_TRUE(WaitUntil([&] { return capture.With("NDEATH").size() >= 1; }));

    // Each of the two sessions' births came after the host's STATE of that
    // session, as the broker passed them on.
    std::size_t states = 0, nbirths = 0;
    for (const std::string& topic : capture.Topics()) {
        states += topic == "spBv1.0/STATE/scada" ? 1 : 0;
        if (topic.find("/NBIRTH/") != std::string::npos) {
            EXPECT_LE(++nbirths, states) << "NBIRTH before the host's STATE";
        }
    }
    EXPECT_EQ(nbirths, 2u);
    // The many attempts while no broker listened sent no CONNECT: the new
    // session's bdSeq is the next one (tck-id-topics-nbirth-bdseq-increment).
    const auto births = Decode(capture.With("NBIRTH"));
    ASSERT_EQ(births.size(), 2u);
    EXPECT_EQ(MetricNamed(births[1], "bdSeq")->Number("long_value"),
              MetricNamed(births[0], "bdSeq")->Number("long_value") + 1);

    // seq runs on by one from each NBIRTH over everything the node sent
    // (a replay of an earlier connection's messages would break it).
    const auto all = capture.Messages();
    const auto decoded = Decode(all);
    uint64_t expectedSeq = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].topic.find("NDEATH") != std::string::npos)
            continue;
        if (all[i].topic.find("NBIRTH") != std::string::npos)
            expectedSeq = 0;
        ASSERT_EQ(decoded[i].Number("seq"), expectedSeq) << i << " " << all[i].topic;
        expectedSeq = (expectedSeq + 1) % 256;
    }
    std::vector<uint64_t> live, historical;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].topic.find("DDATA") != std::string::npos)
            for (const TextNode* m : decoded[i].All("metrics"))
                (m->Text("is_historical") == "true" ? historical : live).push_back(m->Number("long_value"));
    EXPECT_TRUE(std::is_sorted(live.begin(), live.end()));
    EXPECT_TRUE(std::is_sorted(historical.begin(), historical.end()));
    std::vector<uint64_t> every = live;
    every.insert(every.end(), historical.begin(), historical.end());
    std::sort(every.begin(), every.end());
    const std::size_t total = every.size();
    every.erase(std::unique(every.begin(), every.end()), every.end());
    EXPECT_EQ(total, every.size()) << "a change came twice";
    std::vector<uint64_t> lost;
    for (uint64_t i = 0, at = 0; i < kChanges; ++i) {
        if (at < every.size() && every[at] == i)
            ++at;
        else
            lost.push_back(i);
    }
    if (!lost.empty()) {
        EXPECT_LE(lost.back(), 3000u) << "a change made after the kill was lost";
        EXPECT_EQ(lost.back() - lost.front() + 1, lost.size()) << "more than the one run the broker took with it";
    }
    EXPECT_GT(historical.size(), 1000u) << "the broker's absence left nothing in the store";
}

} // namespace
} // namespace kavex::test::sparkplug

namespace kavex::test::sparkplug {
namespace {

// A gateway restarted: the next connection's bdSeq continues from the one
// on disk, and the changes stored while no broker was there survive the
// restart and go out after the births as history.
// tck-id-topics-nbirth-bdseq-increment, tck-id-payloads-nbirth-bdseq-repeat.
TEST_F(EdgeNodeBrokerTest, GatewayRestartContinuesBdSeqAndStore)
{
    Broker broker(tmp.Path());
    Capture capture(tmp.Path(), broker.Port());
    {
        NodeHarness first(tmp.Path(), {broker.Url()});
        first.Start();
        ASSERT_TRUE(first.PumpUntil([&] { return capture.With("NBIRTH").size() == 1; }));
        first.Stop();
    }
    {
        // No broker: the changes wait in the store, the journal below it on disk.
        NodeHarness offline(tmp.Path(), {"mqtt://127.0.0.1:" + std::to_string(FreePort())});
        offline.Start();
        for (uint64_t i = 0; i < 500; ++i)
            offline.Change(0, 2, sp::Value::UInt64(i), NowMs());
        offline.PumpUntil([] { return false; }, 50);
        EXPECT_EQ(offline.node->Store().Size(), 500u);
    }
    NodeHarness second(tmp.Path(), {broker.Url()});
    second.Start();
    ASSERT_TRUE(second.PumpUntil([&] { return second.node->Online() && second.node->Drained(); }))
        << second.node->Online() << " " << second.node->Store().Size() << " " << second.node->Store().Unsent();
    EXPECT_EQ(second.journal->Unconfirmed(second.road), 0u) << "every change confirmed in the journal once it left";
    second.Stop();
    // The broker passes the second death on after everything before it.
    ASSERT_TRUE(WaitUntil([&] { return capture.With("NDEATH").size() >= 2; }));

    const auto births = DecodeWithProtoc(capture.With("NBIRTH"), tmp.Path());
    ASSERT_EQ(births.size(), 2u);
    const auto bdSeq = [](const TextNode& p) -> uint64_t {
        for (const TextNode* m : p.All("metrics"))
            if (m->Text("name") == "bdSeq")
                return m->Number("long_value");
        return ~0ull;
    };
    // The offline run's connection attempts took bdSeq numbers too: each
    // CONNECT packet sent got one more.
    EXPECT_GT(bdSeq(births[1]), bdSeq(births[0]));
    std::vector<uint64_t> values;
    for (const TextNode& p : DecodeWithProtoc(capture.With("DDATA"), tmp.Path()))
        for (const TextNode* m : p.All("metrics")) {
            EXPECT_EQ(m->Text("is_historical"), "true");
            values.push_back(m->Number("long_value"));
        }
    ASSERT_EQ(values.size(), 500u);
    for (uint64_t i = 0; i < 500; ++i)
        EXPECT_EQ(values[i], i);
}

// The primary host: births only while its STATE says online (a STATE older
// than the last one seen is ignored); a valid offline STATE gives NDEATH
// and a move to the next broker of the list, never two at once.
// tck-id-message-flow-edge-node-birth-publish-phid-wait-timestamp,
// tck-id-message-flow-edge-node-birth-publish-phid-offline.
TEST_F(EdgeNodeBrokerTest, PrimaryHostOfflineMovesToNextBroker)
{
    Broker first(tmp.Path()), second(tmp.Path());
    Capture one(tmp.Path(), first.Port()), two(tmp.Path(), second.Port());
    NodeHarness h(tmp.Path(), {first.Url(), second.Url()});
    h.settings.primaryHost = "scada";
    h.Start();
    const uint64_t t = NowMs();
    PublishWithClient(first.Port(), "spBv1.0/STATE/scada", StateJson(true, t), true, tmp.Path());
    ASSERT_TRUE(h.PumpUntil([&] { return one.With("NBIRTH").size() == 1; }));
    // An offline older than the online is not valid.
    PublishWithClient(first.Port(), "spBv1.0/STATE/scada", StateJson(false, t - 1000), false, tmp.Path());
    h.PumpUntil([] { return false; }, 200);
    EXPECT_TRUE(one.With("NDEATH").empty());
    PublishWithClient(second.Port(), "spBv1.0/STATE/scada", StateJson(true, t + 2000), true, tmp.Path());
    PublishWithClient(first.Port(), "spBv1.0/STATE/scada", StateJson(false, t + 1000), true, tmp.Path());
    ASSERT_TRUE(h.PumpUntil([&] { return one.With("NDEATH").size() == 1 && two.With("NBIRTH").size() == 1; }));
    EXPECT_EQ(h.mqtt->BrokerIndex(), 1u);
    EXPECT_EQ(one.With("NBIRTH").size(), 1u);
    h.Stop();
}

// The legacy host publishes ONLINE/OFFLINE on STATE/<host>.
TEST_F(EdgeNodeBrokerTest, LegacyHostState)
{
    Broker broker(tmp.Path());
    Capture capture(tmp.Path(), broker.Port());
    NodeHarness h(tmp.Path(), {broker.Url()});
    h.settings.primaryHost = "scada";
    h.settings.legacyState = true;
    h.Start();
    ASSERT_TRUE(h.PumpUntil([&] { return h.node->Connected(); }));
    PublishWithClient(broker.Port(), "spBv1.0/STATE/scada", StateJson(true, NowMs()), false, tmp.Path());
    h.PumpUntil([] { return false; }, 200);
    EXPECT_FALSE(h.node->Online()) << "a 3.0 STATE taken for the legacy host";
    PublishWithClient(broker.Port(), "STATE/scada", "ONLINE", true, tmp.Path());
    ASSERT_TRUE(h.PumpUntil([&] { return capture.With("NBIRTH").size() == 1; }));
    h.Stop();
}

// DCMD writes an output through the gateway; a command to a device whose
// link is down, to an input, or Node Control/Reboot without the plant's
// grant is refused with a WARN and reaches nothing.
// tck-id-message-flow-device-dcmd-subscribe, tck-id-operational-behavior-data-commands-dcmd-verb.
TEST_F(EdgeNodeBrokerTest, CommandsAndTheirRefusals)
{
    Broker broker(tmp.Path());
    Capture capture(tmp.Path(), broker.Port());
    NodeHarness h(tmp.Path(), {broker.Url()});
    h.Start();
    std::vector<std::pair<uint32_t, bool>> writes;
    h.node->SetWriteHandler([&](uint32_t device, uint32_t metric, const sp::Value& v) {
        writes.emplace_back(device * 100 + metric, v.boolean);
        return sp::WriteResult::Accepted;
    });
    ASSERT_TRUE(h.PumpUntil([&] { return capture.With("DBIRTH").size() == 2; }));
    auto command = [&](const std::string& topic, const std::string& name, bool value) {
        PublishWithClient(broker.Port(), topic, NodeCommand(name, value), false, tmp.Path());
    };
    command("spBv1.0/Plant/DCMD/gw1/Relay", "Trip", true);
    ASSERT_TRUE(h.PumpUntil([&] { return writes.size() == 1; }));
    EXPECT_EQ(writes[0], std::make_pair(100u, true));

    const std::size_t warned = h.warnings.size();
    command("spBv1.0/Plant/DCMD/gw1/Feeder", "Breaker Q1 closed", true);  // an input
    command("spBv1.0/Plant/NCMD/gw1", "Node Control/Reboot", true);
    h.node->DeviceLink(1, false, NowMs());
    command("spBv1.0/Plant/DCMD/gw1/Relay", "Trip", false);  // link down
    ASSERT_TRUE(h.PumpUntil([&] { return h.warnings.size() == warned + 3; }));
    EXPECT_EQ(writes.size(), 1u);
    EXPECT_NE(h.warnings[warned + 1].find("Reboot refused"), std::string::npos);
    h.Stop();
}

// An idle node has nothing to do until its socket is ready or
// libmosquitto's keep-alive is due: the step's next deadline is the
// keep-alive, its socket has nothing to read, and the node no work of its
// own. Without a broker the deadline is the next connection attempt.
TEST_F(EdgeNodeBrokerTest, IdleNodeWaitsForItsSocketOrTheKeepAlive)
{
    Broker broker(tmp.Path());
    Capture capture(tmp.Path(), broker.Port());
    NodeHarness h(tmp.Path(), {broker.Url()});
    h.session.keepAliveSeconds = 30;
    h.Start();
    ASSERT_TRUE(h.PumpUntil([&] { return capture.With("DBIRTH").size() == 2; }));
    h.node->Change(0, 1, sp::Value::Double(1.5), sp::kQualityGood, NowMs());
    ASSERT_TRUE(h.PumpUntil([&] { return capture.With("DDATA").size() == 1 && !h.mqtt->WantsWrite(); }));

    const uint64_t now = NowMs();
    const uint64_t pace = PaceMs();
    EXPECT_GE(h.mqtt->NextDeadlineMs(pace), pace + 29000) << "a wake-up before the keep-alive";
    EXPECT_LE(h.mqtt->NextDeadlineMs(pace), pace + 30000);
    EXPECT_FALSE(h.node->NextWorkMs(now).has_value());
    pollfd p{h.mqtt->Socket(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the idle socket reports something";

    broker.Kill();
    ASSERT_TRUE(h.PumpUntil([&] { return !h.mqtt->IsConnected() && h.mqtt->Socket() < 0; }));
    const uint64_t then = PaceMs();
    EXPECT_LE(h.mqtt->NextDeadlineMs(then), then + h.session.retryMs);
    h.Stop();
}

// A core that records the restarts it is asked for.
struct RestartRecordingCore : StandInCore {
    RestartRecordingCore() : StandInCore("Gateway") {}
    void ScheduleRestart(uint32_t code) override { restarts.push_back(code); }
    CDatabaseEngine& GetDatabase() override { throw std::logic_error("no database"); }
    void TimeSync(const boost::posix_time::ptime&, const boost::posix_time::time_duration&, CProtocol*,
                  const std::string&, bool) override
    {
    }
    std::vector<uint32_t> restarts;
};

// NCMD Node Control/Reboot, sent by a host through the broker, reaches the
// core as its reboot (code 100: the orderly stop, whose power action the
// test's recording runner takes) only when the plant grants "reboot";
// otherwise it is refused with the one grants warning naming
// machine-actions, and nothing is asked of the core or the machine.
// tck-id-operational-behavior-data-commands-ncmd-verb, tck-id-topics-ncmd-topic,
// tck-id-message-flow-edge-node-ncmd-subscribe.
TEST_F(EdgeNodeBrokerTest, RebootFollowsTheMachineGrant)
{
    using Gateway::System::MachineAction;
    using Gateway::System::MachineGrants;
    Broker broker(tmp.Path());
    Capture capture(tmp.Path(), broker.Port());
    for (const bool granted : {false, true}) {
        SCOPED_TRACE(granted ? "granted" : "not granted");
        RecordingPower power;
        Gateway::System::ScopedMachineGrants grants(granted ? MachineGrants{MachineAction::Reboot} : MachineGrants{});
        LogCapture log("Gateway.MachineActions");
        RestartRecordingCore core;
        NodeHarness h(tmp.Path(), {broker.Url()});
        h.Start();
        bool asked = false, accepted = false;
        h.node->SetNodeControl([&](const std::string& control) {
            asked = true;
            accepted = sp::SparkplugProtocol::NodeControl(&core, control);
            return accepted;
        });
        const std::size_t births = capture.With("NBIRTH").size();
        ASSERT_TRUE(h.PumpUntil([&] { return capture.With("NBIRTH").size() == births + 1; }));
        PublishWithClient(broker.Port(), "spBv1.0/Plant/NCMD/gw1", NodeCommand("Node Control/Reboot", true), false,
                          tmp.Path());
        ASSERT_TRUE(h.PumpUntil([&] { return asked; }));
        EXPECT_EQ(accepted, granted);
        EXPECT_EQ(core.restarts, granted ? std::vector<uint32_t>{100} : std::vector<uint32_t>{});
        const auto lines = log.Lines();
        if (granted) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, "WARN");
            EXPECT_EQ(lines[0].message,
                      "Node Control/Reboot refused: \"reboot\" is not granted by the plant (machine-actions)");
        }
        // The node itself never acts on the machine.
        EXPECT_TRUE(power.Actions().empty());
        h.Stop();
    }
}

} // namespace
} // namespace kavex::test::sparkplug

namespace kavex::test::sparkplug {
namespace {

// A certificate authority, a broker certificate for 127.0.0.1 and a client
// certificate, made with openssl in the directory.
bool MakeCertificates(const std::string& d)
{
    const std::string script =
        "cd " + d + " && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=test-ca && "
        "openssl req -newkey rsa:2048 -nodes -keyout broker.key -out broker.csr -subj /CN=127.0.0.1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > broker.ext && "
        "openssl x509 -req -in broker.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out broker.pem -days 1 "
        "-extfile broker.ext && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 1 -subj /CN=other-ca && "
        "openssl req -newkey rsa:2048 -nodes -keyout gw.key -out gw.csr -subj /CN=gw1 && "
        "openssl x509 -req -in gw.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out gw.pem -days 1 && "
        // The broker drops its privileges when started as root: its files
        // (throwaway test keys) must be readable by its own user.
        "chmod 600 gw.key && chmod 644 broker.key broker.pem ca.pem && chmod 755 .";
    return std::system((script + " > openssl.log 2>&1").c_str()) == 0;
}

// TLS with client certificates: the node reaches a broker that demands
// one over mqtts; without its certificate it is refused and sends nothing,
// and so with a CA that did not sign the broker's certificate; the log
// names either cause.
TEST_F(EdgeNodeBrokerTest, TlsWithClientCertificate)
{
    ASSERT_TRUE(MakeCertificates(tmp.Path())) << TempDir::Read(tmp / "openssl.log");
    const uint16_t tlsPort = FreePort();
    Broker broker(tmp.Path(), 0,
                  "listener " + std::to_string(tlsPort) + " 127.0.0.1\ncafile " + (tmp / "ca.pem") + "\ncertfile " +
                      (tmp / "broker.pem") + "\nkeyfile " + (tmp / "broker.key") + "\nrequire_certificate true\n");
    ASSERT_TRUE(WaitUntil([&] { return Listening(tlsPort); }));
    Capture capture(tmp.Path(), broker.Port());
    const std::string url = "mqtts://127.0.0.1:" + std::to_string(tlsPort);
    const struct {
        const char* what;
        std::string ca, certificate, key;
        const char* named;  // what the WARN says
    } refused[] = {
        {"no client certificate", tmp / "ca.pem", "", "", "client certificate"},
        {"another CA", tmp / "other-ca.pem", tmp / "gw.pem", tmp / "gw.key",
         "the broker's certificate is not signed by a CA of mqtt-ca"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        NodeHarness without(tmp.Path(), {url});
        without.session.caFile = r.ca;
        without.session.certificateFile = r.certificate;
        without.session.keyFile = r.key;
        without.Start();
        ASSERT_TRUE(without.PumpUntil([&] { return !without.warnings.empty(); }));
        EXPECT_FALSE(without.node->Connected());
        EXPECT_NE(without.warnings[0].find("Cannot connect to broker " + url + ": TLS: "), std::string::npos)
            << without.warnings[0];
        EXPECT_NE(without.warnings[0].find(r.named), std::string::npos) << without.warnings[0];
        // One WARN for the burst of failed attempts.
        without.PumpUntil([&] { return without.lines.size() >= 3; });
        EXPECT_EQ(without.warnings.size(), 1u);
    }
    NodeHarness h(tmp.Path(), {url});
    h.session.caFile = tmp / "ca.pem";
    h.session.certificateFile = tmp / "gw.pem";
    h.session.keyFile = tmp / "gw.key";
    h.Start();
    ASSERT_TRUE(h.PumpUntil([&] { return capture.With("DBIRTH").size() == 2; }));
    EXPECT_EQ(capture.With("NBIRTH").size(), 1u);
    h.Stop();
}

} // namespace
} // namespace kavex::test::sparkplug

namespace kavex::test::sparkplug {
namespace {

// A second node with the same client id (a plant copied to a second
// gateway): the broker drops the session it had for the new one and
// publishes the dropped one's will, so a host sees NDEATH and NBIRTH in
// turn as the two take the session from each other, and each gateway logs
// a WARN for every loss that names the client id as a cause (MQTT 5: the
// broker's reason "session taken over").
TEST_F(EdgeNodeBrokerTest, SecondNodeWithTheSameClientIdMakesBothFlap)
{
    for (const int version : {4, 5}) {
        SCOPED_TRACE(version);
        Broker broker(tmp.Path());
        Capture capture(tmp.Path(), broker.Port());
        TempDir one, other;
        NodeHarness first(one.Path(), {broker.Url()}), second(other.Path(), {broker.Url()});
        first.session.mqttVersion = second.session.mqttVersion = version;
        first.Start();
        ASSERT_TRUE(first.PumpUntil([&] { return first.node->Online(); }));
        second.Start();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((capture.With("NDEATH").size() < 3 || capture.With("NBIRTH").size() < 4) &&
               std::chrono::steady_clock::now() < deadline) {
            first.Step();
            second.Step();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_GE(capture.With("NDEATH").size(), 3u) << "the broker's will fires on each takeover";
        EXPECT_GE(capture.With("NBIRTH").size(), 4u);
        EXPECT_FALSE(first.warnings.empty());
        EXPECT_FALSE(second.warnings.empty());
        const std::string named = "another client connected with the same client id kavex-test-gw1";
        for (const NodeHarness* h : {&first, &second})
            EXPECT_TRUE(std::any_of(h->warnings.begin(), h->warnings.end(),
                                    [&](const std::string& w) { return w.find(named) != std::string::npos; }))
                << ::testing::PrintToString(h->warnings) << ::testing::PrintToString(h->lines);
        first.Stop();
        second.Stop();
    }
}

} // namespace
} // namespace kavex::test::sparkplug

namespace kavex::test::sparkplug {
namespace {

// A dead device publishes nothing until its next DBIRTH: not its live
// changes, and not the changes stored for it while the node had no broker
// (the births of the next session leave it out while it is dead). Its
// birth then carries its last value.
// tck-id-operational-behavior-device-ddeath, tck-id-topics-ddata-topic.
TEST_F(EdgeNodeBrokerTest, DeadDeviceSendsNothingUntilItsBirth)
{
    Broker broker(tmp.Path());
    Capture capture(tmp.Path(), broker.Port());
    NodeHarness h(tmp.Path(), {broker.Url()});
    h.Start();
    ASSERT_TRUE(h.PumpUntil([&] { return capture.With("DBIRTH").size() == 2; }));
    h.node->Change(1, 0, sp::Value::Boolean(true), sp::kQualityGood, NowMs());
    h.Step();
    h.node->DeviceLink(1, false, NowMs());
    h.node->Change(1, 0, sp::Value::Boolean(false), sp::kQualityGood, NowMs());  // live, dead
    h.Step();
    // The session goes without a DISCONNECT; the changes made meanwhile
    // are stored and go out after the next births, as history.
    ::shutdown(h.mqtt->Socket(), SHUT_RDWR);
    ASSERT_TRUE(h.PumpUntil([&] { return !h.node->Connected(); }));
    h.node->Change(1, 0, sp::Value::Boolean(true), sp::kQualityGood, NowMs());  // stored, dead
    h.node->Change(0, 2, sp::Value::UInt64(42), sp::kQualityGood, NowMs());     // stored, alive
    ASSERT_TRUE(h.PumpUntil([&] { return capture.With("NBIRTH").size() == 2 && h.node->Drained(); }));
    ASSERT_TRUE(h.PumpUntil([&] { return capture.With("DDATA/gw1/Feeder").size() == 1; }));
    h.node->DeviceLink(1, true, NowMs());
    ASSERT_TRUE(h.PumpUntil([&] { return capture.With("DBIRTH/gw1/Relay").size() == 2; }));
    ASSERT_TRUE(capture.WaitReady(broker.Port()));

    std::vector<std::string> relay;
    for (const std::string& topic : capture.Topics())
        if (topic.find("/gw1/Relay") != std::string::npos)
            relay.push_back(topic);
    const std::vector<std::string> expected = {"spBv1.0/Plant/DBIRTH/gw1/Relay", "spBv1.0/Plant/DDATA/gw1/Relay",
                                               "spBv1.0/Plant/DDEATH/gw1/Relay", "spBv1.0/Plant/DBIRTH/gw1/Relay"};
    EXPECT_EQ(relay, expected);
    const auto births = Decode(capture.With("DBIRTH/gw1/Relay"));
    EXPECT_EQ(MetricNamed(births.back(), "Trip")->Text("boolean_value"), "true");
    const auto stored = Decode(capture.With("DDATA/gw1/Feeder"));
    EXPECT_EQ(stored[0].All("metrics")[0]->Number("long_value"), 42u);
    h.Stop();
}

// A connection attempt that never made its TCP connection sent no CONNECT
// and takes no bdSeq, whichever way it ends: here the broker's listen
// queue is full, so the attempt waits without an answer until it is given
// up (a refused port fails at once, in the connect call). The next broker
// of the list is tried, and its NBIRTH carries bdSeq 0.
// tck-id-topics-nbirth-bdseq-increment.
TEST_F(EdgeNodeBrokerTest, AttemptWithoutTcpConnectionTakesNoBdSeq)
{
    // A listener that accepts nothing, its queue filled by two connections.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    const std::string full = "mqtt://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    Broker broker(tmp.Path());
    Capture capture(tmp.Path(), broker.Port());
    NodeHarness h(tmp.Path(), {full, broker.Url()});
    h.session.keepAliveSeconds = 5;  // libmosquitto's least
    h.Start();
    ASSERT_TRUE(h.PumpUntil([&] { return capture.With("NBIRTH").size() == 1; }))
        << ::testing::PrintToString(h.lines);
    EXPECT_EQ(h.lines.front().rfind("Cannot connect to broker " + full + ": no TCP connection", 0), 0u)
        << h.lines.front();
    const auto births = Decode(capture.With("NBIRTH"));
    EXPECT_EQ(MetricNamed(births[0], "bdSeq")->Number("long_value"), 0u);
    h.Stop();
    for (const int fd : fillers)
        ::close(fd);
    ::close(listener);
}

} // namespace
} // namespace kavex::test::sparkplug
