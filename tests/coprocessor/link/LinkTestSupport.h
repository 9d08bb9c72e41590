#pragma once
// The co-processor link on a pseudo-terminal line, with a simulated
// co-processor on the far end, a gateway core stand-in with a real database,
// a board setup with main-board and module I/O and formula LEDs, and memory
// ports as the tunnelled serial ports.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>


#include "FakeClock.h"
#include "PtyPair.h"
#include "StandInCore.h"
#include "coprocessor/CoprocessorTestSupport.h"
#include "coprocessor/GwModule.h"
#include "database/engine/CDatabaseEngine.h"
#include "port/Port.h"
#include "port/buffer/IoBuffer.h"
#include "port/serial/PosixSerialPort.h"
#include "port/serial/SerialPortConfTemplate.h"
#include "protocol/Channel2.h"
#include "protocol/Channel2Protocol.h"
#include "setup/boards/PcSetup.h"
#include "setup/model/CSetupDidoModule.h"
#include "setup/model/CSetupMainModule.h"
#include "system/watchdog/WatchdogThread.h"

namespace kavex::test::link {

using Bytes = std::deque<uint8_t>;

// Database indexes of the board's objects.
namespace di {
constexpr uint32_t MainSingle0 = 0;   // main board input 0 (channel 16), single point
constexpr uint32_t MainDouble1 = 1;   // main board input 1 (channel 17), double point
constexpr uint32_t MainSingle2 = 2;   // main board input 2 (channel 18)
constexpr uint32_t Module0 = 3;       // first module block, input 0
constexpr uint32_t Module1In0 = 4;    // second module block, input 0
constexpr uint32_t Module1In1 = 5;    // second module block, input 1
constexpr uint32_t LatchedLed = 6;    // formula result: alarm 6, indicator 3 -> group 2, LED 2, latched
constexpr uint32_t NoLed = 7;         // formula result without indicator
constexpr uint32_t TooFarLed = 8;     // formula result: alarm 6, indicator 255 -> beyond the LED table
constexpr uint32_t PlainLed = 9;      // formula result: alarm 4, indicator 1 -> group 1, LED 0, not latched
constexpr uint32_t Count = 10;
} // namespace di
namespace dout {
constexpr uint32_t Main0 = 0;  // channel 8
constexpr uint32_t Main1 = 1;  // channel 10, pulse length 0 -> 1500
constexpr uint32_t Module1Out0 = 2;  // module 1, channel 0
constexpr uint32_t Unconfigured = 3; // no module has it
constexpr uint32_t Count = 4;
} // namespace dout

class BoardSetup : public PcSetup {
public:
    BoardSetup();
    bool isGpsSyncEnabled() const override { return gps; }

    bool gps = false;
    // The link's own protocol setup (not in a channel).
    std::unique_ptr<CSetupProtocol> link;
};

// A port with memory buffers and a serial setup, standing for a tunnelled port.
class MemoryPort : public Gateway::Port::Port {
public:
    explicit MemoryPort(uint32_t number, bool serial = true);
    ~MemoryPort() override;
    Gateway::Port::PortSetup* GetPortSetup() override { return m_setup.get(); }
    const Gateway::Port::PortSetup* GetPortSetup() const override { return m_setup.get(); }
    Gateway::Port::IoBuffer* GetIoBuffer() override { return &m_pair; }
    bool IsOpen() override { return true; }
    void ClearBuffers() override;
    void Close(const std::string&) override {}
    void ReadWrite() override {}

    std::string Received();
    void ToSend(const std::string& bytes);

private:
    std::unique_ptr<Gateway::Port::PortSetup> m_setup;
    std::unique_ptr<Gateway::Port::Buffer> m_in;
    std::unique_ptr<Gateway::Port::Buffer> m_out;
    Gateway::Port::IoBufferImpl m_pair;
};

class LinkCore : public StandInCore {
public:
    LinkCore();
    ~LinkCore() override;

    CDatabaseEngine& GetDatabase() override { return *database; }
    CQv3Setup* GetSetup() override { return &setup; }
    Gateway::Port::Port& GetPort(uint32_t number) override;
    libcpp::WatchdogThread& GetWatchdogThread() override { return watchdog; }
    bool IsInitialized() override { return initialized; }
    void TimeSync(const boost::posix_time::ptime& time, const boost::posix_time::time_duration& correction,
                  CProtocol* source, const std::string& sourceName, bool noForwarding) override;
    // Counts; then, like the real pass, reconfigures the link and tells it
    // that every channel exists.
    void Configure() override;
    void ClearSetup() override { ++clearSetupCalls; }
    void ScheduleRestart(uint32_t code) override { restarts.push_back(code); }

