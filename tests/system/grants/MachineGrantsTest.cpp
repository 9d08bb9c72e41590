// The plant's grants of machine actions: the option's text, the refusal
// with its warning, the clock that refuses a change not granted, and the
// capabilities the process keeps.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/capability.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "system/grants/Capabilities.h"
#include "system/grants/MachineGrants.h"

using namespace Gateway::System;

namespace {

// The option's text both ways: the words in any order, separated by commas
// and/or blanks; anything else, a word twice, or "none" with others is
// refused with the word named.
TEST(MachineGrants, OptionText)
{
    const std::pair<const char*, const char*> good[] = {
        {"", "none"},
        {"none", "none"},
        {"clock", "clock"},
        {"reboot network", "network, reboot"},
        {" clock,network ,  reboot", "clock, network, reboot"},
    };
    for (const auto& [text, canonical] : good) {
        EXPECT_EQ(MachineActionsText(ParseMachineActions(text)), canonical) << text;
        EXPECT_EQ(ParseMachineActions(canonical), ParseMachineActions(text)) << text;
    }
    const std::pair<const char*, const char*> bad[] = {
        {"clok", "\"clok\" is no machine action"},
        {"clock clock", "given twice"},
        {"none, clock", "\"none\" goes with no other"},
        {"Clock", "no machine action"},
    };
    for (const auto& [text, fragment] : bad) {
        try {
            ParseMachineActions(text);
            ADD_FAILURE() << text << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
        }
    }
}

// Not granted: false and one warning naming the key; refusals of the same
// kind within the minute are counted, not warned again; another kind warns
// at once; a granted action passes without a line.
TEST(MachineGrants, RefusalWarnsOncePerKind)
{
    ScopedMachineGrants grants({MachineAction::Clock});
    kavex::test::LogCapture log("Gateway.MachineActions");
    EXPECT_TRUE(RequireGrant(MachineAction::Clock, "Setting the clock"));
    EXPECT_FALSE(RequireGrant(MachineAction::Reboot, "Reboot"));
    EXPECT_FALSE(RequireGrant(MachineAction::Reboot, "Power-off"));
    EXPECT_FALSE(RequireGrant(MachineAction::Network, "Configuring the network interfaces"));
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.Lines()[0].level, "WARN");
    EXPECT_EQ(log.Lines()[0].message, "Reboot refused: \"reboot\" is not granted by the plant (machine-actions)");
    EXPECT_EQ(log.Lines()[1].message,
              "Configuring the network interfaces refused: \"network\" is not granted by the plant (machine-actions)");
}

// The clock over the clock seam: without the grant every change is refused
// with EPERM and reaches nothing below; reads pass; with the grant the
// change goes through.
TEST(MachineGrants, GrantedClockRefusesChangesNotGranted)
{
    kavex::test::FakeClock fake;
    GrantedClock clock(fake);
    const timeval later{fake.Now().tv_sec + 60, 0};
    timeval delta{1, 0};
    timeval old{};
    struct timex read {};
    struct timex change {};
    change.modes = ADJ_OFFSET;
    {
        ScopedMachineGrants none(MachineGrants{});
        errno = 0;
        EXPECT_EQ(clock.SetTime(later), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(clock.AdjTime(&delta, &old), -1);
        EXPECT_EQ(clock.AdjTimex(&change), -1);
        EXPECT_TRUE(fake.SetTimeCalls().empty());
        EXPECT_TRUE(fake.AdjTimeCalls().empty());
        EXPECT_EQ(clock.AdjTime(nullptr, &old), 0);
        EXPECT_NE(clock.AdjTimex(&read), -1);
    }
    ScopedMachineGrants granted({MachineAction::Clock});
    EXPECT_EQ(clock.SetTime(later), 0);
    EXPECT_EQ(clock.Now().tv_sec, later.tv_sec);
}

std::map<std::string, unsigned long long> CapabilityLines()
{
    std::map<std::string, unsigned long long> caps;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Cap", 0) == 0) {
            const std::size_t colon = line.find(':');
            caps[line.substr(0, colon)] = std::stoull(line.substr(colon + 1), nullptr, 16);
        }
    return caps;
}

