#pragma once
// The gateway's Modbus master: one protocol object that polls one Modbus
// device (one slave address or unit identifier) over its channel's current
// port, reads the device's coils, discrete inputs, holding and input
// registers into the process-object database and passes digital and analog
// output commands from the database to the device. Serial lines speak Modbus
// RTU, TCP connections Modbus TCP (ApplicationDataUnit.h).
//
// Counters are read from holding and input registers like analog inputs, in
// an integer format (ValueFormat.h), into integrated totals. Set-points are
// written into their register in its format: Write Single Register (6) for
// one register, Write Multiple Registers (16) for two.
//
// Objects are addressed in the usual reference notation: a prefix digit
// selects the table (0 coils, 1 discrete inputs, 3 input registers, 4 and
// every other digit holding registers), the remaining digits give the 1-based
// element (five digits up to 99999, six digits above).
//
// One exchange at a time: a request, then its response or the polling
// timeout, then the communication delay. Pending output commands go before the
// next poll group. A poll cycle reads every DI group, then every AI group;
// groups join objects with consecutive addresses (and, for AIs, one format)
// up to the limits of a read (2000 bits, 125 registers).
//
// Runs on its channel's polling step only.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "database/table/DatabaseRecords.h"
#include "protocol/Channel2Protocol.h"
#include "protocol/ObjectRefresh.h"
#include "system/time/Timer.h"

namespace Gateway::Port {
class Buffer;
}

namespace Gateway::Protocol::Modbus {

class ApplicationDataUnit;

class ModbusMaster : public Channel2Protocol {
public:
    // Limits of one read request.
    static constexpr uint16_t MaxReadBits = 2000;
    static constexpr uint16_t MaxReadRegisters = 125;

    class ProtocolState : public Gateway::Object::Object {
    public:
        enum EState : uint32_t {
            Start = 18,
            WaitResponse = 19,
            WaitDelay = 20,
            ReadyToSend = 22,  // never stored: WaitDelay once the delay has passed
        };
        explicit ProtocolState(ModbusMaster& owner) : m_owner(owner) {}
        // A request was sent: the response timer runs.
        void SetWaitResponse();
        // The pause before the next request runs.
        void SetWaitDelay();
        uint32_t Get() const;
        uint32_t GetStored() const { return m_state; }

    private:
        ModbusMaster& m_owner;
        uint32_t m_state = Start;
    };

    ModbusMaster(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode);
    ~ModbusMaster() override;

    uint32_t GetProtocolKind() const override { return KIND_MODBUS; }
    ProcessReturnValue Process() override;
    bool AwaitsAnswer() const override { return m_protocolState.GetStored() == ProtocolState::WaitResponse; }
    // The response timer while a request is out (its answer's bytes ask for
    // a step of their own), the communication delay after an exchange, at
    // once when the next request may go.
    std::chrono::milliseconds NextDeadline() override;
    // One response PDU (function code first) handed over by the framing.
    virtual void Process(const Gateway::Port::Buffer& pdu);

    // Function code of a read of the object address's table.
    static uint8_t GetFunctionCode(uint32_t address);
    // The element number sent in a PDU: the address without its prefix digit.
    static uint32_t ElementNumber(uint32_t address);
    // Registers a value of the format takes: 2 for the 32-bit formats, else 1.
    static uint16_t GetRegisterCount(uint16_t format);
    // The read address of an analog input's object address (Satec/Circutor
    // sub-type: addresses up to 9999 read input registers as written).
    uint32_t ToRequestAddress(uint32_t objectAddress) const;

    // Whether a response PDU answers the request in progress: the same
    // function code (or its exception form); for a read, the byte count of
    // the bits or registers asked for and exactly that many data bytes; for a
    // write, the echo of the request's address and value (or quantity). A
    // response that does not fit is logged and belongs to no request: a late
    // answer to an earlier request never lands in this one's objects.
    bool ResponseFits(const Gateway::Port::Buffer& pdu);

