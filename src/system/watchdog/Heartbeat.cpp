#include "system/watchdog/Heartbeat.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace Gateway::System {

namespace {

struct Register {
    std::mutex lock;
    std::vector<Heartbeat*> heartbeats;
    // Counts feedings; a unit of work begun in an epoch before the current
    // one was running when the watchdog was last fed.
    std::atomic<std::uint64_t> epoch{1};
};

Register& TheRegister()
{
    // Never destroyed: a heartbeat of a static object leaves it during the
    // exit and finds it whole.
    static Register* instance = new Register;
    return *instance;
}

struct Hold {
    std::atomic<bool> armed{false};
    std::mutex lock;
    std::condition_variable changed;
    std::string name;
    std::chrono::steady_clock::time_point at;
    std::uint64_t generation = 0;
    std::uint64_t released = 0;
    bool held = false;
};

Hold& TheHold()
{
    static Hold* instance = new Hold;
    return *instance;
}

// Holds the calling loop when the seam names it and its delay has passed.
void MaybeHold(const char* name)
{
    Hold& h = TheHold();
    if (!h.armed.load(std::memory_order_acquire))
        return;
    std::unique_lock<std::mutex> hold(h.lock);
    if (!h.armed.load(std::memory_order_relaxed) || h.name != name || std::chrono::steady_clock::now() < h.at)
        return;
    const std::uint64_t generation = h.generation;
    h.held = true;
    h.changed.notify_all();
    h.changed.wait(hold, [&] { return h.released >= generation; });
}

} // namespace

Heartbeat::Heartbeat(const char* name, Kind kind) : m_name(name), m_kind(kind)
{
    Register& r = TheRegister();
    std::lock_guard<std::mutex> hold(r.lock);
    r.heartbeats.push_back(this);
}

Heartbeat::~Heartbeat()
{
    Register& r = TheRegister();
    std::lock_guard<std::mutex> hold(r.lock);
    r.heartbeats.erase(std::remove(r.heartbeats.begin(), r.heartbeats.end(), this), r.heartbeats.end());
}

void Heartbeat::Beat()
{
    MaybeHold(m_name);
    m_beat.store(true, std::memory_order_relaxed);
}

bool Heartbeat::Turned(std::uint64_t epoch) const
{
    if (m_kind == Kind::Turning)
        return m_beat.load(std::memory_order_relaxed);
    for (const auto& slot : m_work) {
        const std::uint64_t began = slot.load(std::memory_order_relaxed);
        if (began != 0 && began < epoch)
            return false;
    }
    return true;
}

Heartbeat::Section::Section(Heartbeat& heartbeat) : m_heartbeat(heartbeat)
{
    const std::uint64_t epoch = TheRegister().epoch.load(std::memory_order_relaxed);
    for (int i = 0; i < kSlots; ++i) {
        std::uint64_t free = 0;
        if (heartbeat.m_work[i].compare_exchange_strong(free, epoch, std::memory_order_relaxed)) {
            m_slot = i;
            break;
        }
    }
    MaybeHold(heartbeat.m_name);
}

Heartbeat::Section::~Section()
{
    if (m_slot >= 0)
        m_heartbeat.m_work[m_slot].store(0, std::memory_order_relaxed);
}

namespace Heartbeats {

bool AllTurned(std::string* stalled)
{
    Register& r = TheRegister();
    std::lock_guard<std::mutex> hold(r.lock);
    const std::uint64_t epoch = r.epoch.load(std::memory_order_relaxed);
    for (const Heartbeat* heartbeat : r.heartbeats) {
        if (!heartbeat->Turned(epoch)) {
            if (stalled != nullptr)
                *stalled = heartbeat->Name();
            return false;
        }
    }
    return true;
}

void Fed()
{
    Register& r = TheRegister();
    std::lock_guard<std::mutex> hold(r.lock);
    r.epoch.fetch_add(1, std::memory_order_relaxed);
    for (Heartbeat* heartbeat : r.heartbeats)
        heartbeat->Fed();
}

void HoldForTest(const std::string& name, std::chrono::milliseconds delay)
{
    Hold& h = TheHold();
    std::lock_guard<std::mutex> hold(h.lock);
    // A loop still held by an earlier arming goes on.
    h.released = h.generation;
    ++h.generation;
    h.name = name;
    h.at = std::chrono::steady_clock::now() + delay;
    h.held = false;
    h.armed.store(true, std::memory_order_release);
    h.changed.notify_all();
}

bool WaitHeld(std::chrono::milliseconds timeout)
{
    Hold& h = TheHold();
    std::unique_lock<std::mutex> hold(h.lock);
    return h.changed.wait_for(hold, timeout, [&] { return h.held; });
}

void ReleaseHolds()
{
    Hold& h = TheHold();
    std::lock_guard<std::mutex> hold(h.lock);
    h.armed.store(false, std::memory_order_relaxed);
    h.released = h.generation;
    h.held = false;
    h.changed.notify_all();
}

std::optional<std::string> ArmHoldFromEnvironment()
{
    const char* text = std::getenv(kHoldVariable);
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    const std::string value(text);
    const auto colon = value.rfind(':');
    char* end = nullptr;
    const long long ms = colon == std::string::npos ? -1 : std::strtoll(value.c_str() + colon + 1, &end, 10);
    if (colon == 0 || ms < 0 || end == value.c_str() + colon + 1 || *end != '\0')
        return std::string(kHoldVariable) + " is not <loop>:<milliseconds>; ignored";
    const std::string name = value.substr(0, colon);
    HoldForTest(name, std::chrono::milliseconds(ms));
    return name + " held " + std::to_string(ms) + " ms after start (" + kHoldVariable + ", for tests only)";
}

} // namespace Heartbeats

} // namespace Gateway::System
