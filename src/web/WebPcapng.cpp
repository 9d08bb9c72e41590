#include "web/WebPcapng.h"

#include <cstring>
#include <map>

namespace Gateway::Web {

namespace {

using Chunk = Gateway::Port::TrafficRecorder::Chunk;

void Put16(std::string& out, uint16_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
void Put32(std::string& out, uint32_t v)
{
    Put16(out, static_cast<uint16_t>(v & 0xFFFF));
    Put16(out, static_cast<uint16_t>(v >> 16));
}
void Big16(std::string& out, uint16_t v)
{
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}
void Big32(std::string& out, uint32_t v)
{
    Big16(out, static_cast<uint16_t>(v >> 16));
    Big16(out, static_cast<uint16_t>(v & 0xFFFF));
}
void Pad4(std::string& out)
{
    while (out.size() % 4 != 0)
        out += '\0';
}
// A pcapng option (code, value padded to 4 bytes).
void Option(std::string& out, uint16_t code, const std::string& value)
{
    Put16(out, code);
    Put16(out, static_cast<uint16_t>(value.size()));
    out += value;
    Pad4(out);
}
// A block: type, total length, body, total length.
void Block(std::string& out, uint32_t type, const std::string& body)
{
    const auto total = static_cast<uint32_t>(12 + body.size());
    Put32(out, type);
    Put32(out, total);
    out += body;
    Put32(out, total);
}

uint16_t Checksum(const std::string& bytes, std::size_t from, std::size_t size, uint32_t sum = 0)
{
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += (static_cast<uint8_t>(bytes[from + i]) << 8) | static_cast<uint8_t>(bytes[from + i + 1]);
    if (size % 2 != 0)
        sum += static_cast<uint8_t>(bytes[from + size - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

constexpr uint32_t kGateway = 0x7F000001;  // 127.0.0.1
constexpr uint32_t kPeer = 0x7F000002;     // 127.0.0.2
constexpr uint8_t kSyn = 0x02, kAck = 0x10, kPsh = 0x08;

// One TCP connection of the export: its ends and each direction's next
// sequence number.
struct Stream {
    uint32_t clientAddress = 0, serverAddress = 0;
    uint16_t clientPort = 0, serverPort = 0;
    uint32_t clientSeq = 1000, serverSeq = 5000;
    bool open = false;
    std::string pending[2];  // bytes of a frame begun, from client (0) and server (1)
};

class Writer {
public:
    std::string file;
    std::size_t frames = 0;

    void Segment(Stream& s, bool fromClient, uint8_t flags, const std::string& payload, int64_t timeUs)
    {
        std::string packet;
        // Ethernet: locally administered addresses, IPv4.
        const char client[6] = {0x02, 0, 0, 0, 0, 1}, server[6] = {0x02, 0, 0, 0, 0, 2};
        packet.append(fromClient ? server : client, 6);
        packet.append(fromClient ? client : server, 6);
        Big16(packet, 0x0800);
        const std::size_t ip = packet.size();
        const auto ipLength = static_cast<uint16_t>(20 + 20 + payload.size());
        packet += static_cast<char>(0x45);
        packet += '\0';
        Big16(packet, ipLength);
        Big16(packet, static_cast<uint16_t>(m_ipId++));
        Big16(packet, 0x4000);  // don't fragment
        packet += static_cast<char>(64);
        packet += static_cast<char>(6);
        Big16(packet, 0);
        const uint32_t source = fromClient ? s.clientAddress : s.serverAddress;
        const uint32_t destination = fromClient ? s.serverAddress : s.clientAddress;
        Big32(packet, source);
        Big32(packet, destination);
        const uint16_t ipSum = Checksum(packet, ip, 20);
        packet[ip + 10] = static_cast<char>(ipSum >> 8);
        packet[ip + 11] = static_cast<char>(ipSum & 0xFF);
        const std::size_t tcp = packet.size();
        Big16(packet, fromClient ? s.clientPort : s.serverPort);
        Big16(packet, fromClient ? s.serverPort : s.clientPort);
        uint32_t& seq = fromClient ? s.clientSeq : s.serverSeq;
        const uint32_t ack = fromClient ? s.serverSeq : s.clientSeq;
        Big32(packet, seq);
        Big32(packet, (flags & kAck) != 0 ? ack : 0);
        packet += static_cast<char>(0x50);
        packet += static_cast<char>(flags);
        Big16(packet, 65535);
        Big16(packet, 0);
        Big16(packet, 0);
        packet += payload;
        // The checksum over the pseudo header and the segment.
        const auto tcpLength = static_cast<uint16_t>(20 + payload.size());
        const uint32_t pseudo = (source >> 16) + (source & 0xFFFF) + (destination >> 16) + (destination & 0xFFFF) + 6 +
                                tcpLength;
        const uint16_t tcpSum = Checksum(packet, tcp, tcpLength, pseudo);
        packet[tcp + 16] = static_cast<char>(tcpSum >> 8);
        packet[tcp + 17] = static_cast<char>(tcpSum & 0xFF);
        seq += static_cast<uint32_t>(payload.size()) + ((flags & kSyn) != 0 ? 1 : 0);

        std::string body;
        Put32(body, 0);  // interface 0
        const auto us = static_cast<uint64_t>(timeUs < 0 ? 0 : timeUs);
        Put32(body, static_cast<uint32_t>(us >> 32));
        Put32(body, static_cast<uint32_t>(us & 0xFFFFFFFF));
        Put32(body, static_cast<uint32_t>(packet.size()));
        Put32(body, static_cast<uint32_t>(packet.size()));
        body += packet;
        Pad4(body);
        Block(file, 6, body);
    }

    void Open(Stream& s, int64_t timeUs)
    {
        if (s.open)
            return;
        s.open = true;
        Segment(s, true, kSyn, {}, timeUs);
        Segment(s, false, kSyn | kAck, {}, timeUs);
        Segment(s, true, kAck, {}, timeUs);
    }

private:
    uint32_t m_ipId = 1;
};

// The length of the frame that begins the bytes (0 while its header is not
// all there); -1 when they begin with no frame of the family.
long FrameLength(FrameFamily family, const std::string& b)
{
    if (family == FrameFamily::Iec104) {
        if (b.empty())
            return 0;
        if (static_cast<uint8_t>(b[0]) != 0x68)
            return -1;
        if (b.size() < 2)
            return 0;
        const auto length = static_cast<uint8_t>(b[1]);
        return length >= 4 ? 2 + length : -1;
    }
    if (b.size() < 6)
        return 0;
    if (b[2] != 0 || b[3] != 0)
        return -1;
    const long length = (static_cast<uint8_t>(b[4]) << 8) | static_cast<uint8_t>(b[5]);
    return length >= 2 && length <= 254 ? 6 + length : -1;
}

} // namespace

std::string TrafficPcapng(const PcapngSource& source, const std::vector<Chunk>& chunks, std::size_t* framesOut,
                          std::size_t* droppedOut)
{
    const bool known = source.family == FrameFamily::Iec104 || source.family == FrameFamily::ModbusTcp;
    const uint16_t wellKnown = source.family == FrameFamily::Iec104 ? 2404 : 502;
    Writer writer;
    std::size_t dropped = 0;
    std::map<const Gateway::Port::Port*, Stream> streams;
    std::string packets;
    for (const Chunk& chunk : chunks) {
        if (!known)
            break;
        auto found = streams.find(chunk.port);
        if (found == streams.end()) {
            Stream s;
            uint16_t number = 0;
            for (std::size_t i = 0; i < source.ports.size(); ++i)
                if (source.ports[i] == chunk.port)
                    number = static_cast<uint16_t>(i);
            s.clientAddress = source.gatewayIsClient ? kGateway : kPeer;
            s.serverAddress = source.gatewayIsClient ? kPeer : kGateway;
            s.clientPort = static_cast<uint16_t>(49152 + number);
            s.serverPort = wellKnown;
            found = streams.emplace(chunk.port, s).first;
        }
        Stream& s = found->second;
        // The gateway reads what its peer wrote.
        const bool fromClient = chunk.in != source.gatewayIsClient;
        std::string& pending = s.pending[fromClient ? 0 : 1];
        if (chunk.stored < chunk.length) {
            // Bytes not kept: the frame they belong to cannot be rebuilt.
            ++dropped;
            pending.clear();
            continue;
        }
        pending.append(reinterpret_cast<const char*>(chunk.bytes), chunk.stored);
        for (;;) {
            const long length = FrameLength(source.family, pending);
            if (length < 0) {
                // Not at a frame's start: what was begun is left out.
                ++dropped;
                pending.clear();
                break;
            }
            if (length == 0 || pending.size() < static_cast<std::size_t>(length))
                break;
            writer.Open(s, chunk.timeUs);
            writer.Segment(s, fromClient, kPsh | kAck, pending.substr(0, static_cast<std::size_t>(length)),
                           chunk.timeUs);
            ++writer.frames;
            pending.erase(0, static_cast<std::size_t>(length));
        }
    }
    std::string out;
    // Section header: byte-order magic, version 1.0, length unknown.
    std::string shb;
    Put32(shb, 0x1A2B3C4D);
    Put16(shb, 1);
    Put16(shb, 0);
    Put32(shb, 0xFFFFFFFF);
    Put32(shb, 0xFFFFFFFF);
    std::string comment = source.comment;
    if (!known)
        comment += (comment.empty() ? "" : "; ") + std::string("no IEC 104 or Modbus TCP line: no frames");
    if (dropped > 0)
        comment += (comment.empty() ? "" : "; ") + std::to_string(dropped) + " reads not kept whole left out";
    // Always said, 0 too: a reader sees that the file is whole.
    comment += (comment.empty() ? "" : "; ") + std::to_string(source.overwritten) +
               " earlier reads and writes overwritten in the recorder before the export (not in this file)";
    if (!comment.empty())
        Option(shb, 1, comment);
    Option(shb, 4, "kavex-gw");
    Put32(shb, 0);  // end of options
    Block(out, 0x0A0D0D0A, shb);
    // Interface: Ethernet, no snapshot limit, microseconds.
    std::string idb;
    Put16(idb, 1);
    Put16(idb, 0);
    Put32(idb, 0);
    Option(idb, 9, std::string(1, '\x06'));
    Put32(idb, 0);
    Block(out, 1, idb);
    out += writer.file;
    if (framesOut != nullptr)
        *framesOut = writer.frames;
    if (droppedOut != nullptr)
        *droppedOut = dropped;
    return out;
}

} // namespace Gateway::Web
