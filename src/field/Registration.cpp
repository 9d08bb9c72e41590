/*
 * Makes the Modbus, SPA-Bus and IEC 62056 protocols available by calling each family's own
 * registration function in turn.
 */
#include "field/Registration.h"

#include "field/iec62056/Registration.h"
#include "field/modbus/Registration.h"
#include "field/spabus/Registration.h"

namespace Gateway::Field {

void RegisterProtocols()
{
    RegisterModbusProtocols();
    RegisterSpaBusProtocols();
    RegisterIec62056Protocols();
}

} // namespace Gateway::Field
