// libFuzzer target for the bytes the RTC/GPS time module sends on its packet
// link.
//
// The whole input is first fed, byte by byte, to a receive packet
// (Packet::ReceiveByte) beside a plain model of the link's framing: END,
// bytes with END and ESC escaped, END; a CRC-8 (polynomial 0x85, register 0,
// no reflection) of the packet bytes as the last byte. Every result of
// ReceiveByte, every packet the model completes, overflow of the 512-byte
// packet and the CRC verdict must agree; a packet framed again decodes to
// the same bytes.
//
// Then the input drives a time module master (RtcMasterModule) through
// exchanges on memory port buffers, on a clock stepped by hand. It is a list
// of steps, each a header byte and its bytes:
//   0xxxxxxx n, n bytes   the module's answer to the request just sent;
//                         bit 6: the bytes are a packet's contents, which the
//                         step frames with their CRC; bit 5: the bytes are
//                         left waiting in the port without a step of the
//                         master (the next answer follows them);
//   1pp000xx ...          00 n, n bytes: bytes for tunnelled port pp to send;
//                         01: the response time runs out; 10: the time
//                         request falls due; 11: one more step of the master.
// Every frame the master sends must be a whole packet with a right CRC,
// marked as from the master, of at most its packet size, made of whole
// payloads the master sends; the times handed on must be real times after
// 2012; the debug text and the queue of waiting packets stay bounded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "coprocessor/module/Crc8.h"
#include "coprocessor/module/Packet.h"
#include "coprocessor/module/Payload.h"
#include "coprocessor/module/RtcMasterModule.h"
#include "coprocessor/module/Slip.h"
#include "port/Port.h"
#include "port/buffer/IoBuffer.h"
#include "port/serial/SerialPortConfTemplate.h"
#include "MemoryPort.h"
#include "SteppedClock.h"
#include "system/time/Clock.h"
#include "FuzzSteps.h"

namespace {

using ByteVector = std::vector<uint8_t>;
using protocol::Qv7::RtcMasterModule;
namespace slip = protocol::Qv7::slip;
namespace payload = protocol::Qv7::payload;

// Packet sizes of the module link.
constexpr uint32_t PacketCapacity = 30;
constexpr uint32_t ReceiveCapacity = 512;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_module_packets: %s\n", what);
    std::abort();
}

// ---- The model of the framing ----

// The direct CRC-8 of the link, bit by bit from the polynomial.
uint8_t ReferenceCrc8(const uint8_t* data, std::size_t n)
{
    uint8_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x85) : static_cast<uint8_t>(crc << 1);
    }
    return crc;
}

// What a receiver of the framing makes of one line byte.
struct FramingModel {
    ByteVector packet;
    bool escape = false;
    bool overflow = false;
    uint32_t capacity;

    explicit FramingModel(uint32_t c) : capacity(c) {}

    void Reset()
    {
        packet.clear();
        escape = false;
        overflow = false;
    }
    // The ReceiveByte result the byte must give.
    int Take(uint8_t byte)
    {
        using P = protocol::Qv7::Packet<uint8_t, 0>;
        if (!escape && byte == slip::End)
            return packet.empty() && !overflow ? P::EmptyEnd : P::Complete;
        if (!escape && byte == slip::Esc) {
            escape = true;
            return P::EscapeSeen;
        }
        if (escape) {
            escape = false;
            if (byte == slip::EscEnd)
                byte = slip::End;
            else if (byte == slip::EscEsc)
                byte = slip::Esc;
        }
        if (packet.size() >= capacity) {
            overflow = true;
            return P::Full;
        }
        packet.push_back(byte);
        return P::Stored;
    }
    // The CRC verdict: -3 empty, -1 wrong, 0 right.
    int Crc() const
    {
        if (packet.empty())
            return -3;
        return ReferenceCrc8(packet.data(), packet.size() - 1) == packet.back() ? 0 : -1;
    }
};

// The line of a packet: END, the bytes escaped, END.
ByteVector Frame(const ByteVector& packet)
{
    ByteVector line;
    slip::Encode(packet.data(), static_cast<uint32_t>(packet.size()), [&line](uint8_t b) { line.push_back(b); });
    return line;
}

// Receives lines only; reads no payloads.
class LineSink : public protocol::Qv7::Qv7Module<uint8_t> {
public:
    void WriteByte(uint8_t) override {}
    unsigned Payload(uint8_t) override { return 1; }
    void RequestIdentification(bool) override {}
    void MarkNack() override {}
    PacketType* OutgoingPacket(uint32_t) override { return nullptr; }
    PacketType& IncomingPacket() override { Fail("no incoming packet"); }
    log4cxx::LoggerPtr& GetLogger() override { return logger; }
    const log4cxx::LoggerPtr& GetLogger() const override { return logger; }
    void Idle() override {}
    void ProcessSendExtra() override {}

