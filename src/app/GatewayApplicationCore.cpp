/*
 * Passes each call straight on to the CGateway it owns, adding no state, locking or checks of its
 * own. The core is either built by the first constructor or handed in ready made.
 */
#include "app/GatewayApplicationCore.h"

#include "core/CGateway.h"

namespace Gateway::App {

GatewayApplicationCore::GatewayApplicationCore(CQv3Setup* setup, libcpp::Hardware::HalBase* hal,
                                               const SetupNode& hardware, const SetupNode& xmlSetup, bool newSetup,
                                               boost::program_options::variables_map* options,
                                               Gateway::IoServiceThreads& pool)
    : m_core(std::make_unique<CGateway>(false, setup, hal, hardware, xmlSetup, newSetup, options, pool))
{
}

// The core must not be null, because the forwarding methods dereference it without a test.
GatewayApplicationCore::GatewayApplicationCore(std::unique_ptr<CGateway> core) : m_core(std::move(core)) {}

// Defined here because unique_ptr needs the complete CGateway type to delete it.
GatewayApplicationCore::~GatewayApplicationCore() = default;

void GatewayApplicationCore::ScheduleRestart(uint32_t code) { m_core->ScheduleRestart(code); }
void GatewayApplicationCore::XmlSetupToFile() { m_core->XmlSetupToFile(); }
void GatewayApplicationCore::ClearSetup() { m_core->ClearSetup(); }
void GatewayApplicationCore::SetLowPower() { m_core->SetLowPower(); }
void GatewayApplicationCore::ClearLowPower() { m_core->ClearLowPower(); }
log4cxx::LoggerPtr GatewayApplicationCore::GetLogger() { return m_core->GetLogger(); }

} // namespace Gateway::App
