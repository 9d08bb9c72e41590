/*
 * Exercises FillSettings with real option files and command lines, checking four things: the
 * returned outcome, the filled Settings, the text written to the output stream and the errors
 * thrown. The fixture enters a temporary directory, names two option files in it and passes both
 * on the command line through Fill, together with the arguments of the test at hand. Tests write
 * the files first, call Fill and then read settings and out, which the calls of one test share. A
 * loop over several cases therefore resets that state before each round. The cases pin down the
 * order of the sources, the fallback for a missing file, and the exact wording of refusals.
 */
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/variables_map.hpp>
#include <gtest/gtest.h>

#include "TempDir.h"
#include "object/settings/FillSettings.h"
#include "object/settings/Settings.h"

namespace {

namespace po = boost::program_options;
namespace fs = std::filesystem;
using Gateway::System::FillOutcome;
using Gateway::System::FillSettings;
using Gateway::System::Settings;

// Every test runs in its own temporary directory, which is also the working
// directory, so the "config.txt" fallback looks there and nowhere else. Both
// option files are always named explicitly.
class FillSettingsTest : public kavex::test::TempDirTest {
protected:
    // The old directory is saved before the change, because TearDown needs it to get back. The
    // ASSERT on getcwd ends SetUp early, so a failure there never leads to the chdir.
    void SetUp() override
    {
        char buffer[4096];
        ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
        m_previousDir = buffer;
        ASSERT_EQ(chdir(tmp.Path().c_str()), 0);
    }
    // The working directory belongs to the whole process, so without this step later tests in the
    // same program would start in this test's directory.
    void TearDown() override { EXPECT_EQ(chdir(m_previousDir.c_str()), 0); }

    // Fills settings from the two option files of this test plus extra
    // command-line arguments.
    FillOutcome Fill(const std::vector<std::string>& extra = {})
    {
        // These arguments come first and already use up both path options. Extra arguments should
        // not name them again, since a key given twice is refused, as SourceThatDoesNotParseThrows
        // shows for thread.count.
        std::vector<std::string> args = {"kavex-gw", "--conf-path", conf, "--conf.user.path", user};
        args.insert(args.end(), extra.begin(), extra.end());
        // The pointers refer to the strings in args, so args must not grow or change once this
        // loop has started. There is no closing null pointer; the count passed below is the only
        // bound.
        std::vector<const char*> argv;
        for (const auto& a : args)
            argv.push_back(a.c_str());
        return FillSettings(static_cast<int>(argv.size()), argv.data(), out, settings);
    }

    // The cast needs exactly the stored type, so a value kept as int or text would throw here
    // instead of being converted. Call it only after settings have been filled.
    std::uint32_t ThreadCount() const { return settings["thread.count"].as<std::uint32_t>(); }

