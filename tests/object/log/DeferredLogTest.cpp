#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cerrno>
#include <mutex>
#include <optional>
#include <chrono>
#include <string>
#include <thread>

#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <vector>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/fileappender.h>
#include <log4cxx/helpers/bytebuffer.h>
#include <log4cxx/helpers/exception.h>
#include <log4cxx/helpers/outputstream.h>
#include <log4cxx/helpers/outputstreamwriter.h>
#include <log4cxx/helpers/transcoder.h>
#include <log4cxx/helpers/writer.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/xml/domconfigurator.h>

#include "LogCapture.h"
#include "TempDir.h"
#include "Wait.h"
#include "object/log/DeferredLog.h"
#include "object/log/LogWriteGuard.h"

namespace DeferredLog = Gateway::Object::DeferredLog;

namespace {

// The writer runs at the lowest priority: on a loaded machine it may wait
// long for a processor, so a test waits for its lines that long.
constexpr int WriterWaitMs = 600000;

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
            if (!writer) {
                EXPECT_TRUE(capture.Lines().empty()) << "an inner batch queued its lines";
            }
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
// each on its own logger, whether logged one by one or in batches (whose
// lines reach the queue together, also where they wrap around its end), of
// one slot or of several; the stop writes what still waits, and afterwards
// lines are written at once again.
TEST(DeferredLog, TheWriterWritesEveryLineInOrderAndTheStopWritesWhatWaits)
{
    const log4cxx::LoggerPtr a = log4cxx::Logger::getLogger("DeferredLogTest.a");
    const log4cxx::LoggerPtr b = log4cxx::Logger::getLogger("DeferredLogTest.b");
    struct Case {
        const char* name;
        bool batched;
        std::size_t longEvery;  // every so many lines one of several slots (0: none)
    };
    for (const Case& c : {Case{"one by one", false, 0}, Case{"in batches", true, 0},
                          Case{"in batches, some lines long", true, 7}}) {
        SCOPED_TRACE(c.name);
        kavex::test::LogCapture capture("DeferredLogTest");
        DeferredLog::Start();
        DeferredLog::Start();  // a second start changes nothing
        constexpr int Count = 40000;
        auto text = [&](int i) {
            const std::string line = "line " + std::to_string(i);
            return c.longEvery != 0 && i % static_cast<int>(c.longEvery) == 0 ? line + std::string(150, '-') : line;
        };
        std::thread producer([&] {
            for (int i = 0; i < Count;) {
                std::optional<DeferredLog::Batch> batch;
                if (c.batched)
                    batch.emplace();
                for (const int end = i + 100; i < end; ++i)
                    DeferredLog::InfoLine(i % 2 ? b : a, text(i));
            }
        });
        producer.join();
        DeferredLog::Stop();
        const auto lines = capture.Lines();
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(Count));
        for (int i = 0; i < Count; ++i) {
            ASSERT_EQ(lines[i].message, text(i));
            ASSERT_EQ(lines[i].logger, i % 2 ? "DeferredLogTest.b" : "DeferredLogTest.a");
        }
        Log(a, "after");
        EXPECT_EQ(capture.Lines().size(), static_cast<std::size_t>(Count) + 1);
    }
}

// The release delay's clock in the test below: set by the test alone.
std::atomic<std::chrono::steady_clock::rep> g_releaseNow{0};
std::chrono::steady_clock::time_point ReleaseNow()
{
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(g_releaseNow.load()));
}
void AdvanceReleaseNow(std::chrono::milliseconds by)
{
    g_releaseNow += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
}

// The queue keeps the pages of a gateway's usual backlog. A burst's pages
// beyond them stay while bursts follow each other within the release delay
// (the next one reuses them rather than taking them anew) and go back once
// the queue has stayed empty for the delay, counted from its last emptying;
// every line is written all the same. The delay is measured on a test's
// clock, from two starting points (a machine just booted, one up for ten
// hours): how long the machine has been up changes nothing.
TEST(DeferredLog, ABurstsPagesGoBackOnceTheQueueStaysEmpty)
{
    kavex::test::LogCapture capture("DeferredLogTest");
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("DeferredLogTest.a");
    // Holds the writer at its first line while a burst is queued, so the
    // burst takes its slots one after the other however the threads are
    // scheduled (a writer that ran ahead would empty the queue and let the
    // burst take the first slots again).
    struct GateAppender : log4cxx::AppenderSkeleton {
        void append(const log4cxx::spi::LoggingEventPtr&, log4cxx::helpers::Pool&) override
        {
            std::unique_lock<std::mutex> hold(lock);
            opened.wait(hold, [this] { return open; });
        }
        void close() override {}
        bool requiresLayout() const override { return false; }
        void Set(bool to)
        {
            std::lock_guard<std::mutex> hold(lock);
            open = to;
            opened.notify_all();
        }
        std::mutex lock;
        std::condition_variable opened;
        bool open = true;
    };
    const auto gate = std::make_shared<GateAppender>();
    logger->addAppender(gate);
    // The usual backlog's slots: 1,024 lines of 64 bytes, and the page cut
    // at each end.
    constexpr std::size_t kept = 1024 * 64 + 2 * 4096;
    constexpr std::chrono::milliseconds delay(2000);
    const auto delayBefore = DeferredLog::SetReleaseDelay(delay);
    const auto clockBefore = DeferredLog::SetReleaseClock(&ReleaseNow);
    using namespace std::chrono_literals;
    for (const std::chrono::steady_clock::duration start :
         std::initializer_list<std::chrono::steady_clock::duration>{0s, 10h}) {
        SCOPED_TRACE("up for " + std::to_string(std::chrono::duration_cast<std::chrono::hours>(start).count()) + " h");
        g_releaseNow = start.count();
        capture.Clear();
        DeferredLog::Start();
        std::size_t written = 0;
        // 12,000 lines queued at once, as an interrogation's are: most of
        // the queue's megabyte is touched. Answers once they are written
        // and the writer waits again.
        auto burst = [&](int number) {
            gate->Set(false);
            {
                DeferredLog::Batch batch;
                for (int i = 0; i < 12000; ++i)
                    Log(logger, "burst " + std::to_string(number) + " line " + std::to_string(i));
            }
            gate->Set(true);
            written += 12000;
            // The writer runs at the lowest priority: on a loaded machine
            // it may take long.
            EXPECT_TRUE(kavex::test::WaitUntil(
                [&] { return capture.Lines().size() == written && DeferredLog::WriterIdle(); }, WriterWaitMs));
        };
        // Bursts one just within the delay after the other: the pages stay.
        for (int number = 0; number < 2; ++number) {
            if (number > 0)
                AdvanceReleaseNow(delay - 1ms);
            EXPECT_FALSE(DeferredLog::ReleaseIfDue()) << "before burst " << number;
            burst(number);
            EXPECT_FALSE(DeferredLog::ReleaseIfDue()) << "burst " << number;
            EXPECT_GT(DeferredLog::ResidentQueueBytes(), kept + 512 * 1024) << "burst " << number;
        }
        // The delay passes after the last burst: the pages go back then and
        // not a moment before, and those of a later burst as well.
        AdvanceReleaseNow(delay - 1ms);
        EXPECT_FALSE(DeferredLog::ReleaseIfDue());
        EXPECT_GT(DeferredLog::ResidentQueueBytes(), kept + 512 * 1024);
        AdvanceReleaseNow(1ms);
        EXPECT_TRUE(DeferredLog::ReleaseIfDue());
        EXPECT_LE(DeferredLog::ResidentQueueBytes(), kept);
        burst(2);
        EXPECT_GT(DeferredLog::ResidentQueueBytes(), kept + 512 * 1024);
        AdvanceReleaseNow(delay);
        EXPECT_TRUE(DeferredLog::ReleaseIfDue());
        EXPECT_LE(DeferredLog::ResidentQueueBytes(), kept);
        DeferredLog::Stop();
        const auto lines = capture.Lines();
        ASSERT_EQ(lines.size(), written);
        EXPECT_EQ(lines[0].message, "burst 0 line 0");
        EXPECT_EQ(lines[12000].message, "burst 1 line 0");
        EXPECT_EQ(lines.back().message, "burst 2 line 11999");
    }
    logger->removeAppender(gate);
    DeferredLog::SetReleaseClock(clockBefore);
    DeferredLog::SetReleaseDelay(delayBefore);
}

