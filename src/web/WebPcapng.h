#pragma once
// The captured traffic of a line as a pcapng file a protocol analyser opens:
// each whole IEC 104 APDU or Modbus TCP ADU the recorder kept becomes one
// TCP segment of an Ethernet/IPv4 packet at the time it was recorded, on
// the protocol's registered server port (2404, 502), so the analyser's own
// dissectors take it. Sequence and acknowledgement numbers follow the bytes
// written, and each port's stream opens with a handshake, so the analyser
// sees no gap.
//
// The gateway stands at 127.0.0.1, its peers at 127.0.0.2; the client side
// of each of the channel's ports gets port 49152 + its number. Bytes the
// recorder did not keep whole (a read longer than it stores) are left out
// together with the frame they cut; the section's comment says how many, and
// how many of the line's reads and writes the recorder no longer held.
// Pure: bytes in, bytes out.
#include <cstdint>
#include <string>
#include <vector>

#include "port/TrafficRecorder.h"
#include "web/WebPageText.h"

namespace Gateway::Web {

struct PcapngSource {
    FrameFamily family = FrameFamily::Unknown;  // Iec104 or ModbusTcp; others give no packets
    bool gatewayIsClient = false;               // a master connects to its device
    std::vector<const Gateway::Port::Port*> ports;  // the channel's ports, in order
    std::string comment;                        // for the section header (channel, protocol)
    // The line's chunks the recorder no longer held (overwritten by newer
    // ones of the same line): said in the section's comment.
    uint64_t overwritten = 0;
};

// The file; frames counts the packets of frames written (handshakes not
// counted), dropped the chunks left out.
std::string TrafficPcapng(const PcapngSource& source, const std::vector<Gateway::Port::TrafficRecorder::Chunk>& chunks,
                          std::size_t* frames = nullptr, std::size_t* dropped = nullptr);

} // namespace Gateway::Web
