#include "protocol/ChannelStepper.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "port/network/SocketManager.h"
#include "protocol/CChannel.h"
#include "system/watchdog/Heartbeat.h"

namespace ChannelStepper {

namespace {

struct State {
    std::mutex lock;
    std::condition_variable work;
    std::condition_variable stepped;
    std::deque<CChannel*> queue;
    CChannel* running = nullptr;
    // The channel the socket thread steps after its pass, if any.
    CChannel* runningHere = nullptr;
    bool started = false;
    bool stopping = false;
    std::thread thread;
    // Each step the thread runs is a unit of work the service manager's
    // watchdog waits for; waiting for a step is no stall.
    Gateway::System::Heartbeat heartbeat{"channel-stepper", Gateway::System::Heartbeat::Kind::WorkDriven};
};

State& TheState()
{
    // Never destroyed: a channel destroyed during the exit finds it whole.
    static State* state = new State;
    return *state;
}

// Raised on the socket thread from the start of a pass until the steps it
// asked for have run: such a step is queued without waking the stepper, and
// the socket thread runs it itself when its pass has ended.
thread_local bool t_deferring = false;
// This thread queued a step while deferring: its pass asked for work.
thread_local bool t_queuedHere = false;

// At most this many steps run on the socket thread after one pass (a step
// that took bytes asks for one more); the rest go to the stepper, so the
// socket thread gets back to its sockets.
constexpr int kStepsAfterAPass = 8;

} // namespace

void BeginDeferring() { t_deferring = true; }

void RunDeferred()
{
    // A pass that asked for no step costs no look at the queue.
    if (!t_queuedHere) {
        t_deferring = false;
        return;
    }
    t_queuedHere = false;
    State& s = TheState();
    std::unique_lock<std::mutex> hold(s.lock);
    for (int n = 0; n < kStepsAfterAPass && !s.queue.empty() && s.started && !s.stopping; ++n) {
        CChannel* channel = s.queue.front();
        s.queue.pop_front();
        s.runningHere = channel;
        hold.unlock();
        const bool stepped = channel->TryStepQueued();
        hold.lock();
        s.runningHere = nullptr;
        s.stepped.notify_all();
        // Another thread steps the channel now: the stepper waits for it,
        // and for whatever else is queued.
        if (!stepped) {
            if (std::find(s.queue.begin(), s.queue.end(), channel) == s.queue.end())
                s.queue.push_back(channel);
            break;
        }
    }
    t_deferring = false;
    t_queuedHere = false;
    if (!s.queue.empty() && s.started && !s.stopping)
        s.work.notify_one();
}

namespace {

void Run()
{
    State& s = TheState();
    std::unique_lock<std::mutex> hold(s.lock);
    for (;;) {
        s.work.wait(hold, [&] { return !s.queue.empty() || s.stopping; });
        if (s.stopping)
            return;
        s.running = s.queue.front();
        s.queue.pop_front();
        hold.unlock();
        {
            Gateway::System::Heartbeat::Section working(s.heartbeat);
            s.running->StepQueued();
        }
        hold.lock();
        s.running = nullptr;
        s.stepped.notify_all();
    }
}

} // namespace

void Start()
{
    State& s = TheState();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.started)
        return;
    s.started = true;
    s.stopping = false;
    s.thread = std::thread(Run);
    Gateway::Port::Network::SetPassHooks(&BeginDeferring, &RunDeferred);
}

void Stop()
{
    Gateway::Port::Network::SetPassHooks(nullptr, nullptr);
    State& s = TheState();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (!s.started)
            return;
        s.stopping = true;
        // The steps still queued are dropped: their channels ask again (on
        // their strand from now on) at their next request.
        for (CChannel* channel : s.queue)
            channel->StepRequestDropped();
        s.queue.clear();
        s.work.notify_one();
    }
    if (s.thread.joinable() && s.thread.get_id() != std::this_thread::get_id())
        s.thread.join();
    std::lock_guard<std::mutex> hold(s.lock);
    s.started = false;
    s.stepped.notify_all();
}

bool IsRunning()
{
    State& s = TheState();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.started && !s.stopping;
}

bool Post(CChannel* channel)
{
    State& s = TheState();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.started || s.stopping)
        return false;
    if (std::find(s.queue.begin(), s.queue.end(), channel) == s.queue.end()) {
        s.queue.push_back(channel);
        // The socket thread steps what it queued itself after its pass.
        if (t_deferring)
            t_queuedHere = true;
        else if (s.queue.size() == 1)
            s.work.notify_one();
    }
    return true;
}

void Forget(CChannel* channel)
{
    State& s = TheState();
    std::unique_lock<std::mutex> hold(s.lock);
    s.queue.erase(std::remove(s.queue.begin(), s.queue.end(), channel), s.queue.end());
    // A channel that goes from within its own step waits for no one.
    const bool stepper = std::this_thread::get_id() == s.thread.get_id();
    s.stepped.wait(hold, [&] {
        return (stepper || s.running != channel) && (t_deferring || s.runningHere != channel);
    });
}

} // namespace ChannelStepper
