#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "PtyPair.h"
#include "Wait.h"
#include "PortsTestSupport.h"
#include "object/model/TypeCode.h"
#include "object/registry/TemplateLocator.h"
#include "port/Manager.h"
#include "port/PortFactory.h"
#include "port/buffer/IoBuffer.h"
#include "system/thread/Thread.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace manager_test {

using Gateway::Port::Manager;
using Gateway::Port::PortPtr;
using kavex::test::LogCapture;
using kavex::test::PtyPair;
using kavex::test::WaitUntil;
using kavex::test::Xml;
namespace TypeCode = Gateway::Object::TypeCode;

namespace {

// The threads of the program's own thread objects that were started and not
// yet joined. (The process's task list would also count threads that a
// sanitizer or a library starts on its own.)
int ThreadCount() { return libcpp::Thread::LiveCount(); }

std::string TcpServer(const std::string& mode)
{
    return "<Port class='TcpIpServer'><Interface>eth0</Interface><PortNumber>2404</PortNumber>"
           "<ClientIpMask>0.0.0.0</ClientIpMask>" + mode + "</Port>";
}


class PortManager : public ::testing::Test {
protected:
    std::unique_ptr<Manager> MakeManager()
    {
        return std::make_unique<Manager>(
            &m_registry, Xml("<Ports/>", "Ports"), nullptr,
            Xml("<Interfaces><Interface name='eth0'><IpAddress>127.0.0.1</IpAddress>"
                "<Netmask>255.0.0.0</Netmask></Interface></Interfaces>",
                "Interfaces"));
    }

    Gateway::TemplateLocator<Gateway::IdImpl> m_registry;
};

TEST_F(PortManager, ReadWriteModeOverridesTheCallersChoice)
{
    struct Case {
        const char* mode;
        bool flag;
        bool automatic;
    };
    const Case cases[] = {
        {"<ReadWriteMode>auto</ReadWriteMode>", false, true},
        {"<ReadWriteMode>manual</ReadWriteMode>", true, false},
        {"<ReadWriteMode>Auto</ReadWriteMode>", true, false},  // exact text only
        {"<ReadWriteMode/>", true, true},                       // no text: the flag decides
        {"", true, true},
        {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.flag ? " flag true" : " flag false"));
        auto manager = MakeManager();
        LogCapture log("Gateway.Port.Manager");
        // A TCP server port is real only when automatic, a fake port otherwise.
        const PortPtr port = manager->Create(Xml(TcpServer(c.mode), "Port"), c.flag);
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->GetType(), c.automatic ? TypeCode::TcpIpPort : TypeCode::FakePort);
        EXPECT_TRUE(log.ContainsFragment("Create: <Port class=\"TcpIpServer\">"));
        EXPECT_TRUE(log.Contains("Created: " + kavex::test::Printed(*port)));
    }
}

TEST_F(PortManager, FactoryErrorsReachTheCallerAndChangeNothing)
{
    auto manager = MakeManager();
    EXPECT_THROW(manager->Create(Xml("<Port class='SerialPort'><Name>1</Name><DataBits>8</DataBits>"
                                     "<StopBits>1</StopBits></Port>",
                                     "Port"),
                                 true),
                 EmptyNodeException);
    EXPECT_EQ(manager->GetFactory().GetSetupCount(), 0u);
    EXPECT_EQ(manager->GetFactory().GetBufferCount(), 0u);
}

