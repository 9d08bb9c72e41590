/*
 * Checks what port setups report, print and write as XML, and how a serial setup is read from it.
 * Written lets a setup fill an empty Port node and returns the children, while ParseSetup turns
 * XML text into a node for ReadSerialPortConf or a virtual setup. The printed line serves as a
 * compact comparison of the line parameters. The last test joins both directions by reading back
 * what ToXml wrote.
 */
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "object/model/TypeCode.h"
#include "port/serial/SerialPortConfTemplate.h"
#include "port/setup/NoPortSetup.h"
#include "port/setup/VirtualPortSetup.h"
#include "port/setup/SetupXmlForTest.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace port_setup_test {

using Gateway::Port::NoPortSetup;
using Gateway::Port::SerialPortSetup;
using Gateway::Port::TermiosSerialPortSetup;
using Gateway::Port::VirtualPortSetup;
using libcpp::Configuration::ReadSerialPortConf;
using libcpp::Configuration::SerialPortConf;
using libcpp::Configuration::SerialPortConfTemplate;
using kavex::test::ChildTexts;
using kavex::test::ParseSetup;
using kavex::test::Printed;
using Children = std::vector<std::pair<std::string, std::string>>;

namespace {

// Child order counts when results are compared, since they are vectors of pairs. The class
// attribute is copied out only when cls is given.
Children Written(Gateway::Port::PortSetup& setup, std::string* cls = nullptr)
{
    SetupNode node(std::string("Port"));
    setup.ToXml(node);
    if (cls)
        *cls = node.GetAttribute("class");
    return ChildTexts(node);
}

} // namespace

TEST(SerialPortSetup, PrintAndXmlOfEveryParityAndFlowControlCode)
{
    // Rows follow the constructor's order: 3, 19200, 8, 2, 1, 2, true is port 3 at 19200 baud with
    // 8 data bits, even parity and 1 stop bit, hence 8E1. The last row uses parity 7 and flow
    // control 9, codes without a text of their own, and expects them to show as N and None.
    struct Case {
        uint32_t name, baud;
        uint8_t data;
        uint32_t parity;
        uint8_t stop;
        uint32_t flow;
        bool echo;
        const char* printed;
        const char* parityText;
        const char* flowText;
    } const cases[] = {
        {3, 19200, 8, 2, 1, 2, true, "3 19200 8E1 FC: Hardware Echo: Suppress", "even", "hardware"},
        {2, 9600, 8, 0, 1, 0, false, "2 9600 8N1 FC: None Echo: Off", "none", "none"},
        {14, 115200, 7, 1, 2, 1, false, "14 115200 7O2 FC: Software Echo: Off", "odd", "software"},
        {5, 230400, 5, 7, 1, 9, true, "5 230400 5N1 FC: None Echo: Suppress", "none", "none"},
    };
    for (const Case& c : cases) {
        SerialPortConf setup(c.name, c.baud, c.data, c.parity, c.stop, c.flow, c.echo);
        EXPECT_EQ(Gateway::Object::TypeCode::SerialPortSetup, setup.GetType());
        EXPECT_EQ(c.printed, Printed(setup));
        std::string cls;
        const Children expected = {{"BaudRate", std::to_string(c.baud)},
                                   {"DataBits", std::to_string(c.data)},
                                   {"StopBits", std::to_string(c.stop)},
                                   {"Name", std::to_string(c.name)},
                                   {"Parity", c.parityText},
                                   {"FlowControl", c.flowText},
                                   {"SuppressEcho", c.echo ? "true" : "false"}};
        EXPECT_EQ(expected, Written(setup, &cls)) << c.printed;
        EXPECT_EQ("SerialPort", cls);
    }

    // The termios kind is a serial setup like the other, and the setters
    // change what it reports.
    SerialPortConfTemplate<TermiosSerialPortSetup> termios(5, 230400, 8, 0, 1, 0, false);
    EXPECT_EQ(Gateway::Object::TypeCode::SerialPortSetup, termios.GetType());
    // The setters return the setup, so the calls chain. Name and echo flag are not touched, which
    // is why the line still begins with 5 and ends with Echo: Off.
    termios.SetBaudRate(9600).SetDataBits(7).SetParity(SerialPortSetup::ParityOdd).SetStopBits(2)
        .SetFlowControl(SerialPortSetup::FlowControlHardware);
    EXPECT_EQ("5 9600 7O2 FC: Hardware Echo: Off", Printed(termios));
}

