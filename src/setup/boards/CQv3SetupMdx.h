#pragma once
// The setup object of the RTU-line boards: builds the setup model from the
// binary setup file (port channels with their slave protocols, the master
// protocols of the field devices, virtual devices, the formula protocol) and
// the blocks of the I/O co-processor module: DI/DO extension modules and the
// main board's own inputs and outputs. Its module channel ("GwModule" with
// the protocol "DSP") leads to the DSP I/O co-processor; the core makes its
// system channel from it.
//
// The board always reports 5 ports, whatever the hardware description says.
#include <cstdint>
#include <memory>

#include "setup/model/CSetupDidoModule.h"
#include "setup/model/CSetupMainModule.h"
#include "setup/reader/CQv3Setup.h"

class CQv3SetupMdx : public CQv3Setup {
public:
    static constexpr uint32_t kPortCount = 5;

    // Makes the module channel with its module protocol.
    CQv3SetupMdx();
    ~CQv3SetupMdx() override;

    // Channel list: one channel per port record ("channel" + port index),
    // then one "Virtual" channel per virtual device, then the internal
    // channel. The module blocks go to the module protocol once the whole
    // model is built, so a fill that fails leaves the module protocol as it
    // was. Throws std::runtime_error "Formula setup error" when the formula
    // part fails; other exceptions pass unchanged.
    void fillGatewaySetupStructures() override;
    CSetupChannel* getModuleChannel() override { return m_moduleChannel.get(); }
    // Accepted without effect.
    void setPortCount(uint32_t portCount) override;
    // Type 200, comment "DSP".
    std::unique_ptr<CSetupProtocol> createModuleProtocol() override;
    // "GwModule" on serial port 5 at 230400 baud; replaces the module channel.
    CSetupChannel* createModuleChannel() override;
    uint32_t getPortCount() const override { return kPortCount; }

    // The DI/DO extension module whose object records are first to
    // first + count - 1, with the input filters and pulse lengths of the DIDO
    // filter record of moduleAddress.
    std::unique_ptr<CSetupDidoModule> configureDiDoModule(uint32_t first, uint32_t count, uint32_t moduleAddress,
                                                          uint32_t asduAddress);
    // The main board's inputs and outputs whose object records are first to
    // first + count - 1, with the filters of the main-board filter block.
    std::unique_ptr<CSetupMainModule> configureMainModule(uint32_t first, uint32_t count, bool alternateModuleType);

private:
    // Where a module's objects take their filters and pulse lengths from, and
    // what a wrong object of the module logs.
    struct ModuleSource;
    // Adds the objects of records first to first + count - 1 to module (the
    // analog inputs to mainModule; without one an analog input is of an
    // illegal type).
    void fillModule(CSetupBoardIoModule& module, CSetupMainModule* mainModule, uint32_t first, uint32_t count,
                    const ModuleSource& source);

    std::unique_ptr<CSetupChannel> m_moduleChannel;
    CSetupProtocol* m_moduleProtocol = nullptr;  // held by the module channel
};
