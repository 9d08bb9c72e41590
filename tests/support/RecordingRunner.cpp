#include "RecordingRunner.h"

namespace kavex::test {

RecordingRunner::RecordingRunner(int result) : m_result(result)
{
    m_previous = Gateway::System::SetCommandRunner([this](const std::string& command) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_commands.push_back(command);
        return m_result;
    });
}

RecordingRunner::~RecordingRunner() { Gateway::System::SetCommandRunner(m_previous); }

std::vector<std::string> RecordingRunner::Commands() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_commands;
}

void RecordingRunner::SetResult(int result)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_result = result;
}

void RecordingRunner::Clear()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_commands.clear();
}

} // namespace kavex::test
