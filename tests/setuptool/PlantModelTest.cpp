// The plant model holds typed values, and the reader and the checks take a
// record's field values from them without the record: those values must be
// what the encoder writes into the record. A key codec or an encoding order
// changed on one side only fails here.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setuptool/PlantModel.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace plant_model_test {

namespace {

using namespace Gateway::SetupTool;
namespace L = Gateway::Setup::Layout;

TEST(PlantModel, FieldValueIsWhatTheKeysCodecWrites)
{
    // Each key of the table with a value of its codec taken from patterned
    // bytes, so that every field gets values other than its default.
    const std::vector<uint8_t> patterns = {0x00, 0x5A, 0xA5, 0xFF, 0x37};
    int checked = 0;
    for (const KeySpec& spec : Keys()) {
        // Settings of the description write no field of their own.
        if (spec.field == nullptr || spec.codec == Codec::Special || IsDescriptionCodec(spec.codec))
            continue;
        for (uint8_t pattern : patterns) {
            std::vector<uint8_t> source(256);
            for (std::size_t i = 0; i < source.size(); ++i)
                source[i] = static_cast<uint8_t>(pattern ^ (i * 29));
            RecordKeys keys;
            keys.keys.push_back(KeySetting{&spec, DecodeKeyData(spec, source.data()), {}});
            std::vector<uint8_t> record(256, 0);
            keys.Encode(record.data(), spec.overrides);
            const auto value = keys.FieldValue(*spec.field, spec.overrides);
            ASSERT_TRUE(value.has_value()) << spec.key;
            EXPECT_EQ(*value, L::Get(*spec.field, record.data())) << spec.key << " pattern " << int(pattern);
            // The other class of keys does not see it.
            EXPECT_FALSE(keys.FieldValue(*spec.field, !spec.overrides).has_value()) << spec.key;
        }
        ++checked;
    }
    EXPECT_GT(checked, 50);

    // Two keys of one field: the last one given.
    const KeySpec* kind = FindKey(Section::Object, "kind");
    ASSERT_NE(kind, nullptr);
    RecordKeys keys;
    keys.keys.push_back(KeySetting{kind, KeyData{uint32_t{100}}, {}});
    keys.keys.push_back(KeySetting{kind, KeyData{uint32_t{2}}, {}});
    EXPECT_EQ(keys.FieldValue(L::Object::objectType), 2u);
    EXPECT_FALSE(keys.FieldValue(L::Object::slaveAddress).has_value());

    // A key that writes its second field only at times: an address without
    // its prefix leaves the host bits to the keys before it.
    const KeySpec* address = FindKey(Section::General, "ip-address");
    const KeySpec* hostBits = FindKey(Section::General, "host-bits");
    ASSERT_NE(address, nullptr);
    ASSERT_NE(hostBits, nullptr);
    RecordKeys general;
    general.keys.push_back(KeySetting{hostBits, KeyData{uint32_t{40}}, {}});
    general.keys.push_back(KeySetting{address, KeyData{Address{L::Ip(10, 1, 2, 3), std::nullopt}}, {}});
    EXPECT_EQ(general.FieldValue(L::General::ipAddress), L::Ip(10, 1, 2, 3));
    EXPECT_EQ(general.FieldValue(L::General::hostBits), 40u);
    general.keys.push_back(KeySetting{address, KeyData{Address{L::Ip(10, 1, 2, 4), 24u}}, {}});
    EXPECT_EQ(general.FieldValue(L::General::ipAddress), L::Ip(10, 1, 2, 4));
    EXPECT_EQ(general.FieldValue(L::General::hostBits), 8u);
}

PlantModel Read(const std::string& text, Faults& faults)
{
    return ReadPlant(toml::parse(std::string_view(text), std::string("plant.toml")), "plant.toml", ".", faults);
}

TEST(PlantModel, TypedValuesAreWhatTheRecordsHold)
{
    // Ports, devices and objects whose fields their special keys decide,
    // with keys of other tools' files that override them, in both orders.
    const std::vector<std::string> plants = {
        R"([[port]]
protocol = "iec101"
role = "master"
[[port]]
protocol = "iec101"
role = "slave"
balanced = true
line = 5
[[port]]
type = "tcp-server"
protocol = "iec104"
role = "slave"
configuration-protocol = true
[[device]]
port = 0
protocol = "iec103"
[[device.object]]
kind = "ai"
address = 17
master-address = 40001
[[device]]
type = "formulas"
[[device.object]]
kind-code = 1
address = 18
formula = "ai:17 + 1"
[[object]]
kind = "do"
address = 19
)",
        R"([[port]]
protocol-code = 7
protocol = "modbus"
role = "master"
iec-sub-version = 9
[[port]]
iec-sub-version = 4
line = 1
protocol = "iec101"
role = "slave"
[[device]]
port-index = 300
sub-version = 12
port = 0
[[device]]
type = "virtual"
[[device.object]]
kind = "di"
master-address = 3
kind-code = 2
[[device]]
port = 1
)",
    };
    for (const std::string& text : plants) {
        Faults faults;
        const PlantModel plant = Read(text, faults);
        const SetupFileImage records = EncodePlant(plant);
        ASSERT_EQ(records.ports.size(), plant.ports.size());
        for (uint32_t p = 0; p < plant.ports.size(); ++p) {
            const uint8_t* r = records.ports[p].data();
            EXPECT_EQ(plant.ports[p].ProtocolCode(), L::Get(L::Port::protocolCode, r)) << text << "port " << p;
            EXPECT_EQ(plant.ports[p].SubVersion(), L::Get(L::Port::iecSubVersion, r)) << text << "port " << p;
            EXPECT_EQ(plant.ports[p].Line(p), L::Get(L::Port::physicalPortId, r)) << text << "port " << p;
            EXPECT_EQ(plant.ports[p].master, (L::Get(L::Port::protocolCode, r) & 1u) != 0) << text << "port " << p;
        }
        ASSERT_EQ(records.subdevices.size(), plant.devices.size());
        for (uint32_t d = 0; d < plant.devices.size(); ++d) {
            const uint8_t* s = records.subdevices[d].data();
            EXPECT_EQ(plant.devices[d].PortIndex(), L::Get(L::Subdevice::portIndex, s)) << text << "device " << d;
            EXPECT_EQ(plant.devices[d].SubVersion(), L::Get(L::Subdevice::iecSubVersion, s)) << text << "device " << d;
        }
        ASSERT_EQ(records.objects.size(), plant.objects.size());
        for (uint32_t i = 0; i < plant.objects.size(); ++i) {
            const uint8_t* o = records.objects[i].data();
            EXPECT_EQ(plant.objects[i].type, L::Get(L::Object::objectType, o)) << text << "object " << i;
            EXPECT_EQ(plant.objects[i].Address(), L::Get(L::Object::slaveAddress, o)) << text << "object " << i;
            EXPECT_EQ(plant.objects[i].MasterAddress(), L::Get(L::Object::masterAddress, o)) << text << "object " << i;
        }
    }
}

} // namespace

} // namespace plant_model_test
