#pragma once
// An IEC 62056-21 master or slave on a memory line with a fake clock, on the
// old 2 ms tick, outside any test fixture, so a table of cases builds a
// fresh one per case. QuietPasses checks on every pass that what the
// protocol did was announced to the main tick.
#include <deque>
#include <memory>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "../spabus/FieldTestSupport.h"
#include "FakeClock.h"
#include "field/iec62056/Iec62056Master.h"
#include "field/iec62056/Iec62056Slave.h"
#include "protocol/ProtocolFactory.h"
#include "protocol/StepSchedule.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupProtocol.h"

namespace kavex::test::iec62056 {

template <class Protocol>
class MeterRig {
public:
    static constexpr bool IsMaster = std::is_same<Protocol, Gateway::Protocol::Iec62056::Master>::value;

    // Link address 5, communication delay 200 ms, response time 300 ms;
    // two timeouts remove the meter from polling for 2 s. The master reads
    // counter "1.8.0".
    MeterRig()
    {
        auto counter = std::make_unique<CSetupObjectCounterInput>(0.0f, 0.0f, 0.0f, false);
        links.addCounterInput(counter.get(), 0, 0, "1.8.0");
        core.objects.addObject(std::move(counter));
        core.Build();
        setup.addSetup(std::make_unique<CSetupGeneralConf>(5, 0, 0, 0, false, false, 200, false, 300));
        setup.addSetup(std::move(ownedLinks));
        ProtocolFactory::AddMasterLinksToIndexMaps(channel, setup);
        channel.AddPort(line);
        const SetupNode device = field::Xml(std::string("<Device><Protocol><Type isMaster='") +
                                                (IsMaster ? "1" : "0") +
                                                "'/><TimeoutRemoveCount>2</TimeoutRemoveCount>"
                                                "<TimeoutRemoveTime>2</TimeoutRemoveTime></Protocol></Device>",
                                            "Device");
        protocol = std::make_unique<Protocol>(&channel, &setup, device);
        core.Register(*protocol);
        protocol->ConfigureFromSetup();
    }

    // What a pass may change. The pause reads as over once its time has
    // passed, without a step: both count as the pause.
    struct Seen {
        uint64_t timeouts, retries;
        int polling, exchange;
        int32_t counter;
        bool operator!=(const Seen& o) const
        {
            return timeouts != o.timeouts || retries != o.retries || polling != o.polling || exchange != o.exchange ||
                   counter != o.counter;
        }
    };
    Seen Look()
    {
        int exchange = protocol->GetExchangeState();
        if (exchange == Gateway::Protocol::Iec62056::Common::ExchangeState::PauseOver)
            exchange = Gateway::Protocol::Iec62056::Common::ExchangeState::Pausing;
        return Seen{protocol->getTimeoutsTotal(), protocol->getRetriesTotal(), protocol->getPollingState(), exchange,
                    core.Cn(0).value};
    }

    // Runs passes of the old tick; the far end answers what was sent
    // (farEnd: sent bytes, pass) with bytes that reach the line after
    // lineMs. Answers the passes announced quiet.
    template <class FarEnd>
    int QuietPasses(int passes, FarEnd farEnd, int lineMs = 20)
    {
        int quiet = 0;
        for (int pass = 0; pass < passes; ++pass) {
            const auto due = channel.NextStepIn();
            const Seen before = Look();
            clock.AdvanceMs(2);
            now += 2;
            channel.channelMain();
            const std::string sent = line->Sent();
            if ((!sent.empty() || Look() != before) && due > StepSchedule::kTickPeriod)
                ADD_FAILURE() << "unannounced step at pass " << pass << " sent " << sent.size() << " bytes, state "
                              << before.exchange << " -> " << Look().exchange;
            if (due > StepSchedule::kTickPeriod)
                ++quiet;
            const std::string answer = farEnd(sent, pass);
            if (!answer.empty())
                toLine.push_back({now + lineMs, answer});
            while (!toLine.empty() && toLine.front().first <= now) {
                line->Receive(toLine.front().second);
                toLine.pop_front();
            }
        }
        return quiet;
    }

    FakeClock clock;
    long long now = 0;
    std::deque<std::pair<long long, std::string>> toLine;
    field::FieldCore core;
    Channel2 channel{&core, nullptr, SetupNode()};
    std::shared_ptr<field::MemoryLine> line = std::make_shared<field::MemoryLine>(
        std::make_unique<libcpp::Configuration::SerialPortConf>(0, 9600, 8, 0, 1, 0, false));
    CSetupProtocol setup{IsMaster ? CSetupProtocol::IEC62056_MASTER : CSetupProtocol::IEC62056_SLAVE, 0, true, 0};
    std::unique_ptr<CSetupMasterObjects> ownedLinks = std::make_unique<CSetupMasterObjects>();
    CSetupMasterObjects& links = *ownedLinks;
    std::unique_ptr<Protocol> protocol;
};

} // namespace kavex::test::iec62056