    log4cxx::LoggerPtr logger;
};

using ReceivePacket = protocol::Qv7::Packet<uint8_t, 0>;

// Feeds line to a packet and to the model; answers the packets completed.
std::vector<ByteVector> Receive(ReceivePacket& packet, const uint8_t* line, std::size_t size, uint32_t capacity)
{
    FramingModel model(capacity);
    std::vector<ByteVector> packets;
    packet.Reset(false);
    for (std::size_t i = 0; i < size; ++i) {
        const int expected = model.Take(line[i]);
        const int got = packet.ReceiveByte(line[i]);
        if (got != expected)
            Fail("ReceiveByte differs from the framing");
        if (got == ReceivePacket::Full && !packet.IsOverflowed())
            Fail("a full packet does not say so");
        if (got != ReceivePacket::Complete)
            continue;
        const auto& buffer = packet.GetBuffer();
        if (packet.IsOverflowed() != model.overflow || buffer.GetLength() != model.packet.size()
            || !std::equal(model.packet.begin(), model.packet.end(), buffer.GetData()))
            Fail("a received packet differs from the framing's");
        if (!model.overflow) {
            if (packet.CheckCrc() != model.Crc())
                Fail("the CRC verdict differs from the direct CRC-8");
            packets.push_back(model.packet);
        }
        packet.Reset(false);
        model.Reset();
    }
    return packets;
}

// ---- The master ----

using kavex::fuzz::MemoryPort;

// Takes everything a buffer holds.
ByteVector Take(Gateway::Port::Buffer& buffer)
{
    ByteVector bytes;
    while (!buffer.IsEmpty())
        bytes.push_back(static_cast<uint8_t>(buffer.Pop()));
    return bytes;
}

class Master : public RtcMasterModule<uint8_t> {
public:
    Master(MemoryPort& link, const std::vector<MemoryPort*>& ports)
        : RtcMasterModule(PacketCapacity, ReceiveCapacity)
        , m_link(link)
        , m_ports(ports)
        , m_logger(log4cxx::Logger::getLogger("fuzz.module"))
        , m_moduleLogger(log4cxx::Logger::getLogger("fuzz.module.RtcSlave"))
    {
        protocol::Qv7::Qv7RtcModuleConf::Init conf;
        conf.gpsPort = 1;
        Configure(&conf);
    }

    log4cxx::LoggerPtr& GetLogger() override { return m_logger; }
    const log4cxx::LoggerPtr& GetLogger() const override { return m_logger; }
    Gateway::Port::IoBuffer* GetLinkIoBuffer() override { return m_link.GetIoBuffer(); }
    std::size_t DebugLineLength() const { return m_debugLine.size(); }

protected:
    void TimeSyncToCore(const ptime& moduleTime, const ptime&, const ptime&, bool) override
    {
        if (moduleTime.is_special() || moduleTime.date().year() <= 2012)
            Fail("a time handed on that is no time after 2012");
    }
    log4cxx::LoggerPtr& GetModuleLogger() override { return m_moduleLogger; }
    Gateway::Port::Port* GetVirtualPort(uint32_t index) override
    {
        return index < m_ports.size() ? m_ports[index] : nullptr;
    }
    uint32_t GetVirtualPortCount() override { return static_cast<uint32_t>(m_ports.size()); }
    time_duration GetSyncInterval() override { return boost::posix_time::milliseconds(333); }
    void LowPower() override {}

private:
    MemoryPort& m_link;
    std::vector<MemoryPort*> m_ports;
    log4cxx::LoggerPtr m_logger;
    log4cxx::LoggerPtr m_moduleLogger;
};

// The size of a payload the master sends, from the payload's first bytes;
// 0 for a code the master does not send.
std::size_t MasterPayloadSize(const ByteVector& packet, std::size_t at)
{
    switch (packet[at]) {
    case payload::POLL:
    case payload::GET_TIME:
    case payload::GET_IDENTIFICATION:
        return 1;
    case payload::COM_PORT_CONFIG:
        return payload::ComPortConfigSize;
    case payload::GPS_PORT_CONFIG:
        return payload::GpsPortConfigSize;
    case payload::COM_PORT_DATA:
        return at + 2 < packet.size() ? payload::ComPortDataHeaderSize + packet[at + 2] : 0;
    default:
        return 0;
    }
}

