// libFuzzer target for building the setup model from a binary setup file on
// the PC board, and the XML setup tree from the model. The input is the
// file's bytes with a repaired checksum word (fuzz_setup_file covers the
// checksum test and the reading itself). A file that reads is built; a build
// that fails falls back to the default setup and builds again, as the core
// does, and that must succeed. One board setup serves every input: each read
// and each reset starts from an empty model.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "SetupFileInput.h"
#include "setup/boards/PcSetup.h"

namespace {

PcSetup* g_setup = nullptr;

void BuildDefault()
{
    try {
        g_setup->ResetToDefault();
        g_setup->fillGatewaySetupStructures();
        g_setup->GetNode();
    } catch (const std::exception&) {
        std::abort();  // the default setup must always build
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    g_setup = new PcSetup;
    g_setup->setPortCount(4);
    BuildDefault();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> file = kavex::fuzz::WithRepairedChecksum(data, size);
    if (file.empty())
        return 0;
    try {
        g_setup->ReadSetupFromMemory(file.data(), file.size());
    } catch (const std::exception&) {
        return 0;  // the reader's own refusals
    }
    try {
        g_setup->fillGatewaySetupStructures();
    } catch (const std::exception&) {
        BuildDefault();
        return 0;
    }
    try {
        g_setup->GetNode();
    } catch (const std::exception&) {
    }
    return 0;
}
