#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/format.hpp>
#include <gtest/gtest.h>

#include "FakeClock.h"
#include "system/LineLog.h"
#include "system/datetime/ScopedTimeZone.h"

using kavex::test::FakeClock;
using kavex::test::ScopedTimeZone;

namespace {

// A sink that keeps its lines; it can be closed and made to fail opening.
class MemoryLog : public libcpp::LogBase {
public:
    explicit MemoryLog(unsigned flags, bool open = true) : LogBase(flags), open(open) {}
    void Write(const std::string& line) override
    {
        if (failWrite)
            throw FailedToOpen("disk full");
        lines.push_back(line);
    }
    bool IsOpen() override { return open; }
    void Open() override
    {
        ++opens;
        if (failOpen)
            throw FailedToOpen("no such file");
        open = true;
    }

    std::vector<std::string> lines;
    bool open;
    bool failOpen = false;
    bool failWrite = false;
    int opens = 0;
};

// Captures standard output for its lifetime.
class StdoutCapture {
public:
    StdoutCapture() : m_old(std::cout.rdbuf(m_text.rdbuf())) {}
    ~StdoutCapture() { std::cout.rdbuf(m_old); }
    std::string Text() const { return m_text.str(); }

private:
    std::ostringstream m_text;
    std::streambuf* m_old;
};

// 2021-03-07 09:05:01.042 UTC, read in the UTC zone.
class LineLogTest : public ::testing::Test {
protected:
    LineLogTest() : zone("UTC0"), clock(1615107901) { clock.Advance(42000); }
    ScopedTimeZone zone;
    FakeClock clock;
};

} // namespace

TEST_F(LineLogTest, PrefixFollowsTheFlags)
{
    struct Case {
        unsigned flags;
        const char* expected;
    };
    const Case cases[] = {
        {2, "09:05:01.042 abc\n"},
        {0, "abc\n"},
        {1, "2021-03-07 abc\n"},
        {3, "2021-03-07 09:05:01.042 abc\n"},
        {2 | 4 | 8, "09:05:01.042 abc\n"},  // other bits are ignored
    };
    for (const Case& c : cases) {
        StdoutCapture out;
        libcpp::Log log(c.flags);
        log << "abc";
        EXPECT_EQ(out.Text(), c.expected) << c.flags;
    }

    StdoutCapture out;
    libcpp::Log log(3);
    log.SetTimestamp(false, false);
    log << std::string("abc");
    log.SetTimestamp(true, false);
    log << boost::format("%1% ports") % 4;
    EXPECT_EQ(out.Text(), "abc\n09:05:01.042 4 ports\n");
}

TEST_F(LineLogTest, EachCallWritesOneLine)
{
    MemoryLog log(2);
    log << "first" << "second";
    clock.AdvanceMs(1000);
    log << "third";
    EXPECT_EQ(log.lines, (std::vector<std::string>{"09:05:01.042 first", "09:05:01.042 second",
                                                    "09:05:02.042 third"}));
}

TEST_F(LineLogTest, DisabledLogWritesNothingAnywhere)
{
    MemoryLog log(0), copy(0);
    log.CarbonCopy(&copy);
    copy.lines.clear();
    log.Disable();
    EXPECT_FALSE(log.IsEnabled());
    log << "lost";
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(copy.lines.empty());
    log.Enable();
    log << "kept";
    EXPECT_EQ(log.lines, std::vector<std::string>{"kept"});
    EXPECT_EQ(copy.lines, std::vector<std::string>{"kept"});
}

TEST_F(LineLogTest, CarbonCopyGetsTheSourceLineWhileOpen)
{
    MemoryLog source(2);
    MemoryLog target(1);     // its own prefix is the date
    MemoryLog further(0);
    target.CarbonCopy(&further);
    further.lines.clear();

    source.CarbonCopy(&target);
    EXPECT_EQ(source.GetCarbonCopy(), &target);
    // The announcement goes through the target's own operator<<, its own prefix
    // and its own carbon copy.
    EXPECT_EQ(target.lines, std::vector<std::string>{"2021-03-07 LogBase::CarbonCopy(): New source added"});
    EXPECT_EQ(further.lines, std::vector<std::string>{"2021-03-07 LogBase::CarbonCopy(): New source added"});
    target.lines.clear();
    further.lines.clear();

    source << "abc";
    EXPECT_EQ(target.lines, std::vector<std::string>{"09:05:01.042 abc"});
    EXPECT_TRUE(further.lines.empty());  // the copy is not copied on

    target.open = false;  // a closed target misses the line and is not opened
    source << "def";
    EXPECT_EQ(target.lines.size(), 1u);
    EXPECT_EQ(target.opens, 0);

    target.lines.clear();
    target.open = true;
    source.CarbonCopy(nullptr);
    EXPECT_EQ(source.GetCarbonCopy(), nullptr);
    source << "ghi";
    EXPECT_TRUE(target.lines.empty());
}

TEST_F(LineLogTest, SinkThatCannotOpenCostsOnlyItsOwnLine)
{
    MemoryLog log(0, false), copy(0);
    log.CarbonCopy(&copy);
    copy.lines.clear();
    log.failOpen = true;
    {
        StdoutCapture out;
        log << "abc";
        EXPECT_EQ(out.Text(), "LogBase::Open() failed: no such file\n");
    }
    EXPECT_EQ(log.opens, 1);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(copy.lines, std::vector<std::string>{"abc"});

    log.failOpen = false;
    log.failWrite = true;
    {
        StdoutCapture out;
        log << "def";
        EXPECT_EQ(out.Text(), "LogBase::Open() failed: disk full\n");
    }
    EXPECT_EQ(copy.lines.back(), "def");

    log.failWrite = false;
    log << "ghi";
    EXPECT_EQ(log.lines, std::vector<std::string>{"ghi"});
}

TEST_F(LineLogTest, ConsoleLogShowsTheTimeOfDay)
{
    StdoutCapture out;
    libcpp::consoleLog << "abc";
    EXPECT_EQ(out.Text(), "09:05:01.042 abc\n");
}
