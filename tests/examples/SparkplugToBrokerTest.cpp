// examples/sparkplug-to-broker: a Modbus TCP meter (libmodbus slave)
// published as a Sparkplug B edge node to Debian's mosquitto, judged by
// mosquitto_sub and protoc --decode; a DCMD from a host (mosquitto_pub)
// switches the meter's relay coil.
#include <cmath>
#include <cstring>
#include <memory>

#include "ExamplePlant.h"
#include "LibmodbusSlave.h"
#include "OutsidePeers.h"
#include "port/network/LoopbackPeer.h"
#include "sparkplug/Payload.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace kavex::test::examples::sparkplug_to_broker_test {
namespace {

using kavex::test::modbus::LibmodbusSlave;
namespace sp = kavex::test::sparkplug;

// The plant with its broker list pointed at the test's broker.
std::string WithBroker(const std::string& plant, const std::string& url)
{
    std::string out;
    std::istringstream in(plant);
    for (std::string line; std::getline(in, line);)
        out += (line.rfind("mqtt-brokers", 0) == 0 ? "mqtt-brokers = [\"" + url + "\"]" : line) + "\n";
    return out;
}

// The metric of the last payload that has it, by name or by alias.
const sp::TextNode* Metric(const std::vector<sp::TextNode>& payloads, const std::string& name)
{
    for (auto p = payloads.rbegin(); p != payloads.rend(); ++p)
        for (const sp::TextNode* m : p->All("metrics"))
            if (m->Text("name") == name)
                return m;
    return nullptr;
}

std::string BooleanCommand(const std::string& name, bool value)
{
    ::Gateway::Sparkplug::Payload p;
    p.timestamp = 1;
    ::Gateway::Sparkplug::Metric m;
    m.name = name;
    m.value = ::Gateway::Sparkplug::Value::Boolean(value);
    p.metrics.push_back(m);
    return ::Gateway::Sparkplug::Encode(p);
}

} // namespace