    // Both paths are built from tmp, which the base class has constructed by then. The files
    // themselves do not exist until a test writes them.
    const std::string conf = tmp / "kavex-gw.conf";
    const std::string user = tmp / "kavex-gw.user.conf";
    // A variables map keeps a value that was given over one stored later, so a second fill without
    // clear() would still show the first one's values.
    Settings settings;
    std::ostringstream out;

private:
    std::string m_previousDir;
};

// The file holds a value that differs from the default on purpose: if help read it, the last check
// would see 8 as a given value instead of a default.
TEST_F(FillSettingsTest, HelpListsTheAllowedOptionsAndReadsNoFile)
{
    tmp.Write("kavex-gw.conf", "thread.count=8\n");
    EXPECT_EQ(Fill({"--help"}), FillOutcome::HelpShown);

    const std::string text = out.str();
    // Searching backwards from position 0 can match only at the very start, so this is a "starts
    // with" test.
    EXPECT_EQ(text.rfind("Allowed options:\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nConfiguration file:\n"), std::string::npos) << text;
    std::vector<std::string> listed;
    std::istringstream lines(text);
    // An option with a short name is listed as "-c [ --conf-path ]".
    for (std::string line; std::getline(lines, line);) {
        // Picks the index where the long name begins: 4 after two blanks and two dashes, 9 after "
        // -c [ --". For "  -c [ --conf-path ] arg" the name runs from 9 to the blank at 18, which
        // gives the nine characters of "conf-path". Headings and wrapped help text match neither
        // form and are skipped.
        const std::string::size_type start = line.rfind("  --", 0) == 0 ? 4
                                             : line.rfind("  -c [ --", 0) == 0 ? 9
                                                                                 : std::string::npos;
        // If the name ends the line, the search gives npos; the length is then far too large, and
        // substr cuts it at the end of the line.
        if (start != std::string::npos)
            listed.push_back(line.substr(start, line.find_first_of(" \n", start) - start));
    }
    // Comparing the whole list also proves what is left out: hidden keys and command-line switches
    // such as no-watchdog must not appear in the help.
    EXPECT_EQ(listed, (std::vector<std::string>{"help", "conf-path", "conf.xml.path", "hw-conf",
                                                "conf.bin.path", "conf.log.path"}));
    EXPECT_NE(text.find("\n  -c [ --conf-path ] arg"), std::string::npos) << text;
    EXPECT_TRUE(settings["thread.count"].defaulted());
}

// Each row gives the sources different numbers, so the resulting count shows which source was
// used. The order is command line, option file, user file, default.
TEST_F(FillSettingsTest, EarlierSourceWinsOverLaterOne)
{
    const struct {
        const char* name;
        std::vector<std::string> commandLine;
        const char* optionFile;  // nullptr: no such file
        const char* userFile;
        std::uint32_t threadCount;
        bool defaulted;
    } cases[] = {
        {"command line over option file", {"--thread.count", "4"}, "thread.count=8\n", "thread.count=3\n", 4, false},
        {"command line with equals sign", {"--thread.count=5"}, "thread.count=8\n", nullptr, 5, false},
        {"option file over user file", {}, "thread.count=8\n", "thread.count=3\n", 8, false},
        {"user file alone", {}, "# nothing here\n", "thread.count=3\n", 3, false},
        {"no source", {}, "", "", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.clear();
        // Removing a file that is not there is no error, so this works in the first round too.
        // Without it, a row with nullptr would still find the file of the row before.
        fs::remove(conf);
        fs::remove(user);
        // The pointer is tested, not the text: "" creates an empty file, while nullptr leaves the
        // file missing.
        if (c.optionFile)
            tmp.Write("kavex-gw.conf", c.optionFile);
        if (c.userFile)
            tmp.Write("kavex-gw.user.conf", c.userFile);
        ASSERT_EQ(Fill(c.commandLine), FillOutcome::Filled);
        EXPECT_EQ(ThreadCount(), c.threadCount);
        // Tells a default apart from a given value, which the number alone could not do if a
        // source happened to give 2 as well.
        EXPECT_EQ(settings["thread.count"].defaulted(), c.defaulted);
    }
}

TEST_F(FillSettingsTest, OptionFileNamesTheUserOptionFile)
{
    // The two candidate user files hold 3 and 6, so the thread count tells which one was read.
    tmp.Write("kavex-gw.conf", "conf.user.path=" + (tmp / "other.conf") + "\n");
    tmp.Write("kavex-gw.user.conf", "thread.count=3\n");
    tmp.Write("other.conf", "thread.count=6\nwww.path=/srv/www\n");

    // The command line names conf.user.path too, and the command line wins.
    ASSERT_EQ(Fill(), FillOutcome::Filled);
    EXPECT_EQ(ThreadCount(), 3u);

    // Without it on the command line, the option file's choice is read.
    settings.clear();
    const std::string argv0 = "kavex-gw", flag = "--conf-path";
    // Built by hand because Fill always passes --conf.user.path, which would hide the option
    // file's choice.
    const char* argv[] = {argv0.c_str(), flag.c_str(), conf.c_str()};
    ASSERT_EQ(FillSettings(3, argv, out, settings), FillOutcome::Filled);
    EXPECT_EQ(ThreadCount(), 6u);
    // A second key from other.conf shows that the file is read as a whole, including keys that
    // help does not list.
    EXPECT_EQ(settings["www.path"].as<fs::path>(), fs::path("/srv/www"));

    // -c is the short name of --conf-path.
    settings.clear();
    const std::string shortFlag = "-c";
    const char* shortArgv[] = {argv0.c_str(), shortFlag.c_str(), conf.c_str()};
    ASSERT_EQ(FillSettings(3, shortArgv, out, settings), FillOutcome::Filled);
    EXPECT_EQ(ThreadCount(), 6u);
    EXPECT_EQ(settings["conf-path"].as<fs::path>(), fs::path(conf));
}

TEST_F(FillSettingsTest, MissingOptionFilesAreReportedAndSkipped)
{
    const struct {
        const char* name;
        const char* configTxt;  // content of "config.txt" in the working directory; nullptr: none
        bool userFile;
        std::string messages;
        std::uint32_t threadCount;
    } cases[] = {
        {"fallback missing too", nullptr, true,
         "file doesn't exist --conf-path : \"" + conf + "\"\ncan not open config file: \"config.txt\"\n", 5},
        {"fallback read", "thread.count=7\n", true, "file doesn't exist --conf-path : \"" + conf + "\"\n", 7},
        {"no user file", "thread.count=7\n", false,
         "file doesn't exist --conf-path : \"" + conf + "\"\ncan not open user config file: \"" + user + "\"\n", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.clear();
        // The stream is shared by all rounds, and the comparison below covers its whole text, so
        // earlier messages have to go.
        out.str("");
        fs::remove(tmp / "config.txt");
        fs::remove(user);
        if (c.configTxt)
            tmp.Write("config.txt", c.configTxt);
        if (c.userFile)
            tmp.Write("kavex-gw.user.conf", "thread.count=5\n");
        ASSERT_EQ(Fill(), FillOutcome::Filled);
        // An exact match fixes the order too: messages on the main file come before the one on the
        // user file.
        EXPECT_EQ(out.str(), c.messages);
        EXPECT_EQ(ThreadCount(), c.threadCount);
        // The setting keeps the name that was given, not the fallback's.
        EXPECT_EQ(settings["conf-path"].as<fs::path>(), fs::path(conf));
    }
}

// Each row puts its fault into just one of the three sources and leaves the others empty, so the
// type and text of the error can be checked against that source. The negative rows matter because
// common text conversions to unsigned accept a minus sign and wrap the value, turning -1 into
// 4294967295.
TEST_F(FillSettingsTest, SourceThatDoesNotParseThrows)
{
    const struct {
        const char* name;
        std::vector<std::string> commandLine;
        const char* optionFile;
        const char* userFile;
    } cases[] = {
        {"command-line switch in option file", {}, "xml=1\n", ""},
        {"command-line switch in user file", {}, "", "new-setup=1\n"},
        {"help in option file", {}, "help=1\n", ""},
        {"no-watchdog in option file", {}, "no-watchdog=1\n", ""},
        {"unknown key in option file", {}, "thread.cnt=2\n", ""},
        {"unknown key on command line", {"--thread.cnt=2"}, "", ""},
        {"key twice in option file", {}, "thread.count=1\nthread.count=2\n", ""},
        {"key twice on command line", {"--thread.count=1", "--thread.count=2"}, "", ""},
        {"not a number", {}, "thread.count=two\n", ""},
        {"negative unsigned", {}, "thread.count=-1\n", ""},
        {"negative unsigned on command line", {"--protocol.iec101b.dfc-delay=-5"}, "", ""},
        {"not a bool", {}, "watchdog=maybe\n", ""},
        {"switch with a value", {"--xml=1"}, "", ""},
        // A key or value naming the error text's own placeholders: its text
        // is made, not looped over for ever.
        {"placeholder as a key", {}, "%canonical_option%=1\n", ""},
        {"placeholder as a value", {}, "thread.count=%value%\n", ""},
        {"placeholder on the command line", {"--%option%=1"}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.clear();
        tmp.Write("kavex-gw.conf", c.optionFile);
        tmp.Write("kavex-gw.user.conf", c.userFile);
        EXPECT_THROW(Fill(c.commandLine), po::error);
        // An option file's error is told apart from the command line's (the
        // program ends with another exit code for it).
        const bool fromFile = *c.optionFile != '\0' || *c.userFile != '\0';
        // The call above may have stored part of its sources before it threw, so the second call
        // starts from an empty map.
        settings.clear();
        try {
            Fill(c.commandLine);
        } catch (const Gateway::System::OptionFileError& e) {
            EXPECT_TRUE(fromFile);
            // It names the file the fault is in.
            const std::string file = *c.optionFile != '\0' ? conf : user;
            EXPECT_EQ(std::string(e.what()).rfind("option file \"" + file + "\": ", 0), 0u) << e.what();
        } catch (const po::error& e) {
            EXPECT_FALSE(fromFile);
            EXPECT_NE(std::string(e.what()), "");
        }
    }
}

// Numeric options take plain decimal numbers within their range: a value
// outside it stops start-up (exit code 2 from the command line, 78 from an
// option file) with the error below,
// from whichever source it came.
TEST_F(FillSettingsTest, NumericOptionsOutsideTheirRangeAreRefused)
{
    const std::string threads = "expected a whole number from 1 to 64";
    const std::string dfc = "expected a whole number from 0 to 3600000";
    // The expected text names the option as its source spells it, with dashes on the command line
    // and without in a file. Several rows guard against lenient parsing: 18446744073709551617 is
    // 2^64 + 1 and would wrap to a valid 1, and 0x10 would be a valid 16 if hexadecimal were read.
    // An empty value drops the quoted part of the message.
    const struct {
        const char* name;
        std::vector<std::string> commandLine;
        const char* optionFile;
        std::string error;  // empty: accepted
    } cases[] = {
        {"lowest thread count", {"--thread.count=1"}, "", ""},
        {"highest thread count", {}, "thread.count=64\n", ""},
        {"leading zeros", {}, "thread.count=0008\n", ""},
        {"no threads", {}, "thread.count=0\n", "the argument ('0') for option 'thread.count' is invalid: " + threads},
        {"too many threads", {"--thread.count", "65"}, "",
         "the argument ('65') for option '--thread.count' is invalid: " + threads},
        {"plus sign", {}, "thread.count=+5\n", "the argument ('+5') for option 'thread.count' is invalid: " + threads},
        {"largest unsigned", {"--thread.count=4294967295"}, "",
         "the argument ('4294967295') for option '--thread.count' is invalid: " + threads},
        {"beyond 32 bits", {}, "thread.count=18446744073709551617\n",
         "the argument ('18446744073709551617') for option 'thread.count' is invalid: " + threads},
        {"blank inside", {"--thread.count=1 2"}, "",
         "the argument ('1 2') for option '--thread.count' is invalid: " + threads},
        {"hexadecimal", {}, "thread.count=0x10\n",
         "the argument ('0x10') for option 'thread.count' is invalid: " + threads},
        {"empty", {}, "thread.count=\n", "the argument for option 'thread.count' is invalid: " + threads},
        {"no dfc delay", {}, "protocol.iec101b.dfc-delay=0\n", ""},
        {"dfc delay of an hour", {"--protocol.iec101b.dfc-delay=3600000"}, "", ""},
        {"dfc delay beyond an hour", {}, "protocol.iec101b.dfc-delay=3600001\n",
         "the argument ('3600001') for option 'protocol.iec101b.dfc-delay' is invalid: " + dfc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.clear();
        tmp.Write("kavex-gw.conf", c.optionFile);
        tmp.Write("kavex-gw.user.conf", "");
        // Here acceptance is the whole check; a throw would escape the loop and fail the test.
        if (c.error.empty()) {
            EXPECT_EQ(Fill(c.commandLine), FillOutcome::Filled);
            continue;
        }
        // An option file's error names the file first.
        const std::string named = *c.optionFile != '\0' ? "option file \"" + conf + "\": " : "";
        try {
            Fill(c.commandLine);
            // Reached only if nothing was thrown. It records a failure without leaving the test,
            // so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const po::error& e) {
            EXPECT_EQ(e.what(), named + c.error);
        }
    }
    // The loop only shows that 0008 is accepted. This shows it is read as decimal 8, although a
    // leading zero marks octal in many parsers.
    settings.clear();
    tmp.Write("kavex-gw.conf", "thread.count=0008\n");
    ASSERT_EQ(Fill(), FillOutcome::Filled);
    EXPECT_EQ(ThreadCount(), 8u);
}

// A quoted path ends at its closing quote; anything else stops start-up.
TEST_F(FillSettingsTest, QuotedPathMustCloseAtItsEnd)
{
    // The rows cover text after the closing quote, no closing quote, a last quote escaped by & and
    // thus not closing, and no value at all.
    const struct {
        const char* optionFile;
        std::string error;
    } cases[] = {
        {"conf.bin.path = \"/srv/a\"b\n", "the argument ('\"/srv/a\"b') for option 'conf.bin.path' is invalid"},
        {"conf.bin.path = \"/srv/open\n", "the argument ('\"/srv/open') for option 'conf.bin.path' is invalid"},
        {"conf.bin.path = \"/srv/a&\"\n", "the argument ('\"/srv/a&\"') for option 'conf.bin.path' is invalid"},
        {"conf.bin.path =\n", "the argument for option 'conf.bin.path' is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.optionFile);
        settings.clear();
        tmp.Write("kavex-gw.conf", c.optionFile);
        tmp.Write("kavex-gw.user.conf", "");
        try {
            Fill();
            ADD_FAILURE() << "accepted";
        } catch (const po::error& e) {
            EXPECT_EQ(e.what(), "option file \"" + conf + "\": " + c.error);
        }
    }
}

TEST_F(FillSettingsTest, SwitchesAndValuesAsGiven)
{
    // The section header puts its name before the keys below it, so period becomes
    // protocol.session.period. It has to stay last, or the keys after it would get the prefix too.
    // In the quoted log path, && yields one & and &" yields a quote.
    tmp.Write("kavex-gw.conf",
              "# paths may hold blanks; a quoted path loses its quotes\n"
              "conf.xml.path = /srv/my setup/config.xml\n"
              "conf.bin.path = \"/srv/quoted dir/gw.bin\"\n"
              "# in quotes, & escapes a quote or itself\n"
              "conf.log.path = \"/srv/R&&D/&\"lab&\"/log.xml\"\n"
              "watchdog = false\n"
              "[protocol.session]\n"
              "period = 12:00:00\n");
    tmp.Write("kavex-gw.user.conf", "");

    ASSERT_EQ(Fill({"--xml", "--no-watchdog"}), FillOutcome::Filled);
    // A switch has no default, so its mere presence in the map is the signal: count is 1 when
    // given and 0 otherwise.
    EXPECT_EQ(settings.count("xml"), 1u);
    EXPECT_EQ(settings.count("no-watchdog"), 1u);
    EXPECT_EQ(settings.count("new-setup"), 0u);
    EXPECT_EQ(settings.count("help"), 0u);
    EXPECT_EQ(settings["conf.xml.path"].as<fs::path>().string(), "/srv/my setup/config.xml");
    EXPECT_EQ(settings["conf.bin.path"].as<fs::path>().string(), "/srv/quoted dir/gw.bin");
    EXPECT_EQ(settings["conf.log.path"].as<fs::path>().string(), "/srv/R&D/\"lab\"/log.xml");
    // The false comes from the file and replaces a default of true; --no-watchdog is kept under
    // its own key.
    EXPECT_FALSE(settings["watchdog"].as<bool>());
    EXPECT_EQ(settings["protocol.session.period"].as<std::string>(), "12:00:00");
    // Both option files exist, so nothing is reported.
    EXPECT_EQ(out.str(), "");
}

} // namespace
