#pragma once
// Installs a command runner that records every command and executes nothing;
// the previous runner comes back on destruction.
#include <mutex>
#include <string>
#include <vector>

#include "system/SysCall.h"

namespace kavex::test {

class RecordingRunner {
public:
    explicit RecordingRunner(int result = 0);
    ~RecordingRunner();
    std::vector<std::string> Commands() const;
    void SetResult(int result);
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_commands;
    int m_result;
    Gateway::System::CommandRunner m_previous;
};

} // namespace kavex::test
