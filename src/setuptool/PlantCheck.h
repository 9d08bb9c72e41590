#pragma once
// The gateway's view of a setup: the binary setup read by the gateway's own
// setup reader and turned into channels, protocols and objects by its own
// model building (what start-up's configuration pass does), then each
// channel judged the way that pass creates channels. Nothing acts on the
// machine: the file is read from a private copy and no channel, port or
// protocol is started.
#include <string>

#include "setuptool/SetupFileImage.h"

namespace Gateway::SetupTool {

struct CheckResult {
    bool configured = false;  // the gateway would configure every channel
    bool faultless = true;    // no check across records fails (as build checks a description)
    std::string table;        // channels, protocols, devices and objects, then the faults
};

// xml: the XML setup the gateway will read (its channels' ports).
CheckResult CheckSetup(const Bytes& setup, const std::string& xml);

} // namespace Gateway::SetupTool
