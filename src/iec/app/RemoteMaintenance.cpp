#include "iec/app/RemoteMaintenance.h"

#include <sstream>

#include "port/Port.h"

namespace RemoteMaintenance {

namespace {

// Codes a reset process command may carry: restart (1), reset of the event
// buffer (2), clear setup and restart (3), reboot (100), power off (101),
// service address (102).
bool IsKnownResetCode(uint32_t code)
{
    return code == 1 || code == 2 || code == 3 || code == 100 || code == 101 || code == 102;
}

bool IsSetupRead(uint8_t typeId, uint32_t qualifier)
{
    return typeId == 100 && qualifier >= 34 && qualifier <= 36;
}

} // namespace

Verdict Check(uint8_t typeId, uint8_t cause, uint32_t firstValue, bool master, bool peerAdmitted)
{
    const bool request = typeId == 105 || typeId == 110 || typeId == 128 || IsSetupRead(typeId, firstValue & 0xFF);
    if (!request)
        return Verdict::NotMaintenance;
    if (master) {
        // A controlling station receives the answers of its device: setup
        // data (7, 35, 36) and the confirmations of its own requests.
        if (typeId == 110)
            return (cause == 7 || cause == 35 || cause == 36) ? Verdict::Accept : Verdict::WrongCause;
        if (typeId == 100)
            return Verdict::Accept;
        return Verdict::WrongCause;
    }
    bool causeOk = false;
    switch (typeId) {
    case 110:
        causeOk = cause == 6 || cause == 96; // I/O-module values, setup bytes
        break;
    default:
        causeOk = cause == 6;
        break;
    }
    if (!causeOk)
        return Verdict::WrongCause;
    if (typeId == 105 && !IsKnownResetCode(firstValue & 0xFF))
        return Verdict::WrongQualifier;
    // A reset of the event buffer (105 with qualifier 2) drops only the
    // events waiting for the centre that asks: it touches neither the
    // machine nor the setup, so a port open to every client serves it too.
    if (!peerAdmitted && !(typeId == 105 && (firstValue & 0xFF) == 2))
        return Verdict::PeerNotAdmitted;
    return Verdict::Accept;
}

std::optional<Gateway::System::MachineAction> NeededGrant(uint8_t typeId, uint32_t firstValue)
{
    using Gateway::System::MachineAction;
    if (typeId != 105)
        return std::nullopt;
    // A restart of the gateway (1, and 3 with the setup cleared) stops the
    // station as a reboot does: it takes the same grant. A reset of the
    // event buffer (2) restarts nothing.
    switch (firstValue & 0xFF) {
    case 1:
    case 3:
    case 100:
    case 101:
        return MachineAction::Reboot;
    case 102:
        return MachineAction::Network;
    default:
        return std::nullopt;
    }
}

Verdict CheckGrant(uint8_t typeId, uint32_t firstValue, const Gateway::System::MachineGrants& grants)
{
    const std::optional<Gateway::System::MachineAction> needed = NeededGrant(typeId, firstValue);
    return needed && !grants.Has(*needed) ? Verdict::NotGranted : Verdict::Accept;
}

uint8_t NegativeCause(Verdict verdict) { return verdict == Verdict::WrongCause ? 0x6D : 0x47; }

const char* Reason(Verdict verdict)
{
    switch (verdict) {
    case Verdict::WrongCause:
        return "cause of transmission not allowed";
    case Verdict::WrongQualifier:
        return "qualifier not allowed";
    case Verdict::PeerNotAdmitted:
        return "peer not admitted by the port";
    case Verdict::NotGranted:
        return "the machine action is not granted by the plant (machine-actions)";
    default:
        return "";
    }
}

std::string PeerName(Gateway::Port::Port& port)
{
    std::string peer = port.GetPeerName();
    if (!peer.empty())
        return peer;
    std::ostringstream text;
    text << port;
    return text.str();
}

} // namespace RemoteMaintenance
