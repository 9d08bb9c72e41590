#pragma once
// What the serial port tests share: a port's buffer pair, a serial setup,
// counters of the port's notifications and the bytes of a buffer.
#include <atomic>
#include <memory>
#include <string>

#include <log4cxx/logger.h>

#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/ThreadSafeBuffer.h"
#include "port/serial/PortError.h"
#include "port/serial/SerialPortConfTemplate.h"
#include "port/serial/SerialPort.h"

namespace kavex::test {

// Thread-safe rings as the factory makes them; the out ring is large enough
// for the long writes.
struct SerialBuffers {
    libcpp::Communication::ThreadSafeBuffer in{new Gateway::Port::CircularBufferTemplate<4096>};
    libcpp::Communication::ThreadSafeBuffer out{new Gateway::Port::CircularBufferTemplate<1u << 18>};
    Gateway::Port::IoBufferImpl pair{&in, &out};
};

// Port number 2, 9600 8N1, no flow control.
inline std::unique_ptr<libcpp::Configuration::SerialPortConf> LineSetup(bool suppressEcho = false,
                                                                         uint32_t baud = 9600)
{
    return std::make_unique<libcpp::Configuration::SerialPortConf>(2, baud, 8, 0, 1, 0, suppressEcho);
}

// Counts the opened, closed and dataReceived notifications of a port, and
// gives it loggers below "test.serial.port" (own) with the children "read"
// and "write".
struct PortWatch {
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    std::atomic<int> received{0};

    explicit PortWatch(Gateway::Port::Port& port)
    {
        port.opened.connect([this] { ++opened; });
        port.closed.connect([this] { ++closed; });
        port.dataReceived.connect([this] { ++received; });
        port.SetLogger(log4cxx::Logger::getLogger("test.serial.port"));
        port.SetReadLogger(log4cxx::Logger::getLogger("test.serial.port.read"));
        port.SetWriteLogger(log4cxx::Logger::getLogger("test.serial.port.write"));
    }
};

inline std::string Bytes(const Gateway::Port::Buffer& buffer)
{
    std::string bytes;
    for (uint32_t i = 0; i < buffer.Size(); ++i)
        bytes.push_back(static_cast<char>(buffer.at(i)));
    return bytes;
}

// The text of the PortError that one service step throws; "" when it
// throws none.
inline std::string StepError(libcpp::Communication::SerialPort& port)
{
    try {
        port.ReadWrite();
    } catch (const libcpp::Communication::PortError& e) {
        return e.what();
    }
    return "";
}

} // namespace kavex::test
