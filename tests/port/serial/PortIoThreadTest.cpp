#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "PtyPair.h"
#include "Wait.h"
#include "SerialTestSupport.h"
#include "TempDir.h"
#include "port/serial/FixedSerialPortFinder.h"
#include "port/serial/PortIoThread.h"
#include "port/serial/PosixSerialPort.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace port_io_thread_test {

using libcpp::Communication::PortIoThread;
using libcpp::Communication::PosixSerialPort;
using namespace kavex::test;

namespace {

struct Line {
    explicit Line(uint32_t number, const std::string& path)
        : setup(std::make_unique<libcpp::Configuration::SerialPortConf>(number, 9600, 8, 0, 1, 0, false))
        , port(std::make_shared<PosixSerialPort>(std::make_unique<Gateway::Port::FixedSerialPortFinder>(path),
                                                 setup.get(), &buffers.pair))
    {
        port->SetLogger(log4cxx::Logger::getLogger("test.serial.line" + std::to_string(number)));
    }
    SerialBuffers buffers;
    std::unique_ptr<libcpp::Configuration::SerialPortConf> setup;
    std::shared_ptr<PosixSerialPort> port;
};

TEST(PortIoThread, OneFailingPortDoesNotStopTheServiceOfTheOthers)
{
    LogCapture threadLog("Gateway.Port.IoThread");
    LogCapture lineLog("test.serial");
    TempDir dir;
    PtyPair ptyA;
    PtyPair ptyB;
    Line throwing(1, ptyA.SlavePath());
    Line missing(3, dir / "gone");
    Line working(2, ptyB.SlavePath());
    // A listener of the first port fails on every delivery.
    throwing.port->dataReceived.connect([] { throw std::runtime_error("listener failed"); });

    auto thread = std::make_unique<PortIoThread>();
    for (Line* line : {&throwing, &missing, &working})
        thread->Add(line->port);
    EXPECT_TRUE(threadLog.Contains("Add() SerialPort 1"));
    EXPECT_EQ(3u, thread->GetPortCount());
    thread->Start();
    // Each open flushes the line, so the peers send once the ports are open.
    ASSERT_TRUE(WaitUntil([&] { return throwing.port->IsOpen() && working.port->IsOpen(); }));

    ptyA.Send("a");
    EXPECT_TRUE(WaitUntil([&] { return threadLog.Contains("SerialPort 1 - listener failed"); }));
    const std::string openFailure = "SerialPort 3 - Failed to open, because No such file or directory.";
    EXPECT_TRUE(WaitUntil([&] { return threadLog.Contains(openFailure); }));
    EXPECT_TRUE(lineLog.Contains(openFailure));  // also on the port's own logger

    // The thread goes on serving every port, both ways.
    ptyA.Send("b");
    ptyB.Send("xyz");
    EXPECT_TRUE(WaitUntil([&] { return working.buffers.in.Size() == 3 && throwing.buffers.in.Size() == 2; }));
    EXPECT_EQ("xyz", Bytes(working.buffers.in));
    EXPECT_EQ("ab", Bytes(throwing.buffers.in));
    working.buffers.out.Push('!');
    EXPECT_EQ("!", ptyB.Receive(1));
    EXPECT_TRUE(thread->IsRunning());

    thread->Join();
    EXPECT_FALSE(thread->IsRunning());
    EXPECT_TRUE(threadLog.Contains("main() Started"));
    EXPECT_TRUE(threadLog.Contains("main() Finished"));
    thread.reset();  // releases the ports
    EXPECT_EQ(1, working.port.use_count());
}

} // namespace

namespace {

// A port with nothing to do until bytes are queued for it; counts its steps.
class IdlePort : public Gateway::Port::Port {
public:
    IdlePort() : buffers(&in, &out) {}
    Gateway::Port::PortSetup* GetPortSetup() override { return nullptr; }
    const Gateway::Port::PortSetup* GetPortSetup() const override { return nullptr; }
    Gateway::Port::IoBuffer* GetIoBuffer() override { return &buffers; }
    bool IsOpen() override { return true; }
    void ClearBuffers() override {}
    void Close(const std::string&) override {}
    void ReadWrite() override
    {
        ++steps;
        out.Clear();
    }
    ServiceWait GetServiceWait() override { return ServiceWait{-1, wait}; }
    void Print(std::ostream& stream) const override { stream << "Idle"; }

    std::atomic<int> steps{0};
    std::atomic<int32_t> wait{WaitForever};
    libcpp::Communication::ThreadSafeBuffer in{new Gateway::Port::CircularBufferTemplate<64>};
    libcpp::Communication::ThreadSafeBuffer out{new Gateway::Port::CircularBufferTemplate<64>};
    Gateway::Port::IoBufferImpl buffers;
};

} // namespace

// Ports with nothing to do leave the thread asleep; bytes queued on one of
// them wake it for a pass at once; a stop ends the wait.
TEST(PortIoThread, SleepsWhileNoPortHasWorkAndWakesForQueuedOutput)
{
    auto a = std::make_shared<IdlePort>();
    auto b = std::make_shared<IdlePort>();
    PortIoThread thread;
    thread.Add(a);
    thread.Add(b);
    thread.Start();
    ASSERT_TRUE(WaitUntil([&] { return thread.GetPassCount() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1u, thread.GetPassCount());
    EXPECT_EQ(1, b->steps);

    const uint8_t byte = 0x55;
    b->Write(&byte, 1);
    EXPECT_TRUE(WaitUntil([&] { return b->steps == 2 && thread.GetPassCount() == 2; }));

    // A port that names no wait gets passes after the short pause.
    a->wait = Gateway::Port::Port::NoWait;
    b->Write(&byte, 1);
    EXPECT_TRUE(WaitUntil([&] { return a->steps > 20; }));
    a->wait = Gateway::Port::Port::WaitForever;

    thread.Join();
    EXPECT_FALSE(thread.IsRunning());
}

} // namespace port_io_thread_test
