#include "field/iec62056/Registration.h"

namespace Gateway::Field {

void RegisterIec62056Protocols()
{
}

} // namespace Gateway::Field
