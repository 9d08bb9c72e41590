// libFuzzer target for bytes arriving on a port: they go into the port's in
// buffer (a thread-safe ring, masked for lines of 5, 6 or 7 data bits) and a
// channel takes them out in its own pieces. The first input byte picks the
// buffer's data mask, echo suppression and the way in; the rest is a list of
// steps (deliver bytes, take bytes, let the port write). What the channel
// takes must be exactly what a plain model of the line and the buffer gives.
//
// Ways in:
//  - the buffers alone, as the port factory makes them (default pair and
//    named buffer), with a full ring losing its oldest bytes;
//  - a POSIX serial port on a pseudo-terminal, served step by step as the
//    port I/O thread does, with and without echo suppression;
//  - a TCP/IP server port on 127.0.0.1 served by the socket manager's
//    thread, fed by a client socket of this target.
// Only pseudo-terminals and loopback sockets of this process are used.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "object/model/TypeCode.h"
#include "object/registry/TemplateLocator.h"
#include "object/setup/SetupNode.h"
#include "port/Port.h"
#include "port/PortFactory.h"
#include "port/buffer/Buffer.h"
#include "port/buffer/IoBuffer.h"
#include "port/network/Interfaces.h"
#include "port/network/SocketManagerImpl.h"
#include "system/SysCall.h"
#include "FuzzSteps.h"

namespace {

using Gateway::Port::Buffer;
using Gateway::Port::PortPtr;

constexpr uint8_t kMasks[] = {255, 127, 63, 31};

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_port_receive: %s\n", what);
    std::abort();
}

SetupNode Parse(const std::string& text, const char* tag)
{
    SetupNode node(XMLNode::parseString(text.c_str(), tag));
    if (node.isEmpty())
        Fail("bad built-in XML");
    return node;
}

// The channel's side: what a buffer should hold.
struct Model {
    std::deque<uint8_t> bytes;
    uint32_t capacity = 0;
    uint8_t mask = 255;

    void Push(const uint8_t* data, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            bytes.push_back(static_cast<uint8_t>(data[i] & mask));
            if (bytes.size() > capacity)
                bytes.pop_front();  // a full ring loses its oldest byte
        }
    }
};

// Takes up to count bytes in one of the ways a channel does and checks them.
void Take(Buffer& buffer, Model& model, uint32_t count, uint8_t style)
{
    std::vector<uint8_t> got;
    {
        std::lock_guard<Buffer::Mutex> hold(buffer.GetMutex());
        const uint32_t n = std::min<uint32_t>(count, buffer.Size());
        switch (style % 3) {
        case 0: {
            got.resize(n);
            if (buffer.PopBlock(got.data(), n) != n)
                Fail("PopBlock took less than the size");
            break;
        }
        case 1:
            for (uint32_t i = 0; i < n; ++i)
                got.push_back(static_cast<uint8_t>(buffer.Pop()));
            break;
        default:
            // Look first, then erase what was looked at (a frame parser).
            for (uint32_t i = 0; i < n; ++i)
                got.push_back(static_cast<uint8_t>(buffer.at(i)));
            buffer.Erase(n);
            break;
        }
    }
    if (got.size() > model.bytes.size())
        Fail("more bytes than were delivered");
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != model.bytes.front())
            Fail("a byte differs from the line's");
        model.bytes.pop_front();
    }
}

// Waits (really, bounded) until the buffer holds as many bytes as the model.
bool Arrived(Buffer& buffer, const Model& model, const std::function<void()>& step)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (buffer.Size() != model.bytes.size()) {
        if (buffer.Size() > model.bytes.size() || std::chrono::steady_clock::now() > deadline)
            return false;
        if (step)
            step();
        else
            std::this_thread::yield();
    }
    return true;
}

// ---- The ways in, built once ----

Gateway::TemplateLocator<Gateway::IdImpl>* g_registry;
Gateway::Port::Network::Interfaces* g_interfaces;
Gateway::Port::Network::SocketManagerImpl* g_sockets;
Gateway::Port::Factory* g_factory;

// Buffers as the factory makes them for a port with a data mask.
struct BufferPair {
    Buffer* defaultIn = nullptr;   // 65535 bytes
    Buffer* named = nullptr;       // 131071 bytes
};
BufferPair g_buffers[4];

struct SerialLine {
    PortPtr port;
    int master = -1;
    int slave = -1;  // kept open, so the line stays up between steps
};
// By mask, without and with echo suppression. Made once and never
// destroyed: the ports' timers must not outlive the timer registry at exit.
SerialLine (*g_serial)[2] = new SerialLine[4][2];

struct TcpLine {
    PortPtr port;
    int client = -1;
};
TcpLine* g_tcp = new TcpLine[4];

