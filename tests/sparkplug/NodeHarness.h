#pragma once
// An edge node with its MQTT session in the test's own loop, on the real
// clock (the broker and its clients are real processes), files in the
// test's temporary directory. Below its store an event journal in that
// directory plays the gateway's: Change appends the change to it first and
// the node confirms it there once it has left, so a harness started again
// on the directory hands the node every change not yet published.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "database/journal/EventJournal.h"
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

// The session's pace clock: a monotonic millisecond count.
inline uint64_t PaceMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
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
    std::shared_ptr<Database::Journal::EventJournal> journal;
    Database::Journal::EventJournal::RoadId road = 0;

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
        journal = std::make_shared<Database::Journal::EventJournal>(
            std::make_shared<Database::Journal::PosixJournalDisk>(directory + "/journal"),
            Database::Journal::JournalOptions{}, log4cxx::Logger::getLogger("journal"));
        road = journal->Road("sparkplug-gw1");
        node = std::make_unique<sp::EdgeNode>(settings, devices, std::make_unique<sp::ForwardStore>(storeCapacity),
                                              *bdSeq);
        node->SetWarn([this](const std::string& w) { warnings.push_back(w); });
        node->SetDone([this](const sp::StoredChange& c) {
            journal->Confirm(road, c.source);
            journal->Flush();
        });
        // What the journal holds for the node and it had not confirmed.
        std::vector<Database::Journal::EventRecord> records;
        journal->Read(journal->MarkOf(road).mark, ~std::size_t(0), records);
        for (const Database::Journal::EventRecord& r : records)
            if (!journal->Confirmed(road, r.sequence)) {
                const Fields f = Decode(r);
                node->Change(f.device, f.metric, sp::EdgeNode::ValueOfBits(devices[f.device].metrics[f.metric].type, f.bits),
                             sp::kQualityGood, f.timestamp, r.sequence);
            }
        mqtt = std::make_unique<sp::MqttSession>(session, *node, [this](bool warn, const std::string& text) {
            lines.push_back(text);
            if (warn)
                warnings.push_back(text);
        });
    }

    // A change from the field: into the journal, then to the node.
    void Change(uint32_t device, uint32_t metric, const sp::Value& value, uint64_t timestampMs)
    {
        Database::Journal::EventRecord record;
        const Fields f{device, metric, sp::EdgeNode::BitsOfValue(value), timestampMs};
        static_assert(sizeof f <= Database::Journal::EventRecord::kMaxPayload);
        std::memcpy(record.payload.data(), &f, sizeof f);
        record.payloadLength = sizeof f;
        journal->Append(record);
        journal->Flush();
        node->Change(device, metric, value, sp::kQualityGood, timestampMs, record.sequence);
    }

    void Step()
    {
        const uint64_t now = NowMs();
        const uint64_t pace = PaceMs();
        mqtt->Step(pace, now);
        node->Step(now);
        mqtt->Step(pace, now);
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
        journal.reset();
    }

private:
    struct Fields {
        uint32_t device, metric;
        uint64_t bits, timestamp;
    };
    static Fields Decode(const Database::Journal::EventRecord& r)
    {
        Fields f{};
        std::memcpy(&f, r.payload.data(), std::min<std::size_t>(sizeof f, r.payloadLength));
        return f;
    }
};

} // namespace kavex::test::sparkplug