// A running writer writes a line without a stop.
TEST(DeferredLog, ARunningWriterWritesWithoutAStop)
{
    kavex::test::LogCapture capture("DeferredLogTest");
    DeferredLog::Start();
    Log(log4cxx::Logger::getLogger("DeferredLogTest.a"), "one");
    EXPECT_TRUE(kavex::test::WaitUntil([&] { return capture.Contains("one"); }, WriterWaitMs));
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
    EXPECT_TRUE(kavex::test::WaitUntil([&] { return appender->written.load(); }, WriterWaitMs));
    DeferredLog::Stop();
    logger->removeAppender(appender);
    EXPECT_EQ(appender->nice.load(), 19);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), own);
}

namespace {

std::vector<std::string> LinesOf(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

// A file appender that writes and flushes every line gets a run of lines to
// one logger in blocks, flushed with the run's last line: every line of the
// run is in the file once the run is written (no stop needed), in order
// among the lines of another logger that reaches the same file; afterwards
// the appender has its own writer back and flushes every line again. A
// rolling file that rolls over within a run loses no line either: the
// files together hold every line once, in order.
TEST(DeferredLog, RunsOfLinesReachAFileInBlocksAndEveryLineIsInItOnceWritten)
{
    kavex::test::TempDir dir;
    for (const bool rolling : {false, true}) {
        SCOPED_TRACE(rolling ? "rolling file" : "file");
        const std::string path = dir.Path() + (rolling ? "/rolling.log" : "/plain.log");
        const auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%c %m%n"));
        std::shared_ptr<log4cxx::FileAppender> file;
        if (rolling) {
            // As the demo's configuration makes it, with 4 KB files, for this
            // test's logger only.
            const std::string conf = dir.Write(
                "rolling.xml",
                "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">"
                "<appender name=\"rolling\" class=\"org.apache.log4j.RollingFileAppender\">"
                "<param name=\"File\" value=\"" + path + "\"/><param name=\"Append\" value=\"true\"/>"
                "<param name=\"MaxFileSize\" value=\"4KB\"/><param name=\"MaxBackupIndex\" value=\"20\"/>"
                "<layout class=\"org.apache.log4j.PatternLayout\"><param name=\"ConversionPattern\" "
                "value=\"%c %m%n\"/></layout></appender>"
                "<logger name=\"DeferredLogTest.file\"><appender-ref ref=\"rolling\"/></logger>"
                "</log4j:configuration>");
            log4cxx::xml::DOMConfigurator::configure(conf);
            file = std::dynamic_pointer_cast<log4cxx::FileAppender>(
                log4cxx::Logger::getLogger("DeferredLogTest.file")->getAppender(LOG4CXX_STR("rolling")));
            ASSERT_TRUE(file);
            // The library's rolling policy is deleted with a size other than
            // the one it was made with (AddressSanitizer stops there): it is
            // kept to the end of the process.
            static auto* kept = new std::vector<log4cxx::AppenderPtr>;
            kept->push_back(file);
        } else {
            file = std::make_shared<log4cxx::FileAppender>(layout, path, true, false, 8192);
        }
        ASSERT_TRUE(file->getImmediateFlush());
        const auto writer = file->getWriter();
        const log4cxx::LoggerPtr parent = log4cxx::Logger::getLogger("DeferredLogTest.file");
        const log4cxx::LoggerPtr a = log4cxx::Logger::getLogger("DeferredLogTest.file.a");
        const log4cxx::LoggerPtr b = log4cxx::Logger::getLogger("DeferredLogTest.file.b");
        parent->setLevel(log4cxx::Level::getInfo());
        parent->setAdditivity(false);
        if (!rolling)
            parent->addAppender(file);
        std::vector<std::string> expected;
        auto written = [&] {
            std::vector<std::string> all;
            for (int i = 20; i >= 1; --i)
                for (const std::string& line : LinesOf(path + "." + std::to_string(i)))
                    all.push_back(line);
            for (const std::string& line : LinesOf(path))
                all.push_back(line);
            return all;
        };
        DeferredLog::Start();
        {
            DeferredLog::Batch batch;
            for (int i = 0; i < 500; ++i) {
                // Long runs on a, a line on b now and then (b's lines reach
                // the same file through the parent).
                const bool onB = i % 97 == 0;
                const std::string text = "line " + std::to_string(i);
                Log(onB ? b : a, text);
                expected.push_back(std::string(onB ? "DeferredLogTest.file.b " : "DeferredLogTest.file.a ") + text);
            }
        }
        EXPECT_TRUE(kavex::test::WaitUntil([&] { return written().size() == expected.size(); }, WriterWaitMs))
            << written().size() << " of " << expected.size() << " lines in the files before the stop";
        DeferredLog::Stop();
        EXPECT_EQ(written(), expected);
        EXPECT_TRUE(file->getImmediateFlush());
        if (!rolling)
            EXPECT_EQ(file->getWriter(), writer);
        else
            EXPECT_TRUE(std::filesystem::exists(path + ".2")) << "the file never rolled over";
        parent->removeAppender(file);
        file->close();
    }
}

namespace {

namespace helpers = log4cxx::helpers;

// A file appender's writer as the system call sees it: every write is
// counted and kept; once the disk is full (after the write the test names)
// writes fail as on a full disk.
class CountingWriter final : public log4cxx::helpers::Writer {
public:
    DECLARE_ABSTRACT_LOG4CXX_OBJECT(CountingWriter)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(log4cxx::helpers::Writer)
    END_LOG4CXX_CAST_MAP()

    void close(log4cxx::helpers::Pool&) override {}
    void flush(log4cxx::helpers::Pool&) override {}
    void write(const log4cxx::LogString& text, log4cxx::helpers::Pool&) override
    {
        if (++writes > fullAfter)
            throw log4cxx::helpers::IOException(ENOSPC);
        std::string bytes;
        log4cxx::helpers::Transcoder::encode(text, bytes);
        written += bytes;
    }

    std::atomic<int> fullAfter{std::numeric_limits<int>::max()};
    std::atomic<int> writes{0};
    std::string written;
};

const helpers::Class& CountingWriter::getClass() const { return getStaticClass(); }

const helpers::Class& CountingWriter::getStaticClass()
{
    static ClazzCountingWriter theClass;
    return theClass;
}

// Logs count lines of about 60 characters on logger, queued together, and
// waits until the writer has written them; answers their text as the
// layout "%m%n" writes it.
std::string LogRun(const log4cxx::LoggerPtr& logger, int from, int count)
{
    std::string text;
    DeferredLog::Start();
    {
        DeferredLog::Batch batch;
        for (int i = from; i < from + count; ++i) {
            const std::string line = "snd sts DI (id " + std::to_string(i) + "; pos " + std::to_string(i % 977) +
                                     ") ..............................";
            Log(logger, line);
            text += line.substr(0, DeferredLog::MaxText) + "\n";
        }
    }
    DeferredLog::Stop();
    return text;
}

} // namespace

// Behind the full-disk guard, as the gateway runs it, a file appender gets
// the runs of lines in blocks: a write per kilobyte and more instead of one
// per line, every line once and in order. While the disk is full every line
// is lost and counted (those of a block that failed too, not one per
// block; the disk fills up after the first line of the run), and the first
// line written again says how many were lost.
TEST(DeferredLog, BehindTheFullDiskGuardRunsReachAFileInBlocksAndAFullDiskCountsEveryLostLine)
{
    Gateway::Object::LogWriteGuard::Install();
    kavex::test::TempDir dir;
    const auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%m%n"));
    const auto file = std::make_shared<log4cxx::FileAppender>(layout, dir / "guarded.log", true, false, 8192);
    const auto writer = std::make_shared<CountingWriter>();
    file->setWriter(writer);
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("DeferredLogTest.guarded");
    logger->setLevel(log4cxx::Level::getInfo());
    logger->setAdditivity(false);
    logger->addAppender(file);
    ASSERT_NE(logger->getAllAppenders().front(), file) << "the guard does not wrap the appender";

    const std::string text = LogRun(logger, 0, 2000);
    EXPECT_TRUE(writer->written == text) << writer->written.size() << " bytes written of " << text.size();
    EXPECT_GE(writer->writes.load(), 1);
    EXPECT_LE(writer->writes.load(), static_cast<int>(text.size() / 1024))
        << "2000 lines, " << text.size() << " bytes, in " << writer->writes.load() << " writes";
    EXPECT_TRUE(file->getImmediateFlush());
    EXPECT_EQ(file->getWriter(), writer);

    // The disk fills up after the next write: the lines of that write are
    // in the file, whole and in order, every other line is lost and counted.
    writer->written.clear();
    writer->fullAfter = writer->writes + 1;
    const auto lostBefore = Gateway::Object::LogWriteGuard::LostLines();
    const std::string whileFull = LogRun(logger, 2000, 700);
    const auto kept = static_cast<std::uint64_t>(std::count(writer->written.begin(), writer->written.end(), '\n'));
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(whileFull.rfind(writer->written, 0), 0u) << "not the first lines, whole";
    EXPECT_EQ(Gateway::Object::LogWriteGuard::LostLines() - lostBefore, 700u - kept);
    writer->fullAfter = std::numeric_limits<int>::max();
    writer->written.clear();
    const std::string after = LogRun(logger, 2700, 300);
    const std::string said = "Writing the log works again: " + std::to_string(700u - kept) + " lines were lost\n";
    EXPECT_TRUE(writer->written == said + after) << "said: " << writer->written.substr(0, said.size() + 20);
    logger->removeAllAppenders();
}

// The block writes leave an appender as they found it: one that does not
// flush every line (ImmediateFlush false) gets no flush after every line
// afterwards, one that does keeps doing so; either has its own writer back,
// and every line of a run is in the file once the run is written.
TEST(DeferredLog, AfterARunAnAppenderHasItsOwnWriterAndFlushSetting)
{
    Gateway::Object::LogWriteGuard::Install();
    kavex::test::TempDir dir;
    for (const bool immediateFlush : {false, true}) {
        SCOPED_TRACE(immediateFlush ? "flushes every line" : "does not flush every line");
        const std::string path = dir / (immediateFlush ? "flush.log" : "noflush.log");
        const auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%m%n"));
        const auto file = std::make_shared<log4cxx::FileAppender>(layout, path, true, false, 8192);
        file->setImmediateFlush(immediateFlush);
        const auto writer = file->getWriter();
        const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("DeferredLogTest.flush");
        logger->setLevel(log4cxx::Level::getInfo());
        logger->setAdditivity(false);
        logger->addAppender(file);
        const std::string text = LogRun(logger, 0, 600);
        EXPECT_EQ(kavex::test::TempDir::Read(path), text);
        EXPECT_EQ(file->getImmediateFlush(), immediateFlush);
        EXPECT_EQ(file->getWriter(), writer);
        logger->removeAllAppenders();
        file->close();
    }
}

// A rolling file that rolls over inside a run of lines (a block written in
// the middle of the run takes the file over its size) keeps the new file's
// writer: the run's later lines and every line after it reach the new file,
// and the files together hold every line once, in order.
TEST(DeferredLog, AFileThatRollsOverInsideARunKeepsTheNewFile)
{
    Gateway::Object::LogWriteGuard::Install();
    kavex::test::TempDir dir;
    const std::string path = dir / "rolling.log";
    constexpr int Backups = 60;
    // As the demo's configuration makes it, with 4 KB files.
    log4cxx::xml::DOMConfigurator::configure(dir.Write(
        "rolling.xml",
        "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">"
        "<appender name=\"inside\" class=\"org.apache.log4j.RollingFileAppender\">"
        "<param name=\"File\" value=\"" + path + "\"/><param name=\"Append\" value=\"true\"/>"
        "<param name=\"MaxFileSize\" value=\"4KB\"/><param name=\"MaxBackupIndex\" value=\"" +
            std::to_string(Backups) + "\"/>"
        "<layout class=\"org.apache.log4j.PatternLayout\"><param name=\"ConversionPattern\" value=\"%m%n\"/>"
        "</layout></appender>"
        "<logger name=\"DeferredLogTest.inside\" additivity=\"false\"><level value=\"info\"/>"
        "<appender-ref ref=\"inside\"/></logger>"
        "</log4j:configuration>"));
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("DeferredLogTest.inside");
    ASSERT_EQ(logger->getAllAppenders().size(), 1u);
    // The library's rolling policy is deleted with a size other than the one
    // it was made with (AddressSanitizer stops there): it is kept to the end
    // of the process.
    static auto* kept = new std::vector<log4cxx::AppenderPtr>;
    kept->push_back(logger->getAllAppenders().front());
    const auto file = std::dynamic_pointer_cast<log4cxx::FileAppender>(
        Gateway::Object::LogWriteGuard::Guarded(logger->getAllAppenders().front()));
    ASSERT_TRUE(file);
    const auto first = file->getWriter();

    // One run of 256 lines of about 60 bytes: blocks of 8 KB go out in its
    // middle, and the next line rolls the 4 KB file over.
    std::string expected = LogRun(logger, 0, 256);
    EXPECT_NE(file->getWriter(), first) << "the file did not roll over";
    expected += LogRun(logger, 256, 300);
    LOG4CXX_INFO(logger, "after the runs");
    expected += "after the runs\n";

    std::string written;
    for (int i = Backups; i >= 1; --i)
        written += kavex::test::TempDir::Read(path + "." + std::to_string(i));
    written += kavex::test::TempDir::Read(path);
    ASSERT_FALSE(kavex::test::TempDir::Exists(path + "." + std::to_string(Backups))) << "too many rollovers to check";
    EXPECT_TRUE(written == expected) << written.size() << " bytes written of " << expected.size();
    EXPECT_TRUE(file->getImmediateFlush());
    logger->removeAllAppenders();
}

namespace {

// A file's stream as the system call sees it: every write is counted and
// kept; once the disk is full (after the write the test names) writes fail
// as on a full disk.
class CountingStream final : public log4cxx::helpers::OutputStream {
public:
    DECLARE_ABSTRACT_LOG4CXX_OBJECT(CountingStream)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(log4cxx::helpers::OutputStream)
    END_LOG4CXX_CAST_MAP()

    void close(log4cxx::helpers::Pool&) override {}
    void flush(log4cxx::helpers::Pool&) override {}
    void write(log4cxx::helpers::ByteBuffer& bytes, log4cxx::helpers::Pool&) override
    {
        if (++writes > fullAfter)
            throw log4cxx::helpers::IOException(ENOSPC);
        written.append(bytes.current(), bytes.remaining());
        bytes.position(bytes.limit());
    }

    std::atomic<int> fullAfter{std::numeric_limits<int>::max()};
    std::atomic<int> writes{0};
    std::string written;
};

const helpers::Class& CountingStream::getClass() const { return getStaticClass(); }

const helpers::Class& CountingStream::getStaticClass()
{
    static ClazzCountingStream theClass;
    return theClass;
}

// The demo's pattern.
constexpr const char* DemoPattern = "%d{yyyy-MM-dd HH:mm:ss.SSS} %-5p %c - %m%n";

// Removes the time stamp (the first 24 characters) of every line of text,
// after checking that each line has one, and that the stamps of the INFO
// lines never go back.
std::string WithoutStamps(const std::string& text)
{
    static const std::regex stamp("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ");
    std::string rest, last;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, end - at);
        at = end;
        if (!std::regex_search(line, stamp)) {
            ADD_FAILURE() << "no time stamp: " << line;
            rest += line;
            continue;
        }
        // The line that says how many lines were lost is stamped after the
        // line it comes before.
        if (line.find(" INFO  ") == 23) {
            EXPECT_GE(line.substr(0, 23), last) << line;
            last = line.substr(0, 23);
        }
        rest += line.substr(24);
    }
    return rest;
}

// The writes the thread tid made so far (syscw of its I/O counters).
long WriteCalls(pid_t tid)
{
    std::ifstream io("/proc/self/task/" + std::to_string(tid) + "/io");
    std::string name;
    long value = 0;
    while (io >> name >> value)
        if (name == "syscw:")
            return value;
    return -1;
}

// The thread of this process that runs at nice 19 (the log writer); 0 when
// there is none.
pid_t NiceThread()
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        errno = 0;
        if (getpriority(PRIO_PROCESS, static_cast<id_t>(tid)) == 19 && errno == 0)
            return tid;
    }
    return 0;
}

} // namespace

