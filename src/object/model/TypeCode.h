#pragma once
// The class codes that BaseObject::GetType answers, so holders of a base
// pointer can tell port setups, ports and buffer pairs apart.
#include <cstdint>

namespace Gateway::Object::TypeCode {

enum Value : int32_t {
    Default = 0,  // every class that does not override GetType

    NoPortSetup = 6000,
    SerialPortSetup = 6001,  // and every serial port setup derived from it
    TcpIpServerSetup = 6002,
    TcpIpClientSetup = 6003,
    VirtualPortSetup = 6004,

    SerialPort = 10000,  // and the serial port kinds derived from it
    FakePort = 10001,
    VirtualPort = 10002,
    TcpIpPort = 10003,
    AnyPort = 10004,

    IoBuffer = 11000,  // a port's "in"/"out" buffer pair
};

} // namespace Gateway::Object::TypeCode
