#pragma once
// The Modbus master for VIP meters (protocol sub-type 13). Everything not
// named here is the Modbus master's.
//
// The meter keeps a table of the last 100 changes of its two-state status
// bits, each with its local time stamp, and a counter of the changes it has
// recorded. The digital inputs at those status bits (the event inputs) are
// read directly only until each has been read once (after start, after a
// response timeout and after a refresh of all values); from then on they
// change through the meter's event table, time-tagged by the meter. Each poll
// cycle ends with one read of the event counter; new records are read, up to
// 10 per request, before anything else goes out. The meter's clock is set
// when the protocol's time synchronisation is due.
#include <cstdint>
#include <map>
#include <set>

#include "field/modbus/ModbusMaster.h"

namespace Gateway::Protocol::Modbus {

class ModbusMasterVip : public ModbusMaster {
public:
    // Meter registers.
    static constexpr uint32_t CounterRegister = 0xE000;  // read with the counter at 0xE001
    static constexpr uint32_t EventTable = 0xE002;       // 100 records of 12 registers
    static constexpr uint32_t EventTableEnd = 0xE4B1;
    static constexpr uint32_t RecordRegisters = 12;
    static constexpr uint32_t TableRecords = 100;
    static constexpr uint32_t RecordsPerRead = 10;

    ModbusMasterVip(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode);
    ~ModbusMasterVip() override;

    ProcessReturnValue Process() override;
    // A refresh of all values not yet begun is due at once.
    std::chrono::milliseconds NextDeadline() override;
    void Process(const Gateway::Port::Buffer& pdu) override;

    // A register address (object address minus 1) of an event-capable
    // status bit of the meter.
    static bool IsEventRegister(uint32_t registerAddress);

    uint32_t GetPendingEvents() const { return m_pendingEvents; }
    uint32_t GetEventCounter() const { return m_eventCounter; }
    uint32_t GetEventTablePosition() const { return m_eventTablePosition; }
    std::size_t GetEventInputsToRead() const { return m_eventInputsToRead.size(); }

protected:
    void SendNextMessage() override;
    void SendNextInputRequest() override;
    void SendInputRequest(uint32_t address, uint16_t count) override;
    void ProcessReadHoldingRegistersResponse(const Gateway::Port::Buffer& pdu) override;
    void ProcessReadDiscreteInputsResponse(const Gateway::Port::Buffer& pdu) override;
    void vipProcessEventCheck(const Gateway::Port::Buffer& pdu);

private:
    void SendEventInputStep();
    void SendEventTableRead();
    void SendClock();
    void ProcessEventRecords(const Gateway::Port::Buffer& pdu);
    void StoreEventRecord(const Gateway::Port::Buffer& pdu, uint32_t offset);
    void RestartDirectReading();

    uint32_t m_eventCounter = 0;
    uint32_t m_lastEventCounter = 0;
    uint32_t m_pendingEvents = 0;
    uint32_t m_eventTablePosition = 0;
    uint32_t m_requestedEvents = 0;
    std::map<uint32_t, uint32_t> m_eventInputs;
    std::map<uint32_t, uint32_t> m_eventInputsByAddress;
    std::set<uint32_t> m_eventInputsToRead;
    std::set<uint32_t> m_eventInputsAll;
    std::map<uint32_t, uint32_t>::iterator m_nextEventInput;
    bool m_eventCounterInitialized = false;
    bool m_refreshInProgress = false;
};

} // namespace Gateway::Protocol::Modbus
