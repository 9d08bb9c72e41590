#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>

#include "LogCapture.h"
#include "Wait.h"
#include "object/log/DeferredLog.h"

namespace DeferredLog = Gateway::Object::DeferredLog;

namespace {

void Log(const log4cxx::LoggerPtr& logger, const std::string& text)
{
    DeferredLog::Info(logger, text.data(), text.size());
}

} // namespace

// Without the writer a line is written before the call returns, at INFO on
// the logger it names; a text longer than a line holds is cut.
TEST(DeferredLog, WithoutTheWriterALineIsWrittenAtOnce)
{
    kavex::test::LogCapture capture("DeferredLogTest");
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("DeferredLogTest.a");
    Log(logger, "snd sts DI (id 3; pos 2)");
    Log(logger, std::string(DeferredLog::MaxText + 10, 'x'));
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "snd sts DI (id 3; pos 2)");
    EXPECT_EQ(lines[0].level, "INFO");
    EXPECT_EQ(lines[0].logger, "DeferredLogTest.a");
    EXPECT_EQ(lines[1].message, std::string(DeferredLog::MaxText, 'x'));
}

// Lines logged while a batch lives are queued when the outermost batch ends
// (or as they fill one), in order, whether the writer runs or not.
TEST(DeferredLog, ABatchQueuesItsLinesInOrderWhenItEnds)
{
    kavex::test::LogCapture capture("DeferredLogTest");
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("DeferredLogTest.a");
    for (const bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "with the writer" : "without the writer");
        capture.Clear();
        if (writer)
            DeferredLog::Start();
        {
            DeferredLog::Batch outer;
            Log(logger, "first");
            {
                DeferredLog::Batch inner;
                Log(logger, "second");
            }
            if (!writer)
                EXPECT_TRUE(capture.Lines().empty()) << "an inner batch queued its lines";
            for (int i = 0; i < 200; ++i)
                Log(logger, "line " + std::to_string(i));
        }
        if (writer)
            DeferredLog::Stop();
        const auto lines = capture.Lines();
        ASSERT_EQ(lines.size(), 202u);
        EXPECT_EQ(lines[0].message, "first");
        EXPECT_EQ(lines[1].message, "second");
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(lines[2 + i].message, "line " + std::to_string(i));
    }
}

// With the writer, more lines than its queue holds (a producer that finds the
// queue full waits for room) all arrive once, in the order they were logged,
// each on its own logger; the stop writes what still waits, and afterwards
// lines are written at once again.
TEST(DeferredLog, TheWriterWritesEveryLineInOrderAndTheStopWritesWhatWaits)
{
    kavex::test::LogCapture capture("DeferredLogTest");
    const log4cxx::LoggerPtr a = log4cxx::Logger::getLogger("DeferredLogTest.a");
    const log4cxx::LoggerPtr b = log4cxx::Logger::getLogger("DeferredLogTest.b");
    DeferredLog::Start();
    DeferredLog::Start();  // a second start changes nothing
    constexpr int Count = 40000;
    std::thread producer([&] {
        for (int i = 0; i < Count; ++i)
            Log(i % 2 ? b : a, "line " + std::to_string(i));
    });
    producer.join();
    DeferredLog::Stop();
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(Count));
    for (int i = 0; i < Count; ++i) {
        ASSERT_EQ(lines[i].message, "line " + std::to_string(i));
        ASSERT_EQ(lines[i].logger, i % 2 ? "DeferredLogTest.b" : "DeferredLogTest.a");
    }
    Log(a, "after");
    EXPECT_EQ(capture.Lines().size(), static_cast<std::size_t>(Count) + 1);
}

// A running writer writes a line without a stop.
TEST(DeferredLog, ARunningWriterWritesWithoutAStop)
{
    kavex::test::LogCapture capture("DeferredLogTest");
    DeferredLog::Start();
    Log(log4cxx::Logger::getLogger("DeferredLogTest.a"), "one");
    EXPECT_TRUE(kavex::test::WaitUntil([&] { return capture.Contains("one"); }));
    DeferredLog::Stop();
}

// The writer runs at the lowest priority (nice 19): a burst of lines never
// takes a processor from the thread that logs them; the producer keeps its
// own priority.
TEST(DeferredLog, TheWriterRunsAtTheLowestPriority)
{
    struct NiceAppender : log4cxx::AppenderSkeleton {
        void append(const log4cxx::spi::LoggingEventPtr&, log4cxx::helpers::Pool&) override
        {
            errno = 0;
            nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
            written = true;
        }
        void close() override {}
        bool requiresLayout() const override { return false; }
        std::atomic<int> nice{0};
        std::atomic<bool> written{false};
    };
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("DeferredLogTest.nice");
    auto appender = std::make_shared<NiceAppender>();
    logger->setLevel(log4cxx::Level::getAll());
    logger->addAppender(appender);
    const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    DeferredLog::Start();
    Log(logger, "one");
    EXPECT_TRUE(kavex::test::WaitUntil([&] { return appender->written.load(); }));
    DeferredLog::Stop();
    logger->removeAppender(appender);
    EXPECT_EQ(appender->nice.load(), 19);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), own);
}
