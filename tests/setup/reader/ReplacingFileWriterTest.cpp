// Writing a file by a temporary file renamed into place, and writing into a
// target that is not a regular file (a pipe here, as a device such as
// /dev/null would be) without putting an ordinary file in its place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "setup/reader/ReplacingFileWriter.h"

namespace {

using kavex::test::TempDir;
using kavex::test::TempDirTest;

using ReplacingFileWriterTest = TempDirTest;

TEST_F(ReplacingFileWriterTest, ARegularFileIsReplacedOnlyOnCommit)
{
    const std::string path = tmp.Write("out.bin", "old");
    {
        ReplacingFileWriter writer(path);
        ASSERT_NE(writer.file(), nullptr);
        std::fputs("new", writer.file());
        EXPECT_EQ(TempDir::Read(path), "old") << "written before the commit";
    }
    EXPECT_EQ(TempDir::Read(path), "old") << "an uncommitted write replaced the file";
    ReplacingFileWriter writer(path);
    std::fputs("new", writer.file());
    ASSERT_TRUE(writer.commit());
    EXPECT_EQ(TempDir::Read(path), "new");
}

TEST_F(ReplacingFileWriterTest, APipeIsWrittenIntoAndStaysAPipe)
{
    const std::string path = tmp / "pipe";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    {
        ReplacingFileWriter writer(path);
        ASSERT_NE(writer.file(), nullptr);
        std::fputs("bytes", writer.file());
        EXPECT_TRUE(writer.commit());
    }
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_TRUE(S_ISFIFO(after.st_mode)) << "an ordinary file took the pipe's place";
    char got[16] = {};
    EXPECT_EQ(::read(reader, got, sizeof got), 5);
    EXPECT_STREQ(got, "bytes");
    ::close(reader);
}

} // namespace
