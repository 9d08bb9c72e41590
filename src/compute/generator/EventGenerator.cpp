#include "compute/generator/EventGenerator.h"

#include <log4cxx/logger.h>

#include "database/engine/CDatabaseEngine.h"
#include "setup/model/CSetupMasterObjects.h"

namespace Gateway::Protocol::EventGenerator {

Master::Master(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode)
    : Channel2Protocol(channel, setup, deviceNode), m_generationTimer(PeriodMs)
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

    CDatabaseEngine& database = getDatabase();
    for (uint32_t index : m_digitalInputs) {
        Database::SDigitalInput current;
        database.getDigitalInputValue(index, current);
        const uint8_t next = current.value == 1 ? 2 : 1;
        InputValue input = InputValue::Digital(index, next);
        input.spontaneous = true;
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
        StoreInput(input);
    }

    for (uint32_t index : m_counters) {
        Database::SCounterInput current;
        database.getCounterInputValue(index, current);
        // The count wraps from 2147483647 to -2147483648.
        const auto next = static_cast<int32_t>(static_cast<uint32_t>(current.value) + 1u);
        StoreInput(InputValue::Counter(index, next));
    }

    m_generationTimer.Restart();
    return PROCESS_EXCHANGE_COMPLETE;
}

} // namespace Gateway::Protocol::EventGenerator
