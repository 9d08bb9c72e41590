#include "web/Registration.h"

namespace Gateway::Web {

void RegisterProtocols()
{
}

} // namespace Gateway::Web