TEST(PortSetup, PlaceholderAndVirtualSetups)
{
    NoPortSetup none;
    std::string cls;
    EXPECT_EQ(Gateway::Object::TypeCode::NoPortSetup, none.GetType());
    EXPECT_TRUE(Written(none, &cls).empty());
    EXPECT_EQ("NoPort", cls);
    EXPECT_EQ("No setup", Printed(none));

    // A virtual setup built from a node keeps it for GetSetup, Ref included, but prints nothing
    // and writes no children.
    const SetupNode node = ParseSetup("<Port class='VirtualPort'><Ref>2</Ref></Port>", "Port");
    VirtualPortSetup fromNode(node);
    EXPECT_EQ(Gateway::Object::TypeCode::VirtualPortSetup, fromNode.GetType());
    EXPECT_EQ("", Printed(fromNode));
    EXPECT_STREQ("2", fromNode.GetSetup().GetChild("Ref").GetText());
    EXPECT_TRUE(Written(fromNode, &cls).empty());
    EXPECT_EQ("VirtualPort", cls);

    // A wrapper answers its own node, prints and writes what it wraps.
    auto* serial = new SerialPortConf(2, 9600, 8, 0, 1, 0, false);
    // Gives the wrapped setup a node of its own, so the empty GetSetup below shows that the
    // wrapper does not pass the inner node on.
    serial->SetSetup(ParseSetup("<Port class='SerialPort'/>", "Port"));
    VirtualPortSetup wrapper(serial);
    EXPECT_EQ(Gateway::Object::TypeCode::VirtualPortSetup, wrapper.GetType());
    EXPECT_TRUE(wrapper.GetSetup().isEmpty());
    EXPECT_EQ("2 9600 8N1 FC: None Echo: Off", Printed(wrapper));
    // The class comes from the wrapped setup as well, so the wrapper is written as SerialPort
    // although its own type is VirtualPortSetup.
    EXPECT_EQ(Written(*serial), Written(wrapper, &cls));
    EXPECT_EQ("SerialPort", cls);
}

TEST(SerialPortConfReader, ReadsTheLineParametersOfAPortElement)
{
    // Element names match regardless of case (name, BAUDRATE), but texts do not: Even is not even,
    // so parity stays none. DataBits 264 ends up as 8, what is left of it in eight bits (264 -
    // 256). In the last row an Echo without its attribute, next to a SuppressEcho of 1, leaves
    // suppression off.
    struct Case {
        const char* children;
        const char* printed;
    } const cases[] = {
        {"<Name>2</Name><Baudrate>9600</Baudrate><DataBits>8</DataBits><StopBits>1</StopBits>",
         "2 9600 8N1 FC: None Echo: Off"},
        {"<name>3</name><BAUDRATE>19200</BAUDRATE><DataBits>8</DataBits><StopBits>1</StopBits>"
         "<Parity>even</Parity><FlowControl>hardware</FlowControl><Echo suppress='true'/>",
         "3 19200 8E1 FC: Hardware Echo: Suppress"},
        {"<Name>4</Name><Baudrate>1200</Baudrate><DataBits>7</DataBits><StopBits>2</StopBits>"
         "<Parity>odd</Parity><FlowControl>software</FlowControl><Echo suppress='1'/>",
         "4 1200 7O2 FC: Software Echo: Suppress"},
        // unknown texts and a false-looking attribute keep the defaults
        {"<Name>5</Name><Baudrate>1200</Baudrate><DataBits>264</DataBits><StopBits>1</StopBits>"
         "<Parity>Even</Parity><FlowControl>RTS</FlowControl><Echo suppress='yes'/>",
         "5 1200 8N1 FC: None Echo: Off"},
        {"<Name>6</Name><Baudrate>1200</Baudrate><DataBits>8</DataBits><StopBits>1</StopBits>"
         "<Echo/><SuppressEcho>1</SuppressEcho>",
         "6 1200 8N1 FC: None Echo: Off"},
    };
    for (const Case& c : cases) {
        const SetupNode node =
            ParseSetup(std::string("<Port class='SerialPort'>") + c.children + "</Port>", "Port");
        auto setup = ReadSerialPortConf(node);
        EXPECT_EQ(c.printed, Printed(*setup)) << c.children;
        EXPECT_STREQ("SerialPort", setup->GetSetup().GetAttribute("class"));
    }

    // The first four rows each lack one required element, in the order Name, Baudrate, DataBits,
    // StopBits; the fifth has all four, but its Name is no number.
    const char* incomplete[] = {
        "<Baudrate>9600</Baudrate><DataBits>8</DataBits><StopBits>1</StopBits>",
        "<Name>2</Name><DataBits>8</DataBits><StopBits>1</StopBits>",
        "<Name>2</Name><Baudrate>9600</Baudrate><StopBits>1</StopBits>",
        "<Name>2</Name><Baudrate>9600</Baudrate><DataBits>8</DataBits>",
        "<Name>x</Name><Baudrate>9600</Baudrate><DataBits>8</DataBits><StopBits>1</StopBits>",
    };
    for (const char* children : incomplete) {
        EXPECT_ANY_THROW(ReadSerialPortConf(
            ParseSetup(std::string("<Port class='SerialPort'>") + children + "</Port>", "Port")))
            << children;
    }
}

TEST(SerialPortConfReader, WrittenSetupsReadBackUnchanged)
{
    // Stays with the codes 0 to 2, which have texts of their own: a code such as 9 is written as
    // none and could not come back as 9.
    for (uint32_t flow : {0u, 1u, 2u}) {
        for (bool echo : {false, true}) {
            SerialPortConf setup(7, 38400, 7, SerialPortSetup::ParityOdd, 2, flow, echo);
            SetupNode node(std::string("Port"));
            setup.ToXml(node);
            auto back = ReadSerialPortConf(node);
            EXPECT_EQ(Printed(setup), Printed(*back));
            // Unknown flow codes also print as None, so equal printed lines alone would not prove
            // that the stored code survived.
            EXPECT_EQ(flow, back->GetFlowControl());
            EXPECT_EQ(echo, back->GetSuppressEcho());
        }
    }
}

} // namespace port_setup_test
