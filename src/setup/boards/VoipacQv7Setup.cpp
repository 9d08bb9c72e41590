/*
 * Creates the module channel once the hub base has been constructed.
 */
#include "setup/boards/VoipacQv7Setup.h"

VoipacQv7Setup::VoipacQv7Setup()
{
    createModuleChannel();
}

VoipacQv7Setup::~VoipacQv7Setup() = default;
