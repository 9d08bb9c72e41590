#pragma once
// The hardware description: which board the program runs on (the root's
// "device") and the facts of its ports and system channel, copied into the
// setup object.
#include <memory>

#include "object/model/LoggerFwd.h"

class CQv3Setup;
class SetupNode;

namespace Gateway::App {

// PcSetup for the device "PC" (exactly), CQv3SetupMdx for any other; logs
// "new PcSetup" or "new CQv3SetupMdx". A root without "device" throws
// AttributeNotFound.
std::unique_ptr<CQv3Setup> CreateSetupObject(const SetupNode& hardware, const log4cxx::LoggerPtr& logger);

// For each "Port" of "Ports" in order: the serial port finder ("SerialPort"),
// the virtual port ("VirtualPort") and, for every type, the time-sync
// correction; then the port count ("defaultcount") and the system-channel
// switch ("Channels" "enableSystemChannel"). A missing attribute or a value
// that does not convert throws and stops the reading there.
void FillSetupFromHardware(CQv3Setup& setup, const SetupNode& hardware);

} // namespace Gateway::App
