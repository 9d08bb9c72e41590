#pragma once
// Stand-ins for the protocol framework's tests: a gateway core with a real
// database and a private I/O service run by the test thread, in-memory ports
// (one that is a TCP/IP port for the tests of forced disconnects), and
// protocols whose results and messages a test scripts.
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/engine/CDatabaseEngine.h"
#include "port/Port.h"
#include "port/buffer/IoBuffer.h"
#include "port/network/SocketManager.h"
#include "port/network/TcpIpPort.h"
#include "protocol/CProtocol.h"
#include "protocol/Channel2Protocol.h"
#include "setup/model/CSetupObjects.h"
#include "StandInCore.h"
#include "system/tasks/TaskDriver.h"

namespace kavex::test {

// A core whose database holds the given numbers of objects of each kind.
class FakeCore : public StandInCore {
public:
    struct Sizes {
        uint32_t di = 8, ai = 4, cn = 4, dout = 4, aout = 2;
        // More analog inputs after those, without a scale.
        uint32_t aiUnscaled = 0;
    };
    FakeCore();
    explicit FakeCore(const Sizes& sizes);
    ~FakeCore() override;

    // The test thread runs the driver's I/O service.
    boost::asio::io_service& GetIoService() override { return driver.io(); }
    CDatabaseEngine& GetDatabase() override { return *database; }
    CQv3Setup* GetSetup() override { return setup; }
    Database::TimeZonePtr GetTimeZone() override { return zone; }
    bool IsInitialized() override { return initialized; }
    void TimeSync(const boost::posix_time::ptime& time, const boost::posix_time::time_duration& correction,
                  CProtocol* source, const std::string& sourceName, bool noForwarding) override;
    void Configure() override { ++configureCalls; }
    void ClearSetup() override { ++clearSetupCalls; }
    void ScheduleRestart(uint32_t code) override { restarts.push_back(code); }
    CProtocol* FindProtocol(const std::string& id) override;
    void RefreshAllValues(CProtocol* requester) override { refreshRequesters.push_back(requester); }
    void CloseAllSocketClients() override { ++closeAllCalls; }

    // Registers a new event buffer for the protocol and lists it.
    void Register(CProtocol& protocol);

    struct TimeSyncCall {
        boost::posix_time::ptime time;
        CProtocol* source;
        std::string sourceName;
    };

