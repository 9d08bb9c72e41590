#include "iec/Registration.h"

namespace Gateway::Iec {

void RegisterProtocols()
{
}

} // namespace Gateway::Iec
