/*
 * Passes force orders from centres and the page to the handler a pair has installed, and views of
 * the pair back to callers. One static desk holds the force addresses, handler and view source
 * under a mutex. Orders and views go through DeskCall, which copies the function and counts the
 * call, so it runs without the mutex while SetPairOrders waits for the count to reach zero.
 */
#include "system/PairOrders.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace Gateway::System {

namespace {

struct PairOrderDesk {
    std::mutex mutex;
    PairForceObjects objects;
    PairOrderHandler handler;
    PairViewSource view;
    // Calls of the handler or the view under way (they run outside the
    // lock, since the pair takes its own): a change of the desk waits for
    // them, so a pair that closes its desk and then ends is never called
    // after it ended.
    uint32_t calls = 0;
    std::condition_variable idle;
};

PairOrderDesk& ThePairOrderDesk()
{
    static PairOrderDesk desk;
    return desk;
}

// Takes a copy of the handler or view for one call, counted as under way
// until the guard ends.
class DeskCall {
public:
    // The copy and the count happen under one lock, so no change of the desk can slip between
    // them. An empty function is counted too; the caller tests for it.
    template <typename F>
    explicit DeskCall(F PairOrderDesk::*member, F& out) : m_desk(ThePairOrderDesk())
    {
        std::lock_guard<std::mutex> hold(m_desk.mutex);
        out = m_desk.*member;
        ++m_desk.calls;
    }
    ~DeskCall()
    {
        std::lock_guard<std::mutex> hold(m_desk.mutex);
        // With two calls under way, the first to end leaves the count at 1 and wakes nobody; the
        // second wakes the waiting change.
        if (--m_desk.calls == 0)
            m_desk.idle.notify_all();
    }
    DeskCall(const DeskCall&) = delete;
    DeskCall& operator=(const DeskCall&) = delete;

private:
    PairOrderDesk& m_desk;
};

PairOrderAnswer AskThePair(const PairOrder& order)
{
    PairOrderHandler handler;
    // The guard lives until the function returns, so the count covers the whole handler call, even
    // one that throws.
    const DeskCall call(&PairOrderDesk::handler, handler);
    if (!handler)
        return {PairOrderVerdict::Refused, "no pair of gateways"};
    // Outside the desk's lock: the pair takes its own.
    return handler(order);
}

} // namespace

const char* PairRefusalName(PairRefusal reason)
{
    // Listed in the order of PairRefusal, whose value is the index: Version is 2 and gives
    // "version". A new reason needs its name here and a larger kPairRefusals.
    static const char* const names[kPairRefusals] = {"address", "hello", "version", "side", "plant", "key"};
    const auto i = static_cast<std::size_t>(reason);
    return i < kPairRefusals ? names[i] : "unknown";
}

void SetPairOrders(PairForceObjects objects, PairOrderHandler handler, PairViewSource view)
{
    PairOrderDesk& d = ThePairOrderDesk();
    std::unique_lock<std::mutex> hold(d.mutex);
    // The wait releases the mutex, which DeskCall's destructor needs to lower the count. A handler
    // that changed the desk would wait here for its own call and never return.
    d.idle.wait(hold, [&] { return d.calls == 0; });
    d.objects = std::move(objects);
    d.handler = std::move(handler);
    d.view = std::move(view);
}

void ClearPairOrders()
{
    SetPairOrders({}, {}, {});
}

std::optional<PairView> GetPairView()
{
    PairViewSource view;
    const DeskCall call(&PairOrderDesk::view, view);
    if (!view)
        return std::nullopt;
    return view();
}

bool PairOrdersOpen()
{
    PairOrderDesk& d = ThePairOrderDesk();
    std::lock_guard<std::mutex> hold(d.mutex);
    return static_cast<bool>(d.handler);
}

bool IsPairForceAddress(uint32_t address)
{
    PairOrderDesk& d = ThePairOrderDesk();
    std::lock_guard<std::mutex> hold(d.mutex);
    if (!d.handler)
        return false;
    return (d.objects.address[0] && *d.objects.address[0] == address) ||
           (d.objects.address[1] && *d.objects.address[1] == address);
}

// Looks up address and grant together under the lock, then orders without it. An address that is
// no force address gives none even for a centre without a grant, so ordinary commands pass; only a
// force address yields NotGranted.
std::optional<PairOrderAnswer> CentrePairOrder(const std::string& centre, uint32_t address, bool on)
{
    std::optional<int> side;
    bool granted = false;
    {
        PairOrderDesk& d = ThePairOrderDesk();
        std::lock_guard<std::mutex> hold(d.mutex);
        if (!d.handler)
            return std::nullopt;
        for (int s = 0; s < 2; ++s)
            if (d.objects.address[s] && *d.objects.address[s] == address)
                side = s;
        // An empty name is turned down before the search, so even an empty entry in the list
        // grants nothing.
        granted = !centre.empty() &&
                  std::find(d.objects.centres.begin(), d.objects.centres.end(), centre) != d.objects.centres.end();
    }
    if (!side)
        return std::nullopt;
    if (!granted)
        return PairOrderAnswer{PairOrderVerdict::NotGranted,
                               "the plant does not grant " +
                                   (centre.empty() ? std::string("a centre whose port the setup does not name")
                                                   : "the centre " + centre) +
                                   " the pair's force (force-centres)"};
    PairOrder order;
    order.force = on;
    // The side goes along for OFF too: OFF at side 1's address gives force false with side 1,
    // which ends only that side's force.
    order.side = side;
    order.who = "the centre " + centre;
    // The desk may have been cleared since the lookup; AskThePair tests the handler again and then
    // answers Refused.
    return AskThePair(order);
}

PairOrderAnswer PagePairOrder(std::optional<int> side, const std::string& user)
{
    PairOrder order;
    // Side 0 gives a force of side 0; no side gives force false without a side, which ends
    // whichever force stands.
    order.force = side.has_value();
    order.side = side;
    order.who = "the page" + (user.empty() ? std::string() : " (" + user + ")");
    return AskThePair(order);
}

} // namespace Gateway::System
