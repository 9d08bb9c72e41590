#pragma once
// What the gateway may do to the machine it runs on. Each kind of machine
// action (setting the clock; interface addresses, routes and the packet
// filter; reboot and power-off) needs the plant's grant ("machine-actions"
// in the plant, the option machine.actions in the option files); nothing is
// granted until main sets the grants from the options. Every path that
// changes the machine asks here first; one not granted is refused with a
// warning naming the plant key, and where a peer asked, with a negative
// confirmation.
#include <cstdint>
#include <optional>
#include <string>

#include "system/time/Clock.h"

namespace Gateway::System {

enum class MachineAction : uint8_t {
    Clock = 1,    // the system clock and the real-time clock
    Network = 2,  // interface addresses, routes, the packet filter
    Reboot = 4,   // reboot and power-off
};

// A set of granted actions.
class MachineGrants {
public:
    MachineGrants() = default;
    MachineGrants(std::initializer_list<MachineAction> actions);
    bool Has(MachineAction action) const { return (m_bits & static_cast<uint8_t>(action)) != 0; }
    void Add(MachineAction action) { m_bits |= static_cast<uint8_t>(action); }
    bool Empty() const { return m_bits == 0; }
    bool operator==(const MachineGrants& other) const { return m_bits == other.m_bits; }

private:
    uint8_t m_bits = 0;
};

// The word of an action in the plant and the option: "clock", "network",
// "reboot".
const char* MachineActionName(MachineAction action);

// Reads the option's text: the words clock, network and reboot, separated by
// commas and/or blanks, each at most once; "none" or nothing grants nothing.
// Throws std::invalid_argument naming the word that is none of them.
MachineGrants ParseMachineActions(const std::string& text);
// The option's text of a set: "clock, network", or "none".
std::string MachineActionsText(const MachineGrants& grants);

// The process's grants; nothing is granted until they are set.
void SetMachineGrants(const MachineGrants& grants);
MachineGrants GetMachineGrants();
bool IsGranted(MachineAction action);

// True when the action is granted. Otherwise false, with a warning on
// "Gateway.MachineActions": "<what> refused: \"<action>\" is not granted by
// the plant (machine-actions)". Refusals of one kind are warned at most once
// a minute; the next warning counts the ones in between.
bool RequireGrant(MachineAction action, const std::string& what);

// Counts a refusal of action for the warnings of its kind: answers the
// number of refusals of the kind left unwarned since its last warning when
// a warning is due now (the kind's first, or a minute after its last, on
// the monotonic clock), nothing within the minute. RequireGrant and every
// other refusal of a machine action not granted share it, so each kind is
// warned of at most once a minute.
std::optional<uint64_t> RefusalWarningDue(MachineAction action);
// " (<n> more refused since the last warning)", or nothing for 0.
std::string RefusedSinceText(uint64_t between);

// Sets the grants for a scope and restores the ones before (tests); the
// scope's first refusal of each kind is warned of again.
class ScopedMachineGrants {
public:
    explicit ScopedMachineGrants(const MachineGrants& grants);
    ~ScopedMachineGrants();
    ScopedMachineGrants(const ScopedMachineGrants&) = delete;
    ScopedMachineGrants& operator=(const ScopedMachineGrants&) = delete;

private:
    MachineGrants m_before;
};

// A clock that reads through the clock below it and changes the time only
// when the clock is granted: a change not granted is refused (answers -1,
// errno EPERM) with RequireGrant's warning. Main installs it over the clock
// in use, so no path that sets the time can pass the grant.
class GrantedClock : public Clock {
public:
    explicit GrantedClock(Clock& below) : m_below(below) {}
    timeval Now() const override;
    timespec Monotonic() const override;
    int SetTime(const timeval& tv) override;
    // A read of the outstanding adjustment (delta null) passes.
    int AdjTime(const timeval* delta, timeval* oldDelta) override;
    // A read (no mode bits) passes.
    int AdjTimex(struct timex* tx) override;
    void Sync() override;

private:
    Clock& m_below;
};

// Installs a GrantedClock over the clock in use, for the rest of the process.
void InstallGrantedClock();

} // namespace Gateway::System
