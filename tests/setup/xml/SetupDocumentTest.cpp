// The XML setup document made from the setup model: the generated document
// against its golden text (and xmllint), redundancy groups, and an XML setup
// carried by the file, used as supplied or completed.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TempDir.h"
#include "XmlTestSetup.h"
#include "port/network/TcpIpClientSetup.h"
#include "port/network/TcpIpServerSetup.h"
#include "setup/boards/CQv3SetupMdx.h"
#include "setup/reader/SetupXmlElements.h"
#include "setup/support/SetupFileBuilder.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace setup_document_test {

using namespace xmltest;
using Gateway::Port::Network::IpAddress;
using Gateway::Port::Network::TcpIpServerSetup;

namespace {

// Module channel; channel 0 a serial master line with an IEC 60870-5-101
// master (time sync, minute sync, signal blocking) and a Modbus master;
// channel 1 an IEC 60870-5-104 slave on a TCP server port of its own
// interface; channel 2 the internal channel without protocols.
void BuildWorkedExample(XmlTestSetup& setup)
{
    setup.createModuleChannel();
    setup.AddInterface("eth0", "192.168.0.111", 24, "192.168.0.1");
    auto* own = setup.AddInterface("eth0:1", "10.0.0.5", 16, "0.0.0.0");

    auto master = std::make_unique<CSetupChannel>(3, 20, 20, true, -1, false);
    master->setComment("channel0");
    master->setTimeSyncCorrectionMs(-15);
    master->setPortSetup(XmlTestSetup::SerialPort(0));
    auto iec = std::make_unique<CSetupProtocol>(CSetupProtocol::IEC101_UB_MASTER, 1, true, 0);
    iec->setComment("meter & relay");
    iec->setMinuteTimeSync(true);
    iec->setSignalBlockingAddress(4);
    iec->addSetup(General(3, true));
    master->addProtocol(std::move(iec));
    auto modbus = std::make_unique<CSetupProtocol>(CSetupProtocol::MODBUS_MASTER, 2, true, 0);
    modbus->setComment("protocol1");
    modbus->addSetup(General(17, false));
    master->addProtocol(std::move(modbus));
    setup.AddChannel(std::move(master));

    auto slave = std::make_unique<CSetupChannel>(5, 30, 20, false, -1, true);
    slave->setComment("channel1");
    slave->setPortSetup(std::make_unique<TcpIpServerSetup>(own, 2404, 1, IpAddress(10, 0, 0, 0)));
    auto iec104 = std::make_unique<CSetupProtocol>(CSetupProtocol::IEC104_SLAVE, 0, false, 0);
    iec104->setComment("protocol1");
    iec104->addSetup(std::make_unique<CSetupGeneralConf>(1, 2, 1, 3, false, false, 0, false, 500));
    slave->addProtocol(std::move(iec104));
    setup.AddChannel(std::move(slave));

    auto internal = std::make_unique<CSetupChannel>(1, 1, 20, false, -1, false);
    internal->setComment("internalChannel");
    setup.AddChannel(std::move(internal));
}

TEST(SetupDocument, GeneratedDocumentMatchesGoldenAndIsWellFormed)
{
    kavex::test::TempDir tmp;
    XmlTestSetup setup;
    BuildWorkedExample(setup);

    kavex::test::LogCapture log("Gateway.Setup.Node");
    SetupNode& root = setup.GetNode();
    const std::string text = Compact(root);
    EXPECT_EQ(text, Golden("worked_example.xml")) << text;

    std::string message;
    EXPECT_EQ(Xmllint(tmp, text, &message), 0) << message;

    EXPECT_TRUE(log.Contains("Generating additional info to XML"));
    EXPECT_TRUE(log.Contains("Create master channel: 0"));
    EXPECT_TRUE(log.Contains("Create slave channel: 1"));
    EXPECT_FALSE(log.ContainsFragment("channel: 2"));

    // Each port setup keeps the element it was written into.
    const SetupNode masterPort = root.FindById("chan_0").GetChild("Port");
    EXPECT_EQ(setup.getChannel(0)->getPortSetup()->GetSetup().record(), masterPort.record());
    EXPECT_EQ(setup.getModuleChannel()->getPortSetup()->GetSetup().record(),
              root.FindById("chan_65534").GetChild("Port").record());

    // The document is made once.
    EXPECT_EQ(&setup.GetNode(), &root);
    EXPECT_EQ(Compact(setup.GetNode()), text);

    XmlTestSetup closed;
    closed.setExtractXml(false);
    try {
        closed.GetNode();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "!mIsExtractXML");
    }
}

