// Compiled into every test executable: before any test runs, the process-wide
// command, program and reboot runners are replaced by ones that run nothing. A test
// that forgets to install a recording runner therefore can never reach the
// system shell or start a program; the call is refused and reported on
// stderr instead.
#include <iostream>

#include <gtest/gtest.h>

#include "system/SysCall.h"
#include "system/grants/MachinePower.h"

namespace {

class NoCommandsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        Gateway::System::SetCommandRunner([](const std::string& command) {
            std::cerr << "test refused to run a shell command: " << command << std::endl;
            return -1;
        });
        Gateway::System::SetProgramRunner([](const Gateway::System::ProgramCall& call, std::string*) {
            std::cerr << "test refused to run a program: " << Gateway::System::ProgramText(call) << std::endl;
            return -1;
        });
        Gateway::System::SetPowerRunner([](Gateway::System::PowerAction action) {
            std::cerr << "test refused to " << Gateway::System::PowerActionName(action) << " the machine" << std::endl;
            return -1;
        });
    }
};

const ::testing::Environment* const g_noCommands =
    ::testing::AddGlobalTestEnvironment(new NoCommandsEnvironment);

} // namespace