// What the master wrote on the line: whole packets only.
void CheckSent(const ByteVector& line)
{
    LineSink sink;
    ReceivePacket packet(&sink, 4096);
    std::size_t frames = 0;
    for (const ByteVector& sent : Receive(packet, line.data(), line.size(), 4096)) {
        ++frames;
        if (sent.size() < 2 || sent.size() > PacketCapacity)
            Fail("a sent packet of a size the master does not send");
        if (ReferenceCrc8(sent.data(), sent.size() - 1) != sent.back())
            Fail("a sent packet with a wrong CRC");
        if ((sent[0] & 0x08) == 0)
            Fail("a sent packet not marked as the master's");
        std::size_t at = 1;
        while (at + 1 < sent.size()) {
            const std::size_t size = MasterPayloadSize(sent, at);
            if (size == 0 || at + size > sent.size() - 1)
                Fail("a sent packet with a payload the master does not send");
            at += size;
        }
    }
    if (!line.empty() && (line.front() != slip::End || line.back() != slip::End || frames == 0))
        Fail("the master wrote bytes outside a frame");
}

kavex::fuzz::SteppedClock g_clock;

// A block of the input as bytes of their own.
ByteVector Block(FuzzSteps& steps, std::size_t n)
{
    const auto block = steps.Bytes(n);
    return ByteVector(block.first, block.first + block.second);
}

void RunMaster(const uint8_t* data, std::size_t size)
{
    g_clock.SetSeconds(1678867542);  // 2023-03-15 08:05:42 UTC
    MemoryPort link;
    std::vector<std::unique_ptr<MemoryPort>> ports;
    std::vector<MemoryPort*> portList;
    using SerialSetup = libcpp::Configuration::SerialPortConf;
    ports.push_back(std::make_unique<MemoryPort>(std::make_unique<SerialSetup>(3, 9600, 8, 2, 1, 0, false)));
    ports.push_back(std::make_unique<MemoryPort>(std::make_unique<SerialSetup>(4, 19200, 7, 1, 2, 0, false)));
    ports.push_back(std::make_unique<MemoryPort>(std::make_unique<SerialSetup>(5, 115200, 8, 0, 1, 2, false)));
    for (auto& port : ports)
        portList.push_back(port.get());
    Master master(link, portList);

    // Sends the next request unless one waits for its answer.
    auto request = [&] {
        if (master.GetState() != Master::WaitingForResponse) {
            g_clock.AdvanceMs(11);  // past the pause between exchanges
            master.Process();
        }
    };

    FuzzSteps steps{data, size};
    int exchanges = 0;
    while (steps.More() && exchanges < 256) {
        const uint8_t header = steps.Byte();
        if ((header & 0x80) == 0) {
            ++exchanges;
            request();
            ByteVector bytes = Block(steps, steps.Byte());
            if (header & 0x40) {
                bytes.push_back(ReferenceCrc8(bytes.data(), bytes.size()));
                bytes = Frame(bytes);
            }
            for (uint8_t byte : bytes)
                link.In().Push(byte);
            if ((header & 0x20) == 0)
                master.Process();
        } else {
            switch (header & 0x03) {
            case 0: {
                MemoryPort& port = *ports[((header >> 5) & 0x03) % ports.size()];
                for (uint8_t byte : Block(steps, steps.Byte()))
                    port.Out().Push(byte);
                break;
            }
            case 1:
                request();
                g_clock.AdvanceMs(501);
                if (master.Process() != Master::ResponseTimeout)
                    Fail("the response time ran out without a timeout");
                break;
            case 2:
                g_clock.AdvanceMs(10001);
                break;
            default:
                master.Process();
                break;
            }
        }
        CheckSent(Take(link.Out()));
        for (auto& port : ports)
            Take(port->In());
        if (master.DebugLineLength() > RtcMasterModule<uint8_t>::DebugLineLimit + 255)
            Fail("the debug text grows without bound");
        // A configuration adds at most two packets to a queue below its limit.
        if (master.QueuedPackets() > RtcMasterModule<uint8_t>::MaxQueuedConfiguration + 2)
            Fail("the packets waiting to be sent grow without bound");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    Gateway::System::SetClock(&g_clock);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192)
        return 0;
    // The framing: the input as one line.
    {
        LineSink sink;
        ReceivePacket packet(&sink, ReceiveCapacity);
        for (const ByteVector& received : Receive(packet, data, size, ReceiveCapacity)) {
            // Framed again, the packet's line gives back the same packet.
            const ByteVector line = Frame(received);
            ReceivePacket again(&sink, ReceiveCapacity);
            const std::vector<ByteVector> back = Receive(again, line.data(), line.size(), ReceiveCapacity);
            if (received.empty() ? !back.empty() : (back.size() != 1 || back[0] != received))
                Fail("a packet framed again decodes to other bytes");
            if (!received.empty()
                && protocol::Qv7::Crc8(received.data(), static_cast<uint32_t>(received.size()))
                       != ReferenceCrc8(received.data(), received.size()))
                Fail("CRC-8 differs from the direct CRC-8");
        }
    }
    RunMaster(data, size);
    return 0;
}
