#pragma once
// The RTC/GPS time module, played on the far end of a pseudo-terminal pair:
// it reads the gateway's frames, checks their CRC, and answers each with one
// packet: its identification when asked, its time when asked, the bytes its
// three serial ports received, or an ACK. It records the port and GPS
// configuration it was given and the bytes the gateway sent to each port.
// Written from the link's description, independently of the code under test.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "ModuleTestBytes.h"
#include "PtyPair.h"

namespace kavex::test::module {

class ModuleSimulator {
public:
    struct PortConfig {
        uint32_t baud;
        uint8_t parity, dataBits, stopBits;
        bool operator==(const PortConfig& o) const
        {
            return baud == o.baud && parity == o.parity && dataBits == o.dataBits && stopBits == o.stopBits;
        }
    };

    ModuleSimulator(PtyPair& pty, uint8_t softwareVersion) : version(softwareVersion), m_pty(pty) {}

    // Waits for the next frame from the gateway and answers it; false when
    // none came in time.
    bool AnswerNext(int timeoutMs = 2000)
    {
        ByteVector packet;
        if (!ReadFrame(packet, timeoutMs))
            return false;
        const ByteVector answer = Answer(packet);
        m_pty.Send(std::string(answer.begin(), answer.end()));
        return true;
    }

    uint8_t version;
    // The time the module reports, read when it answers.
    std::function<boost::posix_time::ptime()> clock;
    bool gpsValid = true;

    ByteVector firstLine;                         // the raw bytes of the first frame
    std::map<uint8_t, PortConfig> portConfigs;    // module port -> configuration
    int gpsPortKind = -1;
    int timeRequests = 0;
    std::map<uint8_t, ByteVector> fromGateway;    // module port -> bytes to send on it
    std::map<uint8_t, std::deque<uint8_t>> toGateway;  // module port -> bytes it received

private:
    bool ReadFrame(ByteVector& packet, int timeoutMs)
    {
        for (;;) {
            // A frame: END, at least one byte, END.
            std::size_t start = 0;
            while (start < m_raw.size() && m_raw[start] == '\xC0')
                ++start;
            const std::size_t end = m_raw.find('\xC0', start);
            if (start < m_raw.size() && end != std::string::npos) {
                if (firstLine.empty())
                    firstLine.assign(m_raw.begin() + start - 1, m_raw.begin() + end + 1);
                packet = Unescape(m_raw.substr(start, end - start));
                m_raw.erase(0, end + 1);
                EXPECT_GE(packet.size(), 2u);
                EXPECT_EQ(ReferenceCrc8(ByteVector(packet.begin(), packet.end() - 1)), packet.back());
                packet.pop_back();
                return true;
            }
            const std::string more = m_pty.Receive(1, timeoutMs);
            if (more.empty())
                return false;
            m_raw += more;
        }
    }

    static ByteVector Unescape(const std::string& bytes)
    {
        ByteVector out;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            uint8_t b = static_cast<uint8_t>(bytes[i]);
            if (b == 0xDB && i + 1 < bytes.size()) {
                const uint8_t next = static_cast<uint8_t>(bytes[++i]);
                b = next == 0xDC ? 0xC0 : next == 0xDD ? 0xDB : next;
            }
            out.push_back(b);
        }
        return out;
    }

    ByteVector Answer(const ByteVector& request)
    {
        EXPECT_EQ(0x08, request[0] & 0x08) << "header of a master packet";
        ByteVector answer{0x00};
        for (std::size_t k = 1; k < request.size();) {
            const uint8_t code = request[k];
            switch (code) {
            case 0x99:
                answer.insert(answer.end(), {0x01, 0xCC, version});
                k += 1;
                break;
            case 0x11:
                k += 1;
                break;
            case 0x15: {
                const uint32_t baud = request[k + 2] | (request[k + 3] << 8) | (request[k + 4] << 16) |
                                      (static_cast<uint32_t>(request[k + 5]) << 24);
                portConfigs[request[k + 1]] = {baud, request[k + 6], request[k + 7], request[k + 8]};
                EXPECT_EQ(0x02, request[k + 9]);
                EXPECT_EQ(0x00, request[k + 10]);
                k += 11;
                break;
            }
            case 0x30:
                gpsPortKind = request[k + 1];
                k += 2;
                break;
            case 0x12: {
                ByteVector& bytes = fromGateway[request[k + 1]];
                const uint8_t n = request[k + 2];
                bytes.insert(bytes.end(), request.begin() + k + 3, request.begin() + k + 3 + n);
                k += 3 + n;
                break;
            }
            case 0x20:
                ++timeRequests;
                AppendTime(answer);
                k += 1;
                break;
            default:
                ADD_FAILURE() << "unexpected payload code " << int(code);
                k = request.size();
            }
        }
        for (auto& [port, bytes] : toGateway) {
            const std::size_t n = std::min<std::size_t>(bytes.size(), 200);
            if (n == 0)
                continue;
            answer.insert(answer.end(), {0x12, port, static_cast<uint8_t>(n)});
            answer.insert(answer.end(), bytes.begin(), bytes.begin() + n);
            bytes.erase(bytes.begin(), bytes.begin() + n);
        }
        if (answer.size() == 1)
            answer.push_back(0xAA);
        return Frame(WithCrc(answer));
    }

    void AppendTime(ByteVector& answer)
    {
        const boost::posix_time::ptime now = clock();
        const auto date = now.date();
        const auto time = now.time_of_day();
        const unsigned ms = static_cast<unsigned>(time.fractional_seconds() / 1000);
        answer.insert(answer.end(), {0x21, static_cast<uint8_t>(date.year() >> 8), static_cast<uint8_t>(date.year()),
                                     static_cast<uint8_t>(date.month()), static_cast<uint8_t>(date.day()),
                                     static_cast<uint8_t>(time.hours()), static_cast<uint8_t>(time.minutes()),
                                     static_cast<uint8_t>(time.seconds()), static_cast<uint8_t>(ms >> 8),
                                     static_cast<uint8_t>(ms)});
        if (version >= 3)
            answer.push_back(gpsValid ? 0x01 : 0x00);
    }

    PtyPair& m_pty;
    std::string m_raw;
};

} // namespace kavex::test::module
