#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "SettingsOverride.h"
#include "TempDir.h"
#include "system/FlagFile.h"

using kavex::test::TempDir;

namespace {

// Every marker of these tests lives in a temporary data directory.
class FlagFileTest : public kavex::test::TempDirTest {
protected:
    FlagFileTest()
    {
        settings.SetPath("var.kavex.path", tmp.Path());
        std::filesystem::create_directories(tmp / "errors");
    }
    kavex::test::SettingsOverride settings;
};

} // namespace

TEST_F(FlagFileTest, PathsFollowTheDataDirectory)
{
    EXPECT_EQ(FlagFile("no-restart-kavexgw").GetPath(), tmp / "no-restart-kavexgw");
    EXPECT_EQ(FlagFile::ErrorDirectory(), tmp / "errors");
    EXPECT_EQ(FlagFile(FlagFile::ErrorDirectory(), "gps_invalid").GetPath(), tmp / "errors/gps_invalid");
}

TEST_F(FlagFileTest, IsSetReadsTheDiskOnceExistsEveryTime)
{
    const std::string path = tmp.Write("errors/gps_invalid", "");
    FlagFile flag(FlagFile::ErrorDirectory(), "gps_invalid");
    EXPECT_TRUE(flag.IsSet());
    std::filesystem::remove(path);
    EXPECT_TRUE(flag.IsSet());  // the object trusts its own record
    EXPECT_FALSE(flag.Exists());

    FlagFile absent(FlagFile::ErrorDirectory(), "i2c-bus");
    EXPECT_FALSE(absent.IsSet());
    tmp.Write("errors/i2c-bus", "");
    EXPECT_FALSE(absent.IsSet());
    EXPECT_TRUE(absent.Exists());
}

TEST_F(FlagFileTest, SetCreatesAnEmptyFileOnce)
{
    const std::string path = tmp.Write("gps_is_enabled", "old content");
    FlagFile flag("gps_is_enabled");
    EXPECT_TRUE(flag.Set());
    EXPECT_TRUE(TempDir::Exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);  // truncated
    EXPECT_TRUE(flag.IsSet());

    // A second Set on the known-set object does not touch the disk again.
    std::filesystem::remove(path);
    EXPECT_TRUE(flag.Set());
    EXPECT_FALSE(TempDir::Exists(path));

    // A fresh object always acts on the file.
    EXPECT_TRUE(FlagFile("gps_is_enabled").Set());
    EXPECT_TRUE(TempDir::Exists(path));
}

TEST_F(FlagFileTest, ClearRemovesTheFileUnlessKnownClear)
{
    const std::string path = tmp.Write("errors/rtc-software-version-old", "");
    FlagFile flag(FlagFile::ErrorDirectory(), "rtc-software-version-old");
    flag.Clear();
    EXPECT_FALSE(TempDir::Exists(path));
    EXPECT_FALSE(flag.IsSet());

    tmp.Write("errors/rtc-software-version-old", "");
    flag.Clear();  // known clear: nothing is done
    EXPECT_TRUE(TempDir::Exists(path));

    FlagFile missing(FlagFile::ErrorDirectory(), "dsp-software-version-old");
    EXPECT_NO_THROW(missing.Clear());
    EXPECT_FALSE(missing.IsSet());

    // Set after Clear creates the file again; Clear after Set removes it.
    EXPECT_TRUE(flag.Set());
    EXPECT_TRUE(TempDir::Exists(path));
    flag.Clear();
    EXPECT_FALSE(TempDir::Exists(path));
}

// A marker that cannot be created is reported, and the object does not
// pretend it is set: a later Set tries again.
TEST_F(FlagFileTest, SetReportsAFileThatCouldNotBeCreated)
{
    FlagFile flag(tmp / "missing-folder", "gateway_not_initialized");
    EXPECT_FALSE(flag.Set());
    EXPECT_FALSE(flag.Exists());
    EXPECT_FALSE(flag.IsSet());
    EXPECT_FALSE(TempDir::Exists(tmp / "missing-folder"));  // directories are never created

    std::filesystem::create_directories(tmp / "missing-folder");
    EXPECT_TRUE(flag.Set());
    EXPECT_TRUE(flag.Exists());

    if (geteuid() != 0) {  // root writes into read-only folders anyway
        chmod((tmp / "errors").c_str(), 0500);
        FlagFile readOnly(FlagFile::ErrorDirectory(), "gps_invalid");
        EXPECT_FALSE(readOnly.Set());
        chmod((tmp / "errors").c_str(), 0700);
    }
}
