#pragma once
// Errors of the Modbus layer, each with its fixed message. The master itself
// raises none of them while polling: the framing skips bytes it cannot use
// and device errors arrive as exception responses.
#include <stdexcept>
#include <string>

namespace Gateway::Protocol::Modbus::Exception {

class Base : public std::runtime_error {
public:
    explicit Base(const std::string& message) : std::runtime_error(message) {}
};

#define KAVEX_MODBUS_EXCEPTION(Name, Text)            \
    class Name : public Base {                        \
    public:                                           \
        Name() : Base(Text) {}                        \
    }

KAVEX_MODBUS_EXCEPTION(InvalidRegisterCount, "invalid register count");
KAVEX_MODBUS_EXCEPTION(InvalidAddress, "invalid address");
KAVEX_MODBUS_EXCEPTION(InvalidDataValue, "invalid data value");
KAVEX_MODBUS_EXCEPTION(UnsupportedFunction, "unsupported function");
KAVEX_MODBUS_EXCEPTION(PacketIncomplete, "packet incomplete");
KAVEX_MODBUS_EXCEPTION(InvalidUnitIdentifier, "invalid unit identifier");
KAVEX_MODBUS_EXCEPTION(InvalidProtocolIdentifier, "invalid protocol identifier");
KAVEX_MODBUS_EXCEPTION(TooMuchData, "too much data");

#undef KAVEX_MODBUS_EXCEPTION

} // namespace Gateway::Protocol::Modbus::Exception
