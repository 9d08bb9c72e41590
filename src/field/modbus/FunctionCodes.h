#pragma once
// The Modbus function codes the master uses, with what each serves, the
// object table it reads (by the first digit of an object address, 0xxxx coils
// to 4xxxx holding registers), the most elements one request carries, and the
// form of the device's answer; and the exception codes it tells apart. The
// master builds its reads from this table and the RTU framing measures an
// answer by it; the function code list of docs/ is printed from it.
#include <cstdint>

namespace Gateway::Protocol::Modbus::FunctionCodes {

// The form of a normal answer: a byte count and that many data bytes, or
// the request's element address and value (or quantity) echoed.
enum class Answer : uint8_t { ByteCount, Echo };

struct Row {
    uint8_t code;
    const char* name;
    const char* use;
    Answer answer;
    // The first digit of the object addresses read with the code; -1 for a
    // write.
    int8_t table;
    uint16_t maxElements;
};

const Row* Begin();
const Row* End();
// The row of the code, or null for a code the master never sends.
const Row* Find(uint8_t code);
// The read of the object table with that first address digit; every digit
// without a row of its own reads holding registers.
uint8_t ReadCode(uint32_t table);

struct ExceptionRow {
    uint8_t code;
    const char* name;
};
const ExceptionRow* ExceptionsBegin();
const ExceptionRow* ExceptionsEnd();

} // namespace Gateway::Protocol::Modbus::FunctionCodes
