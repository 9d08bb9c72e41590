#pragma once
// Which remote setup and maintenance requests a 101/104 station accepts: the
// reset process command (type 105), setup data (type 110), setup and error
// log reads (interrogation with qualifier 34, 35 or 36) and the redirection
// command (type 128) reach the gateway's core, can restart or power off the
// device and change its setup. They are taken only from a peer the link
// admits, only with the cause of transmission the standard gives for the
// direction, and a reset only with a qualifier the core knows; anything else
// is answered with a negative confirmation.
#include <cstdint>
#include <optional>
#include <string>

#include "system/grants/MachineGrants.h"

namespace Gateway::Port {
class Port;
}

namespace RemoteMaintenance {

enum class Verdict {
    NotMaintenance, // an ordinary ASDU: the check does not apply
    Accept,
    WrongCause,     // refused: a cause the standard does not give here
    WrongQualifier, // refused: a qualifier of reset the core does not know
    PeerNotAdmitted, // refused: the link does not restrict its peers
    NotGranted       // refused: the plant does not grant the machine action
};

// typeId, cause (whole octet) and the value of the first object of a
// received ASDU. master: this station is the controlling station (it
// receives answers, not requests). peerAdmitted: the connection the ASDU
// came on is one the port restricts to known peers (see PortAdmitsPeers).
Verdict Check(uint8_t typeId, uint8_t cause, uint32_t firstValue, bool master, bool peerAdmitted);

// A reset that stops the station or acts on the machine needs the plant's
// grant: the gateway's restarts (1, and 3 with the setup cleared), reboot
// and power-off (100, 101) "reboot", the service address (102) "network";
// the reset of the event buffer (2) needs none. NotGranted for a reset the
// grants do not cover, Accept for anything else.
Verdict CheckGrant(uint8_t typeId, uint32_t firstValue, const Gateway::System::MachineGrants& grants);
// The grant a request needs (the same rule), or nothing for one that needs
// none.
std::optional<Gateway::System::MachineAction> NeededGrant(uint8_t typeId, uint32_t firstValue);

// The cause octet of the negative confirmation for a refusal: 45 (unknown
// cause) with the P/N bit for WrongCause, 7 with the P/N bit otherwise.
uint8_t NegativeCause(Verdict verdict);

// Text of a refusal for the log line.
const char* Reason(Verdict verdict);

// Who asked, for the refusal line: the peer of the port's current
// connection ("10.0.0.7:50123"), or the port itself where its kind names
// no peer (a serial line).
std::string PeerName(Gateway::Port::Port& port);

} // namespace RemoteMaintenance
