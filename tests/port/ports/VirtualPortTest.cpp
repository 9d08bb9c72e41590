/*
 * Checks how a virtual port takes its buffers from another port of the same factory, found by the
 * name in its Ref. Each test makes a local factory, creates ports from XML and drives them by
 * hand; the lookup happens inside ReadWrite, so a port stays unbound until it is stepped. Results
 * are read from IsOpen, from the identity of the ring pointers and from the number of logged
 * lookups. The thirty-second limit is reached by advancing the fixture's clock, not by waiting.
 */
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "PortsTestSupport.h"
#include "TempDir.h"
#include "object/model/TypeCode.h"
#include "object/registry/TemplateLocator.h"
#include "port/PortFactory.h"
#include "port/VirtualPort.h"
#include "port/buffer/IoBuffer.h"
#include "port/network/Interfaces.h"
#include "system/ServiceStateWatch.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace virtual_port_test {

using Gateway::Port::Factory;
using Gateway::Port::PortPtr;
using Gateway::Port::VirtualPort;
using kavex::test::Contents;
using kavex::test::LogCapture;
using kavex::test::Printed;
using kavex::test::Xml;

namespace {

// Counts successful lookups, bound or not. Searching backwards from position 0 can match only at
// the start of a message, and each comparison adds 0 or 1.
int FoundLines(const LogCapture& log)
{
    int n = 0;
    for (const auto& message : log.Messages())
        n += message.rfind("Found Port: ", 0) == 0;
    return n;
}

// Virtual ports of a factory whose board has a tty as hardware port 2, on a
// fake clock.
class VirtualPortTest : public kavex::test::TempDirTest {
protected:
    std::unique_ptr<Factory> MakeFactory()
    {
        // The factory gets plain pointers to fixture members, so it must not outlive the fixture;
        // the tests keep it in a local variable.
        return std::make_unique<Factory>(nullptr, &m_registry, m_hardware, &m_interfaces);
    }
    static PortPtr Create(Factory& factory, const std::string& xml)
    {
        return factory.CreatePort(Xml(xml, "Port"), true);
    }
    // Throws std::bad_cast if the factory made a port of another class, which fails the test.
    static VirtualPort& AsVirtual(const PortPtr& port) { return dynamic_cast<VirtualPort&>(*port); }
    // The name 2 matches the index of the hardware entry in m_hardware and is what a Ref of 2
    // finds.
    static PortPtr Serial2(Factory& factory)
    {
        return Create(factory, "<Port class='SerialPort'><Name>2</Name><Baudrate>9600</Baudrate>"
                               "<DataBits>8</DataBits><StopBits>1</StopBits></Port>");
    }

