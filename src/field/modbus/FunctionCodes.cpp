/*
 * Keeps the function codes and the exception codes in two constant tables and finds rows by
 * walking them in order. Callers get pointers into static storage, so nothing is to be freed, and
 * the End functions point one past the last row, computed from the table's size so that a new row
 * is picked up.
 */
#include "field/modbus/FunctionCodes.h"

namespace Gateway::Protocol::Modbus::FunctionCodes {

namespace {

constexpr Row kRows[] = {
    {1, "Read Coils", "digital inputs at addresses 0xxxx", Answer::ByteCount, 0, 2000},
    {2, "Read Discrete Inputs", "digital inputs at addresses 1xxxx", Answer::ByteCount, 1, 2000},
    {3, "Read Holding Registers", "analog inputs and counters at addresses 4xxxx", Answer::ByteCount, 4, 125},
    {4, "Read Input Registers", "analog inputs and counters at addresses 3xxxx", Answer::ByteCount, 3, 125},
    {5, "Write Single Coil", "single command (one coil, on FF00 / off 0000)", Answer::Echo, -1, 1},
    {6, "Write Single Register", "set-point (one register, in the register's format)", Answer::Echo, -1, 1},
    {15, "Write Multiple Coils", "double command (two coils: the command's two bits)", Answer::Echo, -1, 2},
    {16, "Write Multiple Registers",
     "set-point of two registers (a 32-bit or float format); the clock of a VIP meter (time synchronisation, four "
     "registers)",
     Answer::Echo, -1, 4},
};

constexpr ExceptionRow kExceptions[] = {
    {1, "Illegal Function"},
    {2, "Illegal Data Address"},
    {3, "Illegal Data Value"},
    {4, "Server Device Failure"},
};

} // namespace

const Row* Begin() { return kRows; }
const Row* End() { return kRows + sizeof kRows / sizeof kRows[0]; }

const Row* Find(uint8_t code)
{
    for (const Row* row = Begin(); row != End(); ++row)
        if (row->code == code)
            return row;
    return nullptr;
}

uint8_t ReadCode(uint32_t table)
{
    // Write rows hold table -1 and are sorted out before the cast, which would turn -1 into
    // 4294967295. Digit 3 finds code 4 and digit 4 finds code 3; digit 2 has no row and falls
    // through to 3.
    for (const Row* row = Begin(); row != End(); ++row)
        if (row->table >= 0 && static_cast<uint32_t>(row->table) == table)
            return row->code;
    return 3;
}

const ExceptionRow* ExceptionsBegin() { return kExceptions; }
const ExceptionRow* ExceptionsEnd() { return kExceptions + sizeof kExceptions / sizeof kExceptions[0]; }

} // namespace Gateway::Protocol::Modbus::FunctionCodes
