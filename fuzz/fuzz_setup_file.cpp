// libFuzzer target for the binary setup file: the input is the file's bytes.
// They are read as the core reads its setup file (checksum test, sections,
// IEC 61850 texts, compressed comment block with an XML setup), the setup
// model is built from them on the PC board and the XML setup tree is
// generated; a failure falls back to the default setup and builds again,
// as the core does. Inputs are taken with a repaired checksum as well, so
// the fuzzer gets past the checksum test.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "setup/boards/PcSetup.h"

namespace {

void ReadAndBuild(const uint8_t* data, size_t size)
{
    PcSetup setup;
    setup.setPortCount(4);
    try {
        setup.ReadSetupFromMemory(data, size);
        setup.fillGatewaySetupStructures();
    } catch (const std::exception&) {
        setup.ResetToDefault();
        setup.fillGatewaySetupStructures();  // the default setup must build
    }
    try {
        setup.GetNode();
    } catch (const std::exception&) {
    }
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
    ReadAndBuild(data, size);

    // The same bytes with a valid checksum word.
    if (size >= 2) {
        std::vector<uint8_t> repaired(data, data + size);
        const size_t words = size / 2;
        uint16_t sum = 0x0F0F;
        for (size_t w = 0; w + 1 < words; ++w)
            sum = static_cast<uint16_t>(sum + (repaired[2 * w] | (repaired[2 * w + 1] << 8)));
        repaired[2 * (words - 1)] = static_cast<uint8_t>(sum & 0xFF);
        repaired[2 * (words - 1) + 1] = static_cast<uint8_t>(sum >> 8);
        ReadAndBuild(repaired.data(), repaired.size());
    }
    return 0;
}
