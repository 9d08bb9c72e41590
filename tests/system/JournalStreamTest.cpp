// Lines marked with the journal's priority only on the stream systemd
// connected to the journal.
#include <cstdio>
#include <string>

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "system/JournalStream.h"

TEST(JournalStream, EveryLineIsMarkedOnlyOnTheJournalsStream)
{
    FILE* journal = std::tmpfile();
    FILE* other = std::tmpfile();
    ASSERT_TRUE(journal && other);
    struct stat status {};
    ASSERT_EQ(fstat(fileno(journal), &status), 0);
    const std::string stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    const std::string text = "plant.toml:4:1: a fault\n  in context\n\nkavex-setup: nothing written\n";

    struct Case {
        const char* variable;
        FILE* file;
        std::string expected;
    } const cases[] = {
        {nullptr, journal, text},
        {"", journal, text},
        {"garbage", journal, text},
        {stream.c_str(), other, text},
        {stream.c_str(), journal,
         "<3>plant.toml:4:1: a fault\n<3>  in context\n\n<3>kavex-setup: nothing written\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable == nullptr ? "(unset)" : c.variable);
        if (c.variable == nullptr)
            unsetenv("JOURNAL_STREAM");
        else
            setenv("JOURNAL_STREAM", c.variable, 1);
        EXPECT_EQ(libcpp::JournalLines(fileno(c.file), 3, text), c.expected);
    }
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    EXPECT_EQ(libcpp::JournalLines(fileno(journal), 4, "no newline"), "<4>no newline");
    unsetenv("JOURNAL_STREAM");
    std::fclose(journal);
    std::fclose(other);
}
