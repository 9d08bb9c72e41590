#pragma once
// A master protocol without a device: every 2 seconds, once the gateway is
// initialised, it gives each input its setup links to it a new value by
// fixed rules, stamped with the time of the step, so the database, its
// events and the slave protocols run with changing values and no field
// equipment. Digital inputs toggle between OFF and ON, analog inputs follow
// a triangle wave between -1.0 and +1.0 (normalised) in steps of 0.1,
// counters count up by one. No random source is used, whatever the protocol id says.
#include <cstdint>
#include <vector>

#include "protocol/Channel2Protocol.h"
#include "system/time/Timer.h"

namespace Gateway::Protocol::EventGenerator {

// The protocol type that selects the generator in a setup; no other
// protocol uses it.
constexpr uint32_t ProtocolType = 120;

class Master : public Channel2Protocol {
public:
    // Stores 0.0 (normalised) into every linked analog input. A setup
    // without master-object block throws "requested setup doesn't exist".
    Master(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode);
    ~Master() override;

    uint32_t GetProtocolKind() const override { return KIND_IEC; }
    // The common protocol options; the generator is initialised at once.
    void Configure(const SetupNode& protocolNode) override;
    // One generation step when 2 s have passed since the last; always 1.
    ProcessReturnValue Process() override;
    // Nothing to do until the period has passed.
    std::chrono::milliseconds NextDeadline() override;

    float AnalogValue() const { return m_analogValue; }
    bool IsRising() const { return m_rising; }

    static constexpr uint32_t PeriodMs = 2000;
    // Steps from 0 to the wave's top: the wave moves by 1/WaveSteps.
    static constexpr int32_t WaveSteps = 10;

private:
    libcpp::Timer m_generationTimer;
    // The database indexes of the linked inputs, in link order, read once
    // from the setup so a step copies no link record.
    std::vector<uint32_t> m_digitalInputs;
    std::vector<uint32_t> m_analogInputs;
    std::vector<uint32_t> m_counters;
    bool m_rising = true;
    // The wave's position in steps, -WaveSteps..WaveSteps.
    int32_t m_waveStep = 0;
    float m_analogValue = 0.0f;
};

} // namespace Gateway::Protocol::EventGenerator
