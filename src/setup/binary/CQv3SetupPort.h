#pragma once
// The port records of the binary setup file (32 bytes each, one per physical
// port, in port-index order), the 12-byte TCP/IP records that turn ports into
// TCP server or client ports, the TCP/IP port setups built from those records
// and the port comments.
//
// Ownership: the section owns the TCP/IP port setups registered with
// SetTcpIpConfig until takeTcpIpConfig hands one over (the setup object's
// createPortSetup passes it to the channel setup, which then owns it). Port
// records are shared with the serial port setups made over them
// (SerialPortSetupBin), so such a setup stays valid even when the records are
// read again or reset to the defaults.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "port/network/IpAddress.h"
#include "port/setup/SerialPortSetup.h"
#include "setup/binary/CQv3SetupBase.h"
#include "setup/binary/CQv3SetupRecord.h"
#include "setup/binary/SetupFileFrame.h"
#include "setup/model/CSetupProtocol.h"

class CQv3SetupPort : public CQv3SetupBase {
public:
    // One port record; its fields are described in the record table
    // (Gateway::Setup::Layout::Port).
    struct SPortSetup : CQv3SetupRecord<Gateway::Setup::Layout::Port::kSize> {
        // Port use values (the record's flowControlCode).
        static constexpr uint16_t kSerial = 0;
        static constexpr uint16_t kSerialHardwareFlow = 1;
        static constexpr uint16_t kTcpIp = 3;
        static constexpr uint16_t kTcpIpClient = 4;
        static constexpr uint16_t kTcpIpServer = 5;

        uint16_t getPortUse() const
        {
            return static_cast<uint16_t>(get<Gateway::Setup::Layout::Port::flowControlCode>());
        }
        void setPortUse(uint16_t use) { set<Gateway::Setup::Layout::Port::flowControlCode>(use); }
    };

    // One TCP/IP record (Gateway::Setup::Layout::TcpIp): the port record it
    // belongs to, the peer address (the client mask of a server, the remote
    // address of a client), the port's own interface address (first octet 0:
    // the port uses "eth0") and the TCP port number.
    struct STcpIpSetup : CQv3SetupRecord<Gateway::Setup::Layout::TcpIp::kSize> {
        uint8_t getPrefixLength() const
        {
            return static_cast<uint8_t>(get<Gateway::Setup::Layout::TcpIp::prefixLength>());
        }
        uint8_t getPortIndex() const
        {
            return static_cast<uint8_t>(get<Gateway::Setup::Layout::TcpIp::portIndex>());
        }
        Gateway::Port::Network::IpAddress getPeerAddress() const;
        Gateway::Port::Network::IpAddress getOwnAddress() const;
        bool hasOwnAddress() const { return Gateway::Setup::Layout::Octet(get<Gateway::Setup::Layout::TcpIp::ownAddress>(), 0) != 0; }
        uint16_t getTcpPort() const { return static_cast<uint16_t>(get<Gateway::Setup::Layout::TcpIp::tcpPort>()); }
    };

    // The port protocol code as the master side takes it: the codes of the
    // master ports, and 0 for none.
    enum E_Protocol : uint32_t {
        E_PROTOCOL_NONE = 0,
        E_PROTOCOL_IEC = Gateway::Setup::Frame::kIecMasterCode,  // by the device's sub-version
        E_PROTOCOL_MODBUS = Gateway::Setup::Frame::kModbusMasterCode,
        E_PROTOCOL_CODE_7 = Gateway::Setup::Frame::kCode7MasterCode,
        E_PROTOCOL_IEC62056 = Gateway::Setup::Frame::kIec62056MasterCode,
        E_PROTOCOL_SPABUS = Gateway::Setup::Frame::kSpaBusMasterCode,
        E_PROTOCOL_IEC61850 = Gateway::Setup::Frame::kIec61850MasterCode,
        E_PROTOCOL_GPRS = Gateway::Setup::Frame::kGprsMasterCode,
        E_PROTOCOL_CODE_25 = Gateway::Setup::Frame::kCode25MasterCode,
        E_PROTOCOL_CODE_29 = Gateway::Setup::Frame::kCode29Code,
        // the event generator (no device on the port)
        E_PROTOCOL_EVENT_GENERATOR = Gateway::Setup::Frame::kEventGeneratorCode,
    };

    // A port record presented as the serial port setup of the port layer. The
    // setters change the record.
    class SerialPortSetupBin : public Gateway::Port::SerialPortSetup {
    public:
        explicit SerialPortSetupBin(std::shared_ptr<SPortSetup> record);
        ~SerialPortSetupBin() override;

        SerialPortSetup& SetBaudRate(uint32_t baudRate) override;
        uint32_t GetBaudRate() const override;
        SerialPortSetup& SetStopBits(uint8_t stopBits) override;
        uint8_t GetStopBits() const override;
        SerialPortSetup& SetParity(Parity parity) override;
        Parity GetParity() const override;
        SerialPortSetup& SetDataBits(uint8_t dataBits) override;
        uint8_t GetDataBits() const override;
        // Software and hardware flow control are both stored as the
        // record's one flow-control code, which reads back as hardware.
        SerialPortSetup& SetFlowControl(FlowControl flowControl) override;
        FlowControl GetFlowControl() const override;
        bool GetSuppressEcho() const override;
        // The physical port id + 1.
        uint32_t GetName() override;
        uint32_t GetName() const override;

