#pragma once
// The framing of the Modbus master's requests and responses on the line:
// Modbus RTU (slave address, PDU, CRC) on serial lines, Modbus TCP (MBAP
// header, PDU) on TCP connections. The master builds PDUs; the framing object
// writes them to the channel's current port and finds the response in the
// port's input buffer, hands its PDU to the master as a window on the buffer
// and removes the frame.
//
// A response is taken only from the device asked: over TCP the transaction
// and unit identifiers, over RTU the slave address (and the CRC), and for both
// the response must fit the request in progress (ModbusMaster::ResponseFits:
// function code, byte count, echoed address and value). A whole frame that fails these checks is dropped with a log line;
// bytes that form no frame are skipped. Every read stays inside the received
// bytes.
#include <cstdint>

namespace Gateway::Port {
class Buffer;
}

namespace Gateway::Protocol::Modbus {

class ModbusMaster;

class ApplicationDataUnit {
public:
    virtual ~ApplicationDataUnit() = default;
    // Frames the PDU and writes it to the owner's current port.
    virtual void SendRequest(const Port::Buffer& pdu) = 0;
    // True while no complete response has been found; false once one
    // response has been handed to the owner's Process(const Buffer&).
    virtual bool WaitResponse() = 0;
};

class TcpMaster final : public ApplicationDataUnit {
public:
    // Largest MBAP length field: unit identifier plus a PDU of 253 bytes.
    static constexpr uint32_t MaxLength = 254;

    TcpMaster(ModbusMaster* owner, uint8_t unitIdentifier) : m_owner(owner), m_unitIdentifier(unitIdentifier) {}
    void SendRequest(const Port::Buffer& pdu) override;
    bool WaitResponse() override;

    uint16_t GetTransactionIdentifier() const { return m_transactionIdentifier; }
    void SetTransactionIdentifier(uint16_t next) { m_transactionIdentifier = next; }

private:
    ModbusMaster* m_owner;
    uint16_t m_transactionIdentifier = 0;
    uint8_t m_unitIdentifier;
};

class RtuMaster final : public ApplicationDataUnit {
public:
    RtuMaster(ModbusMaster* owner, uint8_t slaveAddress) : m_owner(owner), m_slaveAddress(slaveAddress) {}
    void SendRequest(const Port::Buffer& pdu) override;
    bool WaitResponse() override;

    // Length of the RTU frame that starts with this function code and byte
    // count: 5 + byte count for codes 1 to 4, 8 for 5, 6, 15 and 16, 5 for
    // every other code (exception responses).
    static uint32_t FrameLength(uint8_t functionCode, uint8_t byteCount);

private:
    ModbusMaster* m_owner;
    uint8_t m_slaveAddress;
};

} // namespace Gateway::Protocol::Modbus
