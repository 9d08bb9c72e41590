#pragma once
// The serial setup kind of the RTU board's own serial channels; it adds
// nothing to SerialPortSetup and serves as a distinct base for
// SerialPortConfTemplate.
#include "port/setup/SerialPortSetup.h"

namespace Gateway::Port {

class TermiosSerialPortSetup : public SerialPortSetup {
};

} // namespace Gateway::Port
