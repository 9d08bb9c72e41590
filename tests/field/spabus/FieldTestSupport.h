#pragma once
// Shared pieces of the field-device protocol tests: a gateway core with a
// real database, a line port on memory buffers, a serial port on a
// pseudo-terminal, and a commanding protocol that sends output commands and
// reads their responses.
#include <cstdint>
#include <memory>
#include <string>

#include "../../../fuzz/MemoryPort.h"
#include "PtyPair.h"
#include "StandInCore.h"
#include "database/engine/CDatabaseEngine.h"
#include "object/xml/XMLNode.h"
#include "port/Port.h"
#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/ThreadSafeBuffer.h"
#include "port/serial/FixedSerialPortFinder.h"
#include "port/serial/PosixSerialPort.h"
#include "port/serial/SerialPortConfTemplate.h"
#include "protocol/Channel2.h"
#include "protocol/Channel2Protocol.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupObjects.h"

namespace kavex::test::field {

using kavex::fuzz::MemoryRing;

inline SetupNode Xml(const std::string& text, const char* tag)
{
    return SetupNode(XMLNode::parseString(text.c_str(), tag));
}

// A core whose database holds the objects a test adds before Build().
class FieldCore : public StandInCore {
public:
    FieldCore() : StandInCore("Field") {}
    CDatabaseEngine& GetDatabase() override { return *database; }
    bool IsInitialized() override { return true; }
    void TimeSync(const boost::posix_time::ptime&, const boost::posix_time::time_duration&, CProtocol*,
                  const std::string&, bool) override
    {
    }
    void Build() { database = std::make_unique<CDatabaseEngine>(objects); }
    void Register(CProtocol& protocol)
    {
        protocol.setEventBufferId(database->registerNewEventBuffer());
        protocols.push_back(&protocol);
    }

    Database::SDigitalInput Di(uint32_t index)
    {
        Database::SDigitalInput value;
        database->getDigitalInputValue(index, value);
        return value;
    }
    Database::SAnalogInput Ai(uint32_t index)
    {
        Database::SAnalogInput value;
        database->getAnalogInputValue(index, value);
        return value;
    }
    Database::SCounterInput Cn(uint32_t index)
    {
        Database::SCounterInput value;
        database->getCounterInputValue(index, value);
        return value;
    }

    CSetupObjects objects;
    std::unique_ptr<CDatabaseEngine> database;
};

// A line on memory buffers: the test plays the far end.
class MemoryLine : public kavex::fuzz::MemoryPort {
public:
    using MemoryPort::MemoryPort;
    void Print(std::ostream& out) const override { out << "MemoryLine"; }

    // The far end sends bytes.
    void Receive(const std::string& bytes)
    {
        for (char c : bytes)
            In().Push(static_cast<uint8_t>(c));
    }
    // What the protocol has sent since the last call.
    std::string Sent()
    {
        std::string bytes;
        while (!Out().IsEmpty())
            bytes.push_back(static_cast<char>(Out().Pop()));
        return bytes;
    }
    uint32_t Waiting() { return In().Size(); }
};

// A serial port of the gateway on the slave side of a pseudo-terminal; the
// test serves it (ReadWrite) instead of the port thread.
class PtyLine {
public:
    explicit PtyLine(PtyPair& pty, uint32_t baud = 9600)
        : setup(0, baud, 8, 0, 1, 0, false), in(MemoryRing()), out(MemoryRing()), pair(in.get(), out.get()),
          port(std::make_shared<libcpp::Communication::PosixSerialPort>(
              std::make_unique<Gateway::Port::FixedSerialPortFinder>(pty.SlavePath()), &setup, &pair))
    {
    }
    libcpp::Configuration::SerialPortConf setup;
    std::unique_ptr<Gateway::Port::Buffer> in, out;
    Gateway::Port::IoBufferImpl pair;
    std::shared_ptr<libcpp::Communication::PosixSerialPort> port;
};

// Sends output commands like a control centre's protocol and reads the
// responses.
class Commander : public Channel2Protocol {
public:
    explicit Commander(CChannel* channel) : Channel2Protocol(channel, nullptr, SetupNode()) {}
    uint32_t GetProtocolKind() const override { return KIND_IEC; }
    ProcessReturnValue Process() override { return PROCESS_NOTHING_COMPLETED; }
    // The next response's type, -1 when there is none.
    int NextResponse()
    {
        Database::SDigitalOutputResponse response;
        return GetDigitalOutputResponse(response) < 0 ? -1 : response.responseType;
    }
};

} // namespace kavex::test::field
