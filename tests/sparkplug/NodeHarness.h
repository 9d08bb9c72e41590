#pragma once
// An edge node with its MQTT session in the test's own loop, on the real
// clock (the broker and its clients are real processes), files in the
// test's temporary directory.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sparkplug/EdgeNode.h"
#include "sparkplug/ForwardStore.h"
#include "sparkplug/MqttSession.h"

namespace kavex::test::sparkplug {

namespace sp = Gateway::Sparkplug;

inline uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// Two devices: a feeder (breaker, power in MW, energy counter) and a relay
// with a trip output.
inline std::vector<sp::DeviceModel> TwoDevices()
{
    return {
        {"Feeder", {{"Breaker Q1 closed", sp::DataType::Boolean, "", false},
                    {"Active power", sp::DataType::Double, "MW", false},
                    {"Energy", sp::DataType::UInt64, "kWh", false}}},
        {"Relay", {{"Trip", sp::DataType::Boolean, "", true}}},
    };
}

struct NodeHarness {
    std::string directory;
    sp::NodeSettings settings;
    sp::SessionSettings session;
    std::vector<sp::DeviceModel> devices;
    uint64_t storeCapacity = 100000;
    std::unique_ptr<sp::BdSeqFile> bdSeq;
    std::unique_ptr<sp::EdgeNode> node;
    std::unique_ptr<sp::MqttSession> mqtt;
    std::vector<std::string> warnings;
    std::vector<std::string> lines;  // everything the session logs

    NodeHarness(std::string dir, std::vector<std::string> brokers) : directory(std::move(dir))
    {
        settings.group = "Plant";
        settings.edgeNode = "gw1";
        settings.flushPerSecond = 100000;
        session.brokers = std::move(brokers);
        session.clientId = "kavex-test-gw1";
        session.retryMs = 50;
        devices = TwoDevices();
    }

    void Start()
    {
        bdSeq = std::make_unique<sp::BdSeqFile>(directory + "/sparkplug-gw1.bdseq");
        auto store = std::make_unique<sp::ForwardStore>(directory + "/sparkplug-gw1.store", storeCapacity,
                                                        sp::ModelFingerprint(devices));
        node = std::make_unique<sp::EdgeNode>(settings, devices, std::move(store), *bdSeq);
        node->SetWarn([this](const std::string& w) { warnings.push_back(w); });
        mqtt = std::make_unique<sp::MqttSession>(session, *node, [this](bool warn, const std::string& text) {
            lines.push_back(text);
            if (warn)
                warnings.push_back(text);
        });
    }

    void Step()
    {
        const uint64_t now = NowMs();
        mqtt->Step(now);
        node->Step(now);
        mqtt->Step(now);
    }

    // Steps until the condition holds (at most timeoutMs).
    bool PumpUntil(const std::function<bool()>& condition, int timeoutMs = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            Step();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    void Stop()
    {
        if (mqtt)
            mqtt->Stop(NowMs());
        mqtt.reset();
        node.reset();
    }
};

} // namespace kavex::test::sparkplug
