#pragma once
// The operator's order to a pair of gateways: force a side active, or end
// the force. One rule for every road that can say it (a 104 or 101 centre
// the plant grants it, the operator's page), read here:
//
// - A centre says it with a single command at the pair's force address of
//   a side (`force-address-a`, `force-address-b`): ON forces that side, OFF
//   ends a force of that side (a force of the other side stays). The same
//   addresses mean the same on both boxes, so a centre says it to whichever
//   side serves it. Only the centres the plant names (`force-centres`, by
//   their port's name) may: none by default.
// - The page says it with the side or "release", for a logged-in operator.
// - The order goes to the pair's voter, where a force beats every fault.
//   It is taken only while the partner is heard (it learns the order from
//   this side's reports; the later order wins on both sides, and of two
//   given at once, the preferred side's): a side that hears no partner
//   refuses a force, since it could neither hand over nor take over
//   safely. Ending a force is always taken.
//
// The pair (src/pair) installs the desk when it starts; without a pair no
// address is a force address and every order is refused.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Gateway::System {

enum class PairOrderVerdict {
    Done,        // the pair took it
    NotGranted,  // the commander may not give it (a centre the plant does not name)
    Refused,     // the pair cannot take it now (no partner heard, no pair)
};

struct PairOrderAnswer {
    PairOrderVerdict verdict = PairOrderVerdict::Refused;
    std::string why;  // for a refusal: the reason, for the log and the commander
};

struct PairOrder {
    bool force = false;       // force `side` active; false: end a force
    std::optional<int> side;  // 0 (a) or 1 (b); ending: none ends any force, a side only its own
    std::string who;          // the commander, for the pair's log line ("the centre scada")
};

using PairOrderHandler = std::function<PairOrderAnswer(const PairOrder& order)>;

struct PairForceObjects {
    std::optional<uint32_t> address[2];  // by side: the single command that forces it
    std::vector<std::string> centres;    // the centres (port names) granted the force
};

// Why the pair refused a connection on one of its paths: from an address
// other than the partner's, a first frame that is no hello, another pair
// version, the same side, another plant, or no proof of the pair key.
enum class PairRefusal : std::size_t { Address, Hello, Version, Side, Plant, Key };
constexpr std::size_t kPairRefusals = 6;
// The reason's label in the monitoring document ("address", "hello",
// "version", "side", "plant", "key").
const char* PairRefusalName(PairRefusal reason);

// What the page shows of the pair.
struct PairView {
    int side = 0;                 // this box: 0 a, 1 b
    std::string role;             // "active", "claiming", "standby"
    bool partnerHeard = false;
    // Heard, but refused: its plant (or pair version) differs, so it can
    // neither take the work over nor hand it over.
    bool partnerRefused = false;
    std::optional<int> force;     // the side forced, if any
    // For the monitoring document. By path (0: the pair link, 1: the
    // station path): whether the plant gives it, whether the partner's
    // reports arrive on it, and how often a connection to the partner on it
    // was lost since the start.
    bool hasPath[2] = {true, false};
    bool heardOn[2] = {false, false};
    uint64_t losses[2] = {0, 0};
    // Connections refused on it since the start, by reason (PairRefusal).
    uint64_t refusals[2][kPairRefusals] = {};
    uint64_t roleChanges = 0;     // since the start
    // While active: the records of this side's journal the standby's lacks,
    // by the standby's latest report; none while standby, or while where
    // the standby's journal stands is not known (no partner heard, no
    // journal on either side).
    std::optional<uint64_t> replicationLag;
};
using PairViewSource = std::function<PairView()>;

// Installed by the pair; cleared (handler empty) when it stops. A change
// waits for the calls of the handler and the view under way (they run on the
// caller's thread, outside the desk's lock): once it returns, the old ones
// are never called again. So neither may change the desk.
void SetPairOrders(PairForceObjects objects, PairOrderHandler handler, PairViewSource view = {});
void ClearPairOrders();
// The pair as it stands now; none without a pair.
std::optional<PairView> GetPairView();

// Whether a pair takes orders (the page shows its control).
bool PairOrdersOpen();

// Whether an object address is one of the pair's force addresses (a road
// looks before it carries out anything: a command of another kind there is
// refused).
bool IsPairForceAddress(uint32_t address);

// A centre's single command at an object address: none when the address is
// no force address (the command goes its usual way); else the answer.
// centre: the name the plant gives the centre's port (its station's
// PortName), never its comment; empty where the setup names it not, which
// no grant names. on: ON (force that side) or OFF (end its force).
std::optional<PairOrderAnswer> CentrePairOrder(const std::string& centre, uint32_t address, bool on);

// The page's order: side 0/1, or none to end the force.
PairOrderAnswer PagePairOrder(std::optional<int> side, const std::string& user);

} // namespace Gateway::System
