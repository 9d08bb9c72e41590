// The real program runner that the supervisor's checks rely on: arguments
// reach the program unchanged (no shell reads them), exit statuses and
// output come back. Only harmless programs (printf, true, false, head) run.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/SysCall.h"

namespace {

using Gateway::System::ProgramCall;

class RealPrograms : public ::testing::Test {
protected:
    RealPrograms() : m_previous(Gateway::System::SetProgramRunner(nullptr)) {}
    ~RealPrograms() override { Gateway::System::SetProgramRunner(m_previous); }

private:
    Gateway::System::ProgramRunner m_previous;
};

TEST_F(RealPrograms, ArgumentsAreNeverReadByAShell)
{
    std::string output;
    EXPECT_EQ(libcpp::RunProgram(ProgramCall{{"printf", "%s|", "a b", "$(echo no)", "; false", "&> /dev/null"}, false},
                                 &output),
              0);
    EXPECT_EQ(output, "a b|$(echo no)|; false|&> /dev/null|");
}

TEST_F(RealPrograms, ExitStatusesAreReadBack)
{
    EXPECT_EQ(libcpp::RunProgram(ProgramCall{{"true"}, false}), 0);
    EXPECT_EQ(libcpp::RunProgram(ProgramCall{{"false"}, false}), 1);
    EXPECT_EQ(libcpp::RunProgram(ProgramCall{{"/nonexistent/program"}, false}), 127);
    EXPECT_EQ(libcpp::RunProgram(ProgramCall{{}, false}), -1);
    EXPECT_EQ(libcpp::RunProgram(ProgramCall{{"true"}, true}), 0);
}

TEST_F(RealPrograms, OutputIsBoundedAndDrained)
{
    std::string output;
    EXPECT_EQ(libcpp::RunProgram(ProgramCall{{"head", "-c", "200000", "/dev/zero"}, false}, &output), 0);
    EXPECT_EQ(output.size(), 64u * 1024u);
}

// The service manager's notification socket and watchdog are the main
// process's: a program or shell command the gateway starts under systemd
// gets neither (a child that inherited the socket could speak for the
// service); the rest of the environment passes.
TEST_F(RealPrograms, ChildrenGetNoNotificationSocket)
{
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_PID", "WATCHDOG_USEC", "KAVEX_CHILD_TEST"}) {
        const char* before = std::getenv(name);
        saved.push_back({name, before ? std::optional<std::string>(before) : std::nullopt});
    }
    ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    ::setenv("WATCHDOG_PID", "1234", 1);
    ::setenv("WATCHDOG_USEC", "30000000", 1);
    ::setenv("KAVEX_CHILD_TEST", "kept", 1);
    std::string output;
    const int status = libcpp::RunProgram(
        ProgramCall{{"sh", "-c", "printf '%s|%s|%s|%s' \"${NOTIFY_SOCKET-none}\" \"${WATCHDOG_PID-none}\" "
                                 "\"${WATCHDOG_USEC-none}\" \"${KAVEX_CHILD_TEST-none}\""},
                    false},
        &output);
    const Gateway::System::CommandRunner before = Gateway::System::SetCommandRunner(nullptr);
    const int shell = libcpp::SysCall("test -z \"${NOTIFY_SOCKET+set}${WATCHDOG_USEC+set}\" && test -n \"$KAVEX_CHILD_TEST\"");
    Gateway::System::SetCommandRunner(before);
    for (const Saved& s : saved) {
        if (s.value)
            ::setenv(s.name, s.value->c_str(), 1);
        else
            ::unsetenv(s.name);
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "none|none|none|kept");
    EXPECT_EQ(shell, 0) << "the shell's wait status";
}

TEST(ProgramText, QuotesOnlyWhatNeedsIt)
{
    EXPECT_EQ(Gateway::System::ProgramText(ProgramCall{{"/usr/local/bin/ppp/StartPPP", "/dev/ttyS1"}, true}),
              "/usr/local/bin/ppp/StartPPP /dev/ttyS1");
    EXPECT_EQ(Gateway::System::ProgramText(ProgramCall{{"x", "a b", "it's", ""}, false}), "x 'a b' 'it'\\''s' ''");
}

} // namespace
