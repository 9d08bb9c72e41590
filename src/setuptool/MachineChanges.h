#pragma once
// What a setup would do to the machine it runs on, each change with the
// machine action (the plant's "machine-actions" grant) it needs, for
// kavex-setup check: "sets eth0 to 192.168.0.111/24, default route
// 192.168.0.1", "takes the clock from chan_1".
#include <optional>
#include <string>
#include <vector>

#include "object/setup/SetupNode.h"
#include "system/grants/MachineGrants.h"

class CQv3Setup;

namespace Gateway::SetupTool {

struct MachineChange {
    Gateway::System::MachineAction action;
    std::string text;
};

// board: a setup read and filled as the gateway does; device: its XML
// setup's Device element (empty: none).
std::vector<MachineChange> MachineChanges(const CQv3Setup& board, const SetupNode& device);

// The listing: a heading with the grants (unknown for a binary setup, whose
// grants come from the option files it is started with), then a line per
// change saying whether it is granted.
std::string MachineChangesText(const std::vector<MachineChange>& changes,
                               const std::optional<Gateway::System::MachineGrants>& grants);

} // namespace Gateway::SetupTool
