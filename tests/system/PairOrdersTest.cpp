// The desk through which the roads reach the pair: a pair that closes it is
// never called after the close returned, also by a call that began before
// (the page's or the monitoring document's look at the pair runs on the web
// server's thread while the gateway stops).
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "system/PairOrders.h"

namespace {

using namespace Gateway::System;

TEST(PairOrders, ClosingTheDeskWaitsForTheCallsUnderWay)
{
    struct Case {
        const char* name;
        std::function<void()> call;  // a road's call that reaches the pair
    };
    std::promise<void> gateOpen;
    std::shared_future<void> gate = gateOpen.get_future().share();
    std::atomic<bool> closed{false}, calledAfterClose{false}, inside{false};
    // The pair: its view and its handler wait at the gate, then note whether
    // the desk was closed meanwhile (the pair would be gone).
    const auto pairWork = [&] {
        inside = true;
        gate.wait();
        if (closed)
            calledAfterClose = true;
    };
    const Case cases[] = {
        {"the view", [] { GetPairView(); }},
        {"an order", [] { PagePairOrder(0, "operator"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gateOpen = std::promise<void>();
        gate = gateOpen.get_future().share();
        closed = false;
        calledAfterClose = false;
        inside = false;
        SetPairOrders(
            PairForceObjects{},
            [&](const PairOrder&) {
                pairWork();
                return PairOrderAnswer{PairOrderVerdict::Done, ""};
            },
            [&] {
                pairWork();
                return PairView{};
            });
        std::thread road(c.call);
        while (!inside)
            std::this_thread::yield();
        std::thread stopping([&] {
            ClearPairOrders();
            closed = true;
        });
        // The close must wait for the call: it may not have returned while
        // the call waits (bounded, so the mended desk costs this wait only).
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (!closed && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(closed) << "the desk closed while a call was under way";
        gateOpen.set_value();
        road.join();
        stopping.join();
        EXPECT_TRUE(closed);
        EXPECT_FALSE(calledAfterClose);
        EXPECT_FALSE(GetPairView());
    }
}

} // namespace
