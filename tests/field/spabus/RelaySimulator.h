#pragma once
// A SPA-Bus relay on the far side of a line (a pseudo-terminal or a memory
// line), written from the protocol's frames: it checks each request's
// checksum, answers reads of its data items and event buffer, acknowledges
// writes, and records the time broadcasts to address "900". Its checksum is
// its own (RelaySum).
//
// Like a real relay it answers one request after the other: an answer goes
// out when it is ready and the line is free, and each byte takes its time on
// the line (msPerByte, on the process's monotonic clock, which tests fake). The
// misbehaviours of real relays are options for a run of value reads: answer
// late, answer twice, answer with another number of values, answer nothing,
// answer with a bad checksum, send another reply right behind the answer.
#include <algorithm>
#include <cctype>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "PtyPair.h"
#include "system/time/Clock.h"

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

// How the relay misbehaves for the value reads (reads of data items, not of
// the event buffer) numbered first .. first + reads - 1 in the order it gets
// them, retries included (reads < 0: every one from first on); with
// eventReads, for the reads of its event buffer, numbered the same way.
struct RelayMisbehaviour {
    int first = 0;
    int reads = 0;
    long long lateMs = 0;  // the answer is ready this long after the request
    int copies = 1;        // the answer is sent this many times
    int extraValues = 0;   // values added to a data answer (negative: left off)
    bool silent = false;   // no answer at all
    bool badChecksum = false;  // the answer's checksum is wrong
    // A reply body sent right behind the answer, in the same write (another
    // slave's reply, or a stale one of this relay).
    std::string trailer;
    bool eventReads = false;
};

class RelaySimulator {
public:
    using Read = std::function<std::string(int waitMs)>;
    using Write = std::function<void(const std::string&)>;

    RelaySimulator(Read read, Write write, std::string address)
        : m_read(std::move(read)), m_write(std::move(write)), m_address(std::move(address))
    {
    }
    RelaySimulator(PtyPair& line, std::string address)
        : RelaySimulator([&line](int waitMs) { return line.Receive(1, waitMs); },
                         [&line](const std::string& bytes) { line.Send(bytes); }, std::move(address))
    {
    }

    // Reads what arrived (waiting up to waitMs), takes every complete
    // request and sends the answers whose time has come. Answers the number
    // of requests taken that get an answer.
    int Serve(int waitMs = 1)
    {
        m_pending += m_read(waitMs);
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
        Flush();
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
    RelayMisbehaviour misbehaviour;
    long long msPerByte = 0;  // line time: about 1 at 9600 baud
    long long reactionMs = 0;  // every answer is ready this long after its request

private:
    struct Outgoing {
        long long doneMs;  // the last byte is on the line
        std::string bytes;
    };

    // The line's time runs with real time: a step of the wall clock moves
    // no byte.
    static long long NowMs() { return static_cast<long long>(Gateway::System::MonotonicUs() / 1000); }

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
            Answer('A', "", false);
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
        const bool eventRead = category == 'L' || category == 'B';
        const int ordinal = eventRead ? m_eventReads++ : m_valueReads++;
        const RelayMisbehaviour& m = misbehaviour;
        const bool affected = eventRead == m.eventReads && ordinal >= m.first &&
                              (m.reads < 0 || ordinal < m.first + m.reads);
        if (affected && m.silent)
            return false;
        if (eventRead) {
            std::string events;
            if (!eventReplies.empty()) {
                events = eventReplies.front();
                eventReplies.pop_front();
            }
            Answer('D', events, affected);
            return true;
        }
        const std::size_t slash = numbers.find('/');
        const int first = std::stoi(numbers.substr(0, slash));
        const int last = slash == std::string::npos ? first : std::stoi(numbers.substr(slash + 1));
        std::vector<std::string> values;
        for (int n = first; n <= last; ++n) {
            const auto item = items.find(channel + category + std::to_string(n));
            if (item == items.end()) {
                Answer('N', "", affected);
                return true;
            }
            values.push_back(item->second);
        }
        if (affected) {
            for (int extra = m.extraValues; extra > 0; --extra)
                values.push_back(values.back());
            for (int fewer = -m.extraValues; fewer > 0 && values.size() > 1; --fewer)
                values.pop_back();
        }
        std::string data;
        for (const std::string& value : values)
            data += (data.empty() ? "" : "/") + value;
        Answer('D', data, affected);
        return true;
    }

    void Answer(char letter, const std::string& data, bool affected)
    {
        const std::string body = "<" + m_address + letter + (letter == 'D' ? ":" + data : "") + ":";
        std::string bytes = RelayReply(body);
        if (affected && misbehaviour.badChecksum)
            bytes[bytes.size() - 3] = bytes[bytes.size() - 3] == '0' ? '1' : '0';
        if (affected && !misbehaviour.trailer.empty())
            bytes += RelayReply(misbehaviour.trailer);
        const long long ready = NowMs() + reactionMs + (affected ? misbehaviour.lateMs : 0);
        for (int copy = 0; copy < (affected ? misbehaviour.copies : 1); ++copy) {
            const long long start = std::max(ready, m_lineFreeMs);
            m_lineFreeMs = start + static_cast<long long>(bytes.size()) * msPerByte;
            m_out.push_back(Outgoing{m_lineFreeMs, bytes});
        }
    }

    // Sends the answers whose last byte is on the line by now, in order.
    void Flush()
    {
        const long long now = NowMs();
        while (!m_out.empty() && m_out.front().doneMs <= now) {
            m_write(m_out.front().bytes);
            m_out.pop_front();
        }
    }

    Read m_read;
    Write m_write;
    std::string m_address;
    std::string m_pending;
    std::deque<Outgoing> m_out;
    long long m_lineFreeMs = 0;
    int m_valueReads = 0;
    int m_eventReads = 0;
};

} // namespace kavex::test::spabus
