/*
 * Checks how the port factory turns XML elements into ports, port setups and buffers, and what it
 * keeps afterwards. The fixture builds a factory over a small hardware description, a list with
 * one network interface and a registry; the tests feed it elements and read back type codes, setup
 * values, ownership counts and log lines. Named buffers go through the registry, so an element can
 * use buffers that an earlier element declared. CreatePort adds to the factory's counts, while
 * CreateSetup hands its result to the caller and leaves the counts alone.
 */
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "PortsTestSupport.h"
#include "TempDir.h"
#include "object/model/TypeCode.h"
#include "object/registry/TemplateLocator.h"
#include "port/PortFactory.h"
#include "port/buffer/IoBuffer.h"
#include "port/network/Interfaces.h"
#include "port/network/SocketManagerImpl.h"
#include "port/network/TcpIpClientSetup.h"
#include "port/network/TcpIpServerSetup.h"
#include "port/serial/FixedSerialPortFinder.h"
#include "port/serial/VoipacSerialPortFinder.h"
#include "port/setup/SerialPortSetup.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace factory_test {

using Gateway::Port::Buffer;
using Gateway::Port::Factory;
using Gateway::Port::PortPtr;
using Gateway::Port::PortSetup;
using Gateway::Port::SerialPortSetup;
using kavex::test::LogCapture;
using kavex::test::Xml;
namespace TypeCode = Gateway::Object::TypeCode;

namespace {

// Baudrate may not be left out of a serial element: without it the factory throws "Empty node" and
// makes no port.
const char* const SerialChildren = "<Baudrate>9600</Baudrate><DataBits>8</DataBits><StopBits>1</StopBits>";

// The name doubles as the key into the hardware description and is compared as text, so "2" finds
// a port there and "02" does not. The text in more is inserted as raw XML and has to be well
// formed.
std::string SerialPort(const std::string& name, const std::string& more = "")
{
    return "<Port class='SerialPortSetup'><Name>" + name + "</Name>" + SerialChildren + more + "</Port>";
}

// The element has no Name, so a port made from it cannot be looked up with GetPort(), not even by
// its port number 2404.
std::string TcpServer(const std::string& more = "")
{
    return "<Port class='TcpIpServer'><Interface>eth0</Interface><PortNumber>2404</PortNumber>"
           "<ClientIpMask>0.0.0.0</ClientIpMask>" + more + "</Port>";
}

// A factory on a board with these hardware ports: 2 a tty, 3 marked virtual,
// 4 the USB gadget line found by directory search, 5 a tty whose finder is
// not named. No device is opened by making a port.
class PortFactory : public kavex::test::TempDirTest {
protected:
    // The directory tmp comes from the base class, which is constructed before the members, so its
    // paths can already be put into the hardware description here.
    PortFactory()
        : m_hardware(Xml("<Ports defaultcount='4'>"
                         "<Port index='2' type='SerialPort' portfinder='FixedSerialPortFinder' name='" +
                             (tmp / "tty2") +
                             "'/>"
                             "<Port index='3' type='VirtualPort' portfinder='FixedSerialPortFinder' name='x'/>"
                             "<Port index='4' type='UsbHostSerialPort' portfinder='VoipacSerialPortFinder' "
                             "name='" +
                             (tmp / "usb") +
                             "'/>"
                             "<Port index='5' type='SerialPort' name='x'/>"
                             "</Ports>",
                         "Ports"))
    {
    }

    // With automatic left out the port is made as an automatic one. The flag matters for a TCP
    // server: true gives a TcpIpPort, false a FakePort. The USB gadget line is made as a
    // SerialPort even with false.
    PortPtr Create(const std::string& xml, bool automatic = true)
    {
        return m_factory.CreatePort(Xml(xml, "Port"), automatic);
    }
    // Tells which kind of buffer a port got: 65535 for the default pair the factory makes itself,
    // 131071 for a buffer declared with a "Buffer" element.
    uint32_t CapacityIn(const PortPtr& port) { return port->GetIoBuffer()->GetIn()->Capacity(); }

