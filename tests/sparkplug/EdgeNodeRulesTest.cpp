// The edge node's rules on its own inputs, on a fake transport and the
// test's own time: the datatype of a DCMD's value, one WARN per burst of
// refusals, the primary host's STATE timestamps, the quality of a gateway
// value. Commands are written in protobuf's text format and encoded by
// protoc, as a host could send them.
#include <gtest/gtest.h>

#include "FakeTransport.h"
#include "OutsidePeers.h"
#include "TempDir.h"
#include "sparkplug/EdgeNode.h"

namespace kavex::test::sparkplug {
namespace {

// A relay with a trip output (Boolean) and a set-point (Float).
std::vector<sp::DeviceModel> Outputs()
{
    return {{"Relay", {{"Trip", sp::DataType::Boolean, "", true}, {"Set-point", sp::DataType::Float, "A", true}}}};
}

struct RulesNode {
    TempDir tmp;
    MemoryBdSeq bdSeq;
    FakeTransport transport;
    std::unique_ptr<sp::EdgeNode> node;
    std::vector<std::string> warnings;
    struct Write {
        uint32_t metric;
        sp::Value value;
    };
    std::vector<Write> writes;

    explicit RulesNode(const std::string& primaryHost = "")
    {
        sp::NodeSettings settings;
        settings.group = "Plant";
        settings.edgeNode = "gw1";
        settings.primaryHost = primaryHost;
        const auto devices = Outputs();
        node = std::make_unique<sp::EdgeNode>(
            settings, devices, std::make_unique<sp::ForwardStore>(100),
            bdSeq);
        node->SetWarn([this](const std::string& w) { warnings.push_back(w); });
        node->SetWriteHandler([this](uint32_t, uint32_t metric, const sp::Value& v) {
            writes.push_back({metric, v});
            return sp::WriteResult::Accepted;
        });
        node->PrepareConnect(1000);
        node->Connected(transport, 1000);
    }
    void Command(const std::string& metricText, uint64_t nowMs)
    {
        const std::string bytes = EncodeWithProtoc("timestamp: 1\nmetrics { " + metricText + " }\n", tmp.Path());
        node->MessageArrived("spBv1.0/Plant/DCMD/gw1/Relay", reinterpret_cast<const uint8_t*>(bytes.data()),
                             bytes.size(), nowMs);
    }
    void State(const std::string& json, uint64_t nowMs)
    {
        node->MessageArrived("spBv1.0/STATE/scada", reinterpret_cast<const uint8_t*>(json.data()), json.size(), nowMs);
    }
};

// A DCMD metric is written only with a value of its output's own type (a
// Float set-point also takes a Double); a String "true", a number for the
// Boolean output, a Boolean for the set-point, a value in another field
// than its datatype's and a null are refused, nothing written.
TEST(EdgeNodeRulesTest, CommandOfAnotherDatatypeWritesNothing)
{
    const struct {
        const char* metric;  // the DCMD metric in protobuf's text format
        bool written;
    } cases[] = {
        {"name: \"Trip\" datatype: 11 boolean_value: true", true},
        {"alias: 1 boolean_value: false", true},  // by alias, the type from the value's field
        {"name: \"Trip\" datatype: 12 string_value: \"true\"", false},
        {"name: \"Trip\" datatype: 12 string_value: \"false\"", false},
        {"name: \"Trip\" datatype: 3 int_value: 1", false},
        {"name: \"Trip\" datatype: 4 long_value: 0", false},
        {"name: \"Trip\" datatype: 10 double_value: 1", false},
        {"name: \"Trip\" datatype: 9 float_value: 0", false},
        {"name: \"Trip\" datatype: 11 string_value: \"true\"", false},  // Boolean, but a string sent
        {"name: \"Trip\" datatype: 11 is_null: true", false},
        {"name: \"Set-point\" datatype: 9 float_value: 12.5", true},
        {"name: \"Set-point\" datatype: 10 double_value: 7.25", true},
        {"name: \"Set-point\" datatype: 11 boolean_value: true", false},
        {"name: \"Set-point\" datatype: 3 int_value: 12", false},
        {"name: \"Set-point\" datatype: 12 string_value: \"12.5\"", false},
        {"name: \"Set-point\" datatype: 10 double_value: nan", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metric);
        RulesNode n;
        n.Command(c.metric, 2000);
        ASSERT_EQ(n.writes.size(), c.written ? 1u : 0u);
        EXPECT_EQ(n.warnings.size(), c.written ? 0u : 1u);
        if (!c.written) {
            EXPECT_NE(n.warnings[0].find("refused"), std::string::npos) << n.warnings[0];
        }
    }
    RulesNode n;
    n.Command("name: \"Trip\" datatype: 12 string_value: \"true\"", 2000);
    ASSERT_EQ(n.warnings.size(), 1u);
    EXPECT_EQ(n.warnings[0], "Command for metric Trip of Relay refused: a String value for a Boolean output");
}

// A burst of refused metrics (one payload of many, or many payloads) is one
// WARN; after 10 s without a refusal the next one warns again and counts
// the burst before it. An accepted command between them changes nothing.
TEST(EdgeNodeRulesTest, RefusedCommandsWarnOncePerBurst)
{
    RulesNode n;
    const std::string wrong = "name: \"Trip\" datatype: 12 string_value: \"true\"";
    const std::string many = wrong + " } metrics { " + wrong + " } metrics { name: \"Trip\" datatype: 4 long_value: 1";
    n.Command(many, 2000);
    for (uint64_t t = 2000; t < 20000; t += 500)
        n.Command(wrong, t);
    n.Command("name: \"Trip\" datatype: 11 boolean_value: true", 20100);
    EXPECT_EQ(n.warnings.size(), 1u);
    EXPECT_EQ(n.writes.size(), 1u);
    n.Command(wrong, 29600);  // 10 s after the last refusal at 19,500
    ASSERT_EQ(n.warnings.size(), 2u);
    EXPECT_EQ(n.warnings[1],
              "Command for metric Trip of Relay refused: a String value for a Boolean output (38 more refused in the "
              "burst before)");
    // Another kind of refusal has a burst of its own.
    n.Command("name: \"Nothing\" datatype: 11 boolean_value: true", 29700);
    ASSERT_EQ(n.warnings.size(), 3u);
    EXPECT_EQ(n.warnings[2], "Command for unknown metric Nothing of Relay: refused");
    EXPECT_EQ(n.writes.size(), 1u);
}

// An NCMD of 20,000 unknown metrics is one WARN, as a DCMD's burst is; the
// next burst's WARN counts the ones before it. A node control not granted is
// a burst of its own.
TEST(EdgeNodeRulesTest, AFloodOfUnknownNodeMetricsIsOneWarning)
{
    RulesNode n;
    sp::Payload flood;
    flood.timestamp = 1;
    for (int i = 0; i < 20000; ++i) {
        sp::Metric m;
        m.name = "Unknown/" + std::to_string(i);
        m.value = sp::Value::Boolean(true);
        flood.metrics.push_back(m);
    }
    const std::string bytes = sp::Encode(flood);
    n.node->MessageArrived("spBv1.0/Plant/NCMD/gw1", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                           2000);
    ASSERT_EQ(n.warnings.size(), 1u);
    EXPECT_EQ(n.warnings[0], "Node command for unknown metric Unknown/0: ignored");
    sp::Payload controls;
    for (int i = 0; i < 3; ++i) {
        sp::Metric m;
        m.name = "Node Control/Reboot";
        m.value = sp::Value::Boolean(true);
        controls.metrics.push_back(m);
    }
    const std::string control = sp::Encode(controls);
    n.node->MessageArrived("spBv1.0/Plant/NCMD/gw1", reinterpret_cast<const uint8_t*>(control.data()),
                           control.size(), 2100);
    ASSERT_EQ(n.warnings.size(), 2u);
    EXPECT_EQ(n.warnings[1], "Node control Node Control/Reboot refused: the plant does not grant it");
    n.node->MessageArrived("spBv1.0/Plant/NCMD/gw1", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                           12000);
    ASSERT_EQ(n.warnings.size(), 3u);
    EXPECT_EQ(n.warnings[2], "Node command for unknown metric Unknown/0: ignored (19999 more refused in the burst before)");
    EXPECT_TRUE(n.writes.empty());
}

// The primary host's STATE: a STATE older than the last one taken in this
// connection, online or offline, is stale. A retained offline newer than an
// online that comes after it keeps the births back; an online not older
// than it releases them; an offline older than that online is ignored, one
// not older ends the session (NDEATH, next broker).
// tck-id-message-flow-edge-node-birth-publish-phid-wait-timestamp,
// tck-id-operational-behavior-edge-node-termination-host-offline-timestamp,
// tck-id-message-flow-edge-node-birth-publish-phid-offline.
TEST(EdgeNodeRulesTest, StaleStateIsIgnored)
{
    RulesNode n("scada");
    n.State(StateJson(false, 5000), 1001);  // the retained offline
    n.State(StateJson(true, 4000), 1002);   // an online older than it
    EXPECT_FALSE(n.node->Online());
    EXPECT_TRUE(n.transport.With("NBIRTH").empty());
    n.State(StateJson(true, 5000), 1003);
    EXPECT_TRUE(n.node->Online());
    EXPECT_EQ(n.transport.With("NBIRTH").size(), 1u);
    n.State(StateJson(false, 4999), 1004);
    EXPECT_TRUE(n.node->Online());
    EXPECT_TRUE(n.transport.With("NDEATH").empty());
    EXPECT_EQ(n.transport.moves, 0);
    n.State(StateJson(false, 5000), 1005);
    EXPECT_FALSE(n.node->Online());
    EXPECT_EQ(n.transport.With("NDEATH").size(), 1u);
    EXPECT_EQ(n.transport.moves, 1);
    // Births and data at QoS 0, the node's own NDEATH at QoS 1.
    for (const auto& m : n.transport.sent)
        EXPECT_EQ(m.qos, m.topic.find("NDEATH") != std::string::npos ? 1 : 0) << m.topic;
}

// The gateway's quality in Sparkplug terms: invalid is bad (0), even when
// not topical too; only not topical is stale (500); good is 192.
TEST(EdgeNodeRulesTest, QualityOfAGatewayValue)
{
    const struct {
        bool invalid, notTopical;
        int32_t quality;
    } cases[] = {{false, false, 192}, {true, false, 0}, {false, true, 500}, {true, true, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(sp::QualityOfValue(c.invalid, c.notTopical), c.quality) << c.invalid << c.notTopical;
}

} // namespace
} // namespace kavex::test::sparkplug