    TaskDriver driver;
    CSetupObjects objects;
    std::unique_ptr<CDatabaseEngine> database;
    CQv3Setup* setup = nullptr;
    Database::TimeZonePtr zone;
    bool initialized = false;
    int configureCalls = 0;
    int clearSetupCalls = 0;
    int closeAllCalls = 0;
    std::vector<uint32_t> restarts;
    std::vector<TimeSyncCall> timeSyncs;
    std::vector<CProtocol*> refreshRequesters;
};

// The in and out buffers of a test port.
struct TestBuffers {
    TestBuffers();
    ~TestBuffers();
    std::unique_ptr<Gateway::Port::Buffer> in;
    std::unique_ptr<Gateway::Port::Buffer> out;
    Gateway::Port::IoBufferImpl pair;
};

// Pushes bytes into a buffer; pops everything a buffer holds.
void PushBytes(Gateway::Port::Buffer& buffer, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> PopAll(Gateway::Port::Buffer& buffer);

// A port on memory buffers that prints its name and records its closings.
class MemoryPort : public Gateway::Port::Port {
public:
    explicit MemoryPort(std::string name, bool open = true);
    ~MemoryPort() override;

    Gateway::Port::PortSetup* GetPortSetup() override { return setup; }
    const Gateway::Port::PortSetup* GetPortSetup() const override { return setup; }
    Gateway::Port::IoBuffer* GetIoBuffer() override { return &m_buffers.pair; }
    bool IsOpen() override { return open; }
    void ClearBuffers() override;
    void Close(const std::string& reason) override;
    void ReadWrite() override {}
    void Print(std::ostream& out) const override { out << m_name; }

    void Receive(const std::vector<uint8_t>& bytes) { PushBytes(*m_buffers.in, bytes); }
    // Bytes the line delivered that the port's I/O thread has not moved into
    // the in buffer yet: Arrive puts them on the line, Deliver moves them.
    void Arrive(const std::vector<uint8_t>& bytes) { onLine.insert(onLine.end(), bytes.begin(), bytes.end()); }
    void Deliver()
    {
        Receive(onLine);
        onLine.clear();
    }
    bool IsInputOnItsWay() override { return !onLine.empty(); }
    std::vector<uint8_t> Sent() { return PopAll(*m_buffers.out); }
    uint32_t Waiting() const { return m_buffers.in->Size(); }

    bool open;
    Gateway::Port::PortSetup* setup = nullptr;  // the line's kind (none: unknown); not owned
    std::vector<uint8_t> onLine;
    int clears = 0;
    std::vector<std::string> closes;

private:
    std::string m_name;
    TestBuffers m_buffers;
};

// A socket service that only records close requests and closes the port.
class FakeSocketManager : public Gateway::Port::Network::SocketManager {
public:
    ~FakeSocketManager() override;
    void Register(Gateway::Port::Port* port) override { registered.push_back(port); }
    void UnRegister(Gateway::Port::Port*) override {}
    void CloseConnection(Gateway::Port::Port* port, const std::string& reason) override;
    void SetSelectTimeout(uint32_t) override {}
    bool IsConnected(Gateway::Port::Port* port) override { return port->IsOpen(); }
    void* GetIoService() override { throw std::logic_error("not supported"); }
    void SetWatchdog(std::unique_ptr<Gateway::System::Watchdog>) override {}
    void KickWatchdog() override {}
    void CloseSocket(int) override {}

    std::vector<std::string> closes;
    std::vector<Gateway::Port::Port*> registered;
};

// The parts a TCP/IP port needs before its own construction.
struct TcpIpPortParts {
    FakeSocketManager sockets;
    TestBuffers buffers;
};

// A TCP/IP port on memory buffers behind the fake socket service.
class MemoryTcpIpPort : private TcpIpPortParts, public Gateway::Port::Network::TcpIpPort {
public:
    explicit MemoryTcpIpPort(bool open = true);
    ~MemoryTcpIpPort() override;
    void Receive(const std::vector<uint8_t>& bytes) { PushBytes(*buffers.in, bytes); }
    const std::vector<std::string>& Closes() const { return sockets.closes; }
    const std::vector<Gateway::Port::Port*>& Registered() const { return sockets.registered; }
};

// One message a scripted protocol hands to the core.
struct ScriptedMessage {
    uint32_t code;
    std::vector<uint8_t> image;
};

// One message the core handed to a protocol.
struct ReceivedMessage {
    uint32_t code;
    std::vector<uint8_t> image;
};

// A message object's image as bytes.
template <class Message>
std::vector<uint8_t> ImageOf(const Message& message)
{
    return std::vector<uint8_t>(message.image(), message.image() + sizeof message);
}

// Records every call of the channel; results come from a script (a result is
// taken per call; the last one repeats), messages from a queue.
class ScriptedProtocol : public CProtocol {
public:
    ScriptedProtocol(CChannel* channel, CSetupProtocol* setup, const SetupNode& node = SetupNode(),
                     bool master = true);

    uint32_t GetProtocolKind() const override { return KIND_IEC; }
    int ProcessDataEx(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t& txLength, uint32_t txCapacity,
                      uint32_t portIndex, bool portOpen) override;
    int ProcessData(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t& txLength,
                    uint32_t txCapacity) override;
    uint32_t GetEvent(uint8_t* buffer, uint32_t& length, uint32_t capacity) override;
    void PutEvent(uint32_t code, const void* data, uint32_t length) override;

    // Sets the master flag as the "Type" element would.
    void SetMaster(bool master);
    // Received messages with that code.
    std::vector<ReceivedMessage> Received(uint32_t code) const;

    struct Call {
        std::vector<uint8_t> rx;
        uint32_t txCapacity;
        uint32_t portIndex;
        bool portOpen;
        bool extended;  // through ProcessDataEx (a byte channel), not ProcessData alone
    };
    std::deque<int> results;
    int lastResult = 0;
    std::vector<uint8_t> reply;
    std::deque<ScriptedMessage> messages;
    std::vector<Call> calls;
    std::vector<ReceivedMessage> received;

private:
    bool m_inEx = false;
    uint32_t m_portIndex = 0;
    bool m_portOpen = false;
};

// A protocol that does its own I/O; Process answers from a script.
class ScriptedChannel2Protocol : public Channel2Protocol {
public:
    ScriptedChannel2Protocol(CChannel* channel, CSetupProtocol* setup, const SetupNode& node = SetupNode());
    uint32_t GetProtocolKind() const override { return KIND_MODBUS; }
    ProcessReturnValue Process() override;

    std::deque<ProcessReturnValue> results;
    ProcessReturnValue lastResult = PROCESS_NOTHING_COMPLETED;
    int processCalls = 0;
};

} // namespace kavex::test
