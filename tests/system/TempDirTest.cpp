// The test support's temporary directories: nothing a test makes outlives it,
// not even when the process ends through exit() without running destructors
// (a death test's child).
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "TempDir.h"

namespace {

bool IsEmptyDirectory(const std::string& path)
{
    return std::filesystem::is_directory(path) && std::filesystem::is_empty(path);
}

} // namespace

TEST(TempDirDeathTest, ChildThatExitsLeavesNoDirectoryAndKeepsItsParents)
{
    // Forked without a new program, so the child shares this test's state:
    // its directories go below the parent's, which must survive the child.
    GTEST_FLAG_SET(death_test_style, "fast");
    kavex::test::TempDir parent;
    const std::string written = parent.Write("kept.txt", "parent's file");
    EXPECT_EXIT(
        {
            setenv("TMPDIR", parent.Path().c_str(), 1);
            static kavex::test::TempDir* leaked = new kavex::test::TempDir;
            leaked->Write("a/b.txt", "child's file");
            kavex::test::TempDir onStack;
            onStack.Write("c.txt", "child's file");
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(kavex::test::TempDir::Read(written), "parent's file");
    std::filesystem::remove(written);
    EXPECT_TRUE(IsEmptyDirectory(parent.Path()));
}
