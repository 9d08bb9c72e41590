// libFuzzer target for the formula engine: configuration records and core
// messages of any content and length go through the engine's plain
// functions, with steps and clock moves between them.
//
// The input is a list of steps, each a selector byte (taken modulo 6):
//   0  a formula record: a length byte (bit 7 set: bits 0-5 are the length,
//      else the record's own 32 bytes), then the record bytes;
//   1  an operation record, the same way (own length 20);
//   2  a core message: a code byte (an index into the codes the engine
//      reads, or any other value as the code itself), a length byte as
//      above (else the code's own message length), then the bytes;
//   3  one engine step, then every message taken with a buffer whose size
//      is the next byte (0: 500 bytes);
//   4  the clock moves on by the next byte times 50 ms;
//   5  one engine step, every message taken with a 500-byte buffer.
// Missing bytes are 0. Every message the engine hands out must have the
// length of its code's message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "FuzzSteps.h"
#include "SteppedClock.h"
#include "compute/formula/FormulaEngine.h"
#include "database/messages/CoreToProt.h"
#include "database/messages/ProtToCore.h"
#include "system/SysCall.h"

namespace {

kavex::fuzz::SteppedClock g_clock;

const uint32_t Codes[] = {50, 102, 600, 601, 602, 1000, 1001, 1002, 1100, 1101, 1102};

uint32_t Length(FuzzSteps& in, uint32_t own)
{
    const uint8_t b = in.Byte();
    return (b & 0x80) ? (b & 0x3F) : own;
}

std::vector<uint8_t> Take(FuzzSteps& in, uint32_t length)
{
    std::vector<uint8_t> bytes(length, 0);
    const auto block = in.Bytes(length);
    std::copy(block.first, block.first + block.second, bytes.begin());
    return bytes;
}

void Drain(void* engine, int capacity)
{
    std::vector<uint8_t> buffer(capacity > 0 ? capacity : 1);
    for (int n = 0; n < 100000; ++n) {
        int size = -1;
        const int code = formula_getEvent(engine, buffer.data(), &size, capacity);
        if (code == 0)
            return;
        if (size < 0 || size > capacity || !protToCore::IsValidLength(static_cast<uint32_t>(code),
                                                                       static_cast<uint32_t>(size)))
            std::abort();
    }
    std::abort();  // the engine never queues this many messages in one step
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    g_clock.SetSeconds(1678867542);  // 2023-03-15 08:05:42 UTC
    Gateway::System::SetClock(&g_clock);
    Gateway::System::SetCommandRunner([](const std::string&) -> int { std::abort(); });
    Gateway::System::SetProgramRunner([](const Gateway::System::ProgramCall&, std::string*) -> int { std::abort(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384)
        return 0;
    void* owner = nullptr;
    void* engine = formula_create(&owner, sizeof owner);
    FuzzSteps in{data, size};
    while (in.More()) {
        switch (in.Byte() % 6) {
        case 0: {
            const auto record = Take(in, Length(in, sizeof(SFormulaConfiguration)));
            formula_configure(engine, FORMULA_CONFIGURATION, record.data(), static_cast<uint32_t>(record.size()));
            break;
        }
        case 1: {
            const auto record = Take(in, Length(in, sizeof(SOperationConfiguration)));
            formula_configure(engine, OPERATION_CONFIGURATION, record.data(), static_cast<uint32_t>(record.size()));
            break;
        }
        case 2: {
            const uint8_t pick = in.Byte();
            const uint32_t code = pick < sizeof Codes / sizeof Codes[0] ? Codes[pick] : pick;
            const auto bytes = Take(in, Length(in, coreToProt::ImageSize(code)));
            formula_putEvent(engine, static_cast<int>(code), bytes.data(), static_cast<uint32_t>(bytes.size()));
            break;
        }
        case 3: {
            formula_process(engine);
            const uint8_t capacity = in.Byte();
            Drain(engine, capacity == 0 ? 500 : capacity);
            break;
        }
        case 4:
            g_clock.AdvanceMs(50LL * in.Byte());
            break;
        default:
            formula_process(engine);
            Drain(engine, 500);
            break;
        }
    }
    formula_destroy(engine);
    return 0;
}
