#pragma once
// The setup object of the board named "PC" in the hardware description: the
// hub board's setup with its module channel made at construction.
#include "setup/boards/Qv7HubSetup.h"

class PcSetup : public Qv7HubSetup {
public:
    PcSetup();
    ~PcSetup() override;
};
