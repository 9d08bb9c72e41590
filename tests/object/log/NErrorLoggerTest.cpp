/*
 * Checks, through a capture on the logger "NErrorLogger", that each text given to logError arrives
 * as one ERROR event, and that none arrives once that logger's level is raised to FATAL.
 */
#include <gtest/gtest.h>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "LogCapture.h"
#include "object/log/NErrorLogger.h"

TEST(NErrorLogger, WritesTheTextUnchangedAsOneErrorEvent)
{
    kavex::test::LogCapture capture("NErrorLogger");
    // The empty text must still give an event, and the line break must not split one: three calls,
    // three captured lines.
    for (const char* text : {"Warning: CEventQueue::deleteFirstEvent eventList.empty()", "", "line 1\nline 2"})
        NErrorLogger::logError(text);

    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].message, "Warning: CEventQueue::deleteFirstEvent eventList.empty()");
    EXPECT_EQ(lines[1].message, "");
    EXPECT_EQ(lines[2].message, "line 1\nline 2");
    for (const auto& line : lines) {
        EXPECT_EQ(line.logger, "NErrorLogger");
        EXPECT_EQ(line.level, "ERROR");
    }
}

TEST(NErrorLogger, WritesNothingWhenErrorIsDisabled)
{
    kavex::test::LogCapture capture("NErrorLogger");
    log4cxx::Logger::getLogger("NErrorLogger")->setLevel(log4cxx::Level::getFatal());
    NErrorLogger::logError("Warning: dropped");
    EXPECT_TRUE(capture.Lines().empty());
}
