/*
 * Adds only the module channel, which the Qv7HubSetup constructor leaves null.
 */
#include "setup/boards/PcSetup.h"

PcSetup::PcSetup()
{
    createModuleChannel();
}

PcSetup::~PcSetup() = default;
