#include "field/Registration.h"

namespace Gateway::Field {

void RegisterProtocols()
{
}

} // namespace Gateway::Field
