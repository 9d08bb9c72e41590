#pragma once
// The SPA-Bus master on the old 2 ms tick with a relay that answers while
// `answering` is set: QuietPasses checks on every pass that what the master
// did was announced to the main tick, and counts the requests to relay 5.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SpaBusTestSupport.h"
#include "protocol/StepSchedule.h"

namespace kavex::test::spabus {

// What a pass may change, per master.
struct DeadlineSeen {
    uint64_t timeouts = 0;
    uint64_t retries = 0;
    int polling = 0;
    int state = 0;

    explicit DeadlineSeen(const SpaBusMasterProtocol& master)
        : timeouts(master.getTimeoutsTotal()), retries(master.getRetriesTotal()), polling(master.getPollingState()),
          state(master.GetSlave().state)
    {
    }
    bool operator!=(const DeadlineSeen& other) const
    {
        return timeouts != other.timeouts || retries != other.retries || polling != other.polling ||
               state != other.state;
    }
};

class DeadlineRig : public MasterBench {
public:
    // Timeouts before a relay is removed from polling, and the remove time
    // in seconds.
    void Polling(SpaBusMasterProtocol& protocol, int removeCount, int removeSeconds)
    {
        protocol.Configure(field::Xml("<Protocol><Type isMaster='1'/><TimeoutRemoveCount>" +
                                          std::to_string(removeCount) + "</TimeoutRemoveCount><TimeoutRemoveTime>" +
                                          std::to_string(removeSeconds) + "</TimeoutRemoveTime></Protocol>",
                                      "Protocol"));
    }

    // Runs passes of the old tick; before each, beforePass(pass) may act
    // from outside (a command). The far end gets what was sent when
    // answering. Answers the passes announced quiet.
    int QuietPasses(int passes, const std::function<void(int)>& beforePass = {})
    {
        std::vector<SpaBusMasterProtocol*> masters{master.get()};
        for (auto& other : others)
            masters.push_back(other.get());
        int quiet = 0;
        for (int pass = 0; pass < passes; ++pass) {
            if (beforePass)
                beforePass(pass);
            const auto due = channel.NextStepIn();
            std::vector<DeadlineSeen> before;
            for (SpaBusMasterProtocol* m : masters)
                before.emplace_back(*m);
            clock.AdvanceMs(2);
            elapsedMs += 2;
            channel.channelMain();
            const std::string sent = line->Sent();
            bool acted = !sent.empty();
            std::string what = sent.empty() ? "" : "sent " + sent;
            for (std::size_t k = 0; k < masters.size(); ++k) {
                if (DeadlineSeen(*masters[k]) != before[k]) {
                    acted = true;
                    what += " master " + std::to_string(k) + " from state " + std::to_string(before[k].state) +
                            " polling " + std::to_string(before[k].polling);
                }
            }
            for (int type = commander->NextResponse(); type >= 0; type = commander->NextResponse()) {
                acted = true;
                what += " command answered " + std::to_string(type);
                responses.push_back(type);
            }
            if (acted) {
                EXPECT_LE(due, StepSchedule::kTickPeriod) << "unannounced step at pass " << pass << ": " << what;
            }
            if (due > StepSchedule::kTickPeriod)
                ++quiet;
            if (sent.rfind(">5", 0) == 0) {
                ++requests;
                requestsAt.push_back(elapsedMs);
            }
            for (SpaBusMasterProtocol* m : masters)
                removed |= m->isRemovedFromPolling();
            if (answering)
                wire += sent;
            relay.Serve(0);
        }
        return quiet;
    }

    bool answering = true;
    std::string wire;
    RelaySimulator relay{[this](int) {
                             std::string bytes;
                             bytes.swap(wire);
                             return bytes;
                         },
                         [this](const std::string& bytes) { line->Receive(bytes); }, "5"};
    std::vector<int> responses;
    int requests = 0;
    std::vector<long long> requestsAt;  // the elapsed ms of each request to relay 5
    long long elapsedMs = 0;
    bool removed = false;
};

} // namespace kavex::test::spabus
