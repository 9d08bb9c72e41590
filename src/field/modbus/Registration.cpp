#include "field/modbus/Registration.h"

namespace Gateway::Field {

void RegisterModbusProtocols()
{
}

} // namespace Gateway::Field
