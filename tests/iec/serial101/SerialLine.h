#pragma once
// A serial line between two stations made of two pseudo-terminal pairs: our
// station's serial port opens one slave side, the peer (lib60870-C or the
// test itself) the other, and the test joins the two master sides. Every
// octet crosses the test, which cuts the stream of each direction into
// FT1.2 frames, records them, counts the octets and may alter or hold back a
// frame on its way, as a disturbed line or a peer with its own mind would.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "iec/ft12/Ft12.h"
#include "iec/ft12/Ft12Stream.h"

namespace kavex::test::iec {

class SerialLine {
public:
    enum Side { FromUs = 0, FromPeer = 1 };

    struct Passed {
        Side side;
        std::vector<uint8_t> octets;
        std::chrono::steady_clock::time_point at;  // when it crossed
    };

    explicit SerialLine(uint32_t addressLength = 1)
        : m_scanners{Iec::Ft12::StreamScanner(addressLength), Iec::Ft12::StreamScanner(addressLength)}
    {
        Open(m_ours);
        Open(m_peers);
    }
    ~SerialLine()
    {
        for (End* end : {&m_ours, &m_peers}) {
            ::close(end->master);
            ::close(end->slave);
        }
    }
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // The device our station's port opens, and the one the peer opens.
    const std::string& OurPath() const { return m_ours.path; }
    const std::string& PeerPath() const { return m_peers.path; }

    // Moves whole frames each way. A frame on its way passes the filter,
    // which may change it or hold it back (answer false).
    void Pump()
    {
        Move(m_ours, m_peers, FromUs);
        Move(m_peers, m_ours, FromPeer);
    }

    // The test as a raw peer: octets straight to our station's port, past
    // the record.
    void SendToUs(const std::vector<uint8_t>& octets) { Write(m_ours.master, octets); }

    // The frames one side sent, in order.
    std::vector<std::vector<uint8_t>> Frames(Side side) const
    {
        std::vector<std::vector<uint8_t>> out;
        for (const Passed& p : passed)
            if (p.side == side)
                out.push_back(p.octets);
        return out;
    }
    void Forget()
    {
        passed.clear();
        octets[0] = octets[1] = 0;
        frames[0] = frames[1] = 0;
    }

    std::function<bool(Side, std::vector<uint8_t>&)> filter;
    std::vector<Passed> passed;
    // Octets and frames that crossed each way (after the filter).
    uint64_t octets[2] = {0, 0};
    uint64_t frames[2] = {0, 0};
    // Octets a side sent that started no frame.
    uint64_t stray[2] = {0, 0};

private:
    struct End {
        int master = -1;
        int slave = -1;
        std::string path;
    };

    static void Open(End& end)
    {
        char name[256] = {};
        if (::openpty(&end.master, &end.slave, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        end.path = name;
        termios raw{};
        ::tcgetattr(end.slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(end.slave, TCSANOW, &raw);
        ::fcntl(end.master, F_SETFL, ::fcntl(end.master, F_GETFL) | O_NONBLOCK);
    }
    static void Write(int fd, const std::vector<uint8_t>& octets)
    {
        std::size_t done = 0;
        while (done < octets.size()) {
            const ssize_t n = ::write(fd, octets.data() + done, octets.size() - done);
            if (n <= 0)
                throw std::runtime_error("pty write failed");
            done += static_cast<std::size_t>(n);
        }
    }
    void Move(End& from, End& to, Side side)
    {
        uint8_t block[4096];
        std::vector<Iec::Ft12::FoundFrame> found;
        for (;;) {
            const ssize_t n = ::read(from.master, block, sizeof block);
            if (n <= 0)
                break;
            stray[side] += m_scanners[side].Feed(block, static_cast<std::size_t>(n), found);
        }
        for (auto& f : found) {
            if (filter && !filter(side, f.octets))
                continue;
            Write(to.master, f.octets);
            octets[side] += f.octets.size();
            ++frames[side];
            passed.push_back({side, std::move(f.octets), std::chrono::steady_clock::now()});
        }
    }

    End m_ours;
    End m_peers;
    Iec::Ft12::StreamScanner m_scanners[2];
};

// An FT1.2 frame's control octet (none for the single character).
inline int ControlOf(const std::vector<uint8_t>& frame)
{
    if (frame.empty() || frame[0] == Iec::Ft12::kSingleAck)
        return -1;
    return frame[0] == Iec::Ft12::kFixedStart ? frame[1] : frame[4];
}

// The frame again with another control octet and its checksum mended.
inline void SetControl(std::vector<uint8_t>& frame, uint8_t control)
{
    const std::size_t at = frame[0] == Iec::Ft12::kFixedStart ? 1 : 4;
    const std::size_t cs = frame.size() - 2;
    frame[at] = control;
    frame[cs] = Iec::Ft12::Checksum(frame.data() + at, cs - at);
}

} // namespace kavex::test::iec
