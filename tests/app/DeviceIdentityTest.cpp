// The start counters, the feature list and the published identity values,
// all on files below a temporary directory.
#include <filesystem>
#include <regex>
#include <string>

#include <boost/program_options/variables_map.hpp>
#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "LogCapture.h"
#include "SettingsOverride.h"
#include "TempDir.h"
#include "app/DeviceIdentity.h"
#include "object/settings/Settings.h"

namespace {

using kavex::test::TempDir;
using namespace Gateway::App;

// Runs the start counting, the feature list, the board detection and the identity publishing on
// prepared files, then checks the files, the settings and the log messages that result. This base
// fixture supplies a logger and a capture opened under the same name, which the counter tests read
// back. The derived fixture adds path overrides and an empty settings object, and its overrides
// have to be in place before the publishing call, which finds its inputs through them. Board
// detection takes its text as an argument and needs no fixture.
class DeviceIdentity : public kavex::test::TempDirTest {
protected:
    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Identity");
    kavex::test::LogCapture log{"Identity"};
};

TEST_F(DeviceIdentity, StartCounterCountsUpAndKeepsWhatFollowsTheNumber)
{
    // Leading blanks go and the text after the number stays: "  7 restarts" becomes "8 restarts".
    // 4294967295 is the largest 32-bit value and still a valid result, while 99999999999 does not
    // fit and counts as damaged. Damaged content is replaced whole, so "garbage\n" ends as "1"
    // without its newline.
    const struct {
        const char* before;
        const char* after;
        const char* info;     // "" for none
        const char* warning;  // fragment, "" for none
    } cases[] = {
        {"41\n", "42\n", "Application start count: 42", ""},
        {"99", "100", "Application start count: 100", ""},
        {"  7 restarts\n", "8 restarts\n", "Application start count: 8", ""},
        {"4294967294", "4294967295", "Application start count: 4294967295", ""},
        {"garbage\n", "1", "Application start count: 1", "is damaged, counting from 0"},
        {"", "1", "Application start count: 1", "is damaged, counting from 0"},
        {"99999999999\n", "1", "Application start count: 1", "is damaged, counting from 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        // Three cases expect the same "Application start count: 1", so a message left from an
        // earlier pass would satisfy a later check.
        log.Clear();
        const std::string path = tmp.Write("stats/app_start_count", c.before);
        CountStart(path, "Application start count: ", "Failed to read application start count", logger);
        EXPECT_EQ(TempDir::Read(path), c.after);
        EXPECT_TRUE(log.Contains(c.info));
        if (*c.warning) {
            EXPECT_TRUE(log.ContainsFragment(c.warning));
        }
        EXPECT_FALSE(log.Contains("Failed to read application start count"));
        // The new value went in through a temporary file that is gone now.
        EXPECT_FALSE(TempDir::Exists(path + ".tmp"));
    }
}

TEST_F(DeviceIdentity, AMissingOrUnreadableCounterStaysAsItIs)
{
    const std::string missing = tmp / "stats/app_start_count_total";
    CountStart(missing, "Application start count total: ", "Failed to read application start count total", logger);
    EXPECT_FALSE(TempDir::Exists(missing));
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Failed to read application start count total"});

    log.Clear();
    // A directory in the counter's place cannot be read as a file even by root, whom permission
    // bits would not stop.
    std::filesystem::create_directories(tmp / "stats/app_start_count");
    CountStart(tmp / "stats/app_start_count", "Application start count: ", "Failed to read application start count",
               logger);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Failed to read application start count"});
}

TEST_F(DeviceIdentity, FeatureListHoldsExactlyTheFeatures)
{
    // The old content is longer than the new: written without truncation, the file would read
    // "DO_FNND LONGER CONTENT".
    const std::string path = tmp.Write("enabled_features", "OLD AND LONGER CONTENT\n");
    WriteFeatureList(path);
    EXPECT_EQ(TempDir::Read(path), "DO_FN");
}

TEST(CpuBoard, TheLastListedBoardOnAHardwareLineWins)
{
    // PXA270 is the result although R881 follows it on the same line. "-" stands for no known
    // board on a Hardware line.
    const struct {
        const char* cpuInfo;
        const char* board;
    } cases[] = {
        {"Processor : ARMv7\nHardware  : Board VMX53 rev 2\n", "VMX53"},
        {"Hardware : PXA270 on R881 carrier\n", "PXA270"},
        {"model name : Intel(R) Core\nflags : VMX51\n", "-"},  // not on a Hardware line
        {"Hardware : Generic x86\n", "-"},
        {"", "-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CpuBoardFromCpuInfo(c.cpuInfo), c.board) << c.cpuInfo;
}

class PublishedIdentity : public DeviceIdentity {
protected:
    void SetUp() override
    {
        // Without these overrides the tests would depend on the machine's own files, such as its
        // /proc/cpuinfo.
        paths.SetPath("path.root", tmp / "root");
        paths.SetPath("var.kavex.path", tmp / "var");
    }
    // Throws when the key is absent or holds another type, so a value that was not published fails
    // the test.
    std::string Text(const char* key) const { return published[key].as<std::string>(); }

    kavex::test::SettingsOverride paths;
    Gateway::System::Settings published;
};

TEST_F(PublishedIdentity, ValuesComeFromTheProductAndSystemFiles)
{
    tmp.Write("var/stats/app_start_count", "41\n");
    tmp.Write("var/stats/app_start_count_total", "1000\n");
    tmp.Write("var/stats/boot_count", "17\n");
    tmp.Write("root/usr/local/etc/kavex/product", "  Kavex-RTU extra words\n");
    // A blank product id yields "UNKNWN1234", whereas a missing file yields an empty device id.
    tmp.Write("root/usr/local/etc/kavex/product_id", "\n");
    tmp.Write("root/usr/local/etc/kavex/version", "3.1.4 build 7\n");
    // The kernel gives kHz and the published value is whole MHz, rounded down: 399999 becomes 399.
    tmp.Write("root/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "399999\n");
    tmp.Write("root/proc/cpuinfo", "Processor : ARM\nHardware : VMX25 module\n");
    published.insert(std::make_pair("product", boost::program_options::variable_value(std::string("kept"), false)));

    CountStartAndPublishIdentity(published, logger);

    EXPECT_EQ(TempDir::Read(tmp / "var/stats/app_start_count"), "42\n");
    EXPECT_EQ(TempDir::Read(tmp / "var/stats/app_start_count_total"), "1001\n");
    EXPECT_TRUE(log.Contains("Application start count total: 1001"));
    EXPECT_TRUE(log.Contains("System boot count: 17"));
    // The type must match exactly, as the stored value is not converted. The boot count is only
    // read, so 17 stays 17.
    EXPECT_EQ(published["sys.bootcount"].as<uint32_t>(), 17u);
    EXPECT_EQ(Text("product"), "kept");  // a key present already is left as it is
    EXPECT_EQ(Text("device-id"), "UNKNWN1234");
    EXPECT_EQ(Text("software-version"), "3.1.4");
    EXPECT_EQ(published["cpu-freq"].as<uint32_t>(), 399u);
    EXPECT_EQ(Text("cpu-board"), "VMX25");
    EXPECT_FALSE(Text("uname").empty());
    // The board probe leaves no file anywhere.
    EXPECT_FALSE(TempDir::Exists(tmp / "root/tmp/CPU-board"));
}

TEST_F(PublishedIdentity, FallbacksWhenTheFilesAreMissing)
{
    CountStartAndPublishIdentity(published, logger);

    EXPECT_TRUE(log.Contains("Failed to read application start count"));
    EXPECT_TRUE(log.Contains("Failed to read application start count total"));
    EXPECT_TRUE(log.Contains("Failed to read System boot count"));
    // An unreadable boot count leaves its key out altogether, unlike the CPU frequency, which is
    // published as 0.
    EXPECT_EQ(published.count("sys.bootcount"), 0u);
    EXPECT_EQ(Text("product"), "Kavex-QVX");
    EXPECT_EQ(Text("device-id"), "");
    // The build's date and time as the compiler writes them: "Apr 28 2016 12:50:11".
    EXPECT_TRUE(std::regex_match(Text("software-version"), std::regex("[A-Z][a-z]{2} [ 0-9]\\d \\d{4} \\d\\d:\\d\\d:\\d\\d")))
        << Text("software-version");
    EXPECT_EQ(published["cpu-freq"].as<uint32_t>(), 0u);
    EXPECT_EQ(Text("cpu-board"), "-");
}

} // namespace