    // Receives the buffers declared with an id. It lives as long as the fixture, so ids declared
    // by one element of a test are still known to the next.
    Gateway::TemplateLocator<Gateway::IdImpl> m_registry;
    // "eth0" is the one interface known here; a TCP element naming another, such as "eth7", makes
    // the factory throw.
    Gateway::Port::Network::Interfaces m_interfaces{
        Xml("<Interfaces><Interface name='eth0'><IpAddress>127.0.0.1</IpAddress>"
            "<Netmask>255.0.0.0</Netmask></Interface></Interfaces>",
            "Interfaces")};
    // Has to stay above m_factory, whose constructor is given this node: members are initialised
    // in the order of their declaration.
    SetupNode m_hardware;
    // Never started: the TCP/IP ports made here are not configured.
    Gateway::Port::Network::SocketManagerImpl m_sockets;
    // Declared last, so it is constructed after the socket manager, registry and interfaces whose
    // addresses it gets, and destroyed before them.
    Factory m_factory{&m_sockets, &m_registry, m_hardware, &m_interfaces};
};

// All rows run against the same factory, so its counts grow from row to row. They are therefore
// compared with values taken just before the port is made, not with fixed numbers.
TEST_F(PortFactory, DecisionTable)
{
    struct Case {
        const char* what;
        std::string xml;
        // The first two rows differ in this flag alone: the same TCP server element gives an open
        // FakePort with false and a closed TcpIpPort with true, with a TcpIpServerSetup in both.
        bool automatic;
        int32_t portType;
        int32_t setupType;
        // State right after creation, before anything configures or serves the port. The FakePort
        // rows are open at once; the tty, the automatic TCP server and the port of class
        // VirtualPort start closed.
        bool open;
        std::string error;  // the factory's error line, or none
        // 2 stands for a default pair, one buffer for each direction. The port of class
        // VirtualPort adds 0, as it refers to another port by its Ref and gets no buffers of its
        // own here.
        std::size_t newBuffers;
    };
    // Traced for the serial names: "2" equals index='2' and gives a SerialPort; "3" finds an entry
    // of type VirtualPort and gives a VirtualPort that still carries a SerialPortSetup; "02"
    // equals no index, so the result is a FakePort with the SerialPortSetup and one error line.
    const Case cases[] = {
        {"TCP server, not automatic", TcpServer(), false, TypeCode::FakePort, TypeCode::TcpIpServerSetup,
         true, "", 2},
        {"TCP server, automatic", TcpServer(), true, TypeCode::TcpIpPort, TypeCode::TcpIpServerSetup,
         false, "", 2},
        {"TCP client with hw-type Virtual",
         "<Port class='TcpIpClient'><Interface>eth0</Interface><IpAddress>127.0.0.1</IpAddress>"
         "<PortNumber>2404</PortNumber><p n='hw-type' v='Virtual'/></Port>",
         true, TypeCode::VirtualPort, TypeCode::TcpIpClientSetup, true, "", 2},
        {"unknown class", "<Port class='Modem'/>", true, TypeCode::FakePort, TypeCode::NoPortSetup, true,
         "Unknown port type: Modem", 2},
        {"virtual port", "<Port class='VirtualPort'><Ref>2</Ref></Port>", true, TypeCode::VirtualPort,
         TypeCode::VirtualPortSetup, false, "", 0},
        {"tty", SerialPort("2"), true, TypeCode::SerialPort, TypeCode::SerialPortSetup, false, "", 2},
        {"USB gadget line", SerialPort("4"), false, TypeCode::SerialPort, TypeCode::SerialPortSetup, false,
         "", 2},
        {"hardware port marked virtual", SerialPort("3"), true, TypeCode::VirtualPort,
         TypeCode::SerialPortSetup, true, "", 2},
        // A serial port that cannot be made leaves a placeholder with one
        // buffer pair, never an empty pointer.
        {"no hardware port (exact text)", SerialPort("02"), true, TypeCode::FakePort,
         TypeCode::SerialPortSetup, true, "CreatePort() hardware port not found", 2},
        {"hardware port without finder", SerialPort("5"), true, TypeCode::FakePort,
         TypeCode::SerialPortSetup, true, "CreatePort() Attribute not found", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each row, so that the error lines compared at the end belong to this row.
        LogCapture log("Gateway.Port.Factory");
        const std::size_t setups = m_factory.GetSetupCount();
        const std::size_t buffers = m_factory.GetBufferCount();
        const PortPtr port = Create(c.xml, c.automatic);
        // An assertion and not an expectation, because the lines below dereference the port; a
        // null one ends the whole test.
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->GetType(), c.portType);
        ASSERT_NE(port->GetPortSetup(), nullptr);
        EXPECT_EQ(port->GetPortSetup()->GetType(), c.setupType);
        EXPECT_EQ(port->IsOpen(), c.open);
        // One setup is kept per port, also for an unknown class and for a placeholder, whose setup
        // is still the one read from the element.
        EXPECT_EQ(m_factory.GetSetupCount(), setups + 1);
        EXPECT_EQ(m_factory.GetBufferCount(), buffers + c.newBuffers);
        // CapacityIn() dereferences the port's buffer pair, so it is asked only where the row says
        // that a pair was made.
        if (c.newBuffers == 2) {
            EXPECT_EQ(CapacityIn(port), 65535u);
        }
        // The port's setup node is the element it was made from.
        EXPECT_STREQ(port->GetSetup().GetAttribute("class"), Xml(c.xml, "Port").GetAttribute("class"));
        // Comparing the whole list also catches surplus errors: a row expects either no error line
        // or exactly the one it names. Lines of other levels are ignored.
        std::vector<std::string> errors;
        for (const auto& line : log.Lines())
            if (line.level == "ERROR")
                errors.push_back(line.message);
        EXPECT_EQ(errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    }
}

// A failure while the setup is being read leaves CreatePort() as an exception. A failure after
// that, such as a missing hardware port, gives a placeholder instead, as the decision table shows.
TEST_F(PortFactory, ElementsThatMakeNoSetupReachTheCallerAndKeepNothing)
{
    struct Case {
        const char* what;
        std::string xml;
        // Compared with the exception's exact message; if empty, any std::exception is accepted.
        std::string text;
    };
    // The serial rows use class 'SerialPort', while the SerialPort() helper writes
    // 'SerialPortSetup'; the factory reads both as a serial setup.
    const Case cases[] = {
        {"no class", "<Port><Name>2</Name></Port>", "Attribute not found"},
        {"serial without Baudrate",
         "<Port class='SerialPort'><Name>2</Name><DataBits>8</DataBits><StopBits>1</StopBits></Port>",
         "Empty node"},
        {"serial Baudrate not a number",
         "<Port class='SerialPort'><Name>2</Name><Baudrate>fast</Baudrate><DataBits>8</DataBits>"
         "<StopBits>1</StopBits></Port>",
         "type conversion failed"},
        {"TCP server on an unknown interface",
         "<Port class='TcpIpServer'><Interface>eth7</Interface><PortNumber>2404</PortNumber>"
         "<ClientIpMask>0.0.0.0</ClientIpMask></Port>",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written out instead of using EXPECT_THROW because the message is to be compared as well.
        try {
            Create(c.xml);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            if (!c.text.empty()) {
                EXPECT_EQ(std::string(e.what()), c.text);
            }
        }
        // Fixed zeros work here because no row makes a port. Checking inside the loop shows which
        // row left something behind.
        EXPECT_EQ(m_factory.GetSetupCount(), 0u);
        EXPECT_EQ(m_factory.GetBufferCount(), 0u);
    }
}

// Goes through CreateSetup(), which reads the element without looking for the hardware port. That
// is why the name 7, which the hardware description does not have, is accepted.
TEST_F(PortFactory, SerialValuesFromThePortElement)
{
    struct Case {
        std::string more;
        // Odd and even are recognised; "mark" and a missing element both give ParityNone, without
        // an exception.
        uint32_t parity;
        // True for suppress='1'. The value 'no', an "Echo" without the attribute and a missing
        // "Echo" all give false.
        bool echo;
        uint32_t flow;
    };
    // The flow control of the element is honoured; unknown texts give none.
    const Case cases[] = {
        {"", SerialPortSetup::ParityNone, false, SerialPortSetup::FlowControlNone},
        {"<FlowControl>hardware</FlowControl><Parity>odd</Parity>", SerialPortSetup::ParityOdd, false,
         SerialPortSetup::FlowControlHardware},
        {"<FlowControl>software</FlowControl><Parity>even</Parity><Echo suppress='1'/>",
         SerialPortSetup::ParityEven, true, SerialPortSetup::FlowControlSoftware},
        {"<FlowControl>bogus</FlowControl><Parity>mark</Parity><Echo suppress='no'/>",
         SerialPortSetup::ParityNone, false, SerialPortSetup::FlowControlNone},
        {"<Echo/>", SerialPortSetup::ParityNone, false, SerialPortSetup::FlowControlNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.more);
        // CreateSetup() returns a plain pointer that the caller owns, so it is put into a
        // unique_ptr at once.
        std::unique_ptr<PortSetup> setup(m_factory.CreateSetup(
            Xml("<Port class='SerialPort'><Name>7</Name><Baudrate>19200</Baudrate><DataBits>263</DataBits>"
                "<StopBits>2</StopBits>" + c.more + "</Port>",
                "Port")));
        // The factory returns the base type; the cast both proves the kind of setup and gives
        // access to the serial getters.
        auto* serial = dynamic_cast<SerialPortSetup*>(setup.get());
        ASSERT_NE(serial, nullptr);
        EXPECT_EQ(serial->GetName(), 7u);
        EXPECT_EQ(serial->GetBaudRate(), 19200u);
        EXPECT_EQ(serial->GetDataBits(), 7u);  // low 8 bits of 263
        EXPECT_EQ(serial->GetStopBits(), 2u);
        EXPECT_EQ(serial->GetFlowControl(), c.flow);
        EXPECT_EQ(serial->GetParity(), c.parity);
        EXPECT_EQ(serial->GetSuppressEcho(), c.echo);
    }
    EXPECT_EQ(m_factory.GetSetupCount(), 0u);  // CreateSetup keeps nothing
}

// Every setting of a port setup that the factory reads from its element.
std::string SettingsOf(const PortSetup& setup)
{
    // One text per setup lets two setups be compared with a single EXPECT_EQ, and a difference can
    // be read directly in the failure message. A setting newly read by the factory has to be added
    // here, or the comparison will not notice it.
    std::ostringstream out;
    out << setup.GetType() << " " << setup;
    if (const auto* serial = dynamic_cast<const SerialPortSetup*>(&setup))
        out << " name " << serial->GetName() << " flow " << serial->GetFlowControl() << " echo "
            << serial->GetSuppressEcho();
    // Stays null for a serial setup and for a TCP setup that returns no TLS settings; the TLS part
    // is then left out of the text.
    const Gateway::Port::Network::TlsSetup* tls = nullptr;
    if (const auto* server = dynamic_cast<const Gateway::Port::Network::TcpIpServerSetup*>(&setup)) {
        out << " on " << server->GetInterface()->GetName() << " group " << server->GetRedundancyGroup();
        tls = server->GetTls();
    }
    if (const auto* client = dynamic_cast<const Gateway::Port::Network::TcpIpClientSetup*>(&setup)) {
        out << " on " << client->GetInterface()->GetName();
        tls = client->GetTls();
    }
    if (tls) {
        // The bars keep empty fields visible: with no CRL given, the text is
        // "ca.pem|own.pem|own.key||1.3|30", the two bars in a row marking the empty one.
        out << " tls " << tls->ca << "|" << tls->certificate << "|" << tls->key << "|" << tls->crl << "|"
            << tls->VersionsText() << "|" << tls->rekeyMinutes;
        // The names are appended in their stored order, so two setups with the same names in a
        // different order count as different.
        for (const std::string& name : tls->peerNames)
            out << "|" << name;
    }
    return out.str();
}

// The port setups write their element in the order the setup tool has always
// written it into users' files ("Interface" first on a TCP port,
// "SuppressEcho" as "true" or "false"); the elements they wrote before, in
// the other order and with "1" or "0", give the very same port settings.
TEST_F(PortFactory, PortElementsOfBothWrittenFormsGiveTheSameSettings)
{
    // Goes unchanged into both written forms, so these differ in the order of the other children.
    // It has no CRL, hence the empty field in the expected settings.
    const std::string tls = "<Tls><Ca>ca.pem</Ca><Certificate>own.pem</Certificate><Key>own.key</Key>"
                            "<PeerName>centre</PeerName><Versions>1.3</Versions><RekeyMinutes>30</RekeyMinutes></Tls>";
    const struct {
        // Also the exact text that ToXml() has to produce, so the order of the children, the
        // double quotes and "true" or "false" all matter here.
        std::string now;
        // Is only parsed and never compared as text, so its single quotes have no influence on the
        // result.
        std::string before;
        // Guards against two setups that are equal but both wrong: the values themselves must
        // appear in the text, for example "7E2" for 7 data bits, even parity and 2 stop bits.
        const char* settings;  // part of what both give
    } cases[] = {
        {"<Port class=\"SerialPort\"><BaudRate>19200</BaudRate><DataBits>7</DataBits><StopBits>2</StopBits>"
         "<Name>3</Name><Parity>even</Parity><FlowControl>hardware</FlowControl><SuppressEcho>true</SuppressEcho></Port>",
         "<Port class='SerialPort'><BaudRate>19200</BaudRate><DataBits>7</DataBits><StopBits>2</StopBits>"
         "<Name>3</Name><Parity>even</Parity><FlowControl>hardware</FlowControl><SuppressEcho>1</SuppressEcho></Port>",
         "3 19200 7E2 FC: Hardware Echo: Suppress"},
        {"<Port class=\"SerialPort\"><BaudRate>9600</BaudRate><DataBits>8</DataBits><StopBits>1</StopBits>"
         "<Name>2</Name><Parity>none</Parity><FlowControl>none</FlowControl><SuppressEcho>false</SuppressEcho></Port>",
         "<Port class='SerialPort'><BaudRate>9600</BaudRate><DataBits>8</DataBits><StopBits>1</StopBits>"
         "<Name>2</Name><Parity>none</Parity><FlowControl>none</FlowControl><SuppressEcho>0</SuppressEcho></Port>",
         "2 9600 8N1 FC: None Echo: Off"},
        {"<Port class=\"TcpIpServer\"><Interface>eth0</Interface><PortNumber>2404</PortNumber>"
         "<ClientIpMask>10.1.2.0</ClientIpMask></Port>",
         "<Port class='TcpIpServer'><PortNumber>2404</PortNumber><ClientIpMask>10.1.2.0</ClientIpMask>"
         "<Interface>eth0</Interface></Port>",
         "10.1.2.0:2404 on eth0 group 0"},
        {"<Port class=\"TcpIpServer\"><Interface>eth0</Interface><PortNumber>2404</PortNumber>"
         "<ClientIpMask>0.0.0.0</ClientIpMask>" + tls + "<RedundancyGroup>3</RedundancyGroup></Port>",
         "<Port class='TcpIpServer'><PortNumber>2404</PortNumber><ClientIpMask>0.0.0.0</ClientIpMask>"
         "<Interface>eth0</Interface>" + tls + "<RedundancyGroup>3</RedundancyGroup></Port>",
         "0.0.0.0:2404 on eth0 group 3 tls ca.pem|own.pem|own.key||1.3|30|centre"},
        {"<Port class=\"TcpIpClient\"><Interface>eth0</Interface><IpAddress>10.1.2.3</IpAddress>"
         "<PortNumber>502</PortNumber>" + tls + "</Port>",
         "<Port class='TcpIpClient'><PortNumber>502</PortNumber><IpAddress>10.1.2.3</IpAddress>"
         "<Interface>eth0</Interface>" + tls + "</Port>",
         "10.1.2.3:502 on eth0 tls ca.pem|own.pem|own.key||1.3|30|centre"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        std::unique_ptr<PortSetup> before(m_factory.CreateSetup(Xml(c.before, "Port")));
        std::unique_ptr<PortSetup> now(m_factory.CreateSetup(Xml(c.now, "Port")));
        EXPECT_EQ(SettingsOf(*before), SettingsOf(*now));
        EXPECT_NE(SettingsOf(*now).find(c.settings), std::string::npos) << SettingsOf(*now);
        // The element as a setup with these settings writes it now.
        SetupNode written(std::string("Port"));
        // The node starts as a bare "Port"; the class attribute that c.now begins with has to be
        // written by ToXml() as well.
        now->ToXml(written);
        // The string belongs to the caller and has to be given back with freeXMLString(). A null
        // result is compared as an empty text, and as the check is an expectation, a mismatch
        // still reaches the release.
        char* text = written.createXMLString(0);
        EXPECT_EQ(std::string(text ? text : ""), c.now);
        freeXMLString(text);
    }
}

// A port's mask applies to its default pair and to those named buffers that bring none of their
// own.
TEST_F(PortFactory, DataMasksOfThePortAndOfItsNamedBuffers)
{
    struct Case {
        const char* what;
        std::string children;
        uint8_t namedResult;    // 0xFF pushed into the named buffer
        uint8_t defaultResult;  // 0xFF pushed into the port's own pair
        bool warning;
    };
    // Traced with the pushed 0xFF: port mask 63 leaves 0x3F in the default pair, while the
    // buffer's own 31 leaves 0x1F in the named one. 511 is cut to its low 8 bits, 255, and changes
    // nothing. 100 is binary 1100100, not an unbroken run of low bits; it is reported and not
    // applied, so the byte stays 0xFF instead of becoming 0x64.
    const Case cases[] = {
        {"no mask", "<Buffer id='B'/>", 0xFF, 0xFF, false},
        {"port mask 127 given to the buffer", "<DataMask>127</DataMask><Buffer id='B'/>", 0x7F, 0x7F, false},
        {"buffer's own mask", "<DataMask>63</DataMask><Buffer id='B'><DataMask>31</DataMask></Buffer>", 0x1F,
         0x3F, false},
        {"mask 255 kept to 8 bits of 511", "<DataMask>511</DataMask><Buffer id='B'/>", 0xFF, 0xFF, false},
        {"unsupported mask", "<DataMask>100</DataMask><Buffer id='B'/>", 0xFF, 0xFF, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log("Gateway.Port.Factory");
        // The unknown class is enough here: the placeholder port still has its "DataMask" and
        // "Buffer" children evaluated and gets a default pair.
        const PortPtr port = Create("<Port class='Modem'>" + c.children + "</Port>");
        // All rows declare the id "B" in the same registry, and the last declaration has to win:
        // the first row's buffer begins with 0xFF, but the second row expects 0x7F at the same
        // place.
        Buffer* named = m_registry.Get<Buffer>("B");
        EXPECT_EQ(named->Capacity(), 131071u);
        named->Push(0xFF);
        EXPECT_EQ(named->at(0), c.namedResult);
        // Fills the in side directly and the out side through the port, so that the mask is
        // checked on both halves of the pair.
        port->GetIoBuffer()->GetIn()->Push(0xFF);
        port->Write(uint8_t{0xFF});
        EXPECT_EQ(port->GetIoBuffer()->GetIn()->at(0), c.defaultResult);
        EXPECT_EQ(port->GetIoBuffer()->GetOut()->at(0), c.defaultResult);
        EXPECT_EQ(log.Contains("CreateBuffer: unsupported data bit count"), c.warning);
    }
}

// Two ports wired like a crossed cable: what one writes is what the other reads, with no copying
// between them.
TEST_F(PortFactory, BuffersDeclaredByOnePortAreSharedCrosswiseByAnother)
{
    const PortPtr first = Create(
        "<Port class='Modem'><Name>A</Name><Buffer id='aIn'/><Buffer id='aOut'/>"
        "<IoBuffer in='aIn' out='aOut'/></Port>");
    // Has to be made after the first port, which declares both ids; an unknown id would give this
    // port a default pair instead.
    const PortPtr second = Create("<Port class='Modem'><Name>B</Name><IoBuffer in='aOut' out='aIn'/></Port>");
    // Compares pointers, so both ports must hold the very same buffer object and not two with
    // equal contents.
    EXPECT_EQ(first->GetIoBuffer()->GetOut(), second->GetIoBuffer()->GetIn());
    EXPECT_EQ(first->GetIoBuffer()->GetIn(), second->GetIoBuffer()->GetOut());
    EXPECT_EQ(CapacityIn(first), 131071u);

    // The bytes are the ASCII codes of "/?!", which is the text expected on the other side.
    const uint8_t request[] = {0x2F, 0x3F, 0x21};
    first->Write(request, 3);
    EXPECT_EQ(kavex::test::Contents(*second->GetIoBuffer()->GetIn()), "/?!");
    // The two buffers are the named ones, as no default pair was needed. The in/out pairing is
    // separate for each port, hence two of those as well.
    EXPECT_EQ(m_factory.GetBufferCount(), 2u);
    EXPECT_EQ(m_factory.GetIoBufferCount(), 2u);
}

TEST_F(PortFactory, UnusableBufferElementsFallBackSilently)
{
    LogCapture log("Gateway.Port.Factory");
    // A "Buffer" without id is skipped; an "IoBuffer" naming an unknown id or
    // lacking "out" gives the port a default pair; the named buffer made on
    // the way stays owned.
    const PortPtr port = Create(
        "<Port class='Modem'><Buffer/><Buffer id='kept'/><IoBuffer in='kept'/></Port>");
    // Here "kept" is a valid id, but one unknown side is enough to make the factory replace both
    // sides with a default pair.
    const PortPtr other = Create("<Port class='Modem'><IoBuffer in='nothing' out='kept'/></Port>");
    EXPECT_EQ(CapacityIn(port), 65535u);
    EXPECT_EQ(CapacityIn(other), 65535u);
    // One named buffer plus a default pair for each of the two ports, 5 in all; the "Buffer"
    // without id adds nothing.
    EXPECT_EQ(m_factory.GetBufferCount(), 1u + 2u + 2u);
    std::vector<std::string> lines;  // besides the debug lines
    for (const auto& line : log.Lines())
        if (line.level != "DEBUG")
            lines.push_back(line.level + " " + line.message);
    // Both lines come from the unknown class, one for each port. The fallback itself therefore
    // leaves nothing above debug level in the log.
    EXPECT_EQ(lines, (std::vector<std::string>{"ERROR Unknown port type: Modem", "ERROR Unknown port type: Modem"}));
}

// The lookup uses the Name child of the element the port was made from, so it works for
// placeholders as well as for real ports.
TEST_F(PortFactory, PortsAreFoundByTheFirstWordOfTheirName)
{
    // Held in a variable so that the port is still alive at the lookup of "2404"; the lookup then
    // fails for want of a Name and not because the port is gone.
    const PortPtr tcp = Create(TcpServer(), false);
    const PortPtr com2 = Create(SerialPort("3"));
    // Leading blanks are skipped and the text after the first word is ignored, so " 3 second"
    // counts as "3" and competes with the port made before it.
    const PortPtr again = Create("<Port class='Modem'><Name> 3 second</Name></Port>");
    EXPECT_EQ(m_factory.GetPort("3"), com2);  // the first made of the two named 3
    EXPECT_NE(again, com2);
    try {
        m_factory.GetPort("2404");
        ADD_FAILURE() << "found a port without Name";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "port not found");
    }
    // A port that nobody holds any more is passed over.
    PortPtr onlyOnce = Create("<Port class='Modem'><Name>9</Name></Port>");
    EXPECT_EQ(m_factory.GetPort("9"), onlyOnce);
    // Drops the last handle. The lookup fails from here on, which shows that the factory does not
    // keep a port alive by itself.
    onlyOnce.reset();
    EXPECT_THROW(m_factory.GetPort("9"), std::logic_error);
}

// Hardware ports are found by their index attribute, compared as text, and the portfinder
// attribute then selects the class of the finder.
TEST_F(PortFactory, HardwarePortsAndTheirFinders)
{
    EXPECT_STREQ(m_factory.GetHardwarePort("4").GetAttribute("type"), "UsbHostSerialPort");
    EXPECT_THROW(m_factory.GetHardwarePort("02"), std::runtime_error);

    const auto fixed = m_factory.CreatePortFinder(m_factory.GetHardwarePort("2"));
    ASSERT_NE(dynamic_cast<Gateway::Port::FixedSerialPortFinder*>(fixed.get()), nullptr);
    // A fixed finder gives back the configured name as it stands; the test never creates the file.
    EXPECT_EQ(fixed->Find(), tmp / "tty2");
    const auto search = m_factory.CreatePortFinder(m_factory.GetHardwarePort("4"));
    ASSERT_NE(dynamic_cast<VoipacSerialPortFinder*>(search.get()), nullptr);
    // For the searching finder the name attribute is the path to search in. Find() is not called,
    // as the test puts nothing there.
    EXPECT_EQ(dynamic_cast<VoipacSerialPortFinder*>(search.get())->GetPath(), tmp / "usb");
    // Called directly, the missing portfinder attribute reaches the caller; inside CreatePort()
    // the same gap ends in a placeholder port and an error line.
    EXPECT_THROW(m_factory.CreatePortFinder(m_factory.GetHardwarePort("5")), AttributeNotFound);

    // Needs no socket manager, because it is only asked for a hardware port. An entry without
    // index makes the lookup itself throw and is not simply passed over.
    Factory noIndex(nullptr, &m_registry, Xml("<Ports><Port type='SerialPort'/></Ports>", "Ports"),
                    &m_interfaces);
    EXPECT_THROW(noIndex.GetHardwarePort("2"), AttributeNotFound);
}

} // namespace

} // namespace factory_test
