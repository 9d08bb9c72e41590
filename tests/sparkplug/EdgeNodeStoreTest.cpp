// The edge node's store-and-forward on a fake transport and fake time: a
// full store drops the oldest changes with one WARN; after the births the
// stored changes go out oldest first at the plant's rate, as history, with
// fresh seq numbers.
#include <csignal>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <log4cxx/logger.h>

#include "FakeTransport.h"
#include "database/journal/EventJournal.h"
#include "TempDir.h"
#include "sparkplug/EdgeNode.h"

namespace kavex::test::sparkplug {
namespace {

namespace sp = Gateway::Sparkplug;

TEST(EdgeNodeStoreTest, FullStoreDropsOldestOnceWarnedAndFlushesAtTheRate)
{
    TempDir tmp;
    std::vector<sp::DeviceModel> devices = {{"Feeder", {{"Energy", sp::DataType::UInt64, "", false}}}};
    sp::NodeSettings settings;
    settings.group = "G";
    settings.edgeNode = "E";
    settings.flushPerSecond = 10;
    MemoryBdSeq bdSeq;
    sp::EdgeNode node(settings, devices,
                      std::make_unique<sp::ForwardStore>(100), bdSeq);
    std::vector<std::string> warnings;
    node.SetWarn([&](const std::string& w) { warnings.push_back(w); });

    for (uint64_t i = 0; i < 150; ++i)
        node.Change(0, 0, sp::Value::UInt64(i), sp::kQualityGood, 1000 + i);
    EXPECT_EQ(node.Store().Dropped(), 50u);
    EXPECT_EQ(warnings.size(), 1u) << "one WARN for the burst of drops";

    FakeTransport transport;
    node.PrepareConnect(10000);
    node.Connected(transport, 10000);
    ASSERT_EQ(transport.sent.size(), 2u);  // NBIRTH, DBIRTH
    std::vector<uint64_t> values;
    uint64_t seq = 1;
    for (uint64_t t = 10000; t <= 20000; t += 100) {
        node.Step(t);
        for (std::size_t i = 2; i < transport.sent.size(); ++i) {
            const auto& m = transport.sent[i];
            EXPECT_EQ(m.topic, "spBv1.0/G/DDATA/E/Feeder");
            EXPECT_EQ(m.payload.seq, ++seq % 256);
            for (const sp::Metric& metric : m.payload.metrics) {
                EXPECT_TRUE(metric.historical);
                values.push_back(metric.value.unsignedInteger);
            }
            node.Published(m.id);
        }
        transport.sent.resize(2);
        // The next stored change is due when the rate allows one (every
        // 100 ms at 10 a second), not before.
        if (values.size() > 10 && values.size() < 100) {
            ASSERT_TRUE(node.NextWorkMs(t).has_value());
            EXPECT_GT(*node.NextWorkMs(t), t);
            EXPECT_LE(*node.NextWorkMs(t), t + 100);
        }
        // At most the rate: 10 a second, one second's worth at a time.
        EXPECT_LE(values.size(), (t - 10000) / 100 + 10);
        EXPECT_GE(values.size() + 1, std::min<uint64_t>(100, (t - 10000) / 100));
    }
    ASSERT_EQ(values.size(), 100u);
    for (uint64_t i = 0; i < 100; ++i)
        EXPECT_EQ(values[i], 50 + i) << "oldest dropped, the rest in order";
    EXPECT_TRUE(node.Drained());
    EXPECT_FALSE(node.NextWorkMs(20000).has_value()) << "a drained node has a deadline";
}

// Files of this process may grow to a size only while it lives (writes
// beyond it fail with EFBIG, as on a full disk).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_before);
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_before;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_before);
        std::signal(SIGXFSZ, m_signal);
    }

private:
    rlimit m_before{};
    void (*m_signal)(int) = nullptr;
};

// A disk that refuses the writes of the journal below the store (full)
// loses nothing while the gateway runs: the changes wait in memory and go
// out in order with their own values, and each is confirmed in the journal
// once it has left.
TEST(EdgeNodeStoreTest, FailingDiskBelowTheStoreKeepsTheChangesInOrder)
{
    TempDir tmp;
    std::vector<sp::DeviceModel> devices = {{"Feeder", {{"Energy", sp::DataType::UInt64, "", false}}}};
    sp::NodeSettings settings;
    settings.group = "G";
    settings.edgeNode = "E";
    settings.flushPerSecond = 1000000;
    MemoryBdSeq bdSeq;
    namespace journal = Database::Journal;
    journal::EventJournal events(std::make_shared<journal::PosixJournalDisk>(tmp / "journal"), journal::JournalOptions{},
                                 log4cxx::Logger::getLogger("journal"));
    const journal::EventJournal::RoadId road = events.Road("sparkplug-E");
    sp::EdgeNode node(settings, devices, std::make_unique<sp::ForwardStore>(1000), bdSeq);
    node.SetDone([&](const sp::StoredChange& c) { events.Confirm(road, c.source); });
    {
        // Room for a few records only: the writes into the segment (at
        // each sync, of what the disk's ring took) are refused beyond it.
        FileSizeLimit full(1024);
        for (uint64_t i = 0; i < 300; ++i) {
            journal::EventRecord record;
            record.payloadLength = 8;
            events.Append(record);
            events.Flush();
            node.Change(0, 0, sp::Value::UInt64(1000 + i), sp::kQualityGood, 1000 + i, record.sequence);
            if (i % 50 == 49) {
                node.Step(2000 + i);
                events.Sync();
            }
        }
        EXPECT_GT(events.Counters().writeFailures, 0u);
    }
    EXPECT_EQ(events.Unconfirmed(road), 300u);

    FakeTransport transport;
    node.PrepareConnect(10000);
    node.Connected(transport, 10000);
    std::vector<uint64_t> values;
    for (uint64_t t = 10000; t <= 12000 && values.size() < 300; t += 100) {
        node.Step(t);
        for (std::size_t i = 2; i < transport.sent.size(); ++i) {
            for (const sp::Metric& metric : transport.sent[i].payload.metrics)
                values.push_back(metric.value.unsignedInteger);
            node.Published(transport.sent[i].id);
        }
        transport.sent.resize(2);
    }
    ASSERT_EQ(values.size(), 300u);
    for (uint64_t i = 0; i < 300; ++i)
        ASSERT_EQ(values[i], 1000 + i);
    EXPECT_EQ(events.Unconfirmed(road), 0u) << "each change confirmed once it left";
}

} // namespace
} // namespace kavex::test::sparkplug
