#pragma once
// The web server's address blocks: the client address of a session whose
// fourth check failed is dropped by a packet-filter rule, where the plant
// grants "network". Every rule goes to the top of the INPUT chain, so it is
// met before any rule the chain holds already (an ACCEPT for the web port)
// and never lands past the chain's end, however many blocks came before.
// The station's own addresses (loopback, the box's own, those the plant
// names) are never blocked and change nothing here: one WARN per address
// says why (later rounds are DEBUG). A block iptables refused is one ERROR,
// and the address counts as not blocked: the caller tries it again at the
// session's next failure. Rules stay in the chain until an operator removes
// them. Thread-safe.
#include <mutex>
#include <string>
#include <vector>

#include "object/model/LoggerFwd.h"

namespace Gateway::Web {

class WebAddressBlocks {
public:
    enum class Outcome {
        Kept,        // an address of the station's own: nothing to do
        NoAddress,   // the client's address is not known (not IPv4)
        NotGranted,  // the plant does not grant "network" (its warning given)
        Blocked,     // the rule is in the chain
        Refused,     // iptables refused: try again at the next failure
    };

    // Blocks address, the client of a session that failed too often, and
    // says so on logger. ownPort: the web server's own port, whose client
    // mask names who may log in, not an address to keep.
    Outcome Block(const std::string& address, const void* ownPort, const log4cxx::LoggerPtr& logger);
    // The addresses blocked so far.
    int Count() const;

private:
    mutable std::mutex m_mutex;
    int m_blocked = 0;
    std::vector<std::string> m_keptWarned;  // the kept addresses already warned of
};

} // namespace Gateway::Web
