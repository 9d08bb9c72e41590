#pragma once
// The setup of one channel: its port setup, the protocol setups it polls in
// order, and its timing and redundancy parameters. Owns its port setup and
// its protocol setups.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "port/setup/PortSetup.h"
#include "setup/model/CSetupProtocol.h"

class CSetupChannel {
public:
    // timeoutRemoveTime and initializationTimeout in seconds; redundancyGroup
    // negative (-1) for none. No port setup, no protocols, empty comment,
    // time-sync correction 0.
    CSetupChannel(uint32_t timeoutRemoveCount, uint32_t timeoutRemoveTime, uint32_t initializationTimeout,
                  bool isPriority, int32_t redundancyGroup, bool isReplaceTime);
    CSetupChannel(const CSetupChannel&) = delete;
    CSetupChannel& operator=(const CSetupChannel&) = delete;
    // Deletes the protocol setups (first added first), then the port setup.
    virtual ~CSetupChannel();

    uint32_t getTimeoutRemoveCount() const { return m_timeoutRemoveCount; }
    void setTimeoutRemoveCount(uint32_t count) { m_timeoutRemoveCount = count; }
    uint32_t getTimeoutRemoveTime() const { return m_timeoutRemoveTime; }
    uint32_t getInitializationTimeout() const { return m_initializationTimeout; }
    bool isPriorityChannel() const { return m_isPriority; }
    int32_t GetRedundancyGroup() const { return m_redundancyGroup; }
    bool isReplaceTime() const { return m_isReplaceTime; }
    // Milliseconds added to the transmission delay of time synchronisation.
    int32_t getTimeSyncCorrectionMs() const { return m_timeSyncCorrectionMs; }
    void setTimeSyncCorrectionMs(int32_t correction) { m_timeSyncCorrectionMs = correction; }

    // Takes the port setup; one held before is deleted.
    void setPortSetup(std::unique_ptr<Gateway::Port::PortSetup> portSetup);
    // The channel keeps ownership; null when none.
    Gateway::Port::PortSetup* getPortSetup() const { return m_portSetup.get(); }

    // Appends the protocol setup and owns it; answers it (null adds nothing).
    CSetupProtocol* addProtocol(std::unique_ptr<CSetupProtocol> protocol);
    uint32_t getProtocolCount() const { return static_cast<uint32_t>(m_protocols.size()); }
    // The protocol at index, or null beyond the end (no warning).
    CSetupProtocol* getProtocol(uint32_t index) const;
    // The master flag of protocol 0; a channel without protocols throws
    // std::runtime_error "no protocols".
    bool isMaster() const;

    const std::string& getComment() const { return m_comment; }
    void setComment(const std::string& comment) { m_comment = comment; }

private:
    std::unique_ptr<Gateway::Port::PortSetup> m_portSetup;
    uint32_t m_timeoutRemoveCount;
    uint32_t m_timeoutRemoveTime;
    uint32_t m_initializationTimeout;
    bool m_isPriority;
    int32_t m_redundancyGroup;
    bool m_isReplaceTime;
    std::deque<std::unique_ptr<CSetupProtocol>> m_protocols;
    std::string m_comment;
    int32_t m_timeSyncCorrectionMs = 0;
};
