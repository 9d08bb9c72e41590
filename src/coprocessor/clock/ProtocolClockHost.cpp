// The clock discipline of a protocol reaches the gateway core through the
// protocol's channel.
#include <stdexcept>

#include "coprocessor/clock/GpsSyncModule.h"
#include "protocol/CProtocol.h"
#include "protocol/IGatewayCore.h"
#include "setup/reader/CQv3Setup.h"

namespace protocol::Qv7 {
namespace {

// Looks the core up again on each call instead of storing it, so it copes with a core that is not
// there yet. The owner is not owned and must outlive this object.
class ProtocolClockHost : public ClockHost {
public:
    explicit ProtocolClockHost(CProtocol* owner) : m_owner(owner) {}

    void TimeSync(const boost::posix_time::ptime& time, const boost::posix_time::time_duration& correction,
                  const std::string& sourceName, bool noForward) override
    {
        IGatewayCore* core = m_owner ? m_owner->getGateway() : nullptr;
        // Raising matters here: Step would take a silent return for a successful step and set
        // m_clockSet.
        if (core == nullptr)
            throw std::runtime_error("no gateway core");
        core->TimeSync(time, correction, m_owner, sourceName, noForward);
    }
    void SetTimeInvalid() override
    {
        // Without a core there is no state to change, so the call is simply dropped.
        if (IGatewayCore* core = m_owner ? m_owner->getGateway() : nullptr)
            core->SetTimeInvalid();
    }
    void ClearTimeInvalid() override
    {
        if (IGatewayCore* core = m_owner ? m_owner->getGateway() : nullptr)
            core->ClearTimeInvalid();
    }
    bool IsGpsSyncEnabled() const override
    {
        IGatewayCore* core = m_owner ? m_owner->getGateway() : nullptr;
        CQv3Setup* setup = core ? core->GetSetup() : nullptr;
        // A missing owner, core or setup counts as disabled, and EvaluateWindow then names RTC as
        // the source.
        return setup != nullptr && setup->isGpsSyncEnabled();
    }

private:
    CProtocol* m_owner;
};

} // namespace

// m_host takes its pointer from m_ownedHost, which works only because m_ownedHost is declared
// first in the class and so is initialised first.
GpsSyncModule::GpsSyncModule(CProtocol* owner, uint32_t value)
    : m_ownedHost(std::make_unique<ProtocolClockHost>(owner))
    , m_host(m_ownedHost.get())
    , m_window(FirstWindowSize)
    , m_value(value)
{
    Construct();
}

} // namespace protocol::Qv7