// With the demo's pattern, behind the full-disk guard, a run of lines reaches
// the file's stream in blocks (a write per kilobyte and more) as the lines
// the logging library writes: the demo's layout, in order, the time of each
// line taken as it is written. A line whose text the file's encoding may
// change goes the library's way, in its place. While the disk is full every
// line is lost and counted, and the first line written again says how many.
TEST(DeferredLog, WithTheDemosPatternRunsReachTheFileStreamInBlocksAsTheLibraryWritesThem)
{
    Gateway::Object::LogWriteGuard::Install();
    kavex::test::TempDir dir;
    const auto layout = std::make_shared<log4cxx::PatternLayout>(DemoPattern);
    const auto file = std::make_shared<log4cxx::FileAppender>(layout, dir / "straight.log", true, false, 8192);
    const auto stream = std::make_shared<CountingStream>();
    log4cxx::helpers::OutputStreamPtr out = stream;
    file->setWriter(std::make_shared<log4cxx::helpers::OutputStreamWriter>(out));
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("DeferredLogTest.straight");
    logger->setLevel(log4cxx::Level::getInfo());
    logger->setAdditivity(false);
    logger->addAppender(file);
    ASSERT_NE(logger->getAllAppenders().front(), file) << "the guard does not wrap the appender";
    const std::string head = "INFO  DeferredLogTest.straight - ";
    auto plain = [&](const std::string& text) {
        std::string lines;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at) + 1;
            lines += head + text.substr(at, end - at);
            at = end;
        }
        return lines;
    };

    const std::string text = LogRun(logger, 0, 2000);
    EXPECT_EQ(WithoutStamps(stream->written), plain(text));
    EXPECT_GE(stream->writes.load(), 1);
    EXPECT_LE(stream->writes.load(), static_cast<int>(stream->written.size() / 1024))
        << "2000 lines, " << stream->written.size() << " bytes, in " << stream->writes.load() << " writes";
    // A line the library writes itself has the same layout.
    stream->written.clear();
    LOG4CXX_INFO(logger, "snd sts DI (id 1; pos 1) .............................");
    EXPECT_EQ(WithoutStamps(stream->written), head + "snd sts DI (id 1; pos 1) .............................\n");

    // A text with a byte outside ASCII, in the middle of a run: the line the
    // library writes for it, in its place.
    const std::string special = "snd sts DI (id 7; \xc3\xa9t\xc3\xa9)";
    stream->written.clear();
    logger->forcedLog(log4cxx::Level::getInfo(), special);
    const std::string specialLine = WithoutStamps(stream->written);
    stream->written.clear();
    DeferredLog::Start();
    {
        DeferredLog::Batch batch;
        Log(logger, "before");
        Log(logger, special);
        Log(logger, "after");
    }
    DeferredLog::Stop();
    EXPECT_EQ(WithoutStamps(stream->written), head + "before\n" + specialLine + head + "after\n");

    // The disk fills up after the next write.
    stream->written.clear();
    stream->fullAfter = stream->writes + 1;
    const auto lostBefore = Gateway::Object::LogWriteGuard::LostLines();
    const std::string whileFull = plain(LogRun(logger, 2000, 700));
    const std::string kept = WithoutStamps(stream->written);
    const auto keptLines = static_cast<std::uint64_t>(std::count(kept.begin(), kept.end(), '\n'));
    EXPECT_GT(keptLines, 0u);
    EXPECT_EQ(whileFull.rfind(kept, 0), 0u) << "not the first lines, whole";
    EXPECT_EQ(Gateway::Object::LogWriteGuard::LostLines() - lostBefore, 700u - keptLines);
    stream->fullAfter = std::numeric_limits<int>::max();
    stream->written.clear();
    const std::string after = plain(LogRun(logger, 2700, 300));
    const std::string said = "WARN  Logging - Writing the log works again: " + std::to_string(700u - keptLines) +
                             " lines were lost\n";
    EXPECT_TRUE(WithoutStamps(stream->written) == said + after)
        << "said: " << stream->written.substr(0, said.size() + 40);
    logger->removeAllAppenders();
}