    kavex::test::FakeClock m_clock;
    Gateway::TemplateLocator<Gateway::IdImpl> m_registry;
    Gateway::Port::Network::Interfaces m_interfaces{Xml("<Interfaces/>", "Interfaces")};
    SetupNode m_hardware{Xml("<Ports><Port index='2' type='SerialPort' portfinder='FixedSerialPortFinder' name='" +
                                 (tmp / "tty2") + "'/></Ports>",
                             "Ports")};
};

TEST_F(VirtualPortTest, BindsCrossedOrToTheSameBuffers)
{
    struct Case {
        const char* option;
        // True means both ports share in with in and out with out; false means the rings are
        // crossed, in with out.
        bool swap;
    };
    const Case cases[] = {
        {"", false},
        {"<p n='swap-buffers' v='0'/>", false},
        {"<p n='swap-buffers' v='1'/>", true},
        {"<p n='swap-buffers' v='true'/>", true},
        {"<p n='swap-buffers'/>", false},  // no value: the default
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        const auto factory = MakeFactory();
        const PortPtr serial = Serial2(*factory);
        const auto portLogger = log4cxx::Logger::getLogger("ch.port");
        serial->SetLogger(portLogger);
        serial->SetReadLogger(log4cxx::Logger::getLogger("ch.port.read"));
        serial->SetWriteLogger(log4cxx::Logger::getLogger("ch.port.write"));

        const PortPtr port = Create(*factory, "<Port class='VirtualPort'><Ref>2</Ref>" + std::string(c.option) +
                                                  "</Port>");
        port->SetLogger(log4cxx::Logger::getLogger("test.virtual"));
        // Taken before the first step, because binding with swap-buffers on makes the port hand
        // out the serial port's setup instead.
        Gateway::Port::PortSetup* ownSetup = port->GetPortSetup();
        LogCapture log("test.virtual");
        EXPECT_FALSE(port->IsOpen());

        port->ReadWrite();
        ASSERT_TRUE(port->IsOpen());
        port->ReadWrite();  // bound for good: no further lookup
        EXPECT_EQ(FoundLines(log), 1);
        EXPECT_TRUE(log.Contains("Found Port: " + Printed(*serial)));

        auto* mine = port->GetIoBuffer();
        auto* theirs = serial->GetIoBuffer();
        // With the option on, the virtual port stands in for the serial port: same rings, same
        // setup, and its loggers replace even the one set above. Otherwise it is the other end of
        // the line and keeps its own setup and loggers.
        if (c.swap) {
            EXPECT_EQ(mine->GetIn(), theirs->GetIn());
            EXPECT_EQ(mine->GetOut(), theirs->GetOut());
            EXPECT_EQ(port->GetPortSetup(), serial->GetPortSetup());
            EXPECT_EQ(port->GetLogger(), portLogger);
            EXPECT_EQ(port->GetReadLogger(), serial->GetReadLogger());
            EXPECT_EQ(port->GetWriteLogger(), serial->GetWriteLogger());
        } else {
            EXPECT_EQ(mine->GetIn(), theirs->GetOut());
            EXPECT_EQ(mine->GetOut(), theirs->GetIn());
            EXPECT_EQ(port->GetPortSetup(), ownSetup);
            EXPECT_EQ(port->GetReadLogger(), nullptr);
            // The far end: what one writes, the other receives.
            const uint8_t request[] = {0x10, 0x49};
            port->Write(request, 2);
            EXPECT_EQ(Contents(*theirs->GetIn()), "\x10\x49");
            // The byte stays in the serial port's out ring, which is the virtual port's in ring.
            serial->Write(uint8_t{0xE5});
            EXPECT_EQ(Contents(*mine->GetIn()), "\xE5");
        }
        // Closing does not undo the binding, so the port still reports itself open.
        port->Close("Removed from polling");
        EXPECT_TRUE(port->IsOpen());
    }
}

TEST_F(VirtualPortTest, BindsToAPortMadeLaterWithinThirtySeconds)
{
    const auto factory = MakeFactory();
    const PortPtr port = Create(*factory, "<Port class='VirtualPort'><Ref>2</Ref></Port>");
    port->ReadWrite();
    // Still inside the limit: the failed attempts at 0 and 29000 ms must not stop the one that
    // follows once the serial port exists.
    m_clock.AdvanceMs(29000);
    port->ReadWrite();
    EXPECT_FALSE(port->IsOpen());
    const PortPtr serial = Serial2(*factory);
    // Bound, the port is open: a change of what the gateway serves (a
    // pair's side counts its faults from it).
    const uint64_t changes = Gateway::System::ServiceStateChanges();
    port->ReadWrite();
    EXPECT_TRUE(port->IsOpen());
    EXPECT_EQ(port->GetIoBuffer()->GetIn(), serial->GetIoBuffer()->GetOut());
    EXPECT_EQ(Gateway::System::ServiceStateChanges() - changes, 1u);
}

TEST_F(VirtualPortTest, GivesUpWhenAnAttemptEndsAfterTheDeadline)
{
    const auto factory = MakeFactory();
    const PortPtr port = Create(*factory, "<Port class='VirtualPort'><Ref>2</Ref></Port>");
    // The limit already runs before the first step. This step comes at 30000 ms and may still fail
    // without consequence; the next, at 31000 ms, ends the search. Were the time counted from the
    // first step, only 1000 ms would have passed by then.
    m_clock.AdvanceMs(30000);
    port->ReadWrite();  // at the deadline itself attempts go on
    EXPECT_FALSE(AsVirtual(port).HasGivenUp());
    m_clock.AdvanceMs(1000);
    port->ReadWrite();
    EXPECT_TRUE(AsVirtual(port).HasGivenUp());

    // The referenced port now exists, yet giving up is final: a further step neither looks it up
    // nor binds.
    const PortPtr serial = Serial2(*factory);
    LogCapture log;
    port->ReadWrite();
    EXPECT_FALSE(port->IsOpen());
    EXPECT_EQ(FoundLines(log), 0);  // no further lookups
}

TEST_F(VirtualPortTest, WaitsForAFoundVirtualPortToBindFirst)
{
    const auto factory = MakeFactory();
    const PortPtr first = Create(*factory, "<Port class='VirtualPort'><Name>V1</Name><Ref>2</Ref></Port>");
    const PortPtr second = Create(*factory, "<Port class='VirtualPort'><Ref>V1</Ref></Port>");
    LogCapture log;
    // V1 exists but has no buffers of its own to share yet, so each step finds it, logs it and
    // leaves the second port unbound.
    second->ReadWrite();
    second->ReadWrite();
    EXPECT_FALSE(second->IsOpen());
    EXPECT_EQ(FoundLines(log), 2);  // one line per attempt that found the port
    EXPECT_TRUE(log.Contains("Found Port: Virtual V1"));

    const PortPtr serial = Serial2(*factory);
    // The order matters: the first port must be bound before the second one's step can bind to it.
    // The first port's out is then the serial port's in, and the second port's in is the first
    // port's out, hence the serial port's in.
    first->ReadWrite();
    second->ReadWrite();
    ASSERT_TRUE(second->IsOpen());
    // Crossed twice: the second port sees what the serial port sees.
    EXPECT_EQ(second->GetIoBuffer()->GetIn(), serial->GetIoBuffer()->GetIn());
}

TEST_F(VirtualPortTest, AnUnboundPortReadsNothingAndDropsWrites)
{
    const auto factory = MakeFactory();
    const PortPtr port = Create(*factory, "<Port class='VirtualPort'><Ref>nothing</Ref></Port>");
    // Callers may use the buffer pair without asking whether the port is bound: it is not null,
    // its mutex can be locked, and bytes pushed into either side vanish.
    auto* pair = port->GetIoBuffer();
    ASSERT_NE(pair, nullptr);
    {
        std::lock_guard<Gateway::Port::Buffer::Mutex> hold(pair->GetIn()->GetMutex());
        EXPECT_EQ(pair->GetIn()->Size(), 0u);
    }
    port->Write(uint8_t{1});
    pair->GetIn()->Push(2);
    EXPECT_TRUE(pair->GetOut()->IsEmpty());
    EXPECT_TRUE(pair->GetIn()->IsEmpty());
    port->ClearBuffers();
    EXPECT_FALSE(port->IsOpen());
}

TEST_F(VirtualPortTest, PortWithItsOwnBuffersNeverLooksUp)
{
    const auto factory = MakeFactory();
    const PortPtr serial = Serial2(*factory);
    const PortPtr port = Create(*factory, "<Port class='Modem'><Ref>2</Ref><p n='hw-type' v='Virtual'/></Port>");
    LogCapture log;
    // The Ref names an existing port, so a lookup would succeed. The unchanged pair and the absent
    // log line show that none was made.
    auto* own = port->GetIoBuffer();
    port->ReadWrite();
    EXPECT_TRUE(port->IsOpen());
    EXPECT_EQ(port->GetIoBuffer(), own);
    EXPECT_EQ(FoundLines(log), 0);
}

TEST_F(VirtualPortTest, PrintedWithItsNameElseItsRef)
{
    const auto factory = MakeFactory();
    struct Case {
        const char* xml;
        const char* printed;
    };
    // Only the first word of a Ref is printed, so "COM2 rtc" gives "COM2". With neither name nor
    // Ref the prefix remains, with its trailing space.
    const Case cases[] = {
        {"<Port class='VirtualPort'><Name>COM9</Name><Ref>COM2</Ref></Port>", "Virtual COM9"},
        {"<Port class='VirtualPort'><Ref>COM2 rtc</Ref></Port>", "Virtual COM2"},
        {"<Port class='VirtualPort'/>", "Virtual "},
    };
    for (const Case& c : cases) {
        const PortPtr port = Create(*factory, c.xml);
        EXPECT_EQ(Printed(*port), c.printed);
        EXPECT_EQ(port->GetType(), Gateway::Object::TypeCode::VirtualPort);
    }
}

} // namespace

