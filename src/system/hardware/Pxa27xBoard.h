#pragma once
// The generic PXA27x board: every GPIO by its own number.
#include "system/hardware/HalBase.h"

namespace libcpp::Hardware::Pxa27x {

class Default : public HalBase {
public:
    // Maps the register page; throws HalFailedToInitialize.
    Default();
    // Releases the register page.
    ~Default() override;

    const char* GetName() const override { return "Pxa270"; }
    const char* GetRevision() const override { return "Default"; }
    // Hardware pins 0 to 121 pass through unchanged.
    int MapPin(int logicalPin) const override;
    IoBase* CreateIo(int kind, int pin) override;
};

// The register mapping every PXA27x board does on construction: a failure
// releases what was mapped and leaves with the same exception.
void MapBoardRegisters();

} // namespace libcpp::Hardware::Pxa27x
