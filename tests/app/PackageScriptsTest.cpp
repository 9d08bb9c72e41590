// The package's scripts, run in a temporary tree. The service's crash-loop
// limit (debian/crash-limit, the unit's ExecStopPost) as systemd runs it
// after each stop: its count file and boot-time clock below the tree, a
// systemctl that only records what it is asked, the boot-time second set by
// the test. The purge of the package's postrm, with its paths moved below
// the tree.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "TempDir.h"

namespace {

using kavex::test::TempDir;
using Seconds = std::vector<std::string>;

class CrashLimit : public kavex::test::TempDirTest {
protected:
    void SetUp() override
    {
        tmp.Write("root/run/.keep", "");
        // Records its arguments, one call a line.
        tmp.Write("bin/systemctl", "#!/bin/sh\necho \"$*\" >> \"" + (tmp / "systemctl.calls") + "\"\n");
        ASSERT_EQ(chmod((tmp / "bin/systemctl").c_str(), 0755), 0);
    }

    struct Stop {
        int exitCode = -1;
        std::string printed;
    };
    // One stop of the gateway at the boot-time second now, with systemd's
    // SERVICE_RESULT (and EXIT_STATUS).
    Stop After(long now, const std::string& result, const std::string& status = "1")
    {
        tmp.Write("root/proc/uptime", std::to_string(now) + ".73 8127.40\n");
        const std::string command = "env -i PATH='" + (tmp / "bin") + ":/usr/bin:/bin' KAVEX_CRASH_LIMIT_ROOT='" +
                                    (tmp / "root") + "' SERVICE_RESULT='" + result +
                                    "' EXIT_CODE=exited EXIT_STATUS='" + status + "' sh '" KAVEX_SOURCE_DIR
                                    "/debian/crash-limit' > '" + (tmp / "printed") + "' 2>&1";
        const int status_ = std::system(command.c_str());
        return {WIFEXITED(status_) ? WEXITSTATUS(status_) : -1, TempDir::Read(tmp / "printed")};
    }
    std::string Calls() const { return TempDir::Read(tmp / "systemctl.calls"); }
    // The seconds of the failures counted, in order (the file's order is
    // the script's own).
    std::vector<std::string> Count() const
    {
        std::istringstream file(TempDir::Read(tmp / "root/run/kavex-gw.failures"));
        std::vector<std::string> seconds;
        for (std::string line; std::getline(file, line);)
            seconds.push_back(line);
        std::sort(seconds.begin(), seconds.end());
        return seconds;
    }
};

// Four failures within five minutes leave the unit to systemd's restart;
// the fifth stops it, says why at the journal's error priority, and starts
// the count afresh.
TEST_F(CrashLimit, GivesUpAtTheFifthFailureWithinFiveMinutes)
{
    const std::vector<std::pair<long, const char*>> failures = {
        {1000, "exit-code"}, {1010, "signal"}, {1100, "watchdog"}, {1200, "core-dump"}};
    for (const auto& [second, result] : failures) {
        SCOPED_TRACE(second);
        const Stop stop = After(second, result);
        EXPECT_EQ(stop.exitCode, 0) << stop.printed;
        EXPECT_EQ(stop.printed, "");
        EXPECT_EQ(Calls(), "");
    }
    EXPECT_EQ(Count(), (Seconds{"1000", "1010", "1100", "1200"}));
    const Stop fifth = After(1299, "signal", "SEGV");
    EXPECT_EQ(fifth.exitCode, 0) << fifth.printed;
    EXPECT_EQ(fifth.printed, "<3>kavex-gw failed 5 times within 300 s (last: signal, SEGV): not restarted until an "
                             "operator starts it (systemctl start kavex-gw)\n");
    EXPECT_EQ(Calls(), "stop --no-block kavex-gw.service\n");
    EXPECT_FALSE(TempDir::Exists(tmp / "root/run/kavex-gw.failures"));
    // The operator's start after it: a failure counts from one again.
    EXPECT_EQ(After(1300, "exit-code").printed, "");
    EXPECT_EQ(Count(), Seconds{"1300"});
    EXPECT_EQ(Calls(), "stop --no-block kavex-gw.service\n");
}

// Only failures of the last five minutes count (a failure exactly 300 s
// before is out), an orderly stop clears the count, and lines that are no
// second are passed over.
TEST_F(CrashLimit, CountsOnlyTheLastFiveMinutesSinceTheLastOrderlyStop)
{
    const struct {
        const char* name;
        const char* before;  // the count file
        const char* result;
        Seconds count;       // counted afterwards
    } cases[] = {
        {"failures 300 s before are out", "600\n699\n700\n", "exit-code", {"1000"}},
        {"299 s before are in", "701\n702\n703\n", "exit-code", {"1000", "701", "702", "703"}},
        {"no second", "701\n\nx\n-5\n702\n1.5\n703\n", "timeout", {"1000", "701", "702", "703"}},
        {"an orderly stop clears the count", "996\n997\n998\n999\n", "success", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tmp.Write("root/run/kavex-gw.failures", c.before);
        const Stop stop = After(1000, c.result);
        EXPECT_EQ(stop.exitCode, 0) << stop.printed;
        EXPECT_EQ(stop.printed, "");
        EXPECT_EQ(Count(), c.count);
    }
    EXPECT_EQ(Calls(), "");
    // A fifth failure 299 s after the first of four stops the unit.
    tmp.Write("root/run/kavex-gw.failures", "701\n702\n703\n704\n");
    EXPECT_NE(After(1000, "watchdog").printed.find("failed 5 times"), std::string::npos);
    EXPECT_EQ(Calls(), "stop --no-block kavex-gw.service\n");
}

// Purge removes the state, the logs and the failure count; dpkg has removed
// the package's configuration files before. What an operator put into
// /etc/kavex-gw (the web password file) or beside the unit (a drop-in) is
// kept and named; an empty folder goes. A removal without purge keeps
// everything.
TEST(PackagePurge, KeepsAndNamesTheOperatorsFilesAndRemovesTheRest)
{
    TempDir tmp;
    const std::string root = tmp / "root";
    std::string script = TempDir::Read(KAVEX_SOURCE_DIR "/debian/kavex-gw.postrm");
    ASSERT_NE(script.find("if [ \"$1\" = purge ]"), std::string::npos);
    for (const char* top : {"/etc/", "/var/", "/run/"})
        for (std::size_t at = script.find(std::string(" ") + top); at != std::string::npos;
             at = script.find(std::string(" ") + top, at + root.size() + 2))
            script.insert(at + 1, root);
    tmp.Write("postrm", script);
    const struct {
        const char* name;
        const char* action;
        std::vector<std::string> operators;  // files the operator made
        std::vector<std::string> kept;       // below root afterwards
        std::string printed;
    } cases[] = {
        {"purge with the operator's files", "purge",
         {"etc/kavex-gw/web-password", "etc/systemd/system/kavex-gw.service.d/clock-grant.conf"},
         {"etc/kavex-gw/web-password", "etc/systemd/system/kavex-gw.service.d/clock-grant.conf"},
         "kavex-gw: " + root + "/etc/kavex-gw is kept, with files the package did not install (remove them when no "
         "longer needed):\n  " + root + "/etc/kavex-gw/web-password\nkavex-gw: " + root +
         "/etc/systemd/system/kavex-gw.service.d is kept, with files the package did not install (remove them when "
         "no longer needed):\n  " + root + "/etc/systemd/system/kavex-gw.service.d/clock-grant.conf\n"},
        {"purge without them", "purge", {}, {}, ""},
        {"removal", "remove", {"etc/kavex-gw/web-password"},
         {"etc/kavex-gw/web-password", "var/lib/kavex-gw/gwSetup.bin", "var/log/kavex-gw/events.csv",
          "run/kavex-gw.failures"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root);
        for (const char* dir : {"etc/kavex-gw", "etc/systemd/system/kavex-gw.service.d"})
            std::filesystem::create_directories(root + "/" + dir);
        for (const char* made : {"var/lib/kavex-gw/gwSetup.bin", "var/log/kavex-gw/events.csv", "run/kavex-gw.failures"})
            tmp.Write("root/" + std::string(made), "x");
        for (const std::string& file : c.operators)
            tmp.Write("root/" + file, "secret\n");
        const std::string command = "sh '" + (tmp / "postrm") + "' " + c.action + " > '" + (tmp / "printed") + "' 2>&1";
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << TempDir::Read(tmp / "printed");
        EXPECT_EQ(TempDir::Read(tmp / "printed"), c.printed);
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
            if (!entry.is_directory())
                left.push_back(entry.path().string().substr(root.size() + 1));
        std::sort(left.begin(), left.end());
        std::vector<std::string> kept = c.kept;
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(left, kept);
        // An empty folder of the package's goes with the purge.
        if (std::string(c.action) == "purge" && c.operators.empty()) {
            for (const char* dir : {"etc/kavex-gw", "etc/systemd/system/kavex-gw.service.d"})
                EXPECT_FALSE(TempDir::Exists(root + "/" + dir)) << dir;
        }
    }
}

} // namespace

namespace {

// The helper of the package's polkit rule: a process of the service's user
// may have logind reboot or power off the machine only while it holds
// CAP_SYS_BOOT in its effective set (capability 22), which the gateway
// keeps, and hands to the systemctl it runs, only where its plant grants
// "reboot". Its process table is a folder of the test's own.
TEST(PackageRebootRule, OnlyAProcessHoldingCapSysBootMayReboot)
{
    TempDir tmp;
    const struct {
        const char* pid;
        const char* capEff;  // nullptr: no such process
        bool may;
    } cases[] = {
        {"4242", "0000000000400000", true},   // CAP_SYS_BOOT alone
        {"4242", "0000000000401400", true},   // with CAP_NET_ADMIN and CAP_NET_BIND_SERVICE
        {"4242", "000001ffffffffff", true},   // root's full set
        {"4242", "0000000000001400", false},  // the grants without "reboot"
        {"4242", "0000000000000000", false},
        {"4242", "not hexadecimal", false},
        {"4243", nullptr, false},             // gone, or never there
        {"42/../4242", "0000000000400000", false},
        {"", "0000000000400000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pid) + " " + (c.capEff ? c.capEff : "(none)"));
        std::filesystem::remove_all(tmp / "proc");
        std::filesystem::create_directories(tmp / "proc");
        if (c.capEff)
            tmp.Write("proc/4242/status", std::string("Name:\tsystemctl\nCapInh:\t0000000000000000\nCapEff:\t") +
                                              c.capEff + "\nCapBnd:\t000001ffffffffff\n");
        const std::string command = "env -i PATH=/usr/bin:/bin KAVEX_PROC_ROOT='" + (tmp / "proc") + "' sh '" +
                                    KAVEX_SOURCE_DIR "/debian/holds-reboot-capability' '" + c.pid + "' > '" +
                                    (tmp / "printed") + "' 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.may ? 0 : 1);
        EXPECT_EQ(TempDir::Read(tmp / "printed"), "");
    }
}

} // namespace
