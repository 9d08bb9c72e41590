#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <string>
#include <thread>

#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/fileappender.h>
#include <log4cxx/helpers/exception.h>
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
        EXPECT_TRUE(kavex::test::WaitUntil([&] { return written().size() == expected.size(); }))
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