// A rolling file as the demo's configuration makes it, beside a console that
// takes only warnings, rolls over inside a run many times and still gets
// the run in blocks: the files together hold every line once, in order,
// and each file rolled over before the first line that found it at its
// size, as the logging library rolls it over (no file grows past its size
// by more than a line).
TEST(DeferredLog, ARollingFileThatRollsOverOftenInsideARunStillGetsBlocks)
{
    Gateway::Object::LogWriteGuard::Install();
    kavex::test::TempDir dir;
    const std::string path = dir / "often.log";
    // The most the library's rolling keeps.
    constexpr int Backups = 12;
    constexpr std::size_t MaxSize = 16 * 1024;
    log4cxx::xml::DOMConfigurator::configure(dir.Write(
        "often.xml",
        "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">"
        "<appender name=\"quiet\" class=\"org.apache.log4j.ConsoleAppender\">"
        "<param name=\"Threshold\" value=\"WARN\"/>"
        "<layout class=\"org.apache.log4j.PatternLayout\"><param name=\"ConversionPattern\" value=\"" +
            std::string(DemoPattern) + "\"/></layout></appender>"
        "<appender name=\"often\" class=\"org.apache.log4j.RollingFileAppender\">"
        "<param name=\"File\" value=\"" + path + "\"/><param name=\"Append\" value=\"true\"/>"
        "<param name=\"MaxFileSize\" value=\"16KB\"/><param name=\"MaxBackupIndex\" value=\"" +
            std::to_string(Backups) + "\"/>"
        "<layout class=\"org.apache.log4j.PatternLayout\"><param name=\"ConversionPattern\" value=\"" +
            std::string(DemoPattern) + "\"/></layout></appender>"
        "<logger name=\"DeferredLogTest.often\" additivity=\"false\"><level value=\"info\"/>"
        "<appender-ref ref=\"quiet\"/><appender-ref ref=\"often\"/></logger>"
        "</log4j:configuration>"));
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("DeferredLogTest.often");
    ASSERT_EQ(logger->getAllAppenders().size(), 2u);
    // The library's rolling policy is deleted with a size other than the one
    // it was made with (AddressSanitizer stops there): it is kept to the end
    // of the process.
    static auto* kept = new std::vector<log4cxx::AppenderPtr>;
    for (const auto& appender : logger->getAllAppenders())
        kept->push_back(appender);
    auto files = [&] {
        std::vector<std::string> all;
        for (int i = Backups; i >= 1; --i)
            if (kavex::test::TempDir::Exists(path + "." + std::to_string(i)))
                all.push_back(kavex::test::TempDir::Read(path + "." + std::to_string(i)));
        all.push_back(kavex::test::TempDir::Read(path));
        return all;
    };

    DeferredLog::Start();
    Log(logger, "first");
    ASSERT_TRUE(
        kavex::test::WaitUntil([&] { return files().back().find("first") != std::string::npos; }, WriterWaitMs));
    const pid_t writer = NiceThread();
    ASSERT_NE(writer, 0);
    const long callsBefore = WriteCalls(writer);
    ASSERT_GE(callsBefore, 0) << "no I/O counters";
    std::string expected = "INFO  DeferredLogTest.often - first\n";
    constexpr int Lines = 2000;
    {
        DeferredLog::Batch batch;
        for (int i = 0; i < Lines; ++i) {
            const std::string line = "snd sts DI (id " + std::to_string(i) + "; pos " + std::to_string(i % 977) + ")";
            Log(logger, line);
            expected += "INFO  DeferredLogTest.often - " + line + "\n";
        }
    }
    std::string last = "snd sts DI (id " + std::to_string(Lines - 1) + ";";
    EXPECT_TRUE(
        kavex::test::WaitUntil([&] { return files().back().find(last) != std::string::npos; }, WriterWaitMs));
    const long calls = WriteCalls(writer) - callsBefore;
    DeferredLog::Stop();

    const std::vector<std::string> written = files();
    ASSERT_FALSE(kavex::test::TempDir::Exists(path + "." + std::to_string(Backups))) << "too many rollovers to check";
    ASSERT_GE(written.size(), 8u) << "the file rolled over too seldom";
    std::string all;
    for (std::size_t i = 0; i < written.size(); ++i) {
        all += written[i];
        if (i + 1 == written.size())
            break;
        const std::size_t lastLine = written[i].size() - written[i].rfind('\n', written[i].size() - 2) - 1;
        EXPECT_GE(written[i].size(), MaxSize) << "file " << i;
        EXPECT_LT(written[i].size() - lastLine, MaxSize) << "file " << i << " rolled over late";
    }
    const std::string lines = WithoutStamps(all);
    const auto differ = std::mismatch(lines.begin(), lines.end(), expected.begin(), expected.end());
    EXPECT_TRUE(lines == expected) << all.size() << " bytes written, first difference at "
                                   << (differ.first - lines.begin()) << ": "
                                   << std::string(differ.first, std::min(differ.first + 80, lines.end()));
    EXPECT_LE(calls, static_cast<long>(all.size() / 1024))
        << Lines << " lines, " << all.size() << " bytes, in " << calls << " writes";
    logger->removeAllAppenders();
}