// Channels 1, 3 and 4 share redundancy group 0; slaves 1, 3, 4 come after the
// masters 0 and 2 in the document. The group's element is channel 1's; it
// collects channel 3's port as its second "Port"; a third member's port is
// left out; neither later member keeps an element of its own.
TEST(SetupDocument, RedundancyGroupCollectsTwoPortsInTheFirstMembersElement)
{
    XmlTestSetup setup;
    auto* eth0 = setup.AddInterface("eth0", "192.168.0.111", 24, "192.168.0.1");
    for (int i = 0; i < 5; ++i) {
        const bool master = i == 0 || i == 2;
        auto channel = Channel("channel" + std::to_string(i), master ? -1 : 0);
        if (master) {
            channel->setPortSetup(XmlTestSetup::SerialPort(static_cast<uint16_t>(i)));
            channel->addProtocol(Protocol(CSetupProtocol::IEC101_UB_MASTER, true, "m"));
        } else {
            channel->setPortSetup(
                std::make_unique<TcpIpServerSetup>(eth0, static_cast<uint16_t>(2400 + i), 1, IpAddress()));
            channel->addProtocol(Protocol(CSetupProtocol::IEC104_SLAVE, false, "s"));
        }
        setup.AddChannel(std::move(channel));
    }

    kavex::test::LogCapture log("Gateway.Setup.Node.Channel");
    SetupNode& root = setup.GetNode();
    const SetupNode device = root.GetChild("Device");

    std::vector<std::string> order;
    for (int i = 0; i < device.nChildNode(); ++i) {
        const char* id = device.getChildNode(i).getAttribute("id");
        order.push_back(id ? id : device.getChildNode(i).getTagName());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"chan_0", "chan_2", "chan_1", "Interfaces"}));
    EXPECT_THROW(root.FindById("chan_3"), std::runtime_error);
    EXPECT_THROW(root.FindById("chan_4"), std::runtime_error);
    EXPECT_THROW(root.FindById("dev_3_0"), std::runtime_error);

    const SetupNode group = root.FindById("chan_1");
    ASSERT_EQ(group.nChildNode("Port"), 2);
    EXPECT_STREQ(group.GetChild("Port", 0).GetChild("PortNumber").GetText(), "2401");
    const SetupNode second = group.GetChild("Port", 1);
    EXPECT_STREQ(second.GetAttribute("class"), "TcpIpServer");
    EXPECT_STREQ(second.GetChild("PortNumber").GetText(), "2403");
    EXPECT_STREQ(group.GetChild("RedundancyGroupIndex").GetText(), "0");
    EXPECT_EQ(group.nChildNode("Device"), 1);
    EXPECT_EQ(setup.getChannel(3)->getPortSetup()->GetSetup().record(), second.record());
    EXPECT_TRUE(setup.getChannel(4)->getPortSetup()->GetSetup().isEmpty());
    EXPECT_TRUE(log.ContainsFragment("port of channel 4 left out"));
}

struct SuppliedCase {
    bool useSuppliedOnly;
    std::vector<std::string> deviceChildren;  // "Channel#<id>" or the element name
    const char* logLine;
};

