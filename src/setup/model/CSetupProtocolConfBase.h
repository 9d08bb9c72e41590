#pragma once
// Base of the typed setup blocks that a protocol setup carries. Each block
// class answers one fixed block code, and readers fetch a block by its code.
#include <cstdint>

class CSetupProtocolConfBase {
public:
    // Block codes; 4 and 5 are not used.
    enum ESetupType : uint32_t {
        GeneralConf = 0,           // CSetupGeneralConf
        MasterObjects = 1,         // CSetupMasterObjects
        SlaveObjects = 2,          // CSetupSlaveObjects
        Formulas = 3,              // CSetupFormulas
        StatusDi = 6,              // CSetupStatusDi
        DidoModule = 7,            // CSetupDidoModule
        MainModule = 8,            // CSetupMainModule
        VirtualDeviceObjects = 9,  // VirtualDeviceObjectSetup
        Iec61850Conf = 10,         // Iec61850Configuration
    };

    CSetupProtocolConfBase() = default;
    CSetupProtocolConfBase(const CSetupProtocolConfBase&) = delete;
    CSetupProtocolConfBase& operator=(const CSetupProtocolConfBase&) = delete;
    virtual ~CSetupProtocolConfBase() = default;

    virtual ESetupType getType() const = 0;
};
