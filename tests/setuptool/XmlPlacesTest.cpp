// The XML setup kavex-setup writes against the channels the gateway builds
// from the same binary setup: the core looks up each protocol of its setup
// model under "chan_N"/"dev_N_P" and reads it from there.
#include <gtest/gtest.h>

#include <string>

#include "object/setup/SetupNode.h"
#include "object/xml/XMLNode.h"
#include "setup/boards/PcSetup.h"
#include "setup/model/CSetupChannel.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/reader/SetupXmlElements.h"
#include "setuptool/PlantDescription.h"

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
        if (!element.isEmpty())
            EXPECT_EQ(element.nChildNode("Device"), static_cast<int>(channel.getProtocolCount())) << channelId;
    }
    EXPECT_GT(protocols, 0);
}

} // namespace

TEST(XmlPlaces, EveryProtocolOfTheGatewaysModelIsWhereTheCoreLooksForIt)
{
    for (const char* plant :
         {"/tests/setuptool/plants/channel-places.toml", "/demo/plant.toml", "/examples/101-relays-to-104/plant.toml",
          "/examples/104-redundant-centre/plant.toml", "/examples/104-substation-to-104-formulas/plant.toml",
          "/examples/104-tls-substation-and-centre/plant.toml", "/examples/modbus-meters-to-104-and-web/plant.toml",
          "/examples/spabus-and-meter-to-101/plant.toml"})
        ExpectEveryProtocolInItsPlace(kSource + plant);
}
