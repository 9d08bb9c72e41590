#pragma once
// The faults build finds in a description given as text: as a list (empty
// when it builds), or one per line in one text (empty when it builds).
#include <string>
#include <vector>

#include "setuptool/PlantDescription.h"

namespace kavex::test {

// dir is where the description's point lists are looked for.
inline std::vector<std::string> FaultList(const std::string& text, const std::string& dir = ".")
{
    try {
        Gateway::SetupTool::BuildPlant(text, "plant.toml", dir);
    } catch (const Gateway::SetupTool::DescriptionError& e) {
        return e.Faults();
    }
    return {};
}

inline std::string Joined(const std::vector<std::string>& faults)
{
    std::string out;
    for (const auto& f : faults)
        out += f + "\n";
    return out;
}

inline std::string Faults(const std::string& text)
{
    return Joined(FaultList(text));
}

} // namespace kavex::test
