#pragma once
// Reading the FT1.2 frames a station sent on a serial line, and building a
// plant again after changing its text: what the example tests use to judge
// the field lengths of the frames a plant gives.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "app/GatewayProcess.h"

namespace kavex::test::examples {

// The ASDUs of type typeId in the FT1.2 frames of bytes, read with a link
// address of linkLength octets: every fixed frame (10 C A.. CS 16) and
// variable frame (68 L L 68 C A.. ASDU CS 16) must end and sum right, and a
// single E5 is an acknowledgement. A fault: its text in error.
inline std::vector<std::string> Ft12Asdus(const std::string& bytes, std::size_t linkLength, uint8_t typeId,
                                         std::string& error)
{
    std::vector<std::string> asdus;
    const auto at = [&](std::size_t i) { return static_cast<uint8_t>(bytes[i]); };
    const auto sum = [&](std::size_t from, std::size_t count) {
        uint8_t s = 0;
        for (std::size_t i = from; i < from + count; ++i)
            s = static_cast<uint8_t>(s + at(i));
        return s;
    };
    for (std::size_t i = 0; i < bytes.size();) {
        if (at(i) == 0xE5) {
            ++i;
        } else if (at(i) == 0x10) {
            const std::size_t size = 4 + linkLength;
            if (i + size > bytes.size() || at(i + size - 1) != 0x16 || at(i + size - 2) != sum(i + 1, 1 + linkLength)) {
                error = "a fixed frame that is not " + std::to_string(size) + " bytes at " + std::to_string(i);
                return asdus;
            }
            i += size;
        } else if (at(i) == 0x68 && i + 4 <= bytes.size() && at(i + 1) == at(i + 2) && at(i + 3) == 0x68) {
            const std::size_t length = at(i + 1);
            if (length < 1 + linkLength || i + length + 6 > bytes.size() || at(i + length + 5) != 0x16 ||
                at(i + length + 4) != sum(i + 4, length)) {
                error = "a variable frame that does not end right at " + std::to_string(i);
                return asdus;
            }
            const std::string asdu = bytes.substr(i + 5 + linkLength, length - 1 - linkLength);
            if (!asdu.empty() && static_cast<uint8_t>(asdu[0]) == typeId)
                asdus.push_back(asdu);
            i += length + 6;
        } else {
            error = "a byte that starts no frame at " + std::to_string(i);
            return asdus;
        }
    }
    return asdus;
}

// Rewrites the plant an example test built (each pair: a text and what
// replaces it) and builds it again into the demo tree.
inline void RebuildPlant(TempDir& tmp, const std::vector<std::pair<std::string, std::string>>& replacements)
{
    std::string plant = TempDir::Read(tmp / "plant/plant.toml");
    for (const auto& [from, to] : replacements) {
        const std::size_t at = plant.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        plant.replace(at, from.size(), to);
    }
    const std::string path = tmp.Write("plant/plant.toml", plant);
    kavex::test::ChildProcess setup(tmp.Path(),
                                    {"build", path, "-o", tmp / "demo/run/gwSetup.bin", "--xml",
                                     tmp / "demo/run/config.xml"},
                                    KAVEX_SETUP_BINARY, "setup.txt");
    ASSERT_EQ(setup.Wait(30000), 0) << setup.Console();
}

} // namespace kavex::test::examples
