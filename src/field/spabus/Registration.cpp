#include "field/spabus/Registration.h"

namespace Gateway::Field {

void RegisterSpaBusProtocols()
{
}

} // namespace Gateway::Field