    void Register(CProtocol& protocol);

    struct TimeSyncCall {
        boost::posix_time::ptime time;
        boost::posix_time::time_duration correction;
        std::string source;
        bool noForwarding;
    };

    BoardSetup setup;
    std::unique_ptr<CDatabaseEngine> database;
    libcpp::WatchdogThread watchdog{nullptr};
    std::map<uint32_t, std::shared_ptr<Gateway::Port::Port>> ports;
    GwModule* link = nullptr;
    SetupNode linkProtocolNode;
    bool configureThrows = false;
    bool initialized = false;
    int configureCalls = 0;
    int clearSetupCalls = 0;
    std::vector<uint32_t> restarts;
    std::vector<TimeSyncCall> timeSyncs;
};

// A protocol on another channel that commands outputs and reads responses.
class Commander : public Channel2Protocol {
public:
    Commander(CChannel* channel);
    uint32_t GetProtocolKind() const override { return KIND_IEC; }
    ProcessReturnValue Process() override { return PROCESS_NOTHING_COMPLETED; }
};

// The co-processor on the far end of the line: it reads the gateway's
// request frames and answers with frames of its own.
class DspSimulator {
public:
    explicit DspSimulator(PtyPair& line) : m_line(line) {}

    // The next complete request frame, waiting up to timeoutMs; empty when
    // none came.
    Bytes NextRequest(int timeoutMs = 20);
    // An answer frame: direction bit 0, the given toggle bit, the sum.
    static Bytes Frame(int address, int subAddress, int function, int toggle, const Bytes& data = {});
    void Send(const Bytes& bytes) { m_line.Send(ToRaw(bytes)); }
    void SendRaw(const std::string& bytes) { m_line.Send(bytes); }
    // The time item of a UTC time (code 0x00, or 0x06 with the validity byte).
    static Bytes TimeItem(const boost::posix_time::ptime& t, int validity = -1);

private:
    PtyPair& m_line;
    std::string m_pending;
};

// A link on a pty line with the simulator, the core and the tunnelled ports.
class LinkFixture : public ::testing::Test {
public:
    LinkFixture();
    ~LinkFixture() override;

    // One polling pass of the system channel.
    void Pass() { channel->channelMain(); }
    // Passes until the link has written a request; the request's frame.
    Bytes NextRequest();
    // Answers the request and passes until the link has taken the answer
    // (ready to send again).
    void Answer(const Bytes& frame);
    // Default answers of a co-processor: acknowledge, the clear-setup state
    // "not pressed", the time of the fake clock (valid), data packets queued
    // by the test for polls.
    Bytes DefaultAnswer(const Bytes& request);
    // Exchanges with default answers until the condition holds (at most
    // maxExchanges); answers whether it held.
    bool RunUntil(const std::function<bool()>& condition, int maxExchanges = 400);
    // Start-up with default answers until the core is configured and the
    // configuration has been sent.
    void StartUp();

    DataTree tree;
    RecordingClock clock{1678867542};  // 2023-03-15 08:05:42 UTC
    PtyPair pty;
    DspSimulator dsp{pty};
    std::unique_ptr<LinkCore> core;
    std::unique_ptr<Channel2> channel;
    std::unique_ptr<Channel2> commanderChannel;
    std::unique_ptr<libcpp::Configuration::SerialPortConf> lineSetup;
    std::unique_ptr<Gateway::Port::IoBufferImpl> lineBuffers;
    std::unique_ptr<Gateway::Port::Buffer> lineIn;
    std::unique_ptr<Gateway::Port::Buffer> lineOut;
    std::shared_ptr<libcpp::Communication::PosixSerialPort> line;
    std::unique_ptr<GwModule> link;
    std::unique_ptr<Commander> commander;
    // Data items the simulator puts into its answer to the next polls, one
    // frame (address, sub-address, data) per poll.
    struct PollAnswer {
        int address;
        int subAddress;
        Bytes data;
    };
    std::deque<PollAnswer> pollAnswers;
    std::vector<Bytes> requests;  // every request frame seen
};

// The request without its toggle bit and sum, for comparisons.
std::string Strip(const Bytes& frame);

} // namespace kavex::test::link
