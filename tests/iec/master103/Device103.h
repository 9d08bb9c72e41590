#pragma once
// A small IEC 60870-5-103 protection device for the tests, written from the
// standard's frames and independent of the gateway's code: FT1.2 frames
// with a one-octet link address (fixed: 10 C A CS 16; variable: 68 L L 68
// C A ASDU CS 16), the secondary station's link procedure (reset of the
// frame count bit, class 1 and class 2 polls, user data confirmed with ACK,
// a repeated request answered with the stored reply) and the application
// answers of a relay: a general interrogation answered with its states
// (TI 1, cause 9) and terminated (TI 8, cause 10), a clock synchronisation
// taken and answered with the device's clock (TI 6, cause 8), general
// commands acknowledged (TI 1, cause 20 or 21). Spontaneous ASDUs and
// measurands (class 2) are queued by the test. As a slow or faulty device
// it answers an interrogation late or twice, or not at all, or falls silent.
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace kavex::test::iec103 {

class Device103 {
public:
    using Bytes = std::vector<uint8_t>;

    explicit Device103(uint8_t linkAddress = 5, uint8_t commonAddress = 5)
        : m_link(linkAddress), m_common(commonAddress)
    {
    }

    // The device's double-point indications by FUN and INF (DPI 1 OFF, 2 ON),
    // reported in a general interrogation; a general command to one of them
    // is acknowledged positively and sets it, to any other negatively.
    std::map<std::pair<uint8_t, uint8_t>, uint8_t> states;
    // The causes of the TI 1 ASDUs a general command it carries out is
    // answered with, in order: its acknowledgement (20) by default; relays
    // also report the new state as a remote operation (12) after it or
    // instead, or spontaneously (1).
    std::vector<uint8_t> commandAnswer{20};

    // Takes the octets the master sent; answers every complete frame.
    // Returns the octets to send back.
    Bytes Take(const Bytes& octets)
    {
        m_in.insert(m_in.end(), octets.begin(), octets.end());
        Bytes out;
        if (silent) {
            m_in.clear();
            return out;
        }
        for (;;) {
            Frame f;
            if (!NextFrame(f))
                break;
            Bytes answer = Answer(f);
            if (loseAnswerTo != 0 && (f.control & 0x0F) == loseAnswerTo) {
                loseAnswerTo = 0;
                continue;
            }
            out.insert(out.end(), answer.begin(), answer.end());
        }
        return out;
    }

    // ---- ASDUs the device builds (its own encoding) ----

    // A four-octet time: milliseconds within the minute, minute, hour.
    static void PutTime4(Bytes& a, uint16_t ms, uint8_t minute, uint8_t hour)
    {
        a.push_back(static_cast<uint8_t>(ms & 0xFF));
        a.push_back(static_cast<uint8_t>(ms >> 8));
        a.push_back(minute);
        a.push_back(hour);
    }
    // TI 1: one time-tagged message.
    Bytes TimeTagged(uint8_t cause, uint8_t fun, uint8_t inf, uint8_t dpi, uint16_t ms, uint8_t minute,
                     uint8_t hour) const
    {
        Bytes a{0x01, 0x81, cause, m_common, fun, inf, dpi};
        PutTime4(a, ms, minute, hour);
        a.push_back(0x00);  // SIN
        return a;
    }
    // TI 9: measurands II, words as the device measures them (bits 3-15
    // the value, bit 0 overflow, bit 1 error).
    Bytes Measurands(uint8_t cause, uint8_t fun, uint8_t inf, const std::vector<uint16_t>& words) const
    {
        Bytes a{0x09, static_cast<uint8_t>(words.size()), cause, m_common, fun, inf};
        for (uint16_t w : words) {
            a.push_back(static_cast<uint8_t>(w & 0xFF));
            a.push_back(static_cast<uint8_t>(w >> 8));
        }
        return a;
    }
    // TI 205: one counter with a four-octet time.
    Bytes Counter(uint8_t cause, uint8_t fun, uint8_t inf, uint32_t value, uint16_t ms, uint8_t minute,
                  uint8_t hour) const
    {
        Bytes a{0xCD, 0x81, cause, m_common, fun, inf};
        for (int i = 0; i < 4; ++i)
            a.push_back(static_cast<uint8_t>(value >> (8 * i)));
        PutTime4(a, ms, minute, hour);
        return a;
    }

    void QueueClass1(const Bytes& asdu) { m_class1.push_back(asdu); }
    void QueueClass2(const Bytes& asdu) { m_class2.push_back(asdu); }

    // The device acts on the next request of this function but its answer
    // is lost on the line (0: none).
    uint8_t loseAnswerTo = 0;
    // An interrogation's answer is queued only after this many polls for
    // class 1 or 2 data (a late answer).
    int interrogationLateBy = 0;
    // How often an interrogation's answer (states and termination) is
    // queued (2: the device answers twice).
    int interrogationAnswers = 1;
    // The device answers nothing at all (it has stopped).
    bool silent = false;
    // The device stops (silent) once it has confirmed an interrogation,
    // before it answers it.
    bool silentOnInterrogation = false;
    // The next this many interrogations are confirmed at the link layer and
    // never answered: no value, no termination.
    int interrogationsIgnored = 0;

    // What the device saw.
    std::vector<Bytes> userData;          // every ASDU received, repetitions once
    std::vector<uint8_t> functions;       // the function code of every request
    int repetitions = 0;
    bool resetSeen = false;
    // The seven-octet time of the last clock synchronisation.
    Bytes clock;

private:
    struct Frame {
        bool variable = false;
        uint8_t control = 0;
        uint8_t address = 0;
        Bytes asdu;
    };

    static uint8_t Sum(const Bytes& bytes, std::size_t from, std::size_t to)
    {
        uint8_t s = 0;
        for (std::size_t i = from; i < to; ++i)
            s = static_cast<uint8_t>(s + bytes[i]);
        return s;
    }

    // Finds the next valid frame in the input, dropping octets that start
    // none.
    bool NextFrame(Frame& f)
    {
        while (!m_in.empty()) {
            if (m_in[0] == 0x10) {
                if (m_in.size() < 5)
                    return false;
                if (m_in[4] == 0x16 && Sum(m_in, 1, 3) == m_in[3]) {
                    f.variable = false;
                    f.control = m_in[1];
                    f.address = m_in[2];
                    m_in.erase(m_in.begin(), m_in.begin() + 5);
                    return true;
                }
            } else if (m_in[0] == 0x68) {
                if (m_in.size() < 4)
                    return false;
                const std::size_t l = m_in[1];
                if (m_in[2] == l && m_in[3] == 0x68 && l >= 2) {
                    if (m_in.size() < l + 6)
                        return false;
                    if (m_in[l + 5] == 0x16 && Sum(m_in, 4, 4 + l) == m_in[4 + l]) {
                        f.variable = true;
                        f.control = m_in[4];
                        f.address = m_in[5];
                        f.asdu.assign(m_in.begin() + 6, m_in.begin() + 4 + static_cast<std::ptrdiff_t>(l));
                        m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(l) + 6);
                        return true;
                    }
                }
            }
            m_in.erase(m_in.begin());
        }
        return false;
    }

    Bytes Fixed(uint8_t function) const
    {
        const uint8_t control = static_cast<uint8_t>(function | (m_class1.empty() ? 0 : 0x20));
        return Bytes{0x10, control, m_link, static_cast<uint8_t>(control + m_link), 0x16};
    }
    Bytes Variable(const Bytes& asdu) const
    {
        const uint8_t control = static_cast<uint8_t>(0x08 | (m_class1.empty() ? 0 : 0x20));
        Bytes frame{0x68, static_cast<uint8_t>(asdu.size() + 2), static_cast<uint8_t>(asdu.size() + 2), 0x68, control,
                    m_link};
        frame.insert(frame.end(), asdu.begin(), asdu.end());
        frame.push_back(Sum(frame, 4, frame.size()));
        frame.push_back(0x16);
        return frame;
    }

    Bytes Answer(const Frame& f)
    {
        if (f.address != m_link || (f.control & 0x40) == 0)
            return {};
        const uint8_t function = f.control & 0x0F;
        const bool fcv = (f.control & 0x10) != 0;
        const bool fcb = (f.control & 0x20) != 0;
        functions.push_back(function);
        if (function == 7 || function == 0) {  // reset of the frame count bit / of the remote link
            resetSeen = true;
            m_lastFcb = -1;
            return m_last = Fixed(0x00);
        }
        if (fcv && m_lastFcb == (fcb ? 1 : 0) && !m_last.empty()) {
            ++repetitions;  // the same request again: the stored reply
            return m_last;
        }
        if (fcv)
            m_lastFcb = fcb ? 1 : 0;
        if ((function == 10 || function == 11) && m_lateBy > 0 && --m_lateBy == 0)
            m_class1.insert(m_class1.end(), m_late.begin(), m_late.end());
        switch (function) {
        case 3:  // user data, confirmed
            userData.push_back(f.asdu);
            Apply(f.asdu);
            return m_last = Fixed(0x00);
        case 10:  // class 1
            if (m_class1.empty())
                return m_last = Fixed(0x09);
            {
                Bytes asdu = m_class1.front();
                m_class1.pop_front();
                return m_last = Variable(asdu);
            }
        case 11:  // class 2
            if (m_class2.empty())
                return m_last = Fixed(0x09);
            {
                Bytes asdu = m_class2.front();
                m_class2.pop_front();
                return m_last = Variable(asdu);
            }
        case 9:  // link status
            return m_last = Fixed(0x0B);
        default:
            return m_last = Fixed(0x01);
        }
    }

    // The application's reaction to an ASDU of the master.
    void Apply(const Bytes& a)
    {
        if (a.size() < 6 || a[3] != m_common)
            return;
        switch (a[0]) {
        case 7: {  // general interrogation
            if (interrogationsIgnored > 0) {
                --interrogationsIgnored;
                break;
            }
            if (silentOnInterrogation) {
                silentOnInterrogation = false;
                silent = true;
                break;
            }
            std::deque<Bytes> answer;
            for (int n = 0; n < interrogationAnswers; ++n) {
                for (const auto& s : states)
                    answer.push_back(TimeTagged(9, s.first.first, s.first.second, s.second, 0, 0, 0));
                answer.push_back(Bytes{0x08, 0x81, 0x0A, m_common, 0xFF, 0x00, a.size() > 6 ? a[6] : uint8_t(0)});
            }
            if (interrogationLateBy > 0) {
                m_late = answer;
                m_lateBy = interrogationLateBy;
            } else {
                m_class1.insert(m_class1.end(), answer.begin(), answer.end());
            }
            break;
        }
        case 6:  // clock synchronisation: taken, then reported with cause 8
            if (a.size() >= 13) {
                clock.assign(a.begin() + 6, a.begin() + 13);
                Bytes answer{0x06, 0x81, 0x08, m_common, 0xFF, 0x00};
                answer.insert(answer.end(), clock.begin(), clock.end());
                m_class1.push_back(answer);
            }
            break;
        case 20: {  // general command
            if (a.size() < 8)
                return;
            const auto key = std::make_pair(a[4], a[5]);
            const uint8_t dco = a[6] & 0x03;
            auto it = states.find(key);
            if (it == states.end() || (dco != 1 && dco != 2)) {
                m_class1.push_back(TimeTagged(21, a[4], a[5], dco, 0, 0, 0));
            } else {
                it->second = dco;
                for (uint8_t cause : commandAnswer)
                    m_class1.push_back(TimeTagged(cause, a[4], a[5], dco, 0, 0, 0));
            }
            break;
        }
        default:
            break;
        }
    }

    uint8_t m_link;
    uint8_t m_common;
    Bytes m_in;
    Bytes m_last;
    int m_lastFcb = -1;
    std::deque<Bytes> m_class1;
    std::deque<Bytes> m_class2;
    // A late interrogation answer and the polls it still waits.
    std::deque<Bytes> m_late;
    int m_lateBy = 0;
};

} // namespace kavex::test::iec103
