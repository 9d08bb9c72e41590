#include "RecordingPower.h"

namespace kavex::test {

RecordingPower::RecordingPower(int result)
{
    m_previous = Gateway::System::SetPowerRunner([this, result](Gateway::System::PowerAction action) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_actions.push_back(action);
        return result;
    });
}

RecordingPower::~RecordingPower()
{
    Gateway::System::SetPowerRunner(m_previous);
    Gateway::System::TakeRequestedPowerAction();
}

std::vector<Gateway::System::PowerAction> RecordingPower::Actions() const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_actions;
}

void RecordingPower::Clear()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_actions.clear();
}

} // namespace kavex::test
