// libFuzzer target for the setup tool's readers. The first byte chooses:
//   'C'   the rest is a point list (CSV);
//   'B'   the rest is a binary setup file (checksum repaired): show must
//         describe any file the gateway reads, and building that
//         description must give the file back byte for byte;
//   other the input is a plant description (TOML): build either writes a
//         setup or reports faults, never anything else. Descriptions that
//         name point-list files are left to the 'C' inputs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "SetupFileInput.h"
#include "setuptool/PlantDescription.h"
#include "setuptool/PlantModel.h"
#include "setuptool/PointList.h"

using namespace Gateway::SetupTool;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] == 'C') {
        try {
            ReadPointList(rest);
        } catch (const PointListError&) {
        }
        return 0;
    }
    if (data[0] == 'B') {
        const auto file = kavex::fuzz::WithRepairedChecksum(data + 1, size - 1);
        std::string shown;
        try {
            shown = ShowSetup(file);
        } catch (const std::runtime_error&) {
            return 0;  // a file the gateway does not read either
        }
        try {
            if (BuildPlant(shown, "shown.toml", "/nonexistent").setup != file)
                std::abort();
        } catch (const DescriptionError&) {
            std::abort();
        }
        // The model show decodes is the whole file: encoded and written
        // without its description, it gives the file back too.
        const PlantModel decoded = DecodePlant(file, std::string());
        if (WritePlant(decoded, EncodePlant(decoded)).setup != file)
            std::abort();
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find("points") != std::string::npos)
        return 0;
    try {
        BuildPlant(text, "fuzz.toml", "/nonexistent");
    } catch (const DescriptionError&) {
    }
    return 0;
}
