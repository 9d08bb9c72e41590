/*
 * Holds the one options map as a function-local static.
 */
#include "object/settings/Settings.h"

namespace Gateway::System {

Settings::~Settings() = default;

Settings& Settings::Instance()
{
    static Settings instance;
    return instance;
}

} // namespace Gateway::System
