#pragma once
// A further hub board variant: the hub board's setup with its module channel
// made at construction, the same as PcSetup. Start-up does not choose it.
#include "setup/boards/Qv7HubSetup.h"

class VoipacQv7Setup : public Qv7HubSetup {
public:
    VoipacQv7Setup();
    ~VoipacQv7Setup() override;
};
