#pragma once
// The addressing and timing parameters that most protocols need (block code
// 0). Set once by the constructor.
#include <cstdint>

#include "setup/model/CSetupProtocolConfBase.h"

class CSetupGeneralConf : public CSetupProtocolConfBase {
public:
    static constexpr ESetupType kSetupType = GeneralConf;

    // communicationDelay and pollingTimeout in milliseconds. linkOption is an
    // option of the IEC 60870-5 link layer (its bit 0 of the link options).
    CSetupGeneralConf(uint32_t linkAddress, uint32_t asduAddressLength, uint32_t asduAddress,
                      uint32_t objectAddressLength, bool timeSyncEnabled, bool linkOption,
                      uint32_t communicationDelay, bool timeSyncReceivingDisabled, uint32_t pollingTimeout);

    ESetupType getType() const override { return kSetupType; }

    uint32_t getLinkAddress() const { return m_linkAddress; }
    uint32_t getAsduAddressLength() const { return m_asduAddressLength; }
    uint32_t getAsduAddress() const { return m_asduAddress; }
    uint32_t getObjectAddressLength() const { return m_objectAddressLength; }
    // A master sends time synchronisation.
    bool isTimeSyncEnabled() const { return m_timeSyncEnabled; }
    bool getLinkOption() const { return m_linkOption; }
    uint32_t getCommunicationDelay() const { return m_communicationDelay; }
    // Received time synchronisation is ignored.
    bool isTimeSyncReceivingDisabled() const { return m_timeSyncReceivingDisabled; }
    uint32_t getPollingTimeout() const { return m_pollingTimeout; }

private:
    uint32_t m_linkAddress;
    uint32_t m_asduAddressLength;
    uint32_t m_asduAddress;
    uint32_t m_objectAddressLength;
    bool m_timeSyncEnabled;
    bool m_linkOption;
    uint32_t m_communicationDelay;
    bool m_timeSyncReceivingDisabled;
    uint32_t m_pollingTimeout;
};
