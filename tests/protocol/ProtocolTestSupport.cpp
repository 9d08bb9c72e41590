/*
 * Builds in-memory doubles around the real database engine so that tests can drive channels and
 * protocols without devices or sockets. A test fills a port's in buffer, steps a channel, then
 * reads the out buffer and the calls the protocol recorded. Scripted results and messages flow the
 * other way, taken from the front of queues the test fills. A protocol that needs an event buffer
 * must be registered with the core after both exist.
 */
#include "ProtocolTestSupport.h"

#include <cstring>

#include <boost/date_time/local_time/local_time.hpp>
#include <log4cxx/logger.h>

#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/ThreadSafeBuffer.h"

namespace kavex::test {

FakeCore::FakeCore() : FakeCore(Sizes()) {}

// Objects are added kind by kind, with the unscaled analog inputs directly after the scaled ones.
// With ai = 4 and aiUnscaled = 2, the fifth and sixth analog inputs are the unscaled ones.
FakeCore::FakeCore(const Sizes& sizes) : StandInCore("ProtocolTest")
{
    for (uint32_t i = 0; i < sizes.di; ++i)
        objects.addObject(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0));
    for (uint32_t i = 0; i < sizes.ai; ++i)
        objects.addObject(std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 100.0f, false, 0, 0.0f, 0.0f, 0.0f));
    for (uint32_t i = 0; i < sizes.aiUnscaled; ++i)
        objects.addObject(std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 0.0f, false, 0, 0.0f, 0.0f, 0.0f));
    for (uint32_t i = 0; i < sizes.cn; ++i)
        objects.addObject(std::make_unique<CSetupObjectCounterInput>(0.0f, 0.0f, 0.0f, false));
    for (uint32_t i = 0; i < sizes.dout; ++i)
        objects.addObject(std::make_unique<CSetupObjectDigitalOutput>(false));
    for (uint32_t i = 0; i < sizes.aout; ++i)
        objects.addObject(std::make_unique<CSetupObjectAnalogOutput>(0, 0.0f, 100.0f));
    // The engine is constructed from the object list, so the loops above have to run first.
    database = std::make_unique<CDatabaseEngine>(objects);
    zone.reset(new boost::local_time::posix_time_zone("UTC0"));
}

FakeCore::~FakeCore() = default;

void FakeCore::TimeSync(const boost::posix_time::ptime& time, const boost::posix_time::time_duration& correction,
                        CProtocol* source, const std::string& sourceName, bool)
{
    // Time and correction are stored as one sum: 12:00:00 with a correction of 2 s is recorded as
    // 12:00:02. The forwarding flag is not recorded.
    timeSyncs.push_back(TimeSyncCall{time + correction, source, sourceName});
}

CProtocol* FakeCore::FindProtocol(const std::string& id)
{
    for (CProtocol* protocol : protocols)
        if (protocol->getId() == id)
            return protocol;
    // An unknown id throws instead of returning null; with duplicate ids the one registered first
    // wins.
    throw std::runtime_error("protocol not found!");
}

void FakeCore::Register(CProtocol& protocol)
{
    protocol.setEventBufferId(database->registerNewEventBuffer());
    // Only the pointer is kept, so the protocol must outlive every later lookup through this core.
    protocols.push_back(&protocol);
}

// The pair holds raw pointers to both buffers, so it must stay declared after them in the struct:
// members are initialised in declaration order.
TestBuffers::TestBuffers()
    : in(std::make_unique<libcpp::Communication::ThreadSafeBuffer>(
          new Gateway::Port::CircularBufferTemplate<4096>())),
      out(std::make_unique<libcpp::Communication::ThreadSafeBuffer>(
          new Gateway::Port::CircularBufferTemplate<4096>())),
      pair(in.get(), out.get())
{
}

TestBuffers::~TestBuffers() = default;