namespace {

// A file's stream whose first write waits until the test lets it go on,
// and which records its writes and its closing in order.
class HeldStream final : public log4cxx::helpers::OutputStream {
public:
    DECLARE_ABSTRACT_LOG4CXX_OBJECT(HeldStream)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(log4cxx::helpers::OutputStream)
    END_LOG4CXX_CAST_MAP()

    void close(log4cxx::helpers::Pool&) override
    {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back("close");
    }
    void flush(log4cxx::helpers::Pool&) override {}
    void write(log4cxx::helpers::ByteBuffer& bytes, log4cxx::helpers::Pool&) override
    {
        std::unique_lock<std::mutex> hold(lock);
        entered = true;
        changed.notify_all();
        changed.wait(hold, [this] { return released; });
        events.push_back("write " + std::to_string(std::count(bytes.current(), bytes.current() + bytes.remaining(), '\n')));
        bytes.position(bytes.limit());
    }

    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::vector<std::string> events;
};

const helpers::Class& HeldStream::getClass() const { return getStaticClass(); }

const helpers::Class& HeldStream::getStaticClass()
{
    static ClazzHeldStream theClass;
    return theClass;
}

} // namespace

// An appender closed (a new configuration read) while a block of a run is
// being written to it waits until the block is written, as it waits for a
// line the library writes: the block reaches the stream whole before the
// stream is closed.
TEST(DeferredLog, AnAppenderClosedWhileABlockIsWrittenClosesAfterTheBlock)
{
    Gateway::Object::LogWriteGuard::Install();
    kavex::test::TempDir dir;
    const auto layout = std::make_shared<log4cxx::PatternLayout>(DemoPattern);
    const auto file = std::make_shared<log4cxx::FileAppender>(layout, dir / "held.log", true, false, 8192);
    const auto stream = std::make_shared<HeldStream>();
    log4cxx::helpers::OutputStreamPtr out = stream;
    file->setWriter(std::make_shared<log4cxx::helpers::OutputStreamWriter>(out));
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("DeferredLogTest.held");
    logger->setLevel(log4cxx::Level::getInfo());
    logger->setAdditivity(false);
    logger->addAppender(file);

    DeferredLog::Start();
    {
        DeferredLog::Batch batch;
        for (int i = 0; i < 10; ++i)
            Log(logger, "line " + std::to_string(i));
    }
    {
        std::unique_lock<std::mutex> hold(stream->lock);
        ASSERT_TRUE(stream->changed.wait_for(hold, std::chrono::seconds(30), [&] { return stream->entered; }));
    }
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        file->close();
        closed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(closed.load()) << "the appender closed while its block was being written";
    {
        std::lock_guard<std::mutex> hold(stream->lock);
        stream->released = true;
        stream->changed.notify_all();
    }
    closer.join();
    DeferredLog::Stop();
    std::lock_guard<std::mutex> hold(stream->lock);
    EXPECT_EQ(stream->events, (std::vector<std::string>{"write 10", "close"}));
    logger->removeAllAppenders();
}

