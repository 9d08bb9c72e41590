// examples/sparkplug-to-broker with a meter whose registers never change
// (libmodbus slave): no DDATA ever brings its values, so each DBIRTH of the
// meter must carry them as the gateway's image holds them, good. Judged by
// Debian's mosquitto, mosquitto_sub and protoc --decode.
#include <cstring>
#include <memory>

#include "ExamplePlant.h"
#include "LibmodbusSlave.h"
#include "OutsidePeers.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace kavex::test::examples::sparkplug_births_test {
namespace {

using kavex::test::modbus::LibmodbusSlave;
namespace sp = kavex::test::sparkplug;

// Its own suite: the plant runs twice, beside the other example plants.
class SparkplugBirths : public ExamplePlant {};

const sp::TextNode* Named(const sp::TextNode& payload, const std::string& name)
{
    for (const sp::TextNode* m : payload.All("metrics"))
        if (m->Text("name") == name)
            return m;
    return nullptr;
}

} // namespace

TEST_F(SparkplugBirths, EveryBirthOfAConstantMeterCarriesItsValuesGood)
{
    std::unique_ptr<LibmodbusSlave> meter = LibmodbusSlave::Tcp(1);
    meter->SetRecording(false);
    meter->SetCoil(0, true);             // the relay on: "Load relay on" (coil 1)
    meter->SetHoldingRegister(0, 1234);  // "Currents/L1": 12.34 A
    float energy = 100.5f;               // "Energy (kWh)", low word first
    uint32_t bits = 0;
    std::memcpy(&bits, &energy, sizeof bits);
    meter->SetHoldingRegister(2, static_cast<uint16_t>(bits & 0xFFFF));
    meter->SetHoldingRegister(3, static_cast<uint16_t>(bits >> 16));

    sp::Broker broker(tmp.Path());
    sp::Capture capture(tmp.Path(), broker.Port(), "spBv1.0/Substations/#");
    const std::string source = std::string(KAVEX_SOURCE_DIR) + "/examples/sparkplug-to-broker/plant.toml";
    std::string plant;
    {
        std::istringstream in(TempDir::Read(source));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("mqtt-brokers", 0) == 0)
                line = "mqtt-brokers = [\"" + broker.Url() + "\"]";
            // Out of polling after one unanswered poll, tried again after a
            // second: the meter's link is cut and returns within the test.
            else if (line.rfind("polling-timeout", 0) == 0)
                line += "\nremove-count = 1\nremove-time = \"1 s\"";
            // The meter's reads (its relay, its current, its energy) a
            // third of a second apart: a birth at its first answer would
            // come before the others, as it may on any machine.
            else if (line.rfind("delay", 0) == 0)
                line = "delay = \"300 ms\"";
            plant += line + "\n";
        }
    }
    const uint16_t web = ListenPort();
    BuildText(plant, {{"tcp-meter", meter->Port()}, {"web", web}});

    const std::string births = "DBIRTH/gw-east-7/meter-1";
    const auto count = [&] { return capture.With(births).size(); };
    // The meter's DBIRTH after the first `before` holds every input as the
    // meter has it: a value, no null, no quality but good.
    const auto bornGood = [&](const char* what, std::size_t before) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(WaitUntil([&] { return capture.With(births).size() > before; }, 20000)) << gateway->Out();
        const sp::TextNode birth = sp::DecodeWithProtoc(capture.With(births), tmp.Path()).at(before);
        // The current is scaled from its register in float: 12.34 within
        // the float's last bit.
        const struct {
            const char* name;
            const char* key;
            double value;
        } inputs[] = {{"Currents/L1", "float_value", 12.34},
                      {"Energy (kWh)", "float_value", 100.5},
                      {"Load relay on", "boolean_value", 1},
                      {"Link failure", "boolean_value", 0}};
        for (const auto& input : inputs) {
            SCOPED_TRACE(input.name);
            const sp::TextNode* metric = Named(birth, input.name);
            ASSERT_NE(metric, nullptr);
            EXPECT_NE(metric->Text("is_null"), "true");
            const std::string text = metric->Text(input.key);
            if (text.empty()) {
                ADD_FAILURE() << "no value";
                continue;
            }
            const double value = text == "true" ? 1 : text == "false" ? 0 : std::stod(text);
            EXPECT_NEAR(value, input.value, 1e-5) << text;
            EXPECT_EQ(sp::QualityOf(*metric), 192);
        }
    };
    std::size_t before = count();
    Start({web});
    bornGood("the first birth", before);
    // A host asks for the births again.
    before = count();
    sp::PublishWithClient(broker.Port(), "spBv1.0/Substations/NCMD/gw-east-7",
                          sp::EncodeWithProtoc("timestamp: 1\nmetrics { name: \"Node Control/Rebirth\" datatype: 11 "
                                               "boolean_value: true }\n",
                                               tmp.Path()),
                          false, tmp.Path());
    bornGood("the birth a host's Rebirth asks for", before);
    // The meter's link is cut: the device dies; its return is a birth with
    // what it answered on its return.
    meter->SetSilent(true);
    ASSERT_TRUE(WaitUntil([&] { return !capture.With("DDEATH/gw-east-7/meter-1").empty(); }, 15000))
        << gateway->Out();
    before = count();
    meter->SetSilent(false);
    bornGood("the birth after the meter's link returned", before);
    Stop({"objects not topical", "Timeout, suppressing", "Remove from polling"});

    // Restarted: the relay's read-back comes from the journal of the run
    // before, and the meter reads it again unchanged.
    before = count();
    Start({web});
    bornGood("the first birth after a restart", before);
    Stop({"objects not topical", "Timeout, suppressing", "Remove from polling"});
}

} // namespace kavex::test::examples::sparkplug_births_test