// Drops in a forked child (capabilities belong to the process that drops
// them) and answers the child's Cap* lines of /proc/self/status after it,
// "Lacking" (how many granted actions lack their capability) and for each
// "Lacking:<capability>" (its action); error: the drop's ("-" for none);
// before: this process's permitted set.
std::map<std::string, unsigned long long> DropInChild(const MachineGrants& grants, bool logOnly, std::string& error,
                                                      unsigned long long& before, bool startWithout = false)
{
    before = startWithout ? 0 : CapabilityLines()["CapPrm"];
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        if (startWithout) {
            // A process that holds no capability to start with.
            cap_t none = cap_init();
            cap_set_proc(none);
            cap_free(none);
        }
        const CapabilityDrop drop = DropCapabilities(grants, logOnly);
        std::ostringstream out;
        for (const auto& [name, value] : CapabilityLines())
            out << name << " " << value << "\n";
        out << "Lacking " << drop.lacking.size() << "\n";
        // Each action found lacking, by its capability's name.
        for (const auto& [action, capability] : drop.lacking)
            out << "Lacking:" << capability << " " << static_cast<unsigned>(action) << "\n";
        out << "error " << (drop.error.empty() ? "-" : drop.error) << "\n";
        const std::string text = out.str();
        const ssize_t written = write(fds[1], text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::map<std::string, unsigned long long> caps;
    std::istringstream lines(text);
    std::string name;
    while (lines >> name) {
        if (name == "error") {
            std::getline(lines, error);
            error = error.substr(1);
            continue;
        }
        unsigned long long value = 0;
        lines >> value;
        caps[name] = value;
    }
    return caps;
}

constexpr unsigned long long Bit(int cap) { return 1ULL << cap; }

// After the drop the process holds only what its grants need, in every set:
// clock keeps CAP_SYS_TIME, log-only mode none of the machine ones;
// CAP_NET_BIND_SERVICE stays. Run as root (CI, the developers' machines)
// this shows the drop for real, the bounding set included; a process
// without capabilities keeps none and the drop does not fail.
TEST(Capabilities, ProcessKeepsOnlyWhatItsGrantsNeed)
{
    struct Case {
        MachineGrants grants;
        bool logOnly;
        unsigned long long kept;
    };
    const Case cases[] = {
        {{}, false, Bit(CAP_NET_BIND_SERVICE)},
        {{MachineAction::Clock}, false, Bit(CAP_NET_BIND_SERVICE) | Bit(CAP_SYS_TIME)},
        {{MachineAction::Network, MachineAction::Reboot}, false,
         Bit(CAP_NET_BIND_SERVICE) | Bit(CAP_NET_ADMIN) | Bit(CAP_SYS_BOOT)},
        {{MachineAction::Clock, MachineAction::Network, MachineAction::Reboot}, true, Bit(CAP_NET_BIND_SERVICE)},
    };
    for (const Case& c : cases) {
        std::string error;
        unsigned long long before = 0;
        const auto caps = DropInChild(c.grants, c.logOnly, error, before);
        const std::string name = MachineActionsText(c.grants) + (c.logOnly ? " log-only" : "");
        EXPECT_EQ(error, "-") << name;
        const unsigned long long expected = c.kept & before;
        EXPECT_EQ(caps.at("CapEff"), expected) << name;
        EXPECT_EQ(caps.at("CapPrm"), expected) << name;
        EXPECT_EQ(caps.at("CapInh"), expected) << name;
        EXPECT_EQ(caps.at("CapAmb"), expected) << name;
        if ((before & Bit(CAP_SETPCAP)) != 0) {
            EXPECT_EQ(caps.at("CapBnd"), c.kept) << name;
        }
    }
}

// Each grant alone keeps its own capability and no other one's (beside
// CAP_NET_BIND_SERVICE), in every set, and a process without capabilities
// names exactly that one as lacking for it: a capability kept or missed for
// the wrong grant shows, which grants given together would hide.
TEST(Capabilities, EachGrantAloneKeepsExactlyItsOwnCapability)
{
    const struct {
        MachineAction action;
        int capability;
        const char* name;
    } cases[] = {
        {MachineAction::Clock, CAP_SYS_TIME, "cap_sys_time"},
        {MachineAction::Network, CAP_NET_ADMIN, "cap_net_admin"},
        {MachineAction::Reboot, CAP_SYS_BOOT, "cap_sys_boot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(MachineActionName(c.action));
        const MachineGrants grants{c.action};
        std::vector<int> needed = NeededCapabilities(grants, false);
        std::sort(needed.begin(), needed.end());
        std::vector<int> expected = {c.capability, CAP_NET_BIND_SERVICE};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(needed, expected);
        EXPECT_EQ(NeededCapabilities(grants, true), std::vector<int>{CAP_NET_BIND_SERVICE});

        std::string error;
        unsigned long long before = 0;
        const auto caps = DropInChild(grants, false, error, before);
        EXPECT_EQ(error, "-");
        const unsigned long long kept = Bit(c.capability) | Bit(CAP_NET_BIND_SERVICE);
        for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"})
            EXPECT_EQ(caps.at(set), kept & before) << set;
        if ((before & Bit(CAP_SETPCAP)) != 0) {
            EXPECT_EQ(caps.at("CapBnd"), kept);
        }

        const auto without = DropInChild(grants, false, error, before, /*startWithout=*/true);
        EXPECT_EQ(error, "-");
        std::map<std::string, unsigned long long> lacking;
        for (const auto& [key, value] : without)
            if (key.rfind("Lacking:", 0) == 0)
                lacking.emplace(key.substr(8), value);
        EXPECT_EQ(lacking, (std::map<std::string, unsigned long long>{
                               {c.name, static_cast<unsigned long long>(c.action)}}));
    }
}

// A process that holds no capability keeps working: the drop fails nothing,
// keeps nothing, and names each granted action whose capability it lacks
// (main warns of them: they will fail).
TEST(Capabilities, AProcessWithoutCapabilitiesKeepsWorking)
{
    std::string error;
    unsigned long long before = 0;
    const auto caps =
        DropInChild({MachineAction::Clock, MachineAction::Reboot}, false, error, before, /*startWithout=*/true);
    EXPECT_EQ(error, "-");
    for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"})
        EXPECT_EQ(caps.at(set), 0u) << set;
    EXPECT_EQ(caps.at("Lacking"), 2u);
}

} // namespace
