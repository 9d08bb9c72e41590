#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "PtyPair.h"
#include "Wait.h"
#include "SerialTestSupport.h"
#include "SettingsOverride.h"
#include "TempDir.h"
#include "port/serial/FixedSerialPortFinder.h"
#include "port/serial/PosixSerialPort.h"
#include "port/serial/VoipacSerialPortFinder.h"
#include "system/ActingGate.h"

using libcpp::Communication::PortError;
using libcpp::Communication::PosixSerialPort;
using namespace kavex::test;

namespace {

class PosixPortOnPty : public ::testing::Test {
protected:
    std::shared_ptr<PosixSerialPort> MakePort(const std::string& path)
    {
        return std::make_shared<PosixSerialPort>(
            std::make_unique<Gateway::Port::FixedSerialPortFinder>(path), setup.get(), &buffers.pair);
    }
    // Runs service steps until the condition holds.
    bool StepUntil(PosixSerialPort& port, const std::function<bool()>& condition)
    {
        return WaitUntil([&] {
            port.ReadWrite();
            return condition();
        });
    }

    FakeClock clock;
    LogCapture log{"test.serial.port"};
    PtyPair pty;
    SerialBuffers buffers;
    std::unique_ptr<libcpp::Configuration::SerialPortConf> setup = LineSetup();
};

TEST_F(PosixPortOnPty, BytesFlowBothWays)
{
    auto port = MakePort(pty.SlavePath());
    PortWatch watch(*port);
    EXPECT_FALSE(port->IsOpen());

    port->ReadWrite();  // a new port opens at its first step
    EXPECT_TRUE(port->IsOpen());
    EXPECT_EQ(1, watch.opened);
    EXPECT_TRUE(log.Contains("Opening 2 9600 8N1 FC: None Echo: Off - " + pty.SlavePath() + " - Successful"));
    EXPECT_EQ(pty.SlavePath(), port->GetDevicePath());

    pty.Send(std::string("\x01\xfehello", 7));
    ASSERT_TRUE(StepUntil(*port, [&] { return buffers.in.Size() == 7; }));
    EXPECT_EQ(std::string("\x01\xfehello", 7), Bytes(buffers.in));
    EXPECT_GE(watch.received, 1);
    EXPECT_TRUE(log.Contains(" 01 FE 68 65 6C 6C 6F"));

    // With nothing queued the bytes leave at once, from the caller's thread.
    const uint8_t frame[] = {0x10, 0x49, 0x01};
    port->Write(frame, sizeof frame);
    EXPECT_EQ("\x10\x49\x01", pty.Receive(3));
    EXPECT_TRUE(buffers.out.IsEmpty());
    EXPECT_TRUE(log.Contains(" 10 49 01"));

    // Behind queued bytes nothing is written directly; the step sends all.
    buffers.out.Push('A');
    const uint8_t more[] = {'B', 'C'};
    port->Write(more, sizeof more);
    EXPECT_EQ("", pty.Drain());
    EXPECT_EQ("ABC", Bytes(buffers.out));
    port->ReadWrite();
    EXPECT_EQ("ABC", pty.Receive(3));
    EXPECT_TRUE(buffers.out.IsEmpty());
    EXPECT_EQ(0, watch.closed);
}

// A master's line of a pair: what is written, at once or from the out ring,
// leaves only while this side may act, looked at when the bytes would go;
// a line that is not a pair master's writes whatever the side's role.
TEST_F(PosixPortOnPty, APairMastersLineSendsNothingOnceTheSideMayNoLongerAct)
{
    struct Gate {
        Gate() { Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000); }
        ~Gate() { Gateway::System::ClearActingGate(); }
    } gate;
    auto port = MakePort(pty.SlavePath());
    port->ReadWrite();
    port->SetWritesOnlyWhileActing(true);
    const uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    port->Write(request, sizeof request);
    EXPECT_EQ(std::string("\x01\x03\x00\x00\x00\x01", 6), pty.Receive(6));

    // The lease ran out: neither a direct write nor what waits in the ring.
    Gateway::System::SetActingLease(0);
    port->Write(request, sizeof request);
    std::string held(5000, 'x');
    buffers.out.PushBlock(reinterpret_cast<const uint8_t*>(held.data()), static_cast<uint32_t>(held.size()));
    for (int i = 0; i < 5; ++i)
        port->ReadWrite();
    EXPECT_EQ("", pty.Drain());
    EXPECT_TRUE(buffers.out.IsEmpty());
    EXPECT_GE(port->OutputDrops(), 2u);

    // Any other line writes whatever the role.
    port->SetWritesOnlyWhileActing(false);
    port->Write(request, sizeof request);
    EXPECT_EQ(std::string("\x01\x03\x00\x00\x00\x01", 6), pty.Receive(6));
}

