#include "compute/generator/EventGenerator.h"

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <log4cxx/logger.h>

#include "database/engine/CDatabaseEngine.h"
#include "object/settings/Settings.h"
#include "protocol/IGatewayCore.h"
#include "setup/model/CSetupMasterObjects.h"
#include "system/time/Clock.h"

namespace Gateway::Protocol::EventGenerator {

namespace {

// The period: PeriodMs, or the test seam's option "test.generator-period-ms"
// when it is set above 0 (tests that need a burst of changes).
uint32_t GenerationPeriodMs()
{
    const Gateway::System::Settings& s = Gateway::System::Settings::Instance();
    if (s.count("test.generator-period-ms") != 0) {
        const uint32_t ms = s["test.generator-period-ms"].as<uint32_t>();
        if (ms > 0)
            return ms;
    }
    return Master::PeriodMs;
}

// The time of a step's values, to the millisecond (as a time tag carries it).
boost::posix_time::ptime StepTime()
{
    const timeval now = Gateway::System::Now();
    return boost::posix_time::from_time_t(now.tv_sec) + boost::posix_time::milliseconds(now.tv_usec / 1000);
}

} // namespace

Master::Master(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode)
    : Channel2Protocol(channel, setup, deviceNode), m_generationTimer(GenerationPeriodMs())
{
    LOG4CXX_DEBUG(GetLogger(), "EventGenerator::Master()");
    ProtocolIdString("RandomEventGenerator M");
    const CSetupMasterObjects& links = GetMasterObjectsSetup();
    for (uint32_t n = 0; n < links.getDigitalInputCount(); ++n) {
        const CSetupMasterObjects::SDigitalInputLink link = links.getDigitalInput(n);
        if (link.object != nullptr)
            m_digitalInputs.push_back(link.object->getIndex());
        LOG4CXX_DEBUG(GetLogger(), "DI: " << link.comment);
    }
    for (uint32_t n = 0; n < links.getAnalogInputCount(); ++n) {
        const CSetupMasterObjects::SAnalogInputLink link = links.getAnalogInput(n);
        if (link.object != nullptr) {
            m_analogInputs.push_back(link.object->getIndex());
            InputValue input = InputValue::Analog(link.object->getIndex(), 0.0f);
            input.normalized = true;
            StoreInput(input);
        }
        LOG4CXX_DEBUG(GetLogger(), "AI: " << link.comment);
    }
    for (uint32_t n = 0; n < links.getCounterInputCount(); ++n) {
        const CSetupMasterObjects::SCounterInputLink link = links.getCounterInput(n);
        if (link.object != nullptr)
            m_counters.push_back(link.object->getIndex());
        LOG4CXX_DEBUG(GetLogger(), "CN: " << link.comment);
    }
}

Master::~Master() = default;

void Master::Configure(const SetupNode& protocolNode)
{
    CProtocol::Configure(protocolNode);
    setAsInitialized();
}

std::chrono::milliseconds Master::NextDeadline()
{
    // The remaining whole milliseconds plus one: expired by then.
    return std::chrono::milliseconds(m_generationTimer.GetRemaining());
}

CProtocol::ProcessReturnValue Master::Process()
{
    if (!m_generationTimer.IsExpired())
        return PROCESS_EXCHANGE_COMPLETE;
    // Before the gateway is initialised its values would be no events (a
    // centre's interrogation shows the image then): the steps wait for it,
    // so every generated value reaches the centres as an event.
    IGatewayCore* gateway = getGateway();
    if (gateway == nullptr || !gateway->IsInitialized()) {
        m_generationTimer.Restart();
        return PROCESS_EXCHANGE_COMPLETE;
    }

    CDatabaseEngine& database = getDatabase();
    // Every value of a step carries the step's time: a centre that gets it
    // late (after a link loss or a restart) sees when it was generated.
    const boost::posix_time::ptime time = StepTime();
    for (uint32_t index : m_digitalInputs) {
        Database::SDigitalInput current;
        database.getDigitalInputValue(index, current);
        const uint8_t next = current.value == 1 ? 2 : 1;
        InputValue input = InputValue::Digital(index, next);
        input.spontaneous = true;
        input.time = time;
        StoreInput(input);
    }

    // The wave moves in whole tenths: the step count, not a running sum of
    // 0.1s, gives the value, so every value is the nearest float to its
    // tenth and the wave passes exactly 0.
    m_waveStep += m_rising ? 1 : -1;
    if (m_waveStep >= WaveSteps) {
        m_waveStep = WaveSteps;
        m_rising = false;
    }
    if (m_waveStep <= -WaveSteps) {
        m_waveStep = -WaveSteps;
        m_rising = true;
    }
    m_analogValue = static_cast<float>(m_waveStep) / static_cast<float>(WaveSteps);
    for (uint32_t index : m_analogInputs) {
        InputValue input = InputValue::Analog(index, m_analogValue);
        input.normalized = true;
        input.time = time;
        StoreInput(input);
    }

    for (uint32_t index : m_counters) {
        Database::SCounterInput current;
        database.getCounterInputValue(index, current);
        // The count wraps from 2147483647 to -2147483648.
        const auto next = static_cast<int32_t>(static_cast<uint32_t>(current.value) + 1u);
        InputValue input = InputValue::Counter(index, next);
        input.time = time;
        StoreInput(input);
    }

    m_generationTimer.Restart();
    return PROCESS_EXCHANGE_COMPLETE;
}

} // namespace Gateway::Protocol::EventGenerator
