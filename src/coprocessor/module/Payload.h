#pragma once
// Payload codes of the time module's packet link. Every payload begins with
// its code byte; numbers the module sends are most significant byte first,
// numbers the master sends least significant byte first.
#include <cstdint>

namespace protocol::Qv7::payload {

enum Code : uint8_t {
    IDENTIFICATION = 0x01,      // module: id, software version (3 bytes)
    POLL = 0x11,                // master (1 byte)
    COM_PORT_DATA = 0x12,       // both: port, count n, n bytes (n + 3 bytes)
    COM_PORT_CONFIG = 0x15,     // master: port, baud (4, LSB first), parity, data, stop, 2, 0 (11 bytes)
    GET_TIME = 0x20,            // master (1 byte)
    TIME_NOW = 0x21,            // module: year (2), month, day, hour, minute, second, ms (2)[, flags]
    GPS_PORT_CONFIG = 0x30,     // master: GPS receiver port kind (2 bytes)
    LOW_POWER = 0x55,           // module (1 byte)
    GET_IDENTIFICATION = 0x99,  // master (1 byte)
    POWER_ON = 0xA0,            // module (1 byte)
    ACK = 0xAA,                 // module (1 byte)
    NACK = 0xAF,                // module (1 byte)
};

constexpr uint32_t IdentificationSize = 3;
constexpr uint32_t ComPortDataHeaderSize = 3;
constexpr uint32_t ComPortConfigSize = 11;
constexpr uint32_t GpsPortConfigSize = 2;
// Without and with the flags byte that module software from version 3 adds.
constexpr uint32_t TimeNowShortSize = 10;
constexpr uint32_t TimeNowSize = 11;

// The name the receiver logs for a received code ("payload::UNKNOWN" for a
// code the module does not send).
const char* Name(uint8_t code);

} // namespace protocol::Qv7::payload