TEST_F(PortManager, PortIoThreadServesAutomaticPortsOnceStarted)
{
    auto manager = MakeManager();
    const PortPtr target = manager->Create(Xml("<Port class='Modem'><Name>7</Name></Port>", "Port"), false);
    const PortPtr virtualPort = manager->Create(Xml("<Port class='VirtualPort'><Ref>7</Ref></Port>", "Port"), true);
    EXPECT_FALSE(manager->IsIoThreadRunning());
    EXPECT_FALSE(virtualPort->IsOpen());  // nobody serves it yet

    manager->StartIoThread();
    manager->StartIoThread();  // a second start changes nothing
    EXPECT_TRUE(manager->IsIoThreadRunning());
    EXPECT_TRUE(WaitUntil([&] { return virtualPort->IsOpen(); }));
    EXPECT_EQ(virtualPort->GetIoBuffer()->GetIn(), target->GetIoBuffer()->GetOut());

    // Ports made after the start are served as well; a port that is not
    // automatic is left to its owner. The thread serves ports in the order
    // they were made, so once the later port is bound the manual one would
    // have been served too.
    const PortPtr manual = manager->Create(
        Xml("<Port class='VirtualPort'><Ref>7</Ref><ReadWriteMode>manual</ReadWriteMode></Port>", "Port"), true);
    const PortPtr later = manager->Create(Xml("<Port class='VirtualPort'><Ref>7</Ref></Port>", "Port"), true);
    EXPECT_TRUE(WaitUntil([&] { return later->IsOpen(); }));
    EXPECT_FALSE(manual->IsOpen());
    EXPECT_TRUE(manager->IsIoThreadRunning());

    // Stopped, the thread serves nothing more: a port still unbound stays so.
    manager->StopIoThread();
    EXPECT_FALSE(manager->IsIoThreadRunning());
    const PortPtr unserved = manager->Create(Xml("<Port class='VirtualPort'><Ref>7</Ref></Port>", "Port"), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(unserved->IsOpen());
}

TEST_F(PortManager, SerialLineOfTheHardwareDescriptionServedThroughAVirtualPort)
{
    PtyPair line;
    Manager manager(&m_registry,
                    Xml("<Ports><Port index='1' type='SerialPort' portfinder='FixedSerialPortFinder' name='" +
                            line.SlavePath() + "'/></Ports>",
                        "Ports"),
                    nullptr, Xml("<Interfaces/>", "Interfaces"));
    const PortPtr serial = manager.Create(Xml("<Port class='SerialPort'><Name>1</Name><Baudrate>9600</Baudrate>"
                                              "<DataBits>8</DataBits><StopBits>1</StopBits></Port>",
                                              "Port"),
                                          true);
    ASSERT_EQ(serial->GetType(), TypeCode::SerialPort);
    // The form in which the time module driver reaches its serial line.
    const PortPtr access = manager.Create(
        Xml("<Port class='VirtualPort'><Ref>1</Ref><p n='swap-buffers' v='1'/></Port>", "Port"), true);
    manager.StartIoThread();
    ASSERT_TRUE(WaitUntil([&] { return serial->IsOpen() && access->IsOpen(); }));

    line.Send("\x10\x49\x01");
    ASSERT_TRUE(WaitUntil([&] { return access->GetIoBuffer()->GetIn()->Size() == 3; }));
    EXPECT_EQ(kavex::test::Contents(*access->GetIoBuffer()->GetIn()), "\x10\x49\x01");

    const uint8_t reply[] = {0xE5};
    access->Write(reply, 1);
    EXPECT_EQ(line.Receive(1), "\xE5");
}

TEST_F(PortManager, DestructionLeavesNoThreadRunning)
{
    const int before = ThreadCount();
    for (const bool startIoThread : {false, true}) {
        SCOPED_TRACE(startIoThread ? "port I/O thread started" : "port I/O thread never started");
        {
            auto manager = MakeManager();
            EXPECT_EQ(ThreadCount(), before + 1);  // the socket manager thread runs
            PortPtr port = manager->Create(Xml(TcpServer("<ReadWriteMode>auto</ReadWriteMode>"), "Port"), false);
            if (startIoThread) {
                manager->StartIoThread();
                EXPECT_EQ(ThreadCount(), before + 2);
            }
            port.reset();  // ports go before their manager
        }
        EXPECT_EQ(ThreadCount(), before);
    }
}

} // namespace

} // namespace manager_test