// A logger whose lines reach two files of different patterns (and the same
// files again in a later run, after lines of another pattern) gets each
// file its own lines, in its own layout.
TEST(DeferredLog, TwoFilesOfDifferentPatternsGetEachItsOwnLayout)
{
    Gateway::Object::LogWriteGuard::Install();
    kavex::test::TempDir dir;
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("DeferredLogTest.two");
    logger->setLevel(log4cxx::Level::getInfo());
    logger->setAdditivity(false);
    std::vector<std::shared_ptr<CountingStream>> streams;
    for (const char* pattern : {DemoPattern, "%m%n", "[%-6p] %m%n"}) {
        const auto layout = std::make_shared<log4cxx::PatternLayout>(pattern);
        const auto file = std::make_shared<log4cxx::FileAppender>(layout, dir / ("two" + std::to_string(streams.size())),
                                                                  true, false, 8192);
        streams.push_back(std::make_shared<CountingStream>());
        log4cxx::helpers::OutputStreamPtr out = streams.back();
        file->setWriter(std::make_shared<log4cxx::helpers::OutputStreamWriter>(out));
        logger->addAppender(file);
    }
    const std::string text = LogRun(logger, 0, 300);
    std::string demo, bracketed;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at) + 1;
        demo += "INFO  DeferredLogTest.two - " + text.substr(at, end - at);
        bracketed += "[INFO  ] " + text.substr(at, end - at);
        at = end;
    }
    EXPECT_EQ(WithoutStamps(streams[0]->written), demo);
    EXPECT_EQ(streams[1]->written, text);
    EXPECT_EQ(streams[2]->written, bracketed);
    // In blocks, as the other files: a write per kilobyte or more (the
    // writer may take the run in more than one piece).
    EXPECT_LE(streams[1]->writes.load(), static_cast<int>(text.size() / 1024));
    logger->removeAllAppenders();
}

namespace {

// A text of length bytes that tells its line (n) from every other.
std::string LongText(int n, std::size_t length)
{
    std::string text = "line " + std::to_string(n) + " ";
    for (std::size_t i = 0; text.size() < length; ++i)
        text += static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(n)) % 26);
    text.resize(length);
    return text;
}

// Lengths around a slot's text and its multiples, short and long lines mixed.
const std::size_t LongLengths[] = {12, 52, 53, 54, 55, 60, 117, 118, 119, 120, 182, 183, 500, 1000, 4000,
                                   DeferredLog::MaxLine};

} // namespace

