/*
 * Creates the in-memory inputs and outputs that GetIo hands out, with inputs fixed at true.
 */
#include "system/hardware/FakeIo.h"

namespace libcpp::Hardware::FakeIo {

IoBase* Hal::CreateIo(int kind, int pin)
{
    switch (kind) {
    case DigitalInput::kIoKind:
        return new FakeDi(pin, true);
    case DigitalOutput::kIoKind:
        return new FakeDo(pin);
    default:
        throw IoTypeNotAvailable(kind);
    }
}

} // namespace libcpp::Hardware::FakeIo
