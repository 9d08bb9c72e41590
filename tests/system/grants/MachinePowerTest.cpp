// The machine's reboot and power-off: through the service manager where one
// runs the gateway, by the kernel where none does. The program runner and the
// kernel call are both recorded; nothing acts on the machine.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "system/SysCall.h"
#include "system/grants/MachinePower.h"

namespace machine_power_test {

using namespace Gateway::System;

// Sets (or unsets, with nullopt) one environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : m_name(name)
    {
        if (const char* before = std::getenv(name))
            m_before = before;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_before)
            ::setenv(m_name, m_before->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_before;
};

struct Case {
    const char* name;
    std::optional<std::string> notifySocket;
    std::optional<std::string> invocationId;
    PowerAction action;
    int systemctlStatus;
    // What runs: the program's arguments (none when it is not run) and
    // whether the kernel is called.
    std::vector<std::string> program;
    bool kernel;
    const char* line;
    const char* level;
};

TEST(MachinePower, AServiceManagerIsAskedWhereOneRunsTheGatewayElseTheKernel)
{
    const std::string viaManager = "Machine reboot through the service manager: systemctl reboot";
    const Case cases[] = {
        {"no service manager", std::nullopt, std::nullopt, PowerAction::Reboot, 0, {}, true,
         "Machine reboot by the kernel: no service manager runs the gateway", "INFO"},
        {"empty variables are none", std::string(), std::string(), PowerAction::Reboot, 0, {}, true,
         "Machine reboot by the kernel: no service manager runs the gateway", "INFO"},
        {"notify socket", std::string("/run/systemd/notify"), std::nullopt, PowerAction::Reboot, 0,
         {"systemctl", "reboot"}, false, viaManager.c_str(), "INFO"},
        {"invocation id", std::nullopt, std::string("0123456789abcdef0123456789abcdef"), PowerAction::Reboot, 0,
         {"systemctl", "reboot"}, false, viaManager.c_str(), "INFO"},
        {"power-off", std::string("/run/systemd/notify"), std::string("01"), PowerAction::PowerOff, 0,
         {"systemctl", "poweroff"}, false, "Machine power-off through the service manager: systemctl poweroff",
         "INFO"},
        {"systemctl fails", std::string("/run/systemd/notify"), std::nullopt, PowerAction::Reboot, 1,
         {"systemctl", "reboot"}, true, "systemctl reboot failed (status 1); the kernel is asked directly", "WARN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv notify("NOTIFY_SOCKET", c.notifySocket);
        ScopedEnv invocation("INVOCATION_ID", c.invocationId);
        std::vector<std::vector<std::string>> programs;
        const ProgramRunner before = SetProgramRunner([&](const ProgramCall& call, std::string*) {
            programs.push_back(call.argv);
            return c.systemctlStatus;
        });
        std::vector<PowerAction> kernelCalls;
        kavex::test::LogCapture log("Gateway.MachineActions");
        const PowerRunner runner = MachinePowerRunner([&](PowerAction action) {
            kernelCalls.push_back(action);
            return 0;
        });
        EXPECT_EQ(runner(c.action), 0);
        SetProgramRunner(before);
        EXPECT_EQ(programs, c.program.empty() ? std::vector<std::vector<std::string>>{}
                                              : std::vector<std::vector<std::string>>{c.program});
        EXPECT_EQ(kernelCalls, c.kernel ? std::vector<PowerAction>{c.action} : std::vector<PowerAction>{});
        EXPECT_EQ(log.Count(c.line, c.level), 1u) << log.WarningsAndErrors();
        EXPECT_EQ(UnderServiceManager(), c.program.size() != 0);
    }
}

} // namespace machine_power_test
