/*
 * Describes three board revisions by a pin table and a choice of driver polarity. GetIo first
 * calls MapPin, which turns a logical pin into a GPIO number, and then passes that number to
 * CreateIo. Each constructor maps the shared register page, which the drivers need when they are
 * created.
 */
#include "system/hardware/KavexQv7Lin.h"

#include "system/hardware/Pxa27xBoard.h"
#include "system/hardware/Pxa27xIo.h"

namespace libcpp::Hardware::KavexQv7Lin {

using namespace libcpp::Hardware::Pxa27x;

namespace {

const char* const kBoardName = "Kavex-QV7Lin( PXA270 )";

// GPIO number of logical pins 1 to 8; -1 where the revision has none.
using PinTable = int[8];
const PinTable kRev1Pins = {106, -1, 1, 24, 14, 12, -1, -1};
const PinTable kRev2Pins = {25, -1, 1, 24, 26, 23, -1, -1};
const PinTable kRev4aPins = {25, 1, -1, 24, 26, 23, 40, 17};

int Lookup(const PinTable& table, int logicalPin)
{
    // The range checks come first, so the table is indexed only with 0 to 7. On Rev1, logical pin
    // 3 gives GPIO 1, while pin 2 finds -1 and throws.
    if (logicalPin < 1 || logicalPin > 8 || table[logicalPin - 1] < 0)
        throw PinNotAvailable();
    return table[logicalPin - 1];
}

} // namespace

Rev1::Rev1() { MapBoardRegisters(); }
// Runs before the base class destroys the drivers, which works because their destruction touches
// no register.
Rev1::~Rev1() { UnmapRegisters(); }
const char* Rev1::GetName() const { return kBoardName; }
int Rev1::MapPin(int logicalPin) const { return Lookup(kRev1Pins, logicalPin); }

IoBase* Rev1::CreateIo(int kind, int pin)
{
    switch (kind) {
    case DigitalInput::kIoKind:
        return new PxaInvertedDigitalInput(pin);
    case DigitalOutput::kIoKind:
        return new PxaInvertedDigitalOutput(pin);
    default:
        throw IoTypeNotAvailable(kind);
    }
}

Rev2::Rev2() { MapBoardRegisters(); }
Rev2::~Rev2() { UnmapRegisters(); }
const char* Rev2::GetName() const { return kBoardName; }
int Rev2::MapPin(int logicalPin) const { return Lookup(kRev2Pins, logicalPin); }

IoBase* Rev2::CreateIo(int kind, int pin)
{
    switch (kind) {
    case DigitalInput::kIoKind:
        return new PxaDigitalInput(pin);
    case DigitalOutput::kIoKind:
        return new PxaInvertedDigitalOutput(pin);
    default:
        throw IoTypeNotAvailable(kind);
    }
}

Rev4a::Rev4a() { MapBoardRegisters(); }
Rev4a::~Rev4a() { UnmapRegisters(); }
const char* Rev4a::GetName() const { return kBoardName; }
int Rev4a::MapPin(int logicalPin) const { return Lookup(kRev4aPins, logicalPin); }

IoBase* Rev4a::CreateIo(int kind, int pin)
{
    switch (kind) {
    case DigitalInput::kIoKind:
        // Here pin is the GPIO number, not the logical one: logical pin 2 maps to GPIO 1 and so
        // gets the inverted input.
        if (pin == 1)
            return new PxaInvertedDigitalInput(pin);
        return new PxaDigitalInput(pin);
    case DigitalOutput::kIoKind:
        return new PxaInvertedDigitalOutput(pin);
    default:
        throw IoTypeNotAvailable(kind);
    }
}

} // namespace libcpp::Hardware::KavexQv7Lin
