#pragma once
// tshark as the outside judge of the frames the master sent: the frames are
// written as TCP segments into a capture file (Modbus TCP to port 502, RTU
// frames to port 5020 decoded as Modbus RTU over TCP with CRC checking) and
// tshark's Modbus dissectors decode them.
#include <cstdint>
#include <string>
#include <vector>

namespace kavex::test::modbus {

struct TsharkVerdict {
    bool available = false;  // tshark was found
    int modbusFrames = 0;    // frames decoded as Modbus/TCP (Modbus RTU)
    int malformed = 0;       // malformed fields, bad CRCs and expert errors
    std::string output;      // the full decode
};

TsharkVerdict JudgeWithTshark(const std::vector<std::vector<uint8_t>>& frames, bool rtu);

// Two pseudo-terminal pairs whose master sides a thread connects: a serial
// port opens one slave path, the device the other.
class PtyLink {
public:
    PtyLink();
    ~PtyLink();
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;
    const std::string& GatewaySide() const { return m_paths[0]; }
    const std::string& DeviceSide() const { return m_paths[1]; }

private:
    void Relay();
    int m_masters[2] = {-1, -1};
    int m_slaves[2] = {-1, -1};
    std::string m_paths[2];
    int m_stop[2] = {-1, -1};
    void* m_thread = nullptr;
};

} // namespace kavex::test::modbus
