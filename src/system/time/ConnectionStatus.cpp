#include "system/time/ConnectionStatus.h"

namespace libcpp {

std::string ConnectionStatus::ToString() const
{
    switch (m_value) {
    case 0: return "illegal status";
    case 1: return "disconnected";
    case 2: return "disconnecting";
    case 3: return "waiting for retry";
    case 4: return "connecting";
    case 5: return "connected";
    default: return "default status";
    }
}

} // namespace libcpp
