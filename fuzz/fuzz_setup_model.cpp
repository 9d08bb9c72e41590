// libFuzzer target for building the setup model from a binary setup file on
// the PC board, and the XML setup tree from the model. The input is the
// file's bytes with a repaired checksum word (fuzz_setup_file covers the
// checksum test and the reading itself). A file that reads is built; a build
// that fails falls back to the default setup and builds again, as the core
// does, and that must succeed. Each input gets a board setup of its own, so
// an input allocates and frees alike and the leak check stays quiet.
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

// The default setup builds, also on an object whose build just failed. (Its
// XML tree is the same every time: it is made once, at start.)
void BuildDefault(PcSetup& setup, bool withXml)
{
    try {
        setup.ResetToDefault();
        setup.fillGatewaySetupStructures();
        if (withXml)
            setup.GetNode();
    } catch (const std::exception&) {
        std::abort();
    }
}

} // namespace

// A model is built from many small allocations: filling each new block and
// cycling a 256 MB quarantine cost more than the build itself. A freed block
// still waits in a 16 MB quarantine, far more than one model takes.
extern "C" const char* __asan_default_options()
{
    return "max_malloc_fill_size=0:quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    PcSetup setup;
    setup.setPortCount(4);
    BuildDefault(setup, true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> file = kavex::fuzz::WithRepairedChecksum(data, size);
    if (file.empty())
        return 0;
    PcSetup setup;
    setup.setPortCount(4);
    try {
        setup.ReadSetupFromMemory(file.data(), file.size());
    } catch (const std::exception&) {
        return 0;  // the reader's own refusals
    }
    try {
        setup.fillGatewaySetupStructures();
    } catch (const std::exception&) {
        BuildDefault(setup, false);
        return 0;
    }
    try {
        setup.GetNode();
    } catch (const std::exception&) {
    }
    return 0;
}
