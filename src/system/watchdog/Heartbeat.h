#pragma once
// Heartbeats of the gateway's vital loops, looked at by whoever feeds the
// service manager's watchdog: it is fed only while every loop has turned
// since it was last fed.
//
// Two kinds of loop beat:
// - A loop that turns on its own (the main tick, the socket manager's pass,
//   both at least once a second) beats once per turn. It has turned when it
//   beat since the last feeding.
// - A loop that waits for work without a deadline (the channel stepper, the
//   web server's request threads) marks each unit of work with a Section. It
//   has turned unless a unit of work begun before the last feeding is still
//   running: an idle loop is never the reason for a missed feeding.
//
// Beating costs one atomic store (a Section a few), takes no lock and
// allocates nothing. A Heartbeat registers itself when made and leaves the
// register when destroyed.
//
// A seam for tests holds a named loop at its next beat (or unit of work), as
// a loop stuck in a fault would be held, until the holds are released: armed
// by a test through HoldForTest, or in a started program by the variable
// KAVEX_TEST_HOLD_LOOP ("<name>:<milliseconds>", the delay counted from
// when it is read). Unarmed, a beat looks at one atomic flag more.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace Gateway::System {

class Heartbeat {
public:
    enum class Kind { Turning, WorkDriven };

    // name: how the loop is named in the log and by the seam ("main-tick",
    // "socket-manager", "channel-stepper", "web-server").
    Heartbeat(const char* name, Kind kind);
    ~Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    const char* Name() const { return m_name; }
    Kind GetKind() const { return m_kind; }

    // One turn of a turning loop.
    void Beat();

    // One unit of work of a work-driven loop, from construction to
    // destruction. More than kSlots units at once are not watched beyond
    // the first kSlots.
    class Section {
    public:
        explicit Section(Heartbeat& heartbeat);
        ~Section();
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;

    private:
        Heartbeat& m_heartbeat;
        int m_slot = -1;
    };

    // Whether the loop turned since the last feeding (see the file comment).
    bool Turned(std::uint64_t epoch) const;
    // The watchdog was fed: a turning loop must beat again.
    void Fed() { m_beat.store(false, std::memory_order_relaxed); }

    static constexpr int kSlots = 16;

private:
    const char* m_name;
    Kind m_kind;
    std::atomic<bool> m_beat{false};
    // The feeding epoch a running unit of work began in; 0 when free.
    std::array<std::atomic<std::uint64_t>, kSlots> m_work{};
};

namespace Heartbeats {

// Whether every registered loop has turned since the last feeding; when
// one has not, stalled names the first that has not.
bool AllTurned(std::string* stalled = nullptr);
// The watchdog was fed: from now on each loop must turn again.
void Fed();

// The test seam. Holds the loop named name at its first beat or unit of
// work after delay, until ReleaseHolds (or until the holds are armed
// again). One name at a time.
void HoldForTest(const std::string& name, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
// Waits until the held loop is held; false when it is not within timeout
// (a guard against a test that waits for ever, not a measured wait).
bool WaitHeld(std::chrono::milliseconds timeout);
// Lets every held loop go on; none is held again until armed again.
void ReleaseHolds();

// The variable that arms the seam in a started program.
constexpr const char* kHoldVariable = "KAVEX_TEST_HOLD_LOOP";
// Arms the seam from KAVEX_TEST_HOLD_LOOP when it is set. Answers what was
// armed ("socket-manager held 5000 ms after start"), or a complaint about a
// value it cannot read; nothing when the variable is unset.
std::optional<std::string> ArmHoldFromEnvironment();

} // namespace Heartbeats

} // namespace Gateway::System