void PushBytes(Gateway::Port::Buffer& buffer, const std::vector<uint8_t>& bytes)
{
    buffer.PushBlock(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::vector<uint8_t> PopAll(Gateway::Port::Buffer& buffer)
{
    std::vector<uint8_t> bytes(buffer.Size());
    // Shrinks the result to the count PopBlock reports, so no zero filler remains if it delivers
    // fewer bytes than Size announced.
    bytes.resize(buffer.PopBlock(bytes.data(), static_cast<uint32_t>(bytes.size())));
    return bytes;
}

MemoryPort::MemoryPort(std::string name, bool isOpen) : open(isOpen), m_name(std::move(name)) {}

MemoryPort::~MemoryPort() = default;

void MemoryPort::ClearBuffers()
{
    ++clears;
    m_buffers.in->Clear();
    m_buffers.out->Clear();
}

void MemoryPort::Close(const std::string& reason)
{
    closes.push_back(reason);
    // Only the flag changes; bytes still in the buffers stay readable for the test.
    open = false;
}

// EndLife is called here because this class's members and overrides still exist; in a base
// destructor they would already be gone.
FakeSocketManager::~FakeSocketManager() { EndLife(); }

void FakeSocketManager::CloseConnection(Gateway::Port::Port* port, const std::string& reason)
{
    closes.push_back(reason);
    // The reason is recorded for every port, but only a TCP/IP port is marked closed.
    if (auto* tcp = dynamic_cast<Gateway::Port::Network::TcpIpPort*>(port))
        tcp->SetClosed();
}

// The sockets and buffers live in the first base class, so they are constructed before TcpIpPort
// receives their addresses and destroyed after it.
MemoryTcpIpPort::MemoryTcpIpPort(bool open) : TcpIpPort(&sockets, nullptr, &buffers.pair)
{
    if (open)
        SetOpen();
}

MemoryTcpIpPort::~MemoryTcpIpPort() = default;

ScriptedProtocol::ScriptedProtocol(CChannel* channel, CSetupProtocol* setup, const SetupNode& node, bool master)
    : CProtocol(channel, setup, node)
{
    // Runs after the base has taken the node, so the master argument is applied last.
    SetMaster(master);
}

void ScriptedProtocol::SetMaster(bool master)
{
    SetupNode node(XMLNode::parseString(master ? "<Protocol><Type isMaster=\"1\"/><PollingTimeout>500</PollingTimeout></Protocol>"
                                               : "<Protocol><Type isMaster=\"0\"/><PollingTimeout>500</PollingTimeout></Protocol>",
                                        "Protocol"));
    Configure(node);
}

int ScriptedProtocol::ProcessDataEx(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t& txLength,
                                    uint32_t txCapacity, uint32_t portIndex, bool portOpen)
{
    // The flag tells ProcessData that the port index and open state are valid for this call. It is
    // reset afterwards, so a direct ProcessData call records port 0, not open and not extended.
    m_inEx = true;
    m_portIndex = portIndex;
    m_portOpen = portOpen;
    const int result = ProcessData(rx, rxLength, tx, txLength, txCapacity);
    m_inEx = false;
    return result;
}

int ScriptedProtocol::ProcessData(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t& txLength,
                                  uint32_t txCapacity)
{
    calls.push_back(Call{rx ? std::vector<uint8_t>(rx, rx + rxLength) : std::vector<uint8_t>(), txCapacity,
                         m_inEx ? m_portIndex : 0, m_inEx && m_portOpen, m_inEx});
    txLength = 0;
    // The reply is not consumed: it is sent again on each call until the test changes it. A reply
    // larger than txCapacity is left out whole, never cut, and txLength stays 0.
    if (tx && !reply.empty() && reply.size() <= txCapacity) {
        std::memcpy(tx, reply.data(), reply.size());
        txLength = static_cast<uint32_t>(reply.size());
    }
    // With results {-1, 1}, three calls return -1, 1 and 1, because the last value taken is kept
    // once the queue is empty.
    if (!results.empty()) {
        lastResult = results.front();
        results.pop_front();
    }
    return lastResult;
}

uint32_t ScriptedProtocol::GetEvent(uint8_t* buffer, uint32_t& length, uint32_t capacity)
{
    length = 0;
    if (messages.empty())
        return 0;
    ScriptedMessage message = messages.front();
    // The message leaves the queue before its size is checked, so one too large for the buffer is
    // dropped and reported as 0, just like an empty queue.
    messages.pop_front();
    if (message.image.size() > capacity)
        return 0;
    std::memcpy(buffer, message.image.data(), message.image.size());
    length = static_cast<uint32_t>(message.image.size());
    return message.code;
}

void ScriptedProtocol::PutEvent(uint32_t code, const void* data, uint32_t length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Copies the bytes, so the caller may reuse its buffer after the call.
    received.push_back(ReceivedMessage{code, std::vector<uint8_t>(bytes, bytes + length)});
}

std::vector<ReceivedMessage> ScriptedProtocol::Received(uint32_t code) const
{
    std::vector<ReceivedMessage> found;
    for (const auto& message : received)
        if (message.code == code)
            found.push_back(message);
    return found;
}

ScriptedChannel2Protocol::ScriptedChannel2Protocol(CChannel* channel, CSetupProtocol* setup, const SetupNode& node)
    : Channel2Protocol(channel, setup, node)
{
}

// Follows the same script rule as ScriptedProtocol: one result per call, then the last one
// repeats. Setting lastResult alone, with an empty queue, fixes the answer for all calls.
CProtocol::ProcessReturnValue ScriptedChannel2Protocol::Process()
{
    ++processCalls;
    if (!results.empty()) {
        lastResult = results.front();
        results.pop_front();
    }
    return lastResult;
}

} // namespace kavex::test