TEST_F(PosixPortOnPty, ALongWriteIsQueuedAndSentInPiecesInOrder)
{
    auto port = MakePort(pty.SlavePath());
    PortWatch watch(*port);
    port->ReadWrite();
    std::string sent(200000, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>(i * 7 + i / 251);

    port->Write(reinterpret_cast<const uint8_t*>(sent.data()), static_cast<uint32_t>(sent.size()));
    // The line takes less than offered at once: the rest waits in the out ring.
    ASSERT_FALSE(buffers.out.IsEmpty());
    std::string received;
    while (received.size() < sent.size()) {
        const uint32_t before = buffers.out.Size();
        port->ReadWrite();
        EXPECT_LE(before - buffers.out.Size(), 2048u);  // one step moves at most 2048 bytes
        const std::string got = pty.Receive(1, 20);
        if (got.empty() && before == 0)
            break;
        received += got;
    }
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
}

TEST_F(PosixPortOnPty, EchoIsDroppedAcrossSeveralReadsAndForgottenAtClose)
{
    setup = LineSetup(true);
    auto port = MakePort(pty.SlavePath());
    PortWatch watch(*port);
    port->ReadWrite();

    const uint8_t frame[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    port->Write(frame, sizeof frame);
    ASSERT_EQ("12345678", pty.Receive(8));

    // The line echoes in two pieces; only what follows the echo is data.
    pty.Send("123");
    ASSERT_TRUE(StepUntil(*port, [&] { return watch.received == 1; }));
    EXPECT_TRUE(buffers.in.IsEmpty());  // all echo, still notified
    pty.Send("45678AB");
    ASSERT_TRUE(StepUntil(*port, [&] { return buffers.in.Size() == 2; }));
    EXPECT_EQ("AB", Bytes(buffers.in));
    EXPECT_FALSE(log.Contains(" 31 32 33"));  // echo is not dumped

    // Echo that never came back is forgotten when the port closes, so the
    // peer's first bytes after the reopen are kept.
    port->Write(frame, 3);
    ASSERT_EQ("123", pty.Receive(3));
    port->Close("Removed from polling");
    EXPECT_FALSE(port->IsOpen());
    EXPECT_TRUE(log.Contains("Close, Removed from polling"));
    EXPECT_EQ(0, watch.closed);
    port->ReadWrite();  // the reopen timer expired long ago: reopens at once
    EXPECT_EQ(2, watch.opened);
    pty.Send("QR");
    ASSERT_TRUE(StepUntil(*port, [&] { return buffers.in.Size() == 4; }));
    EXPECT_EQ("ABQR", Bytes(buffers.in));
}

TEST_F(PosixPortOnPty, TheLineSettingsFoundAreWrittenBackAtClose)
{
    termios before{};
    ASSERT_EQ(0, ::tcgetattr(pty.Slave(), &before));
    before.c_lflag |= ECHO | ICANON;
    before.c_cc[VMIN] = 5;
    ASSERT_EQ(0, ::tcsetattr(pty.Slave(), TCSANOW, &before));

    auto port = MakePort(pty.SlavePath());
    PortWatch watch(*port);
    port->ReadWrite();
    termios open{};
    ASSERT_EQ(0, ::tcgetattr(pty.Slave(), &open));
    EXPECT_EQ(0u, open.c_lflag);
    EXPECT_EQ(0, open.c_cc[VMIN]);

    port.reset();  // destruction closes
    termios after{};
    ASSERT_EQ(0, ::tcgetattr(pty.Slave(), &after));
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(5, after.c_cc[VMIN]);
    EXPECT_TRUE(log.Contains("Close"));
}

TEST_F(PosixPortOnPty, OpenFailuresNameTheirStepAndLeaveThePortClosed)
{
    TempDir dir;
    const std::string plainFile = dir.Write("not-a-tty", "");
    const struct {
        std::string path;
        uint32_t baud;
        const char* text;
        bool closesAgain;  // the device was open when the failure came
    } cases[] = {
        {"", 9600, "Failed to get port name, because port doesn't exist.", false},
        {dir / "missing", 9600, "Failed to open, because No such file or directory.", false},
        {plainFile, 9600, "Failed to get old settings, because Inappropriate ioctl for device.", true},
        {pty.SlavePath(), 1800, "Failed to configure, because Unknown baudrate.", true},
        {pty.SlavePath(), 0, "Failed to configure, because Unknown baudrate.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        setup = LineSetup(false, c.baud);
        auto port = MakePort(c.path);
        PortWatch watch(*port);
        log.Clear();
        EXPECT_EQ(c.text, StepError(*port));
        EXPECT_FALSE(port->IsOpen());
        EXPECT_EQ(0, watch.opened);
        EXPECT_EQ(0, watch.closed);  // the line never counted as open
        EXPECT_EQ(c.closesAgain, log.Contains("Close"));
        // The same failure comes back at every retry.
        clock.AdvanceMs(1001);
        EXPECT_EQ(c.text, StepError(*port));
    }
    // A port that never opened closes without a log line and cannot flush.
    auto idle = MakePort(pty.SlavePath());
    log.Clear();
    idle->Close("");
    EXPECT_TRUE(log.Messages().empty());
    try {
        idle->ClearBuffers();
        ADD_FAILURE() << "flushed a closed port";
    } catch (const PortError& e) {
        EXPECT_STREQ("Failed to flush i/o buffers, because Bad file descriptor.", e.what());
    }
}

TEST_F(PosixPortOnPty, AMissingDeviceIsRetriedWithAGrowingDelay)
{
    TempDir dir;
    const std::string link = dir / "line";
    auto port = MakePort(link);
    PortWatch watch(*port);

    EXPECT_NE("", StepError(*port));  // first attempt at the first step
    for (const long long delayMs : {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}) {
        SCOPED_TRACE(delayMs);
        clock.AdvanceMs(delayMs);
        EXPECT_EQ("", StepError(*port));  // not yet
        clock.Advance(1);
        EXPECT_EQ("Failed to open, because No such file or directory.", StepError(*port));
    }
    EXPECT_EQ(0, watch.closed);

    // The device appears: the next attempt opens, and the delay starts over.
    ASSERT_EQ(0, ::symlink(pty.SlavePath().c_str(), link.c_str()));
    clock.AdvanceMs(60001);
    EXPECT_EQ("", StepError(*port));
    EXPECT_TRUE(port->IsOpen());
    EXPECT_EQ(1, watch.opened);

    // The device goes away under an open port: the step's write fails, the
    // port closes with the error as the reason and tries again 1000 ms later.
    pty.CloseMaster();
    buffers.out.Push(0x55);
    EXPECT_EQ("Failed to write, because Input/output error.", StepError(*port));
    EXPECT_FALSE(port->IsOpen());
    EXPECT_EQ(1, watch.closed);
    EXPECT_TRUE(log.Contains("Close, Failed to write, because Input/output error."));
    clock.AdvanceMs(1000);
    EXPECT_EQ("", StepError(*port));
    clock.Advance(1);
    EXPECT_NE("", StepError(*port));
    EXPECT_EQ(1, watch.closed);
}

TEST_F(PosixPortOnPty, AFailedDirectWriteReachesTheCaller)
{
    auto port = MakePort(pty.SlavePath());
    PortWatch watch(*port);
    const uint8_t frame[] = {0x68, 0x04, 0x07, 0x00, 0x00, 0x00};

    // On a closed port the write fails on the descriptor.
    try {
        port->Write(frame, sizeof frame);
        ADD_FAILURE() << "a write to a closed port succeeded";
    } catch (const PortError& e) {
        EXPECT_STREQ("Failed to write, because Bad file descriptor.", e.what());
    }

    port->ReadWrite();
    pty.CloseMaster();  // the line hangs up
    log.Clear();
    try {
        port->Write(frame, sizeof frame);
        ADD_FAILURE() << "a write to a hung-up line succeeded";
    } catch (const PortError& e) {
        EXPECT_STREQ("Failed to write, because Input/output error.", e.what());
    }
    EXPECT_FALSE(port->IsOpen());
    EXPECT_TRUE(log.Contains("Close"));
    EXPECT_TRUE(buffers.out.IsEmpty());  // the frame is dropped, not left behind
    EXPECT_EQ(0, watch.closed);
}

TEST_F(PosixPortOnPty, AChangedFinderAnswerReopensThePortOnTheNewPath)
{
    // The finder searches a device directory; "/dev/<name>" resolves below
    // a temporary root where each name links to a pty's slave.
    TempDir dir;
    SettingsOverride settings;
    settings.SetPath("path.root", dir / "root");
    PtyPair second;
    dir.Write("usb/ttyUSB0", "");
    dir.Write("root/dev/.keep", "");
    ASSERT_EQ(0, ::symlink(pty.SlavePath().c_str(), (dir / "root/dev/ttyUSB0").c_str()));
    ASSERT_EQ(0, ::symlink(second.SlavePath().c_str(), (dir / "root/dev/ttyUSB1").c_str()));

    auto port = std::make_shared<PosixSerialPort>(std::make_unique<VoipacSerialPortFinder>(dir / "usb"),
                                                  setup.get(), &buffers.pair);
    PortWatch watch(*port);
    EXPECT_EQ("", StepError(*port));
    EXPECT_EQ(dir / "root/dev/ttyUSB0", port->GetDevicePath());

    // The adapter re-enumerates under another name.
    ASSERT_EQ(0, ::rename((dir / "usb/ttyUSB0").c_str(), (dir / "usb/ttyUSB1").c_str()));
    clock.AdvanceMs(4999);
    EXPECT_EQ("", StepError(*port));  // the path is checked every 5000 ms
    clock.AdvanceMs(2);
    EXPECT_EQ("Failed to read/write, because device location has changed.", StepError(*port));
    EXPECT_EQ(1, watch.closed);

    clock.AdvanceMs(1001);
    EXPECT_EQ("", StepError(*port));
    EXPECT_EQ(2, watch.opened);
    EXPECT_EQ(dir / "root/dev/ttyUSB1", port->GetDevicePath());
    second.Send("new");
    ASSERT_TRUE(WaitUntil([&] {
        port->ReadWrite();
        return buffers.in.Size() == 3;
    }));
    EXPECT_EQ("new", Bytes(buffers.in));
}

} // namespace

int LinesWith(const LogCapture& log, const std::string& fragment)
{
    int count = 0;
    for (const std::string& message : log.Messages())
        count += message.find(fragment) != std::string::npos ? 1 : 0;
    return count;
}

// A line faster than its reader overwrites the oldest bytes of the full
// ring: the loss is counted and logged once, when a step loses nothing again.
TEST_F(PosixPortOnPty, BytesLostToAFullRingAreCountedAndLoggedOncePerBurst)
{
    auto port = MakePort(pty.SlavePath());
    PortWatch watch(*port);
    port->ReadWrite();
    const uint32_t capacity = buffers.in.Capacity();
    pty.Send(std::string(capacity + 1000, 'x'));
    ASSERT_TRUE(StepUntil(*port, [&] { return port->GetDroppedCount() == 1000; }));
    EXPECT_EQ(capacity, buffers.in.Size());
    EXPECT_EQ(0, LinesWith(log, "Receive buffer full, 1000 received bytes lost"));
    port->ReadWrite();  // nothing lost in this step: the burst is over
    port->ReadWrite();
    EXPECT_EQ(1, LinesWith(log, "Receive buffer full, 1000 received bytes lost"));

    // Room again: nothing more is lost or logged.
    buffers.in.Clear();
    pty.Send("abc");
    ASSERT_TRUE(StepUntil(*port, [&] { return buffers.in.Size() == 3; }));
    port->ReadWrite();
    EXPECT_EQ(1000u, port->GetDroppedCount());
    EXPECT_EQ(1, LinesWith(log, "received bytes lost"));
}

namespace input_on_its_way_test {

// Holds the thread that logs its first line until the test releases it: a
// seam that stops a port's step between its read and its push.
class HoldingAppender : public log4cxx::AppenderSkeleton {
public:
    void append(const log4cxx::spi::LoggingEventPtr&, log4cxx::helpers::Pool&) override
    {
        std::unique_lock<std::mutex> hold(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(hold, [this] { return m_released; });
    }
    void close() override {}
    bool requiresLayout() const override { return false; }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> hold(m_mutex);
        return m_changed.wait_for(hold, std::chrono::seconds(10), [this] { return m_entered; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_released = false;
};

// Bytes on the line, bytes read by the port's step but not yet in its in
// buffer (the step held up between the two, as on a loaded machine), are
// on their way; once in the buffer, or with nothing sent, they are not.
TEST_F(PosixPortOnPty, BytesReadAndNotYetInTheBufferAreOnTheirWay)
{
    auto port = MakePort(pty.SlavePath());
    port->ReadWrite();
    ASSERT_TRUE(port->IsOpen());
    EXPECT_FALSE(port->IsInputOnItsWay());
    const log4cxx::LoggerPtr readLogger = log4cxx::Logger::getLogger("test.serial.held.read");
    readLogger->setLevel(log4cxx::Level::getTrace());
    readLogger->setAdditivity(false);
    auto appender = std::make_shared<HoldingAppender>();
    readLogger->addAppender(appender);
    port->SetReadLogger(readLogger);

    pty.Send("Z");
    ASSERT_TRUE(WaitUntil([&] { return port->IsInputOnItsWay(); })) << "a byte on the line";
    std::thread step([&] { port->ReadWrite(); });
    const bool held = appender->WaitEntered();
    EXPECT_TRUE(held);
    if (held) {
        EXPECT_TRUE(buffers.in.IsEmpty());
        EXPECT_TRUE(port->IsInputOnItsWay()) << "a byte read and not yet pushed on";
    }
    appender->Release();
    step.join();
    readLogger->removeAppender(appender);
    EXPECT_EQ("Z", Bytes(buffers.in));
    EXPECT_FALSE(port->IsInputOnItsWay());
}

} // namespace input_on_its_way_test
