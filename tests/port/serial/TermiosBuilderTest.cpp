/*
 * Pins how a serial setup becomes a termios record: speed, framing bits and raw mode. The tests
 * walk tables of values; Build turns a Line into a setup and passes it to BuildLineSettings, whose
 * PortError reaches the caller when a value is refused. No device is opened, since the record is
 * compared in memory.
 */
#include <cstring>
#include <string>
#include <termios.h>

#include <gtest/gtest.h>

#include "port/serial/PortError.h"
#include "port/serial/SerialPortConfTemplate.h"
#include "port/serial/TermiosBuilder.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace termios_builder_test {

using libcpp::Communication::BaudRateToSpeed;
using libcpp::Communication::BuildLineSettings;
using libcpp::Communication::PortError;
using libcpp::Configuration::SerialPortConf;

namespace {

// The tables fill this by position: {9600, 7, 2, 1, 0} is 7 data bits, parity code 2 (even), one
// stop bit and no flow control. Reordering the fields would change what the rows mean.
struct Line {
    uint32_t baud = 9600;
    uint8_t dataBits = 8;
    uint32_t parity = 0;
    uint8_t stopBits = 1;
    uint32_t flow = 0;
};

termios Build(const Line& line)
{
    const SerialPortConf setup(1, line.baud, line.dataBits, line.parity, line.stopBits, line.flow, false);
    return BuildLineSettings(setup);
}

} // namespace

TEST(LineSettings, EveryRateOfTheTableAndNoOther)
{
    const struct {
        uint32_t rate;
        speed_t speed;
    } rates[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
        {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
        {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
        {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
        {4000000, B4000000},
    };
    for (const auto& entry : rates) {
        SCOPED_TRACE(entry.rate);
        // B0 is not among the expected speeds, so a lookup that returns true without storing a
        // speed is caught below.
        speed_t speed = B0;
        ASSERT_TRUE(BaudRateToSpeed(entry.rate, speed));
        EXPECT_EQ(entry.speed, speed);
        // The C library reads the speed back out of the record's c_cflag.
        const termios settings = Build(Line{entry.rate});
        EXPECT_EQ(entry.speed, ::cfgetospeed(&settings));
        EXPECT_EQ(entry.speed, ::cfgetispeed(&settings));
    }
    // No rounding to a neighbour: 9601 is refused although 9600 is listed, and 4000001 lies just
    // above the highest rate.
    for (const uint32_t refused : {0u, 1u, 1800u, 9601u, 4000001u, 0xFFFFFFFFu}) {
        speed_t speed = B0;
        EXPECT_FALSE(BaudRateToSpeed(refused, speed)) << refused;
    }
}

TEST(LineSettings, RawModeWithTheFramingOfTheSetup)
{
    const struct {
        Line line;
        tcflag_t size;
        tcflag_t cflagExtra;
        tcflag_t iflag;
    } cases[] = {
        {{9600, 8, 0, 1, 0}, CS8, 0, 0},
        {{9600, 7, 2, 1, 0}, CS7, PARENB, INPCK | IGNPAR},
        {{9600, 6, 1, 2, 0}, CS6, PARENB | PARODD | CSTOPB, INPCK | IGNPAR},
        {{9600, 5, 0, 2, 2}, CS5, CSTOPB | CRTSCTS, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.line.dataBits) + " bits, parity " + std::to_string(c.line.parity));
        const termios settings = Build(c.line);
        // Compared as a whole, so a stray bit fails as well as a missing one. Parity 2 gives
        // PARENB alone, parity 1 adds PARODD.
        EXPECT_EQ(CREAD | CLOCAL | B9600 | c.size | c.cflagExtra, settings.c_cflag);
        EXPECT_EQ(c.iflag, settings.c_iflag);
        EXPECT_EQ(0u, settings.c_oflag);
        EXPECT_EQ(0u, settings.c_lflag);
        // With ICANON off, VMIN and VTIME both 0 make read return at once with whatever has
        // arrived, possibly nothing.
        const cc_t none[NCCS] = {};
        EXPECT_EQ(0, std::memcmp(none, settings.c_cc, sizeof none));  // VMIN and VTIME 0
    }
}

TEST(LineSettings, RefusalsInTheOrderOfTheChecks)
{
    // Values checked later are left wrong too, which fixes the order: 1800, 9, 5, 3, 7 reports the
    // baud rate, and with 9600 the parity 3 is reported before the 9 data bits.
    const struct {
        Line line;
        const char* text;
    } cases[] = {
        {{1800, 9, 5, 3, 7}, "Failed to configure, because Unknown baudrate."},
        {{9600, 9, 3, 3, 7}, "Failed to configure, because Unknown parity."},
        {{9600, 9, 0, 3, 7}, "Failed to configure, because Wrong number of data bits.."},
        {{9600, 4, 0, 3, 7}, "Failed to configure, because Wrong number of data bits.."},
        {{9600, 8, 0, 0, 7}, "Failed to configure, because Wrong number of stop bits.."},
        {{9600, 8, 0, 1, 1}, "Failed to configure, because Software flow control not implemented.."},
        {{9600, 8, 0, 1, 3}, "Failed to configure, because Wrong flow control type.."},
    };
    for (const auto& c : cases) {
        try {
            Build(c.line);
            ADD_FAILURE() << c.text;
        } catch (const PortError& e) {
            EXPECT_STREQ(c.text, e.what());
        }
    }
}

} // namespace termios_builder_test
