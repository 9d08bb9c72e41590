#include "compute/Registration.h"

namespace Gateway::Compute {

void RegisterProtocols()
{
}

} // namespace Gateway::Compute
