/*
 * Answers a constant compiled into the program; changing it takes a rebuild.
 */
#include "object/settings/BuildNumber.h"

unsigned int GetBuildNumber()
{
    return 19062;
}
