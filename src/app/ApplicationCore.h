#pragma once
// What the application object uses of the gateway core. The program hands it
// the real core (GatewayApplicationCore); tests hand it a fake.
#include <cstdint>

#include "object/model/LoggerFwd.h"

class CGateway;

namespace Gateway::App {

class ApplicationCore {
public:
    virtual ~ApplicationCore() = default;
    virtual void ScheduleRestart(uint32_t code) = 0;
    // Writes the XML setup tree in use to the XML setup file.
    virtual void XmlSetupToFile() = 0;
    // Deletes the stored setup; no restart.
    virtual void ClearSetup() = 0;
    virtual void SetLowPower() = 0;
    virtual void ClearLowPower() = 0;
    // The core's logger ("Gateway").
    virtual log4cxx::LoggerPtr GetLogger() = 0;
    // The core object itself; null for a core that is not the real one.
    virtual CGateway* GetGateway() = 0;
};

} // namespace Gateway::App
