/*
 * Builds one TCP/IP port with everything it needs, so that a test can drive it from its own
 * thread. Server or Client makes the setup, which the constructor takes over and wires to the port
 * together with the two rings. Bytes go out through Write and come back through TakeIn, while the
 * port's signals only raise counters that a test polls.
 */
#pragma once
// A TCP/IP port as the factory makes it (setup, thread-safe ring buffers,
// buffer pair), with loggers a test can capture, and counters of its
// notifications.
#include <atomic>
#include <memory>
#include <string>

#include <log4cxx/logger.h>

#include "object/setup/SetupNode.h"
#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/ThreadSafeBuffer.h"
#include "port/network/IpAddress.h"
#include "port/network/TcpIpClientSetup.h"
#include "port/network/TcpIpPort.h"
#include "port/network/TcpIpServerSetup.h"

namespace kavex::test {

struct TcpTestPort {
    using Ring = Gateway::Port::CircularBufferTemplate<65535>;

    // Atomic because a test reads them while the port may notify from another thread. They are not
    // reset here: a port that opens, closes and opens again shows opened == 2.
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    std::atomic<int> connectFailed{0};
    std::atomic<int> dataReceived{0};

    // loggerName: the port's logger; "<name>.read" and "<name>.write" dump
    // the bytes.
    TcpTestPort(Gateway::Port::Network::SocketManager* manager,
                std::unique_ptr<Gateway::Port::PortSetup> portSetup, const std::string& loggerName)
        : setup(std::move(portSetup)),
          in(new Ring),
          out(new Ring),
          buffers(&in, &out),
          port(std::make_shared<Gateway::Port::Network::TcpIpPort>(manager, setup.get(), &buffers))
    {
        const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger(loggerName);
        port->SetLogger(logger);
        port->SetReadLogger(log4cxx::Logger::getLogger(loggerName + ".read"));
        port->SetWriteLogger(log4cxx::Logger::getLogger(loggerName + ".write"));
        // The slots keep this pointer, so the object must stay at its address; its atomic members
        // already rule out copying and moving.
        port->opened.connect([this] { ++opened; });
        port->closed.connect([this] { ++closed; });
        port->connectFailed.connect([this] { ++connectFailed; });
        port->dataReceived.connect([this] { ++dataReceived; });
    }

    static std::unique_ptr<Gateway::Port::PortSetup> Server(uint16_t portNumber, const std::string& mask,
                                                            uint32_t forceClose = 1)
    {
        return std::make_unique<Gateway::Port::Network::TcpIpServerSetup>(
            nullptr, portNumber, forceClose, Gateway::Port::Network::IpAddress(mask));
    }
    static std::unique_ptr<Gateway::Port::PortSetup> Client(const std::string& address, uint16_t portNumber)
    {
        return std::make_unique<Gateway::Port::Network::TcpIpClientSetup>(
            nullptr, Gateway::Port::Network::IpAddress(address), portNumber);
    }

    // The bytes waiting in the in buffer, taken out.
    std::string TakeIn()
    {
        std::string bytes;
        // Bytes that arrive during the loop are taken too. The port is not told of the space
        // gained: a test that let the ring fill calls NotifyDataTaken itself.
        while (!in.IsEmpty())
            bytes += static_cast<char>(in.Pop());
        return bytes;
    }
    void Write(const std::string& bytes)
    {
        port->Write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    }

    // The order matters: port is built last from pointers to setup and buffers, and its reference
    // here is released first.
    std::unique_ptr<Gateway::Port::PortSetup> setup;
    libcpp::Communication::ThreadSafeBuffer in;
    libcpp::Communication::ThreadSafeBuffer out;
    Gateway::Port::IoBufferImpl buffers;
    std::shared_ptr<Gateway::Port::Network::TcpIpPort> port;
};

} // namespace kavex::test