TEST_F(ExamplePlant, SparkplugEdgeNodePublishesTheMeterToABroker)
{
    std::unique_ptr<LibmodbusSlave> meter = LibmodbusSlave::Tcp(1);
    meter->SetRecording(false);
    meter->SetHoldingRegister(0, 1234);  // 12.34 A
    sp::Broker broker(tmp.Path());
    sp::Capture capture(tmp.Path(), broker.Port(), "spBv1.0/Substations/#");
    const std::string source = std::string(KAVEX_SOURCE_DIR) + "/examples/sparkplug-to-broker/plant.toml";
    // The meter is taken out of polling after one unanswered poll (of 1 s,
    // the plant's own: a loaded machine must not lose a poll to it while
    // the host commands) and tried again after a second (the plant's own:
    // five polls, 20 s). A device out of polling refuses commands, and is
    // born again only once it answers.
    std::string plant = WithBroker(TempDir::Read(source), broker.Url());
    const std::string timeout = "polling-timeout = \"1 s\"";
    ASSERT_NE(plant.find(timeout), std::string::npos);
    plant.replace(plant.find(timeout), timeout.size(),
                  "polling-timeout = \"1 s\"\nremove-count = 1\nremove-time = \"1 s\"");
    const uint16_t web = ListenPort();
    BuildText(plant, {{"tcp-meter", meter->Port()}, {"web", web}});
    Start({web});

    // NBIRTH, then the meter's DBIRTH with every object as a metric.
    ASSERT_TRUE(WaitUntil([&] { return !capture.With("DBIRTH/gw-east-7/meter-1").empty(); }, 15000))
        << gateway->Out();
    const auto births = sp::DecodeWithProtoc(capture.With("DBIRTH/gw-east-7/meter-1"), tmp.Path());
    // Named by the object's metric key, else by its comment.
    for (const char* name : {"Load relay on", "Currents/L1", "Energy (kWh)", "Link failure", "Load relay on/off"})
        EXPECT_NE(Metric(births, name), nullptr) << name;
    EXPECT_EQ(Metric(births, "Current L1 (A)"), nullptr);
    // The plant's units are the metrics' engineering units (a string
    // property "engineeringUnit"); an object without one has none.
    for (const auto& [name, unit] : std::vector<std::pair<const char*, const char*>>{
             {"Currents/L1", "\"A\""}, {"Energy (kWh)", "\"kWh\""}, {"Load relay on", ""}}) {
        SCOPED_TRACE(name);
        const sp::TextNode* metric = Metric(births, name);
        ASSERT_NE(metric, nullptr);
        std::string found;
        if (const sp::TextNode* properties = metric->Get("properties")) {
            const auto keys = properties->All("keys");
            const auto values = properties->All("values");
            for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i)
                if (keys[i]->text == "\"engineeringUnit\"") {
                    found = values[i]->Get("string_value")->text;
                    EXPECT_EQ(values[i]->Number("type"), 12u) << "a String property";
                }
        }
        EXPECT_EQ(found, unit);
    }

    // A host switches the relay with DCMD: coil 1 is written.
    sp::PublishWithClient(broker.Port(), "spBv1.0/Substations/DCMD/gw-east-7/meter-1",
                          BooleanCommand("Load relay on/off", true), false, tmp.Path());
    EXPECT_TRUE(WaitUntil([&] { return meter->Coil(0); }, 10000)) << gateway->Out();
    // The coil read back reaches the broker as DDATA of "Load relay on",
    // by its alias from the birth.
    const uint64_t relayAlias = Metric(births, "Load relay on")->Number("alias");
    EXPECT_TRUE(WaitUntil([&] {
        for (const sp::TextNode& p : sp::DecodeWithProtoc(capture.With("DDATA/gw-east-7/meter-1"), tmp.Path()))
            for (const sp::TextNode* m : p.All("metrics"))
                if (m->Number("alias") == relayAlias && m->Text("boolean_value") == "true" && !m->Has("name"))
                    return true;
        return false;
    }, 15000)) << gateway->Out() << TempDir::Read(tmp / "capture.txt");
    // The command's result, the output's new value, is one DDATA metric
    // (the meter confirms and terminates the write: one result).
    const uint64_t outputAlias = Metric(births, "Load relay on/off")->Number("alias");
    std::size_t results = 0;
    for (const sp::TextNode& p : sp::DecodeWithProtoc(capture.With("DDATA/gw-east-7/meter-1"), tmp.Path()))
        for (const sp::TextNode* m : p.All("metrics"))
            results += m->Number("alias") == outputAlias ? 1 : 0;
    EXPECT_EQ(results, 1u);

    // The meter stops answering: it goes out of polling and its device dies
    // (DDEATH, no old values); answering again, it is born again (DBIRTH).
    meter->SetSilent(true);
    EXPECT_TRUE(WaitUntil([&] { return !capture.With("DDEATH/gw-east-7/meter-1").empty(); }, 15000))
        << gateway->Out();
    const std::size_t birthsBefore = capture.With("DBIRTH/gw-east-7/meter-1").size();
    meter->SetSilent(false);
    EXPECT_TRUE(WaitUntil([&] { return capture.With("DBIRTH/gw-east-7/meter-1").size() > birthsBefore; }, 15000))
        << gateway->Out();

    // The store's drops are in /metrics (none here: the broker never left).
    {
        kavex::test::PeerSocket peer = kavex::test::PeerSocket::Connect(web, 10000);
        ASSERT_TRUE(peer.IsValid() && peer.Send("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
        const std::string metrics = peer.Read(1 << 20, 10000);
        EXPECT_NE(metrics.find("kavexgw_centre_store_dropped_total{channel=\"chan_1\""), std::string::npos) << metrics;
        // The edge node's channel is connected and counts its messages.
        for (const char* family : {"kavexgw_channel_connected{channel=\"chan_1\"",
                                   "kavexgw_channel_frames_sent_total{channel=\"chan_1\""}) {
            const std::size_t at = metrics.find(family);
            ASSERT_NE(at, std::string::npos) << metrics;
            const std::size_t end = metrics.find('\n', at);
            const std::string line = metrics.substr(at, end - at);
            EXPECT_NE(line.substr(line.rfind(' ') + 1), "0") << line;
        }
    }

    // Between its death and its new birth the device sent nothing.
    bool dead = false;
    for (const sp::Captured& c : capture.Messages()) {
        if (c.topic.find("DDEATH/gw-east-7/meter-1") != std::string::npos)
            dead = true;
        else if (c.topic.find("DBIRTH/gw-east-7/meter-1") != std::string::npos)
            dead = false;
        else
            EXPECT_FALSE(dead && c.topic.find("DDATA/gw-east-7/meter-1") != std::string::npos) << "data of a dead device";
    }

    // The orderly end publishes NDEATH; the meter's silence was provoked.
    Stop({"objects not topical", "Timeout, suppressing", "Remove from polling"});
    EXPECT_TRUE(WaitUntil([&] { return !capture.With("NDEATH/gw-east-7").empty(); }, 5000));
}

} // namespace kavex::test::examples::sparkplug_to_broker_test
