/*
 * Maps the register page for a board's lifetime and creates active-high drivers on it.
 */
#include "system/hardware/Pxa27xBoard.h"

#include "system/hardware/Pxa27xIo.h"

namespace libcpp::Hardware::Pxa27x {

void MapBoardRegisters()
{
    try {
        MapRegisters();
    } catch (const HalFailedToInitialize&) {
        // A constructor that throws runs no destructor of its own class, so the release has to
        // happen here.
        UnmapRegisters();
        throw;
    }
}

Default::Default()
{
    MapBoardRegisters();
}

Default::~Default()
{
    UnmapRegisters();
}

int Default::MapPin(int logicalPin) const
{
    // The cast also refuses negative numbers: -1 becomes 4294967295.
    if (static_cast<unsigned>(logicalPin) > 121)
        throw PinNotAvailable();
    return logicalPin;
}

IoBase* Default::CreateIo(int kind, int pin)
{
    switch (kind) {
    case DigitalInput::kIoKind:
        return new PxaDigitalInput(pin);
    case DigitalOutput::kIoKind:
        return new PxaDigitalOutput(pin);
    default:
        throw IoTypeNotAvailable(kind);
    }
}

} // namespace libcpp::Hardware::Pxa27x
