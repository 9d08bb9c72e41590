#pragma once
// The parameters of a serial line. The values are held by the kinds derived
// from it (values given at construction, or a binary setup record).
#include <cstdint>

#include "port/setup/PortSetup.h"

namespace Gateway::Port {

class SerialPortSetup : public PortSetup {
public:
    // Codes outside the named ones may be stored; they write as "none" and
    // print as N / None.
    enum Parity : uint32_t { ParityNone = 0, ParityOdd = 1, ParityEven = 2 };
    enum FlowControl : uint32_t {
        FlowControlNone = 0,
        FlowControlSoftware = 1,  // XON/XOFF
        FlowControlHardware = 2,  // RTS/CTS
    };

    // The setters return the setup itself.
    virtual SerialPortSetup& SetBaudRate(uint32_t baudRate) = 0;
    virtual uint32_t GetBaudRate() const = 0;
    virtual SerialPortSetup& SetStopBits(uint8_t stopBits) = 0;
    virtual uint8_t GetStopBits() const = 0;
    virtual SerialPortSetup& SetParity(Parity parity) = 0;
    virtual Parity GetParity() const = 0;
    virtual SerialPortSetup& SetDataBits(uint8_t dataBits) = 0;
    virtual uint8_t GetDataBits() const = 0;
    virtual SerialPortSetup& SetFlowControl(FlowControl flowControl) = 0;
    virtual FlowControl GetFlowControl() const = 0;
    // The line echoes what is sent and the port drops as many received bytes.
    virtual bool GetSuppressEcho() const = 0;
    // The port's number, which selects the board's hardware port of the same
    // "index".
    virtual uint32_t GetName() = 0;
    virtual uint32_t GetName() const = 0;

    int32_t GetType() const override;
    // Attribute "class" = "SerialPort", then the children "BaudRate",
    // "DataBits", "StopBits", "Name", "Parity", "FlowControl" and
    // "SuppressEcho" ("true" or "false"), in this order: the element the
    // setup tool writes into users' XML setups.
    void ToXml(SetupNode& node) override;
    // "<name> <baud> <data><parity letter><stop> FC: <flow> Echo: <echo>",
    // for example "2 9600 8N1 FC: None Echo: Off".
    void Print(std::ostream& out) const override;

    static const char* ParityText(uint32_t parity);       // "none", "odd", "even"
    static const char* FlowControlText(uint32_t flow);    // "none", "software", "hardware"
};

} // namespace Gateway::Port