// A line longer than a slot holds (a database line with its address and
// comment) takes the slots after it: each arrives whole, in its place among
// the short lines, through batches and single calls, also where its slots
// wrap around the queue's end and when the queue is full; without the writer
// and once stopped, lines are written at once, whole. A text longer than
// the queue takes is logged at once, whole.
TEST(DeferredLog, LinesLongerThanASlotArriveWholeInTheirPlace)
{
    kavex::test::LogCapture capture("DeferredLogTest");
    const log4cxx::LoggerPtr a = log4cxx::Logger::getLogger("DeferredLogTest.a");
    const log4cxx::LoggerPtr b = log4cxx::Logger::getLogger("DeferredLogTest.b");
    std::vector<std::string> expected;
    auto logLong = [&](int n, std::size_t length) {
        const std::string text = LongText(n, length);
        DeferredLog::InfoLine(n % 3 ? a : b, text);
        expected.push_back(text);
    };
    logLong(0, 700);  // no writer: at once
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0].message, expected[0]);

    DeferredLog::Start();
    int n = 1;
    // Some 100,000 slots: the queue (16,384) wraps around many times and fills.
    for (int round = 0; round < 400; ++round) {
        DeferredLog::Batch batch;
        for (std::size_t length : LongLengths) {
            logLong(n++, length);
            Log(a, "short " + std::to_string(n));
            expected.push_back("short " + std::to_string(n));
        }
    }
    for (std::size_t length : LongLengths)
        logLong(n++, length);
    DeferredLog::Stop();
    logLong(n++, 300);  // stopped: at once

    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(lines[i].message, expected[i]) << "line " << i;

    // Longer than the queue takes: at once, before what still waits.
    capture.Clear();
    DeferredLog::Start();
    const std::string huge = LongText(-1, DeferredLog::MaxLine + 1);
    DeferredLog::InfoLine(a, huge);
    DeferredLog::Stop();
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0].message, huge);
}

// Long lines written straight into a file with the demo's pattern arrive
// whole, in blocks, as the library writes them.
TEST(DeferredLog, LongLinesReachAFileStraightAndWhole)
{
    Gateway::Object::LogWriteGuard::Install();
    kavex::test::TempDir dir;
    const auto layout = std::make_shared<log4cxx::PatternLayout>(DemoPattern);
    const auto file = std::make_shared<log4cxx::FileAppender>(layout, dir / "long.log", true, false, 8192);
    const auto stream = std::make_shared<CountingStream>();
    log4cxx::helpers::OutputStreamPtr out = stream;
    file->setWriter(std::make_shared<log4cxx::helpers::OutputStreamWriter>(out));
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("DeferredLogTest.long");
    logger->setLevel(log4cxx::Level::getInfo());
    logger->setAdditivity(false);
    logger->addAppender(file);
    const std::string head = "INFO  DeferredLogTest.long - ";
    std::string expected;
    DeferredLog::Start();
    int n = 0;
    for (int round = 0; round < 40; ++round) {
        DeferredLog::Batch batch;
        for (std::size_t length : LongLengths) {
            const std::string text = LongText(n++, length);
            DeferredLog::InfoLine(logger, text);
            expected += head + text + "\n";
        }
    }
    DeferredLog::Stop();
    const std::string written = WithoutStamps(stream->written);
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
    EXPECT_LE(stream->writes.load(), static_cast<int>(stream->written.size() / 8192) + 2)
        << stream->written.size() << " bytes in " << stream->writes.load() << " writes";
    logger->removeAllAppenders();
}

// Lines of two loggers to two files, one after the other line by line (a
// database's lines and its events file's lines): each file gets its lines
// whole and in order in a write per block, not a write per line, and a
// line that goes the library's way in the middle comes after the lines
// logged before it.
TEST(DeferredLog, InterleavedLinesOfTwoFilesReachEachInBlocks)
{
    Gateway::Object::LogWriteGuard::Install();
    kavex::test::TempDir dir;
    struct File {
        const char* logger;
        const char* pattern;
        std::shared_ptr<CountingStream> stream;
        log4cxx::LoggerPtr log;
        std::string expected;
    };
    File files[] = {{"DeferredLogTest.db", DemoPattern, std::make_shared<CountingStream>(), nullptr, ""},
                    {"DeferredLogTest.csv", "%m%n", std::make_shared<CountingStream>(), nullptr, ""}};
    for (File& f : files) {
        const auto file = std::make_shared<log4cxx::FileAppender>(std::make_shared<log4cxx::PatternLayout>(f.pattern),
                                                                  dir / (std::string(f.logger) + ".log"), true, false,
                                                                  8192);
        log4cxx::helpers::OutputStreamPtr out = f.stream;
        file->setWriter(std::make_shared<log4cxx::helpers::OutputStreamWriter>(out));
        f.log = log4cxx::Logger::getLogger(f.logger);
        f.log->setLevel(log4cxx::Level::getInfo());
        f.log->setAdditivity(false);
        f.log->addAppender(file);
    }
    // A text with a byte outside ASCII goes the library's way: its line as
    // the library writes it.
    const std::string special = "comment \xc3\xa9";
    files[1].log->forcedLog(log4cxx::Level::getInfo(), special);
    const std::string specialLine = files[1].stream->written;
    files[1].stream->written.clear();
    files[1].stream->writes = 0;
    DeferredLog::Start();
    {
        DeferredLog::Batch batch;
        for (int i = 0; i < 1000; ++i) {
            const std::string db = "event DI addr: M_" + std::to_string(i) + " (door) value: 2";
            DeferredLog::InfoLine(files[0].log, db);
            files[0].expected += "INFO  DeferredLogTest.db - " + db + "\n";
            const std::string csv = "event time;2026-12-15 03:04:05.000000;event;DI evt;value;2;flags;;addr;M_" +
                                    std::to_string(i) + ";comment;door";
            DeferredLog::InfoLine(files[1].log, i == 500 ? special : csv);
            files[1].expected += i == 500 ? specialLine : csv + "\n";
        }
    }
    DeferredLog::Stop();
    EXPECT_TRUE(WithoutStamps(files[0].stream->written) == files[0].expected);
    EXPECT_TRUE(files[1].stream->written == files[1].expected);
    // At most a write per batch the writer takes (256 lines) and per block:
    // some 10 for the 1,000 lines of a file (a write per line before).
    for (File& f : files) {
        SCOPED_TRACE(f.logger);
        EXPECT_LE(f.stream->writes.load(), 30)
            << f.stream->written.size() << " bytes in " << f.stream->writes.load() << " writes";
        f.log->removeAllAppenders();
    }
}

