/*
 * Maps a received payload's code byte to constant text for log lines; codes that only the master
 * sends, such as POLL, get the UNKNOWN text too.
 */
#include "coprocessor/module/Payload.h"

namespace protocol::Qv7::payload {

const char* Name(uint8_t code)
{
    switch (code) {
    case IDENTIFICATION: return "payload::IDENTIFICATION";
    case COM_PORT_DATA: return "payload::COM_PORT_DATA";
    case TIME_NOW: return "payload::TIME_NOW";
    case LOW_POWER: return "payload::LOW_POWER";
    case POWER_ON: return "payload::POWER_ON";
    case ACK: return "payload::ACK";
    case NACK: return "payload::NACK";
    default: return "payload::UNKNOWN";
    }
}

} // namespace protocol::Qv7::payload
