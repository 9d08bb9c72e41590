#pragma once
// The faults build finds in a description given as text, one per line; empty
// when it builds.
#include <string>

#include "setuptool/PlantDescription.h"

namespace kavex::test {

inline std::string Faults(const std::string& text)
{
    try {
        Gateway::SetupTool::BuildPlant(text, "plant.toml", ".");
    } catch (const Gateway::SetupTool::DescriptionError& e) {
        std::string out;
        for (const auto& f : e.Faults())
            out += f + "\n";
        return out;
    }
    return "";
}

} // namespace kavex::test