    uint8_t GetLastFunctionCode() const { return m_lastFunctionCode; }
    uint32_t GetLastRequestAddress() const { return m_lastRequestAddress; }
    uint16_t GetLastRequestCount() const { return m_lastRequestCount; }
    ApplicationDataUnit& GetApplicationDataUnit() { return *m_applicationDataUnit; }
    uint32_t GetState() const { return m_protocolState.Get(); }
    bool IsRtu() const { return m_rtu; }

protected:
    // One link of the master-object lists as the master uses it.
    struct InputLink {
        uint32_t address = 0;     // configured object address
        uint32_t index = 0;       // database index of the link's object
        uint16_t format = 0;      // register value format (master sub-type of the object)
        float rawMin = 0.0f;
        float rawMax = 0.0f;
        bool counter = false;     // a counter: read as an integrated total
        ObjectRefresh::Kind Kind() const { return counter ? ObjectRefresh::CounterInput : ObjectRefresh::AnalogInput; }
    };
    struct OutputLink {
        uint32_t address = 0;
        uint32_t index = 0;
        bool isDouble = false;
        float scaleMin = 0.0f;
        float scaleMax = 0.0f;
        int32_t slaveSubType = 0;  // AO object's slave sub-type
        uint16_t format = 0;       // AO: the register's format (ValueFormat.h)
    };

    virtual void SendNextMessage();
    virtual void SendNextInputRequest();
    virtual void SendInputRequest(uint32_t address, uint16_t count);
    virtual void ProcessReadHoldingRegistersResponse(const Gateway::Port::Buffer& pdu);
    virtual void ProcessReadDiscreteInputsResponse(const Gateway::Port::Buffer& pdu);

    void SendDigitalInputRequest();
    void SendAnalogInputRequest();
    void ReceivedModbusException(uint8_t functionCode, uint32_t exceptionCode);
    void SendDigitalOutput(::Database::SDigitalOutputCommand& command, uint32_t index);
    void SendAnalogOutput(::Database::SAnalogOutputCommand& command, uint32_t index);
    void WriteSingleCoil(uint32_t address, bool on);
    void WriteMultipleCoils(uint32_t address, uint32_t value);
    void ResponseTimeout(uint8_t functionCode);
    // Sends a read of count bits or registers from the element number, with
    // the function code of address's table.
    void SendReadRequest(uint32_t address, uint32_t element, uint16_t count);
    // Drops what the port received so far (it answers no request of this
    // exchange), frames and sends a PDU, then waits for its response.
    void SendPdu(const Gateway::Port::Buffer& pdu);
    // Clears the current port's input buffer.
    void ClearInput();
    // The byte count of a read response, checked against the PDU: the number
    // of data bytes that may be read, or -1 (logged) when the response is
    // shorter than its byte count says.
    int32_t CheckedByteCount(const Gateway::Port::Buffer& pdu);
    // Stores one bit of a bit response for the DI link.
    void StoreBit(const InputLink& link, bool set);
    // Marks the inputs of the last read group invalid after an illegal
    // address: a group of several objects is read object by object from now
    // on, so one bad address costs only its own object.
    void MarkGroupInvalid(bool digital);
    bool IsIsolated(bool digital, uint32_t address) const;
    // Each object's quality follows its own read: a read that keeps going
    // unanswered makes its objects not topical, a read the device refuses
    // makes them invalid; a good read of an object clears both (StoreBit and
    // the register decoder report it through ObjectRead).
    void ReadFailed();
    void ReadRefused(uint8_t functionCode, uint32_t exceptionCode);
    void ObjectRead(const InputLink& link, ObjectRefresh::Kind kind);
    // Logs the objects of the last response that had been marked not
    // topical and were read again.
    void LogReadAgain();
    // Calls fn(link, kind) for each input object the read in progress covers.
    template <class Fn>
    void ForEachReadObject(Fn fn) const
    {
        if (m_lastFunctionCode == 1 || m_lastFunctionCode == 2) {
            for (uint32_t k = 0; k < m_lastRequestCount; ++k) {
                const auto found = m_digitalInputsByAddress.find(m_lastRequestObjectAddress + k);
                if (found != m_digitalInputsByAddress.end())
                    fn(m_diLinks[found->second], ObjectRefresh::DigitalInput);
            }
        } else if (m_lastFunctionCode == 3 || m_lastFunctionCode == 4) {
            const auto first = m_analogInputsByAddress.find(m_lastRequestObjectAddress);
            if (first == m_analogInputsByAddress.end())
                return;
            const uint16_t step = GetRegisterCount(m_aiLinks[first->second].format);
            for (uint32_t offset = 0; offset < m_lastRequestCount; offset += step) {
                const auto found = m_analogInputsByAddress.find(m_lastRequestObjectAddress + offset);
                if (found != m_analogInputsByAddress.end())
                    fn(m_aiLinks[found->second], m_aiLinks[found->second].Kind());
            }
        }
    }
    uint32_t ProtocolSubType() const { return m_subType; }

