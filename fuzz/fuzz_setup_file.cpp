// libFuzzer target for reading the binary setup file: the input is the
// file's bytes, read as the core reads its setup file (checksum test, the
// sections, the IEC 61850 texts, the compressed comment block with its
// comment lines and XML setup), once as given and once with a repaired
// checksum word. What was read is then looked at through the reader's
// accessors. Building the model from what was read is fuzz_setup_model.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "SetupFileInput.h"
#include "setup/boards/PcSetup.h"

namespace {

// A board setup of its own per read, so an input allocates and frees alike
// and the leak check stays quiet.
void Read(const uint8_t* data, size_t size)
{
    PcSetup setup;
    setup.setPortCount(4);
    try {
        setup.ReadSetupFromMemory(data, size);
    } catch (const std::exception&) {
        return;
    }
    const uint32_t objects = setup.getGeneralSection().getObjectCount();
    for (uint32_t k = 0; k < objects && k < 4096; ++k) {
        setup.getObjectComment(k);
        setup.getIec61850Text(k);
    }
    for (uint32_t k = 0; k < setup.getPortCount() + 2; ++k)
        setup.getPortComment(k);
    setup.getSubdeviceComment(0);
    setup.getVersion();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The reader logs every comment line; the fuzzer needs none of it.
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Read(data, size);
    const std::vector<uint8_t> repaired = kavex::fuzz::WithRepairedChecksum(data, size);
    if (!repaired.empty())
        Read(repaired.data(), repaired.size());
    return 0;
}