// A virtual port whose setup names no port to bind to (a board's spare
// line) gives up at its first attempt instead of trying every few
// milliseconds for thirty seconds, and is then never woken again; a
// reference to a port not made yet keeps being looked for.
TEST_F(VirtualPortTest, WithoutAReferenceGivesUpAtOnce)
{
    const auto factory = MakeFactory();
    for (const char* xml : {"<Port class='VirtualPort'/>", "<Port class='VirtualPort'><Ref></Ref></Port>",
                            "<Port class='VirtualPort'><Name>spare</Name><Ref>  </Ref></Port>"}) {
        SCOPED_TRACE(xml);
        const PortPtr port = Create(*factory, xml);
        // Before its first step even a port without a reference asks to be woken for a binding
        // attempt; only that attempt turns the wait into WaitForever. A Ref of blanks counts as no
        // reference.
        EXPECT_EQ(port->GetServiceWait().timeoutMs, VirtualPort::BindingRetryMs);
        port->ReadWrite();
        EXPECT_TRUE(AsVirtual(port).HasGivenUp());
        EXPECT_FALSE(port->IsOpen());
        EXPECT_EQ(port->GetServiceWait().timeoutMs, Gateway::Port::Port::WaitForever);
    }
    const PortPtr waiting = Create(*factory, "<Port class='VirtualPort'><Ref>7</Ref></Port>");
    waiting->ReadWrite();
    EXPECT_FALSE(AsVirtual(waiting).HasGivenUp());
    // For an unknown name FindPort returns null, while GetPort throws.
    EXPECT_EQ(factory->FindPort("7"), nullptr);
    EXPECT_THROW(factory->GetPort("7"), std::logic_error);
    const PortPtr serial = Serial2(*factory);
    EXPECT_EQ(factory->FindPort("2"), serial);
}

} // namespace virtual_port_test
