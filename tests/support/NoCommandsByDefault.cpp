// Compiled into every test executable: before any test runs, the process-wide
// command runner is replaced by one that runs nothing. A test that forgets to
// install a RecordingRunner therefore can never reach the system shell; the
// command is refused and reported on stderr instead.
#include <iostream>

#include <gtest/gtest.h>

#include "system/SysCall.h"

namespace {

class NoCommandsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        Gateway::System::SetCommandRunner([](const std::string& command) {
            std::cerr << "test refused to run a shell command: " << command << std::endl;
            return -1;
        });
    }
};

const ::testing::Environment* const g_noCommands =
    ::testing::AddGlobalTestEnvironment(new NoCommandsEnvironment);

} // namespace