// The file carries an XML setup with a channel element of its own. Marked
// complete, it gets only the module channel; otherwise the generated
// channels and interfaces complete it, reusing the supplied channel element
// and its "Port" as they are.
TEST(SetupDocument, SuppliedXmlIsUsedAsSuppliedOrCompleted)
{
    const SuppliedCase cases[] = {
        {true, {"Channel#chan_0", "Custom", "Channel#chan_65534"}, "Using XML supplied by ZDT"},
        {false,
         {"Channel#chan_0", "Custom", "Channel#chan_65534", "Channel#chan_1", "Interfaces"},
         "Generating additional info to XML"},
    };
    for (const SuppliedCase& c : cases) {
        SCOPED_TRACE(c.useSuppliedOnly ? "supplied only" : "completed");
        XmlTestSetup setup;
        setup.createModuleChannel();
        setup.AddInterface("eth0", "192.168.0.111", 24, "192.168.0.1");
        auto master = Channel("generated");
        master->setPortSetup(XmlTestSetup::SerialPort(0));
        master->addProtocol(Protocol(CSetupProtocol::MODBUS_MASTER, true, "p"));
        setup.AddChannel(std::move(master));
        auto slave = Channel("slave");
        slave->setPortSetup(XmlTestSetup::SerialPort(1));
        slave->addProtocol(Protocol(CSetupProtocol::IEC101_UB_SLAVE, false, "s"));
        setup.AddChannel(std::move(slave));
        setup.SetSuppliedXml("<Setup device=\"RTU7\"><Device id=\"RTU7\"><Channel id=\"chan_0\" comment=\"own\">"
                             "<Port class=\"SerialPort\"><Name>5</Name></Port></Channel><Custom/></Device></Setup>");
        setup.SetUseSuppliedXmlOnly(c.useSuppliedOnly);

        kavex::test::LogCapture log("Gateway.Setup.Node");
        SetupNode& root = setup.GetNode();
        EXPECT_EQ(root.record(), setup.getXmlSetupFromFile().record());
        EXPECT_TRUE(log.Contains(c.logLine));
        ASSERT_EQ(root.nChildNode("Device"), 1);
        const SetupNode device = root.GetChild("Device");
        EXPECT_STREQ(device.GetAttribute("id"), "RTU7");
        std::vector<std::string> children;
        for (int i = 0; i < device.nChildNode(); ++i) {
            const XMLNode child = device.getChildNode(i);
            const char* id = child.getAttribute("id");
            children.push_back(id ? std::string(child.getTagName()) + "#" + id : child.getTagName());
        }
        EXPECT_EQ(children, c.deviceChildren);

        const SetupNode supplied = root.FindById("chan_0");
        ASSERT_EQ(supplied.nChildNode("Port"), 1);
        EXPECT_STREQ(supplied.GetChild("Port").GetChild("Name").GetText(), "5");
        if (c.useSuppliedOnly) {
            EXPECT_STREQ(supplied.GetAttribute("comment"), "own");
            EXPECT_EQ(supplied.nChildNode("Device"), 0);
            EXPECT_TRUE(setup.getChannel(0)->getPortSetup()->GetSetup().isEmpty());
        } else {
            EXPECT_STREQ(supplied.GetAttribute("comment"), "generated");
            EXPECT_STREQ(supplied.GetChild("Device").GetChild("Protocol").GetChild("Type").GetText(), "MODBUS");
            EXPECT_EQ(setup.getChannel(0)->getPortSetup()->GetSetup().record(), supplied.GetChild("Port").record());
        }
    }
}

// The whole road on the RTU board: the example setup file (which carries an
// XML setup with a channel element of its own) read, built and completed.
// xmllint judges the text; every protocol of the model has its element.
TEST(SetupDocument, ExampleFileOnTheRtuBoardGivesACompletedWellFormedDocument)
{
    kavex::test::TempDir tmp;
    const std::string path = kavex::test::SetupFileBuilder::Example().WriteTo(tmp / "gwSetup.bin");
    CQv3SetupMdx setup;
    ASSERT_TRUE(setup.ReadSetupFromBinaryFile(path.c_str()));
    setup.fillGatewaySetupStructures();
    ASSERT_FALSE(setup.getXmlSetupFromFile().isEmpty());

    SetupNode& root = setup.GetNode();
    const std::string text = Compact(root);
    std::string message;
    EXPECT_EQ(Xmllint(tmp, text, &message), 0) << message << text;

    EXPECT_EQ(root.record(), setup.getXmlSetupFromFile().record());
    EXPECT_STREQ(root.FindById("chan_0").GetChild("Port").GetChild("BaudRate").GetText(), "19200");
    EXPECT_STREQ(root.FindById("prot_65534_0").GetChild("Type").GetText(), "GwModule");
    // Under the number the core looks each channel up by.
    for (uint32_t c = 0; c < setup.getChannelCount(); ++c) {
        const CSetupChannel* channel = setup.getChannel(c);
        const uint32_t number = Gateway::Setup::Xml::ChannelNumber(*channel, c);
        for (uint32_t p = 0; p < channel->getProtocolCount(); ++p)
            EXPECT_NO_THROW(root.FindById("prot_" + std::to_string(number) + "_" + std::to_string(p)))
                << "channel " << c << " protocol " << p;
    }
    const SetupNode interfaces = root.GetChild("Device").GetChild("Interfaces");
    EXPECT_EQ(interfaces.nChildNode("Interface"), static_cast<int>(setup.getInterfaces().size()));
}

} // namespace

} // namespace setup_document_test
