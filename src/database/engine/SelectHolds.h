#pragma once
// The selects of one kind of output (digital or analog), whoever commands:
// the one rule of select before operate that every commanding protocol (a
// centre's station, the page, a Sparkplug host, a formula) meets in the
// database.
//
// - A select belongs to its commander (its event buffer) from when it is
//   stored; once the device confirms it, it waits for its execute for the
//   commander's select time-out (10 s unless the commander's plant says
//   otherwise), then it ends.
// - While a select stands, a select or an execute of another commander is
//   refused, so one commander's execute never rides on another's select.
// - The commander's execute takes its confirmed select (a direct execute).
//   An execute before the select is confirmed is refused and ends the
//   select (its confirmation still reaches the commander). An execute after
//   the select's time is out is refused, and the select ends.
// - An execute with no select of its commander is the device side's: the
//   database carries it out as a select first (an internal select).
// - A commander that loses its peer (a centre's connection) releases its
//   selects.
//
// Pure: no lock, no clock; the caller gives the time in milliseconds.
#include <cstdint>
#include <map>
#include <vector>

namespace Database {

enum class SelectVerdict {
    Taken,          // the command goes on to the device
    HeldByAnother,  // another commander's select stands
    NotConfirmed,   // an execute before the select's confirmation
    TimedOut,       // an execute after the select's time
    Standby,        // this gateway is a side of a pair that may not act
    QueueFull,      // an executing protocol of the output has its fill of its commands waiting
};

// The text of a refusal for a log line ("" for Taken).
const char* SelectVerdictText(SelectVerdict verdict);

class SelectHolds {
public:
    static constexpr uint32_t kDefaultTimeoutMs = 10000;
    enum class Step { Select, Cancel, Execute };

    void Resize(std::size_t outputs) { m_holds.resize(outputs); }
    // The commander's select time-out (0: the default).
    void SetTimeout(uint32_t commander, uint32_t ms);
    uint32_t Timeout(uint32_t commander) const;

    // A command of the commander at nowMs. For an execute taken, direct
    // tells whether it takes the commander's confirmed select (else the
    // device side selects first).
    SelectVerdict Command(uint32_t index, uint32_t commander, Step step, int64_t nowMs, bool& direct);
    // The device answered the commander's select: confirmed (the select
    // waits for its execute from nowMs) or refused (it ends).
    void SelectAnswered(uint32_t index, uint32_t commander, bool confirmed, int64_t nowMs);
    // The commander's select of the output ends (a cancel the road handles
    // itself).
    void Cancel(uint32_t index, uint32_t commander);
    // Every select of the commander ends.
    void Release(uint32_t commander);
    // Whether a select of the commander stands for the output at nowMs.
    bool Holds(uint32_t index, uint32_t commander, int64_t nowMs) const;

private:
    struct Hold {
        bool active = false;
        bool confirmed = false;
        uint32_t owner = 0;
        int64_t sinceMs = 0;  // when it was stored, then when it was confirmed
    };
    bool Expired(const Hold& hold, int64_t nowMs) const;

    std::vector<Hold> m_holds;
    std::map<uint32_t, uint32_t> m_timeouts;
};

} // namespace Database
