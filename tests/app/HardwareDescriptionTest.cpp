// The hardware description: the board chooses the setup object, the ports
// and the system channel are copied into it, and a faulty element stops the
// reading where it stands.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "LogCapture.h"
#include "app/HardwareDescription.h"
#include "object/setup/SetupNode.h"
#include "port/serial/FixedSerialPortFinder.h"
#include "port/serial/VoipacSerialPortFinder.h"
#include "setup/boards/CQv3SetupMdx.h"
#include "setup/boards/PcSetup.h"

namespace {

using namespace Gateway::App;

// Wraps the XML parser with "Hardware" as the expected root element. A parse error is recorded as
// a non-fatal failure that prints the text, and the node is still returned, so the calling test
// runs on.
SetupNode Parse(const std::string& text)
{
    XMLResults result{eXMLErrorNone, 0, 0};
    SetupNode node(XMLNode::parseString(text.c_str(), "Hardware", &result));
    EXPECT_EQ(result.error, eXMLErrorNone) << text;
    return node;
}

// The logger name must stay the same as the one given to LogCapture, or the message check would
// look at a different logger.
const log4cxx::LoggerPtr& Logger()
{
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Hardware");
    return logger;
}

TEST(HardwareDescription, TheDeviceChoosesTheSetupObject)
{
    kavex::test::LogCapture log("Hardware");
    EXPECT_NE(dynamic_cast<PcSetup*>(CreateSetupObject(Parse("<Hardware device=\"PC\"/>"), Logger()).get()), nullptr);
    // The device name is matched with its case: "pc" is not taken for "PC", and it yields
    // CQv3SetupMdx rather than an exception.
    EXPECT_NE(dynamic_cast<CQv3SetupMdx*>(CreateSetupObject(Parse("<Hardware device=\"pc\"/>"), Logger()).get()),
              nullptr);
    // Compares the complete list, so each creation logs exactly one message, in call order. The
    // check stands before the throwing call, whose logging therefore doesn't count.
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"new PcSetup", "new CQv3SetupMdx"}));
    EXPECT_THROW(CreateSetupObject(Parse("<Hardware/>"), Logger()), std::exception);
}

TEST(HardwareDescription, PortsAndTheSystemChannelReachTheSetupObject)
{
    PcSetup setup;
    // Five ports are listed but defaultcount is 7, so the count checked below can only match the
    // attribute, not the number of elements.
    FillSetupFromHardware(setup, Parse(R"(
        <Hardware device="PC">
          <Ports defaultcount="7">
            <Port index="1" type="SerialPort" name="/dev/ttyS1" portfinder="FixedSerialPortFinder" timeSyncCorrectionMs="-20"/>
            <Port index="2" type="SerialPort" name="/sys/usb/port2" portfinder="VoipacSerialPortFinder" timeSyncCorrectionMs="0"/>
            <Port index="3" type="SerialPort" name="/sys/usb/port3" portfinder="Fixed" timeSyncCorrectionMs="0"/>
            <Port index="4" type="VirtualPort" timeSyncCorrectionMs="15"/>
            <Port index="5" type="TcpIpServer" timeSyncCorrectionMs="30"/>
          </Ports>
          <Channels enableSystemChannel="true"/>
        </Hardware>)"));
    auto* fixed = dynamic_cast<Gateway::Port::FixedSerialPortFinder*>(setup.getSerialPortFinder(1));
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->Find(), "/dev/ttyS1");
    // Any finder name but the fixed one searches a directory.
    for (int index : {2, 3}) {
        auto* searching = dynamic_cast<VoipacSerialPortFinder*>(setup.getSerialPortFinder(index));
        ASSERT_NE(searching, nullptr) << index;
        EXPECT_EQ(searching->GetPath(), "/sys/usb/port" + std::to_string(index));
    }
    // Port 5 is a TcpIpServer without a finder; asking for one throws instead of returning null.
    EXPECT_THROW(setup.getSerialPortFinder(5), std::exception);
    EXPECT_TRUE(setup.isVirtualPort(4));
    EXPECT_FALSE(setup.isVirtualPort(5));
    EXPECT_EQ(setup.getTimeSyncCorrectionMs(1), -20);
    EXPECT_EQ(setup.getTimeSyncCorrectionMs(4), 15);
    EXPECT_EQ(setup.getTimeSyncCorrectionMs(5), 30);
    EXPECT_EQ(setup.getPortCount(), 7u);
    EXPECT_TRUE(setup.isSystemChannelEnabled());
}

TEST(HardwareDescription, AFaultyElementStopsTheReadingThere)
{
    PcSetup setup;
    // Switched on beforehand: the "0" in Channels would switch it off if the reading got that far.
    setup.setSystemChannelEnabled(true);
    try {
        // Port 4 is complete; port 5 lacks timeSyncCorrectionMs and raises the exception.
        FillSetupFromHardware(setup, Parse(R"(
            <Hardware device="PC">
              <Ports defaultcount="9">
                <Port index="4" type="VirtualPort" timeSyncCorrectionMs="15"/>
                <Port index="5" type="VirtualPort"/>
              </Ports>
              <Channels enableSystemChannel="0"/>
            </Hardware>)"));
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Attribute not found");
    }
    // Nothing is rolled back: port 4, read before the fault, keeps its setting.
    EXPECT_TRUE(setup.isVirtualPort(4));
    // The 9 is not taken over although Ports opens before the faulty element, so the count is set
    // only after the ports are read.
    EXPECT_NE(setup.getPortCount(), 9u);
    EXPECT_TRUE(setup.isSystemChannelEnabled());

    // "yes" is not a true value; without "Channels" the switch cannot be read.
    PcSetup other;
    // Starting from true shows that "yes" actively writes false instead of leaving the switch
    // alone.
    other.setSystemChannelEnabled(true);
    FillSetupFromHardware(other, Parse(R"(<Hardware device="PC"><Ports defaultcount="4"/>
                                          <Channels enableSystemChannel="yes"/></Hardware>)"));
    EXPECT_FALSE(other.isSystemChannelEnabled());
    EXPECT_THROW(FillSetupFromHardware(other, Parse(R"(<Hardware device="PC"><Ports defaultcount="4"/></Hardware>)")),
                 std::exception);
}

} // namespace
