// Compiled into every test executable: before any test runs, the process-wide
// command, program and reboot runners are replaced by ones that run nothing,
// and the neighbour handler by one that reads the kernel's tables but
// deletes no entry. A test that forgets to install a recording runner
// therefore can never reach the system shell, start a program or change the
// machine's neighbour table; the call is refused and reported on stderr
// instead.
#include <iostream>

#include <gtest/gtest.h>

#include "system/SysCall.h"
#include "system/grants/MachinePower.h"
#include "system/grants/NeighbourQueue.h"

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
        // The kernel's neighbour tables may be read, never changed.
        Gateway::System::SetNeighbourQueueHandler([](const std::string& peer, bool drop) {
            if (drop)
                std::cerr << "test refused to drop the neighbour queue toward " << peer << std::endl;
            Gateway::System::NeighbourQueue queue = Gateway::System::KernelNeighbourQueue(peer, false);
            if (drop && queue.unresolved)
                queue.error = "refused in a test";
            return queue;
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