uint16_t FreePortNumber()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        Fail("no free port number");
    close(fd);
    return ntohs(address.sin_port);
}

void Build()
{
    g_registry = new Gateway::TemplateLocator<Gateway::IdImpl>;
    g_interfaces = new Gateway::Port::Network::Interfaces(
        Parse("<Interfaces><Interface name='lo'><IpAddress>127.0.0.1</IpAddress>"
              "<Netmask>255.0.0.0</Netmask></Interface></Interfaces>",
              "Interfaces"));
    g_sockets = new Gateway::Port::Network::SocketManagerImpl;
    g_sockets->SetListenAddress("127.0.0.1");

    // Hardware ports 1 to 8 are the slave sides of eight pseudo-terminals.
    std::string hardware = "<Ports>";
    for (int m = 0; m < 4; ++m) {
        for (int echo = 0; echo < 2; ++echo) {
            SerialLine& line = g_serial[m][echo];
            char name[256] = {};
            if (openpty(&line.master, &line.slave, name, nullptr, nullptr) != 0)
                Fail("openpty");
            termios raw{};
            tcgetattr(line.slave, &raw);
            cfmakeraw(&raw);
            tcsetattr(line.slave, TCSANOW, &raw);
            fcntl(line.master, F_SETFL, fcntl(line.master, F_GETFL) | O_NONBLOCK);
            hardware += "<Port index='" + std::to_string(1 + 2 * m + echo) + "' type='SerialPort' portfinder='FixedSerialPortFinder' name='"
                + name + "'/>";
        }
    }
    hardware += "</Ports>";
    g_factory = new Gateway::Port::Factory(g_sockets, g_registry, Parse(hardware, "Ports"), g_interfaces);

    for (int m = 0; m < 4; ++m) {
        const std::string mask = "<DataMask>" + std::to_string(kMasks[m]) + "</DataMask>";
        const PortPtr plain = g_factory->CreatePort(
            Parse("<Port class='Modem'>" + mask + "<Buffer id='named" + std::to_string(m) + "'/></Port>", "Port"),
            false);
        g_buffers[m].defaultIn = plain->GetIoBuffer()->GetIn();
        g_buffers[m].named = g_registry->Get<Buffer>("named" + std::to_string(m));

        for (int echo = 0; echo < 2; ++echo) {
            SerialLine& line = g_serial[m][echo];
            line.port = g_factory->CreatePort(
                Parse("<Port class='SerialPort'><Name>" + std::to_string(1 + 2 * m + echo)
                          + "</Name><Baudrate>115200</Baudrate><DataBits>8</DataBits><StopBits>1</StopBits>"
                          + "<Echo suppress='" + (echo ? "1" : "0") + "'/>" + mask + "</Port>",
                      "Port"),
                false);
            if (line.port->GetType() != Gateway::Object::TypeCode::SerialPort)
                Fail("not a serial port");
            line.port->ReadWrite();  // the first service step opens the line
            if (!line.port->IsOpen())
                Fail("serial port did not open");
        }

        TcpLine& tcp = g_tcp[m];
        const uint16_t number = FreePortNumber();
        tcp.port = g_factory->CreatePort(
            Parse("<Port class='TcpIpServer'><Interface>lo</Interface><PortNumber>" + std::to_string(number)
                      + "</PortNumber><ClientIpMask>127.0.0.1</ClientIpMask>" + mask + "</Port>",
                  "Port"),
            true);
        tcp.port->Configure();
    }
    g_sockets->Start();
    for (int m = 0; m < 4; ++m) {
        TcpLine& tcp = g_tcp[m];
        // The listener exists after the thread's first pass.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!tcp.port->IsOpen()) {
            if (tcp.client < 0) {
                const int fd = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                const auto* setup = tcp.port->GetSetup().GetChild("PortNumber").GetText();
                address.sin_port = htons(static_cast<uint16_t>(std::atoi(setup)));
                if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                    tcp.client = fd;
                else
                    close(fd);
            }
            if (std::chrono::steady_clock::now() > deadline)
                Fail("TCP port did not open");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// ---- Steps ----

using Steps = FuzzSteps;

// The buffers alone: blocks, single bytes and a full ring.
void RunBuffers(Buffer& buffer, uint8_t mask, Steps& steps)
{
    buffer.Clear();
    Model model;
    model.capacity = buffer.Capacity();
    model.mask = mask;
    while (steps.More()) {
        const uint8_t op = steps.Byte();
        const uint32_t count = steps.Byte() | (op & 0xF0u) << 4;
        switch (op & 3) {
        case 0: {  // a block, repeated: enough bytes to run the ring over
            const auto block = steps.Bytes(count & 0xFF);
            for (uint32_t r = 0; r <= (count >> 8); ++r) {
                const bool whole = buffer.PushBlock(block.first, static_cast<uint32_t>(block.second));
                const bool fits = model.bytes.size() + block.second <= model.capacity;
                if (whole != fits)
                    Fail("PushBlock reports the loss wrongly");
                model.Push(block.first, block.second);
            }
            break;
        }
        case 1: {  // single bytes
            const auto block = steps.Bytes(count & 0x3F);
            for (std::size_t i = 0; i < block.second; ++i) {
                buffer.Push(block.first[i]);
                model.Push(block.first + i, 1);
            }
            break;
        }
        case 2:
            Take(buffer, model, count * 37, op >> 2);
            break;
        default:
            if (buffer.Size() != model.bytes.size())
                Fail("size differs");
            break;
        }
        if (buffer.Size() != model.bytes.size())
            Fail("size differs");
    }
    Take(buffer, model, ~0u, 0);
}

// One pass of the serial service step until the port has read what waits.
void Serve(SerialLine& line)
{
    line.port->ReadWrite();
}

void RunSerial(SerialLine& line, uint8_t mask, bool echo, Steps& steps)
{
    // A fresh open: no echo of an earlier input is still expected.
    line.port->Close("");
    line.port->ReadWrite();
    if (!line.port->IsOpen())
        Fail("serial port did not open again");
    Buffer& in = *line.port->GetIoBuffer()->GetIn();
    in.Clear();
    Model model;
    model.capacity = in.Capacity();
    model.mask = mask;
    std::size_t echoDue = 0;
    std::size_t delivered = 0;
    const auto step = [&line] { Serve(line); };
    while (steps.More() && delivered < 16384) {
        const uint8_t op = steps.Byte();
        const uint32_t count = steps.Byte();
        switch (op % 3) {
        case 0: {  // the device sends
            const auto block = steps.Bytes(count);
            if (block.second == 0)
                break;
            if (write(line.master, block.first, block.second) != static_cast<ssize_t>(block.second))
                Fail("pty write");
            delivered += block.second;
            const std::size_t dropped = std::min(echoDue, block.second);
            echoDue -= dropped;
            model.Push(block.first + dropped, block.second - dropped);
            if (!Arrived(in, model, step)) {
                std::fprintf(stderr, "buffer %u, expected %zu, echo due %zu\n", in.Size(), model.bytes.size(),
                             echoDue);
                Fail("serial bytes did not arrive");
            }
            break;
        }
        case 1:
            Take(in, model, count * 7, op >> 2);
            break;
        default: {  // the port sends: with echo suppression its echo is due
            const auto block = steps.Bytes(count & 0x3F);
            if (block.second == 0)
                break;
            line.port->Write(block.first, static_cast<uint32_t>(block.second));
            std::size_t sent = 0;
            char sink[256];
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (sent < block.second) {
                Serve(line);
                const ssize_t n = read(line.master, sink, sizeof sink);
                if (n > 0)
                    sent += static_cast<std::size_t>(n);
                if (std::chrono::steady_clock::now() > deadline)
                    Fail("serial bytes were not sent");
            }
            if (echo)
                echoDue += block.second;
            break;
        }
        }
    }
    Take(in, model, ~0u, 0);
}

void RunTcp(TcpLine& line, uint8_t mask, Steps& steps)
{
    Buffer& in = *line.port->GetIoBuffer()->GetIn();
    Model model;
    model.capacity = in.Capacity();
    model.mask = mask;
    std::size_t delivered = 0;
    while (steps.More() && delivered < 16384) {
        const uint8_t op = steps.Byte();
        const uint32_t count = steps.Byte();
        if (op & 1) {
            Take(in, model, count * 7, op >> 1);
            continue;
        }
        const auto block = steps.Bytes(count);
        if (block.second == 0)
            continue;
        if (send(line.client, block.first, block.second, MSG_NOSIGNAL) != static_cast<ssize_t>(block.second))
            Fail("socket send");
        delivered += block.second;
        model.Push(block.first, block.second);
        if (!Arrived(in, model, nullptr))
            Fail("socket bytes did not arrive");
    }
    Take(in, model, ~0u, 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    Gateway::System::SetCommandRunner([](const std::string&) -> int { std::abort(); });
    Build();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    Steps steps{data + 1, size - 1};
    const uint8_t mode = data[0];
    const int m = mode & 3;
    switch ((mode >> 2) & 3) {
    case 0:
        RunBuffers(*g_buffers[m].defaultIn, kMasks[m], steps);
        break;
    case 1:
        RunBuffers(*g_buffers[m].named, kMasks[m], steps);
        break;
    case 2: {
        const bool echo = (mode >> 4) & 1;
        RunSerial(g_serial[m][echo], kMasks[m], echo, steps);
        break;
    }
    default:
        RunTcp(g_tcp[m], kMasks[m], steps);
        break;
    }
    return 0;
}
