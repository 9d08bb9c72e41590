#pragma once
// A SPA-Bus relay on the far side of a pseudo-terminal, written from the
// protocol's frames: it checks each request's checksum, answers reads of its
// data items and event buffer, acknowledges writes, and records the time
// broadcasts to address "900". Its checksum is its own (RelaySum).
#include <cctype>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "PtyPair.h"

namespace kavex::test::spabus {

// XOR of the 7-bit bytes as two uppercase hexadecimal digits.
inline std::string RelaySum(const std::string& body)
{
    unsigned x = 0;
    for (char c : body)
        x ^= static_cast<unsigned>(c) & 0x7Fu;
    const char* hex = "0123456789ABCDEF";
    return {hex[x >> 4], hex[x & 15]};
}

// A reply line as the relay sends it: LF, the body with its checksum, CR LF.
inline std::string RelayReply(const std::string& body) { return "\n" + body + RelaySum(body) + "\r\n"; }

class RelaySimulator {
public:
    RelaySimulator(PtyPair& line, std::string address) : m_line(line), m_address(std::move(address)) {}

    // Reads what arrived (waiting up to waitMs) and answers every complete
    // request. Answers the number of requests answered.
    int Serve(int waitMs = 1)
    {
        m_pending += m_line.Receive(1, waitMs);
        int answered = 0;
        for (std::size_t cr = m_pending.find('\r'); cr != std::string::npos; cr = m_pending.find('\r')) {
            std::string frame = m_pending.substr(0, cr);
            m_pending.erase(0, cr + 1);
            const std::size_t start = frame.rfind('>');
            if (start == std::string::npos || frame.size() - start < 4) {
                ++badFrames;
                continue;
            }
            frame.erase(0, start);
            const std::string body = frame.substr(0, frame.size() - 2);
            if (RelaySum(body) != frame.substr(frame.size() - 2)) {
                ++badFrames;
                continue;
            }
            answered += Handle(body) ? 1 : 0;
        }
        return answered;
    }

    // Data items by channel, category and number ("1I3"), as text.
    std::map<std::string, std::string> items;
    // Event replies handed out one per event read, then empty data.
    std::deque<std::string> eventReplies;
    std::vector<std::string> reads;       // every read request body after the slave number
    std::vector<std::string> writes;      // every write to this relay, after 'W'
    std::vector<std::string> broadcasts;  // the data of every time broadcast
    int badFrames = 0;

private:
    bool Handle(const std::string& body)
    {
        std::size_t i = 1;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])))
            ++i;
        const std::string address = body.substr(1, i - 1);
        if (i >= body.size())
            return false;
        const char function = body[i];
        const std::string rest = body.substr(i + 1, body.size() - i - 2);  // without the closing ':'
        if (address == "900" && function == 'W') {
            if (rest.rfind("D:", 0) == 0)
                broadcasts.push_back(rest.substr(2));
            return false;
        }
        if (address != m_address)
            return false;
        if (function == 'W') {
            writes.push_back(rest);
            Answer('A', "");
            return true;
        }
        reads.push_back(rest);
        // Channel digits, category letter, then number or first/last.
        std::size_t p = 0;
        while (p < rest.size() && std::isdigit(static_cast<unsigned char>(rest[p])))
            ++p;
        const std::string channel = rest.substr(0, p);
        const char category = p < rest.size() ? rest[p] : '?';
        const std::string numbers = p + 1 < rest.size() ? rest.substr(p + 1) : "";
        if (category == 'L' || category == 'B') {
            std::string events;
            if (!eventReplies.empty()) {
                events = eventReplies.front();
                eventReplies.pop_front();
            }
            Answer('D', events);
            return true;
        }
        const std::size_t slash = numbers.find('/');
        const int first = std::stoi(numbers.substr(0, slash));
        const int last = slash == std::string::npos ? first : std::stoi(numbers.substr(slash + 1));
        std::string data;
        for (int n = first; n <= last; ++n) {
            const auto item = items.find(channel + category + std::to_string(n));
            if (item == items.end()) {
                Answer('N', "");
                return true;
            }
            data += (n == first ? "" : "/") + item->second;
        }
        Answer('D', data);
        return true;
    }

    void Answer(char letter, const std::string& data)
    {
        const std::string body = "<" + m_address + letter + (letter == 'D' ? ":" + data : "") + ":";
        m_line.Send(RelayReply(body));
    }

    PtyPair& m_line;
    std::string m_address;
    std::string m_pending;
};

} // namespace kavex::test::spabus
