#pragma once
// The formula protocol: the protocol object of protocol type 100. It creates
// the formula engine, hands it every formula of its setup (block 3) as
// configuration records and forwards the channel's polling step and the
// messages between the channel and the engine. It does no port I/O.
#include <cstdint>

#include "protocol/CProtocol.h"

class CSetupOperands;

class CProtocolFormula : public CProtocol {
public:
    CProtocolFormula(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode);
    ~CProtocolFormula() override;

    uint32_t GetProtocolKind() const override { return KIND_FORMULA; }
    // One engine step; the bytes are ignored and none are sent. Answers 0.
    int ProcessData(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t& txLength,
                    uint32_t txCapacity) override;
    uint32_t GetEvent(uint8_t* buffer, uint32_t& length, uint32_t capacity) override;
    void PutEvent(uint32_t code, const void* data, uint32_t length) override;
    // Due at once while the engine has work or the database holds input
    // events for it; else when a recalculation's delay or a command's
    // repeat timer runs out; else at the next event (which asks for a step).
    std::chrono::milliseconds NextDeadline() override;

private:
    void configureFormulas();
    void configureFormulaOperands(const CSetupOperands& operands);
};