    private:
        std::shared_ptr<SPortSetup> m_record;
    };

    CQv3SetupPort();
    ~CQv3SetupPort() override;

    uint32_t getPortCount() const;
    // Empties the section (port and TCP/IP records, the TCP/IP port setups
    // still held, the registrations and the comments) so that a rebuild after
    // a failed read starts from nothing.
    void clear();
    // Reads count port records and appends each; false at the first short
    // read (the records read before it stay).
    bool readFromFile(FILE* file, uint32_t count);
    // Writes port record index and answers its word sum; 0 and nothing
    // written for an index without a record.
    uint16_t writeToFile(FILE* file, uint32_t index) const;
    // Writes every TCP/IP record in order; answers the sum of their words.
    uint16_t writeTcpIpToFile(FILE* file) const;
    // Replaces the port and TCP/IP records by the defaults for portCount
    // ports and drops the TCP/IP port setups still held; answers the bytes
    // the records take in the file (32 per port, 12 per TCP/IP record).
    uint32_t setDefault(uint32_t portCount);

    // Appends a TCP/IP record (the file reader reads them itself).
    void addTcpIp(const STcpIpSetup& record);
    uint32_t getTcpIpCount() const;
    // TCP/IP record index; null, with a warning, for an index without one.
    const STcpIpSetup* getTcpIp(uint32_t index) const;

    // The record itself, for the builders that read and change it in place
    // (they mark ports of TCP/IP records as network ports); null, with a
    // warning, for an index without a record.
    SPortSetup* GetPortSetupStruct(uint32_t index);
    // A serial port setup over record index (sharing the record); null, with
    // a warning, for an index without a record.
    std::unique_ptr<SerialPortSetupBin> createSerialPortSetup(uint32_t index) const;

    // Registers the TCP/IP port setup built for a port; the section owns it
    // until it is taken. A port index without a port record is refused: the
    // error is logged, the setup is dropped and the answer is false. A port
    // index registered before throws std::logic_error
    // "SetTcpIpConfig() index in use " and keeps the earlier setup.
    bool SetTcpIpConfig(uint32_t portIndex, std::unique_ptr<Gateway::Port::PortSetup> setup);
    // The registered setup, still owned by the section. None registered (or
    // handed over already) throws std::logic_error
    // "TCP/IP port index( <portIndex> ) is missing in configuration file".
    Gateway::Port::PortSetup* getTcpIpConfig(uint32_t portIndex) const;
    // Hands the registered setup over to the caller; the index stays in use.
    // Throws as getTcpIpConfig when there is none to hand over.
    std::unique_ptr<Gateway::Port::PortSetup> takeTcpIpConfig(uint32_t portIndex);

    void setComment(uint32_t portIndex, const std::string& comment);
    // The comment of a port; an index without one enters an empty text.
    std::string& getComment(uint32_t portIndex);

    // Index-checked getters: an index at or above the number of port records
    // logs "Warning: CQv3SetupPort::<getter> index >= m_setupData.size()"
    // through NErrorLogger and answers a fixed fallback.
    uint32_t getSlaveLinkAddress(uint32_t index) const;
    uint32_t getSlaveAsduAddress(uint32_t index) const;
    uint32_t getSlaveAsduAddressLength(uint32_t index) const;
    uint32_t getSlaveObjectAddressLength(uint32_t index) const;
    uint32_t getCommunicationDelayMs(uint32_t index) const;
    uint32_t getPhysicalPortId(uint32_t index) const;
    uint32_t getPollingTimeout(uint32_t index) const;
    uint32_t getProtocolRemoveCount(uint32_t index) const;
    uint32_t getProtocolRemoveTimeSec(uint32_t index) const;
    bool isSuppressEcho(uint32_t index) const;
    bool isSlave(uint32_t index) const;
    bool isTimesyncReceivingDisabled(uint32_t index) const;
    bool IsReplaceTime(uint32_t index) const;
    bool IsConfigurationProtocol(uint32_t index) const;
    bool getLinkOption(uint32_t index) const;
    // The slave protocol type that the port's protocol code selects.
    CSetupProtocol::EProtocol getSlaveProtocol(uint32_t index) const;
    // The port's protocol code for the master-protocol mapping of the devices
    // on the port.
    E_Protocol getProtocol(uint32_t index) const;

private:
    struct TcpIpConfig {
        std::unique_ptr<Gateway::Port::PortSetup> setup;  // null once handed over
    };

    const SPortSetup* record(uint32_t index, const char* getter) const;

    std::vector<std::shared_ptr<SPortSetup>> m_setupData;
    std::vector<STcpIpSetup> m_tcpIpData;
    std::map<uint32_t, TcpIpConfig> m_tcpIpConfigs;
    std::map<uint32_t, std::string> m_comments;
};
