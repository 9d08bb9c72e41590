#pragma once
// What `kavex-setup check` says of a plant's [pair]: the sides' addresses,
// the witness, the pair key file as the gateway will read it and the
// centres granted the force, by port.
#include <string>

namespace Gateway::SetupTool {

struct BuiltPlant;

struct PairCheckResult {
    std::string text;        // lines for check's output ("" for a plant without [pair])
    bool faultless = true;   // false: the gateway would not start the pair
};

PairCheckResult CheckPair(const BuiltPlant& built);

} // namespace Gateway::SetupTool
