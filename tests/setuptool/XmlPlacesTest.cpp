// The XML setup kavex-setup writes against the channels the gateway builds
// from the same binary setup: the core looks up each protocol of its setup
// model under "chan_N"/"dev_N_P" and reads it from there; and against the XML
// setup the gateway generates itself from that binary setup.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "object/setup/SetupNode.h"
#include "object/xml/XMLNode.h"
#include "setup/boards/PcSetup.h"
#include "setup/model/CSetupChannel.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/reader/SetupXmlElements.h"
#include "setuptool/PlantDescription.h"
#include "setuptool/SetupFileImage.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace xml_places_test {

namespace {

using namespace Gateway::SetupTool;

const std::string kSource = KAVEX_SOURCE_DIR;

std::string AttributeOf(const XMLNode& node, const char* name)
{
    const char* value = node.getAttribute(name);
    return value ? value : "";
}

// Every protocol of the gateway's model has its device element where the
// core looks for it, of its type, role and link address; a channel element
// of the model's channels has no other device element. (The comments may
// differ: the core takes the element's own.)
void ExpectEveryProtocolInItsPlace(const std::string& plant)
{
    SCOPED_TRACE(plant);
    const BuiltPlant built = BuildPlantFile(plant);
    PcSetup board;
    board.setExtractXml(false);
    ASSERT_TRUE(board.ReadSetupFromMemory(built.setup.data(), built.setup.size()));
    board.fillGatewaySetupStructures();

    XMLResults parsed{eXMLErrorNone, 0, 0};
    const XMLNode root = XMLNode::parseString(built.xml.c_str(), "Setup", &parsed);
    ASSERT_EQ(parsed.error, eXMLErrorNone);
    const XMLNode device = root.getChildNodeWithAttribute("Device", "id", AttributeOf(root, "device").c_str());
    ASSERT_FALSE(device.isEmpty());

    int protocols = 0;
    for (uint32_t i = 0; i < board.getChannelCount(); ++i) {
        const CSetupChannel& channel = *board.getChannel(i);
        const uint32_t number = Gateway::Setup::Xml::ChannelNumber(channel, i);
        const std::string channelId = "chan_" + std::to_string(number);
        const XMLNode element = device.getChildNodeWithAttribute("Channel", "id", channelId.c_str());
        for (uint32_t p = 0; p < channel.getProtocolCount(); ++p) {
            const CSetupProtocol& protocol = *channel.getProtocol(p);
            const std::string id = "dev_" + std::to_string(number) + "_" + std::to_string(p);
            SCOPED_TRACE(id);
            ++protocols;
            ASSERT_FALSE(element.isEmpty()) << channelId;
            const XMLNode written = element.getChildNodeWithAttribute("Device", "id", id.c_str()).getChildNode("Protocol");
            ASSERT_FALSE(written.isEmpty());
            const XMLNode type = written.getChildNode("Type");
            EXPECT_STREQ(type.getText(), CSetupProtocol::TypeText(protocol.getType()));
            EXPECT_EQ(AttributeOf(type, "isMaster"), protocol.isMaster() ? "true" : "false");
            const auto* general =
                dynamic_cast<const CSetupGeneralConf*>(protocol.getSetupByType(CSetupProtocolConfBase::GeneralConf));
            if (general) {
                const XMLNode address = written.getChildNode("Address");
                const XMLNode link = address.getChildNode("LinkAddress");
                const char* text = link.isEmpty() ? address.getText() : link.getText();
                EXPECT_EQ(text ? std::string(text) : std::string(), std::to_string(general->getLinkAddress()));
            }
        }
        if (!element.isEmpty()) {
            EXPECT_EQ(element.nChildNode("Device"), static_cast<int>(channel.getProtocolCount())) << channelId;
        }
    }
    EXPECT_GT(protocols, 0);
}

// What the gateway's generation says of an element, as text: names,
// attributes (not the comments) and texts, without what only a plant
// description gives (ports, channel parameters, time zone, a protocol's
// further elements and frame lengths, a device's objects).
void Canonical(std::ostream& out, const XMLNode& node)
{
    static const std::set<std::string> kDescriptionOnly = {"Port", "p", "Timezone", "Objects", "LinkAddressLength",
                                                           "CauseOfTransmissionLength"};
    static const std::set<std::string> kProtocolChildren = {
        "SignalBlockingAddress", "Address", "CommunicationDelay", "PollingTimeout", "TimeSync",
        "TimeoutRemoveCount", "TimeoutRemoveTime", "ReplaceTime", "Type"};
    out << '<' << node.getTagName();
    for (int a = 0; a < node.attributeCount(); ++a) {
        const XMLAttributeEntry attribute = node.getAttributeAt(a);
        if (std::string(attribute.name) != "comment")
            out << ' ' << attribute.name << '=' << (attribute.value ? attribute.value : "");
    }
    out << '>';
    if (node.nChildNode() == 0 && node.getText())
        out << node.getText();
    const bool protocol = std::string(node.getTagName()) == "Protocol";
    // A protocol without address (the formulas) has no timings of its own.
    const bool general = protocol && !node.getChildNode("Address").isEmpty();
    for (int i = 0; i < node.nChildNode(); ++i) {
        const XMLNode child = node.getChildNode(i);
        const std::string name = child.getTagName();
        if (kDescriptionOnly.count(name) != 0 || (protocol && kProtocolChildren.count(name) == 0) ||
            (protocol && !general && (name == "CommunicationDelay" || name == "PollingTimeout")))
            continue;
        Canonical(out, child);
    }
    out << "</>";
}

// The channel elements of a document by id, as canonical text; the board's
// own channels (65533, 65534) are left out: they are no part of the plant.
std::map<std::string, std::string> Channels(const XMLNode& root)
{
    const XMLNode device = root.getChildNodeWithAttribute("Device", "id", AttributeOf(root, "device").c_str());
    std::map<std::string, std::string> channels;
    for (int i = 0; i < device.nChildNode("Channel"); ++i) {
        const XMLNode channel = device.getChildNode("Channel", i);
        const std::string id = AttributeOf(channel, "id");
        if (id == "chan_65533" || id == "chan_65534")
            continue;
        std::ostringstream text;
        Canonical(text, channel);
        channels[id] = text.str();
    }
    return channels;
}

// The gateway started from the plant's binary setup without its XML setup
// generates the channel elements kavex-setup wrote: the same channels, each
// with the same devices, protocol types, addresses, timings and channel
// values.
void ExpectTheGatewaysOwnGeneration(const std::string& plant)
{
    SCOPED_TRACE(plant);
    const BuiltPlant built = BuildPlantFile(plant);
    SetupFileImage image = SetupFileImage::Cut(built.setup);
    image.tail.clear();
    image.oddByte.reset();
    const Bytes records = image.Assemble();
    PcSetup board;
    board.setExtractXml(true);
    ASSERT_TRUE(board.ReadSetupFromMemory(records.data(), records.size()));
    board.fillGatewaySetupStructures();
    const auto generated = Channels(board.GetNode());

    XMLResults parsed{eXMLErrorNone, 0, 0};
    const XMLNode written = XMLNode::parseString(built.xml.c_str(), "Setup", &parsed);
    ASSERT_EQ(parsed.error, eXMLErrorNone);
    const auto tool = Channels(written);
    EXPECT_FALSE(generated.empty());
    for (const auto& [id, text] : generated) {
        const auto found = tool.find(id);
        if (found == tool.end())
            ADD_FAILURE() << id << " generated by the gateway, not written by kavex-setup";
        else
            EXPECT_EQ(found->second, text) << id;
    }
    for (const auto& entry : tool)
        EXPECT_EQ(generated.count(entry.first), 1u) << entry.first << " written by kavex-setup, not generated";
}

} // namespace

