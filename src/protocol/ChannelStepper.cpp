#include "protocol/ChannelStepper.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "protocol/CChannel.h"

namespace ChannelStepper {

namespace {

struct State {
    std::mutex lock;
    std::condition_variable work;
    std::condition_variable stepped;
    std::deque<CChannel*> queue;
    CChannel* running = nullptr;
    bool started = false;
    bool stopping = false;
    std::thread thread;
};

State& TheState()
{
    // Never destroyed: a channel destroyed during the exit finds it whole.
    static State* state = new State;
    return *state;
}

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
        s.running->StepQueued();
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
}

void Stop()
{
    State& s = TheState();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (!s.started)
            return;
        s.stopping = true;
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
        if (s.queue.size() == 1)
            s.work.notify_one();
    }
    return true;
}

void Forget(CChannel* channel)
{
    State& s = TheState();
    std::unique_lock<std::mutex> hold(s.lock);
    s.queue.erase(std::remove(s.queue.begin(), s.queue.end(), channel), s.queue.end());
    if (std::this_thread::get_id() == s.thread.get_id())
        return;
    s.stepped.wait(hold, [&] { return s.running != channel; });
}

} // namespace ChannelStepper