namespace {

// The demo's two rolling files (the gateway's log and the events file,
// rolling at maxSize, two old files each) in folder.
void ConfigureDemoFiles(const kavex::test::TempDir& dir, const std::string& folder, const std::string& maxSize)
{
    std::string xml = "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">";
    for (const char* name : {"file", "events"}) {
        const bool file = std::string(name) == "file";
        xml += std::string("<appender name=\"") + name +
               "\" class=\"org.apache.log4j.RollingFileAppender\">"
               "<param name=\"File\" value=\"" +
               dir / (folder + (file ? "/kavex-gw.log" : "/events.csv")) +
               "\"/><param name=\"Append\" value=\"true\"/>"
               "<param name=\"MaxFileSize\" value=\"" +
               maxSize +
               "\"/><param name=\"MaxBackupIndex\" value=\"2\"/>"
               "<layout class=\"org.apache.log4j.PatternLayout\"><param name=\"ConversionPattern\" value=\"" +
               (file ? DemoPattern : "%m%n") + "\"/></layout></appender>";
    }
    xml += "<logger name=\"events_csv\" additivity=\"false\"><level value=\"info\"/>"
           "<appender-ref ref=\"events\"/></logger>"
           "<root><priority value=\"info\"/><appender-ref ref=\"file\"/></root></log4j:configuration>";
    log4cxx::xml::DOMConfigurator::configure(dir.Write(folder + ".xml", xml));
    // The library's rolling policy is deleted with a size other than the one
    // it was made with (AddressSanitizer stops there): the appenders are
    // kept to the end of the process.
    static auto* kept = new std::vector<log4cxx::AppenderPtr>;
    for (const log4cxx::LoggerPtr& logger : {log4cxx::Logger::getRootLogger(), log4cxx::Logger::getLogger("events_csv")})
        for (const log4cxx::AppenderPtr& appender : logger->getAllAppenders())
            kept->push_back(appender);
}

// A file's text with each line's time stamp (checked for its form) put
// aside: two files written at other times compare byte for byte.
std::string StampsAside(const std::string& text)
{
    static const std::regex stamp("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ");
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, end - at);
        at = end;
        if (!std::regex_search(line, stamp)) {
            ADD_FAILURE() << "no time stamp: " << line.substr(0, 80);
            out += line;
            continue;
        }
        out += "<stamp>" + line.substr(23);
    }
    return out;
}

} // namespace

// The files the writer writes hold the bytes the logging library's layout
// writes for the same lines, file by file across roll-overs: a table of
// lines of the gateway's kinds (an interrogation's status lines, a
// database's event lines with their events file lines, lines of another
// logger between them), with texts outside ASCII in a value and in a
// comment, lines longer than a slot and than many, and enough of them that
// both files roll over several times.
TEST(DeferredLog, TheFilesHoldTheLibrarysBytesForEveryKindOfLine)
{
    Gateway::Object::LogWriteGuard::Install();
    kavex::test::TempDir dir;
    enum class Way { Info, InfoLine, InOrder };
    struct Case {
        const char* logger;
        Way way;
        std::string text;
    };
    const std::vector<Case> table = {
        {"Gateway.channel.iec104", Way::Info, "snd sts DI (id 7; pos 2)"},
        {"Gateway.channel.iec104", Way::Info, "snd sts AI (id 12; val -0.000125)"},
        {"Gateway.channel.iec104", Way::InfoLine, "Interrogation type 20 activation confirmation"},
        {"Gateway.channel.modbus.db", Way::InOrder,
         "event AI addr: M_1000 (Transformer 0 current) value: 10.001 flags: NORM time: 2026-Dec-15 00:00:00.001000"},
        {"Gateway.channel.modbus.db", Way::InOrder,
         "event DI addr: 4001 (Trafo S\xc3\xbc" "d \xe2\x80\x94 Schalter) value: 1 flags: NORM time: 2026-Dec-15 "
         "00:00:00.002000"},
        {"events_csv", Way::InOrder,
         "event time;2026-12-15 00:00:00.002;event;DI evt;value;1;flags;NORM;addr;4001;comment;Trafo S\xc3\xbc"
         "d \xe2\x80\x94 Schalter"},
        {"Gateway.channel.sparkplug.db", Way::InOrder, "event AI addr: AI 5 (\xce\xa9 \xe2\x84\x83) value: 20.005"},
        {"Gateway.channel.iec104", Way::Info, std::string("snd sts DI (id 9; \xc3\xa9t\xc3\xa9)")},
        {"Gateway.channel.iec104", Way::InfoLine, "long " + std::string(300, 'x')},
        {"Gateway.channel.modbus.db", Way::InOrder, "longer " + std::string(3000, 'y')},
        {"events_csv", Way::InOrder, "event time;2026-12-15 00:00:00.003;event;DI evt;value;0;flags;NORM;addr;4002;"
                                     "comment;\"with ; and \"\"quotes\"\"\""},
    };
    auto logAll = [&] {
        for (int round = 0; round < 120; ++round) {
            DeferredLog::Batch step;
            for (const Case& c : table) {
                const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger(c.logger);
                const std::string text = c.text + (c.way == Way::Info ? "" : " #" + std::to_string(round));
                if (c.way == Way::Info)
                    DeferredLog::Info(logger, text.data(), text.size());
                else if (c.way == Way::InfoLine)
                    DeferredLog::InfoLine(logger, text);
                else
                    DeferredLog::InfoLineInOrder(logger, text);
            }
        }
    };
    // The library's way: no writer, each line logged at once.
    ConfigureDemoFiles(dir, "library", "8KB");
    logAll();
    // Through the writer.
    ConfigureDemoFiles(dir, "writer", "8KB");
    DeferredLog::Start();
    logAll();
    DeferredLog::Stop();
    log4cxx::xml::DOMConfigurator::configure(dir.Write("none.xml", "<log4j:configuration "
                                                                   "xmlns:log4j=\"http://jakarta.apache.org/log4j/\">"
                                                                   "<root><priority value=\"info\"/></root>"
                                                                   "</log4j:configuration>"));
    for (const char* name : {"kavex-gw.log", "kavex-gw.log.1", "kavex-gw.log.2", "events.csv", "events.csv.1",
                             "events.csv.2"}) {
        SCOPED_TRACE(name);
        const std::string library = kavex::test::TempDir::Read(dir / (std::string("library/") + name));
        const std::string writer = kavex::test::TempDir::Read(dir / (std::string("writer/") + name));
        ASSERT_FALSE(library.empty()) << "the lines did not roll the file over twice";
        const bool stamped = std::string(name).rfind("kavex-gw", 0) == 0;
        const std::string expected = stamped ? StampsAside(library) : library;
        const std::string written = stamped ? StampsAside(writer) : writer;
        ASSERT_EQ(written.size(), expected.size());
        const auto differ = std::mismatch(written.begin(), written.end(), expected.begin());
        EXPECT_TRUE(differ.first == written.end())
            << "first difference at byte " << (differ.first - written.begin()) << ": \""
            << written.substr(static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, differ.first - written.begin() - 60)), 120)
            << "\"";
    }
}
