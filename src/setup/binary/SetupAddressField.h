#pragma once
// An address field of the setup's records (a.b.c.d as the record table
// decodes it, a first) as the gateway's address type.
#include <cstdint>

#include "port/network/IpAddress.h"
#include "setup/binary/SetupRecordLayout.h"

namespace Gateway::Setup::Layout {

inline Gateway::Port::Network::IpAddress AddressOf(uint32_t value)
{
    return Gateway::Port::Network::IpAddress(Octet(value, 0), Octet(value, 1), Octet(value, 2), Octet(value, 3));
}

} // namespace Gateway::Setup::Layout
