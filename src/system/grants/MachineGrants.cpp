#include "system/grants/MachineGrants.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>

#include <sys/timex.h>

#include <log4cxx/logger.h>

namespace Gateway::System {
namespace {

constexpr MachineAction kActions[] = {MachineAction::Clock, MachineAction::Network, MachineAction::Reboot};

std::atomic<uint8_t> g_grants{0};

// Encodes a set as its bits for the atomic.
uint8_t Bits(const MachineGrants& grants)
{
    uint8_t bits = 0;
    for (MachineAction action : kActions)
        if (grants.Has(action))
            bits |= static_cast<uint8_t>(action);
    return bits;
}

MachineGrants FromBits(uint8_t bits)
{
    MachineGrants grants;
    for (MachineAction action : kActions)
        if ((bits & static_cast<uint8_t>(action)) != 0)
            grants.Add(action);
    return grants;
}

// The refusals of one kind of action since its last warning, on the
// monotonic clock of the clock seam.
struct RefusalBurst {
    int64_t warnedUs = 0;
    bool everWarned = false;
    uint64_t since = 0;
};

std::mutex g_refusalMutex;
RefusalBurst g_refusals[3];

RefusalBurst& BurstOf(MachineAction action)
{
    switch (action) {
    case MachineAction::Clock:
        return g_refusals[0];
    case MachineAction::Network:
        return g_refusals[1];
    default:
        return g_refusals[2];
    }
}

constexpr int64_t kWarnIntervalUs = 60LL * 1000000LL;

} // namespace

MachineGrants::MachineGrants(std::initializer_list<MachineAction> actions)
{
    for (MachineAction action : actions)
        Add(action);
}

const char* MachineActionName(MachineAction action)
{
    switch (action) {
    case MachineAction::Clock:
        return "clock";
    case MachineAction::Network:
        return "network";
    case MachineAction::Reboot:
        return "reboot";
    }
    return "";
}

MachineGrants ParseMachineActions(const std::string& text)
{
    MachineGrants grants;
    bool none = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find_first_of(", \t", at);
        const std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (word.empty())
            continue;
        if (word == "none") {
            none = true;
            continue;
        }
        bool known = false;
        for (MachineAction action : kActions)
            if (word == MachineActionName(action)) {
                if (grants.Has(action))
                    throw std::invalid_argument("\"" + word + "\" is given twice");
                grants.Add(action);
                known = true;
            }
        if (!known)
            throw std::invalid_argument("\"" + word + "\" is no machine action (clock, network, reboot or none)");
    }
    if (none && !grants.Empty())
        throw std::invalid_argument("\"none\" goes with no other machine action");
    return grants;
}

std::string MachineActionsText(const MachineGrants& grants)
{
    std::string text;
    for (MachineAction action : kActions)
        if (grants.Has(action))
            text += (text.empty() ? "" : ", ") + std::string(MachineActionName(action));
    return text.empty() ? "none" : text;
}

void SetMachineGrants(const MachineGrants& grants) { g_grants = Bits(grants); }

MachineGrants GetMachineGrants() { return FromBits(g_grants.load()); }

bool IsGranted(MachineAction action) { return GetMachineGrants().Has(action); }

std::optional<uint64_t> RefusalWarningDue(MachineAction action)
{
    std::lock_guard<std::mutex> hold(g_refusalMutex);
    RefusalBurst& burst = BurstOf(action);
    const int64_t now = MonotonicUs();
    if (burst.everWarned && now - burst.warnedUs < kWarnIntervalUs) {
        ++burst.since;
        return std::nullopt;
    }
    const uint64_t between = burst.since;
    burst.since = 0;
    burst.warnedUs = now;
    burst.everWarned = true;
    return between;
}

std::string RefusedSinceText(uint64_t between)
{
    return between != 0 ? " (" + std::to_string(between) + " more refused since the last warning)" : std::string();
}

bool RequireGrant(MachineAction action, const std::string& what)
{
    if (IsGranted(action))
        return true;
    const std::optional<uint64_t> between = RefusalWarningDue(action);
    if (!between)
        return false;
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.MachineActions");
    LOG4CXX_WARN(logger, what << " refused: \"" << MachineActionName(action)
                              << "\" is not granted by the plant (machine-actions)" << RefusedSinceText(*between));
    return false;
}

ScopedMachineGrants::ScopedMachineGrants(const MachineGrants& grants) : m_before(GetMachineGrants())
{
    SetMachineGrants(grants);
    // Each scope warns afresh: a refusal an earlier scope warned of does
    // not hide this one's.
    std::lock_guard<std::mutex> hold(g_refusalMutex);
    for (RefusalBurst& burst : g_refusals)
        burst = RefusalBurst{};
}

ScopedMachineGrants::~ScopedMachineGrants() { SetMachineGrants(m_before); }

timeval GrantedClock::Now() const { return m_below.Now(); }

timespec GrantedClock::Monotonic() const { return m_below.Monotonic(); }

int GrantedClock::SetTime(const timeval& tv)
{
    if (!RequireGrant(MachineAction::Clock, "Setting the clock")) {
        errno = EPERM;
        return -1;
    }
    return m_below.SetTime(tv);
}

int GrantedClock::AdjTime(const timeval* delta, timeval* oldDelta)
{
    if (delta != nullptr && !RequireGrant(MachineAction::Clock, "Adjusting the clock")) {
        errno = EPERM;
        return -1;
    }
    return m_below.AdjTime(delta, oldDelta);
}

int GrantedClock::AdjTimex(struct timex* tx)
{
    if (tx->modes != 0 && !RequireGrant(MachineAction::Clock, "Changing the clock's discipline")) {
        errno = EPERM;
        return -1;
    }
    return m_below.AdjTimex(tx);
}

void GrantedClock::Sync() { m_below.Sync(); }

void InstallGrantedClock()
{
    static GrantedClock clock(GetClock());
    SetClock(&clock);
}

} // namespace Gateway::System
