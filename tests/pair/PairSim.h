#pragma once
// Two sides of a pair on simulated time (1 ms steps) and a simulated
// network: the pair link and each side's place on the station network (a
// star: the station path between the sides works while both are on it, and
// a side reaches the witness while it is on it). Each side steps its state
// machine every 10 ms (side b 3 ms after side a), sends a report on every
// path that is up every heartbeat and at once when its role changes, and
// probes the witness every heartbeat. Reports take 2 ms on the pair link and
// 7 ms on the station path; a frozen side's reports wait in its socket
// until it wakes, as TCP keeps them. At every millisecond the simulation
// counts the milliseconds in which both sides may act.
#include <deque>
#include <optional>

#include "pair/PairState.h"

namespace kavex::test {

class PairSim {
public:
    enum class Fate { Alive, Killed, Frozen };

    struct Timers {
        uint32_t heartbeatMs, deadMs, guardMs;
    };

    explicit PairSim(bool silentTakeover, Timers timers = Timers{100, 400, 300})
        : m_timers(timers), m_silentTakeover(silentTakeover)
    {
        for (int i = 0; i < 2; ++i)
            Start(i);
    }

    // The network.
    bool pairUp = true;
    bool stationUp[2] = {true, true};

    void Kill(int side) { m_fate[side] = Fate::Killed; }
    void Freeze(int side) { m_fate[side] = Fate::Frozen; }
    void Thaw(int side)
    {
        m_fate[side] = Fate::Alive;
    }
    // A killed side starts again (a new run: standby, a new incarnation).
    void Restart(int side) { Start(side); }

    Gateway::Pair::PairState& State(int side) { return *m_state[side]; }
    Fate GetFate(int side) const { return m_fate[side]; }
    uint64_t Now() const { return m_now; }
    // The milliseconds in which both sides could act, since the start.
    uint64_t BothActiveMs() const { return m_bothActive; }
    // Whether a side may act now (a killed side never).
    bool Acts(int side) const { return m_fate[side] != Fate::Killed && m_state[side]->IsActive(m_now); }
    // The first time after `since` at which the side could act, if it did.
    std::optional<uint64_t> FirstActiveSince(int side, uint64_t since) const
    {
        return m_firstActive[side] && *m_firstActive[side] >= since ? m_firstActive[side] : std::nullopt;
    }
    void ForgetFirstActive() { m_firstActive[0] = m_firstActive[1] = std::nullopt; }

    void Run(uint64_t ms)
    {
        for (uint64_t i = 0; i < ms; ++i)
            Tick();
    }

    // Which side acts at the end: 0, 1, or -1 for none (2: both).
    int Actor() const
    {
        const bool a = Acts(0), b = Acts(1);
        return a && b ? 2 : a ? 0 : b ? 1 : -1;
    }

private:
    struct Message {
        uint64_t at;
        int to;
        Gateway::Pair::Path path;
        Gateway::Pair::Report report;
    };

    void Start(int side)
    {
        Gateway::Pair::PairState::Config c;
        c.side = side == 0 ? Gateway::Pair::Side::A : Gateway::Pair::Side::B;
        c.preferred = Gateway::Pair::Side::A;
        c.deadMs = m_timers.deadMs;
        c.guardMs = m_timers.guardMs;
        c.silentTakeover = m_silentTakeover;
        m_state[side].emplace(c, ++m_incarnations, m_now);
        m_fate[side] = Fate::Alive;
        m_nextBeat[side] = m_now + 1;
        // What was in flight to or from the old run is gone with its sockets.
        std::deque<Message> kept;
        for (const Message& m : m_inFlight)
            if (m.to != side)
                kept.push_back(m);
        m_inFlight.swap(kept);
    }

    bool PathUp(Gateway::Pair::Path path) const
    {
        return path == Gateway::Pair::Path::Link ? pairUp : m_silentTakeover && stationUp[0] && stationUp[1];
    }

    void Send(int side)
    {
        for (auto path : {Gateway::Pair::Path::Link, Gateway::Pair::Path::Station}) {
            if (!PathUp(path))
                continue;
            const uint64_t delay = path == Gateway::Pair::Path::Link ? 2 : 7;
            m_inFlight.push_back(Message{m_now + delay, 1 - side, path, m_state[side]->MakeReport(m_now)});
        }
        m_nextBeat[side] = m_now + m_timers.heartbeatMs;
    }

    void Tick()
    {
        ++m_now;
        // Deliveries: a message on a path cut meanwhile is lost; one for a
        // frozen side waits.
        std::deque<Message> later;
        for (const Message& m : m_inFlight) {
            if (m.at > m_now || m_fate[m.to] == Fate::Frozen) {
                later.push_back(m);
                continue;
            }
            if (m_fate[m.to] == Fate::Killed || !PathUp(m.path))
                continue;
            m_state[m.to]->OnReport(m_now, m.path, m.report);
        }
        m_inFlight.swap(later);
        for (int side = 0; side < 2; ++side) {
            if (m_fate[side] != Fate::Alive)
                continue;
            auto& st = *m_state[side];
            if (m_now >= m_nextBeat[side]) {
                // The witness answers a side on the station network.
                st.OnWitness(m_now, stationUp[side]);
                Send(side);
            }
            if ((m_now + (side == 0 ? 0 : 7)) % 10 == 0 && st.Step(m_now))
                Send(side);
        }
        for (int side = 0; side < 2; ++side)
            if (Acts(side) && !m_firstActive[side])
                m_firstActive[side] = m_now;
            else if (!Acts(side))
                m_firstActive[side] = std::nullopt;
        if (Acts(0) && Acts(1))
            ++m_bothActive;
    }

    Timers m_timers;
    bool m_silentTakeover;
    uint64_t m_now = 1000;
    uint32_t m_incarnations = 0;
    std::optional<Gateway::Pair::PairState> m_state[2];
    Fate m_fate[2] = {Fate::Alive, Fate::Alive};
    uint64_t m_nextBeat[2] = {0, 0};
    std::optional<uint64_t> m_firstActive[2];
    uint64_t m_bothActive = 0;
    std::deque<Message> m_inFlight;
};

} // namespace kavex::test
