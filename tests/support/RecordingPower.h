#pragma once
// Installs a reboot and power-off runner that records each action and does
// nothing; the previous runner comes back on destruction, and a request
// left over is dropped.
#include <mutex>
#include <vector>

#include "system/grants/MachineGrants.h"
#include "system/grants/MachinePower.h"

namespace kavex::test {

class RecordingPower {
public:
    explicit RecordingPower(int result = 0);
    ~RecordingPower();
    std::vector<Gateway::System::PowerAction> Actions() const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<Gateway::System::PowerAction> m_actions;
    Gateway::System::PowerRunner m_previous;
};

} // namespace kavex::test