TEST(XmlPlaces, TheToolWritesTheGatewaysOwnGeneration)
{
    for (const char* plant :
         {"/tests/setuptool/plants/channel-places.toml", "/tests/setuptool/plants/redundancy-groups.toml",
          "/demo/plant.toml", "/examples/101-relays-to-104/plant.toml", "/examples/104-redundant-centre/plant.toml",
          "/examples/104-substation-to-104-formulas/plant.toml", "/examples/104-substation-two-addresses/plant.toml",
          "/examples/104-tls-substation-and-centre/plant.toml", "/examples/modbus-meters-to-104-and-web/plant.toml",
          "/examples/spabus-and-meter-to-101/plant.toml"})
        ExpectTheGatewaysOwnGeneration(kSource + plant);
}

// What the gateway runs, as its own generation writes it: the later member
// of a redundancy group brings its port to the group's channel (the core
// makes no channel of its own for it); a master port without devices runs
// no channel, so it has no element (one with a port would be reported as a
// channel without protocols); a virtual device's protocol carries the
// device's comment, its channel the initialisation timeout it runs with.
TEST(XmlPlaces, GroupsIdlePortsAndVirtualDevicesAsTheGatewayRunsThem)
{
    const BuiltPlant groups = BuildPlantFile(kSource + "/tests/setuptool/plants/redundancy-groups.toml");
    XMLResults parsed{eXMLErrorNone, 0, 0};
    const XMLNode root = XMLNode::parseString(groups.xml.c_str(), "Setup", &parsed);
    ASSERT_EQ(parsed.error, eXMLErrorNone);
    const XMLNode device = root.getChildNode("Device");
    const XMLNode group = device.getChildNodeWithAttribute("Channel", "id", "chan_1");
    ASSERT_EQ(group.nChildNode("Port"), 2);
    EXPECT_STREQ(group.getChildNode("Port", 1).getChildNode("PortNumber").getText(), "2405");
    EXPECT_TRUE(device.getChildNodeWithAttribute("Channel", "id", "chan_2").isEmpty());

    const BuiltPlant places = BuildPlant("[[port]]\nname = \"idle\"\nprotocol = \"modbus\"\nrole = \"master\"\n"
                                         "[[device]]\ntype = \"virtual\"\ncomment = \"Feeder image\"\n"
                                         "  [[device.object]]\n  kind = \"ai\"\n  address = 10\n",
                                         "plant.toml", ".");
    EXPECT_EQ(places.xml.find("chan_0"), std::string::npos) << places.xml;
    const XMLNode other = XMLNode::parseString(places.xml.c_str(), "Setup", &parsed).getChildNode("Device");
    const XMLNode image = other.getChildNodeWithAttribute("Channel", "id", "chan_1");
    EXPECT_STREQ(image.getChildNode("InitializationTimeout").getText(), "0");
    EXPECT_EQ(AttributeOf(image.getChildNode("Device").getChildNode("Protocol"), "comment"), "Feeder image");
    // show gives the description's comments and settings back.
    const BuiltPlant again = BuildPlant(ShowSetup(places.setup, places.xml), "shown.toml", ".");
    EXPECT_EQ(again.xml, places.xml);
    EXPECT_EQ(again.setup, places.setup);
}

TEST(XmlPlaces, EveryProtocolOfTheGatewaysModelIsWhereTheCoreLooksForIt)
{
    for (const char* plant :
         {"/tests/setuptool/plants/channel-places.toml", "/demo/plant.toml", "/examples/101-relays-to-104/plant.toml",
          "/examples/104-redundant-centre/plant.toml", "/examples/104-substation-to-104-formulas/plant.toml",
          "/examples/104-tls-substation-and-centre/plant.toml", "/examples/modbus-meters-to-104-and-web/plant.toml",
          "/examples/spabus-and-meter-to-101/plant.toml"})
        ExpectEveryProtocolInItsPlace(kSource + plant);
}

} // namespace xml_places_test
