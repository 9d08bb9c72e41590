#pragma once
// The far ends of an IEC 62056-21 readout on a pseudo-terminal, written from
// the standard's messages: a meter that answers a request with its
// identification and an option select with its data message, and a reader
// that reads a meter. The BCC is computed here.
#include <string>
#include <vector>

#include "PtyPair.h"

namespace kavex::test::iec62056 {

// STX, the lines, "!" CR LF ETX and the XOR of every byte after STX up to
// and including ETX.
inline std::string DataMessage(const std::string& lines)
{
    const std::string block = lines + "!\r\n\x03";
    unsigned char bcc = 0;
    for (char c : block)
        bcc = static_cast<unsigned char>(bcc ^ static_cast<unsigned char>(c));
    return "\x02" + block + std::string(1, static_cast<char>(bcc));
}

class MeterSimulator {
public:
    MeterSimulator(PtyPair& line, std::string address, std::string identification, std::string lines)
        : m_line(line), m_address(std::move(address)), m_identification(std::move(identification)),
          m_lines(std::move(lines))
    {
    }

    // Answers every complete message that has arrived (waiting up to
    // waitMs); the number answered.
    int Serve(int waitMs = 1)
    {
        m_pending += m_line.Receive(1, waitMs);
        int answered = 0;
        for (std::size_t lf = m_pending.find('\n'); lf != std::string::npos; lf = m_pending.find('\n')) {
            const std::string message = m_pending.substr(0, lf + 1);
            m_pending.erase(0, lf + 1);
            if (message.rfind("/?", 0) == 0 && message.size() >= 5) {
                requests.push_back(message.substr(2, message.size() - 5));
                if (requests.back() == m_address || requests.back().empty()) {
                    m_line.Send(m_identification);
                    ++answered;
                }
            } else if (message.size() == 6 && message[0] == '\x06') {
                optionSelects.push_back(message);
                m_line.Send(DataMessage(m_lines));
                ++answered;
            }
        }
        return answered;
    }

    std::vector<std::string> requests;       // the addresses asked for
    std::vector<std::string> optionSelects;  // whole messages

private:
    PtyPair& m_line;
    std::string m_address;
    std::string m_identification;
    std::string m_lines;
    std::string m_pending;
};

} // namespace kavex::test::iec62056
