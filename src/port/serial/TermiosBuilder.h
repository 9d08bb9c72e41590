#pragma once
// The line settings of a serial port as one termios record, built from the
// port's setup without touching a device: raw mode (no output processing, no
// echo, no canonical input, no signals), the receiver on, modem lines
// ignored, reads that return at once with what is there (VMIN and VTIME 0),
// and the speed carried in the c_cflag bits.
#include <cstdint>
#include <termios.h>

namespace Gateway::Port {
class SerialPortSetup;
}

namespace libcpp::Communication {

// The speed constant for a baud rate of the port's table (50 to 4000000
// bits per second); false for any other rate, including 0 and 1800.
bool BaudRateToSpeed(uint32_t baudRate, speed_t& speed);

// The record for the setup's baud rate, data bits, parity, stop bits and
// flow control, checked in this order. A value the line cannot take throws
// PortError with the operation "configure" and one of the reasons
// "Unknown baudrate", "Unknown parity", "Wrong number of data bits.",
// "Wrong number of stop bits.", "Software flow control not implemented."
// or "Wrong flow control type.".
termios BuildLineSettings(const Gateway::Port::SerialPortSetup& setup);

} // namespace libcpp::Communication