    const InputLink& DigitalInputLink(uint32_t position) const { return m_diLinks[position]; }
    const InputLink& AnalogInputLink(uint32_t position) const { return m_aiLinks[position]; }

    std::unique_ptr<ApplicationDataUnit> m_applicationDataUnit;
    ProtocolState m_protocolState{*this};
    libcpp::Timer m_responseTimer{500};
    libcpp::Timer m_delayTimer{0};
    // Runs from the response timer's end while the port holds received
    // bytes not taken yet (AnswerOnItsWay).
    libcpp::Timer m_lateInputTimer{500};
    bool m_lateInputTimerRunning = false;
    std::map<uint32_t, uint32_t> m_digitalOutputs;
    std::map<uint32_t, uint32_t> m_analogOutputs;
    // Register inputs to poll, by database index: analog inputs, then the
    // counters (their index with bit 31 set, as the two kinds number apart).
    std::map<uint32_t, uint32_t> m_analogInputs;
    std::map<uint32_t, uint32_t> m_digitalInputs;
    std::map<uint32_t, uint32_t> m_analogInputsByAddress;
    std::map<uint32_t, uint32_t> m_digitalInputsByAddress;
    std::map<uint32_t, uint32_t>::iterator m_nextAnalogInput;
    std::map<uint32_t, uint32_t>::iterator m_nextDigitalInput;
    uint8_t m_lastFunctionCode = 0;
    uint16_t m_lastRequestCount = 0;
    uint32_t m_lastRequestAddress = 0;
    // The device's refusals of writes (exception replies), per object
    // address: one WARN per burst (refusals less than a minute apart), the
    // next burst's line counts the refusals the burst before kept quiet.
    struct WriteRefusals {
        int64_t lastMs = 0;
        uint64_t quiet = 0;
        bool open = false;
    };
    std::map<uint32_t, WriteRefusals> m_writeRefusals;
    // Object address of the first object of the read in progress; the
    // response's values belong to it and the objects after it.
    uint32_t m_lastRequestObjectAddress = 0;
    // Function code, address and count (or value) of the request in
    // progress, as sent: what a write response echoes.
    uint8_t m_request[5] = {};
    ::Database::SDigitalOutputResponse m_digitalOutputResponse;
    ::Database::SAnalogOutputResponse m_analogOutputResponse;
    uint32_t m_digitalOutputIndex = 0;
    uint32_t m_analogOutputIndex = 0;
    bool m_initialized = false;
    // The request in progress writes a set-point (function code 6 or 16).
    bool m_writingSetPoint = false;
    ObjectRefresh m_refresh{*this};
    // Objects of the response in progress read again after being marked not
    // topical.
    uint32_t m_readAgain = 0;

private:
    friend class ProtocolState;
    void BuildTables();
    void LogSplitGroups();
    // The response timer has run out while the port holds bytes it
    // received and the framing has not taken: the answer, sent in time, may
    // be on its way (the port's I/O thread held up on a loaded machine). The
    // wait goes on for them, one more polling timeout at most.
    bool AnswerOnItsWay();

    std::vector<InputLink> m_diLinks;
    std::vector<InputLink> m_aiLinks;
    std::vector<OutputLink> m_doLinks;
    std::vector<OutputLink> m_aoLinks;
    // Addresses of inputs read one by one since an illegal-address answer.
    std::set<uint32_t> m_isolatedDigitalInputs;
    std::set<uint32_t> m_isolatedAnalogInputs;
    uint32_t m_subType = 0;
    uint32_t m_communicationDelayMs = 0;
    // The step found the port closed and gives it the polling timeout
    // (m_responseTimer) to open before it counts a timeout.
    bool m_waitingForPort = false;
    // The request last sent did not leave: the side could no longer act when
    // it was written (m_requestUnsent), or the port's service dropped it
    // unsent as the lease lapsed (its drop count moved past
    // m_dropsAtRequest). No answer can come: the wait for one ends at once
    // (EndUnsentRequest), with no time-out counted and no read failed.
    bool m_requestUnsent = false;
    uint64_t m_dropsAtRequest = 0;
    bool RequestNotSent() const;
    void EndUnsentRequest();
    bool m_rtu = false;
};

} // namespace Gateway::Protocol::Modbus
