#pragma once
// The application object's view of the real gateway core, which it owns.
#include <memory>

#include "app/ApplicationCore.h"

namespace boost::program_options {
class variables_map;
}
namespace libcpp::Hardware {
class HalBase;
}
namespace Gateway {
class IoServiceThreads;
}
class CQv3Setup;
class SetupNode;

namespace Gateway::App {

class GatewayApplicationCore : public ApplicationCore {
public:
    // Creates the core; the setup object passes to it.
    GatewayApplicationCore(CQv3Setup* setup, libcpp::Hardware::HalBase* hal, const SetupNode& hardware,
                           const SetupNode& xmlSetup, bool newSetup, boost::program_options::variables_map* options,
                           Gateway::IoServiceThreads& pool);
    // Takes over a core made elsewhere.
    explicit GatewayApplicationCore(std::unique_ptr<CGateway> core);
    // Deletes the core (its protocols are asked to finish and waited for).
    ~GatewayApplicationCore() override;

    void ScheduleRestart(uint32_t code) override;
    void XmlSetupToFile() override;
    void ClearSetup() override;
    void SetLowPower() override;
    void ClearLowPower() override;
    log4cxx::LoggerPtr GetLogger() override;
    CGateway* GetGateway() override { return m_core.get(); }

private:
    std::unique_ptr<CGateway> m_core;
};

} // namespace Gateway::App
