/*
 * Translates a port setup into a termios record without opening a device. BuildLineSettings starts
 * from an all-zero record and adds flags for speed, parity, data bits, stop bits and flow control
 * in turn. The first value it cannot use ends the build with a PortError, so a caller never
 * receives a partly filled record.
 */
#include "port/serial/TermiosBuilder.h"

#include <cstring>

#include "port/serial/PortError.h"
#include "port/setup/SerialPortSetup.h"

namespace libcpp::Communication {

namespace {

// Pairs a plain rate with its termios constant, because the two differ on Linux: B9600 has the
// value 13, not 9600.
struct BaudRate {
    uint32_t rate;
    speed_t speed;
};

// The rates the port accepts; Linux also defines B0 and B1800, which are
// refused like any other value.
constexpr BaudRate BaudRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
};

// Being noreturn, it lets the checks below end in a plain call, with no return value to invent.
[[noreturn]] void Refuse(const char* reason)
{
    throw PortError("configure", reason);
}

} // namespace

// Scans the table for an exact match; when none is found, speed keeps the value the caller gave
// it.
bool BaudRateToSpeed(uint32_t baudRate, speed_t& speed)
{
    for (const BaudRate& entry : BaudRates) {
        if (entry.rate == baudRate) {
            speed = entry.speed;
            return true;
        }
    }
    return false;
}

termios BuildLineSettings(const Gateway::Port::SerialPortSetup& setup)
{
    using Gateway::Port::SerialPortSetup;

    termios settings;
    // The steps below mostly OR bits in, and the fields they skip must read as zero, so the whole
    // record is cleared first.
    std::memset(&settings, 0, sizeof settings);
    settings.c_cflag = CREAD | CLOCAL;

    speed_t speed = B0;
    if (!BaudRateToSpeed(setup.GetBaudRate(), speed))
        Refuse("Unknown baudrate");
    // Linux keeps the speed in a bit field of c_cflag that is still zero here, so OR is enough to
    // set it.
    settings.c_cflag |= speed;

    // The setup may hold a code outside the enum, so the switch works on the plain number and the
    // default case refuses it.
    switch (static_cast<uint32_t>(setup.GetParity())) {
    case SerialPortSetup::ParityNone:
        break;
    case SerialPortSetup::ParityOdd:
        settings.c_cflag |= PARENB | PARODD;
        // INPCK turns on the parity check of received bytes and IGNPAR drops the bad ones; without
        // IGNPAR they would be read as zero bytes.
        settings.c_iflag = INPCK | IGNPAR;
        break;
    case SerialPortSetup::ParityEven:
        settings.c_cflag |= PARENB;
        settings.c_iflag = INPCK | IGNPAR;
        break;
    default:
        Refuse("Unknown parity");
    }

    // The sizes share one bit field, so exactly one of them may be added. For example, 9600 8E1
    // ends with CREAD, CLOCAL, B9600, PARENB and CS8 in c_cflag.
    switch (setup.GetDataBits()) {
    case 5:
        settings.c_cflag |= CS5;
        break;
    case 6:
        settings.c_cflag |= CS6;
        break;
    case 7:
        settings.c_cflag |= CS7;
        break;
    case 8:
        settings.c_cflag |= CS8;
        break;
    default:
        Refuse("Wrong number of data bits.");
    }

    switch (setup.GetStopBits()) {
    // One stop bit is the absence of CSTOPB, so there is nothing to set.
    case 1:
        break;
    case 2:
        settings.c_cflag |= CSTOPB;
        break;
    default:
        Refuse("Wrong number of stop bits.");
    }

    switch (static_cast<uint32_t>(setup.GetFlowControl())) {
    case SerialPortSetup::FlowControlNone:
        break;
    case SerialPortSetup::FlowControlHardware:
        settings.c_cflag |= CRTSCTS;
        break;
    // The setup reader accepts "software", so such a port can be configured and is refused only
    // here, with a reason of its own.
    case SerialPortSetup::FlowControlSoftware:
        Refuse("Software flow control not implemented.");
        break;
    default:
        Refuse("Wrong flow control type.");
    }
    // c_oflag, c_lflag and every control character stay zero.
    return settings;
}

} // namespace libcpp::Communication
