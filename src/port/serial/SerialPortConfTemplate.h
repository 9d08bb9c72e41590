#pragma once
// A serial port setup that holds its seven line parameters as given. Nothing
// is checked here: the serial port refuses what the line cannot do when it
// opens.
#include <cstdint>
#include <memory>

#include "port/serial/TermiosSerialPortSetup.h"
#include "port/setup/SerialPortSetup.h"

namespace libcpp::Configuration {

// Base is Gateway::Port::SerialPortSetup or Gateway::Port::TermiosSerialPortSetup.
template <class Base>
class SerialPortConfTemplate : public Base {
public:
    using Parity = Gateway::Port::SerialPortSetup::Parity;
    using FlowControl = Gateway::Port::SerialPortSetup::FlowControl;

    SerialPortConfTemplate(uint32_t portNumber, uint32_t baudRate, uint8_t dataBits,
                           uint32_t parity, uint8_t stopBits, uint32_t flowControl,
                           bool suppressEcho)
        : m_portNumber(portNumber)
        , m_baudRate(baudRate)
        , m_dataBits(dataBits)
        , m_parity(parity)
        , m_stopBits(stopBits)
        , m_flowControl(flowControl)
        , m_suppressEcho(suppressEcho)
    {
    }

    Gateway::Port::SerialPortSetup& SetBaudRate(uint32_t baudRate) override
    {
        m_baudRate = baudRate;
        return *this;
    }
    uint32_t GetBaudRate() const override { return m_baudRate; }
    Gateway::Port::SerialPortSetup& SetStopBits(uint8_t stopBits) override
    {
        m_stopBits = stopBits;
        return *this;
    }
    uint8_t GetStopBits() const override { return m_stopBits; }
    Gateway::Port::SerialPortSetup& SetParity(Parity parity) override
    {
        m_parity = parity;
        return *this;
    }
    Parity GetParity() const override { return static_cast<Parity>(m_parity); }
    Gateway::Port::SerialPortSetup& SetDataBits(uint8_t dataBits) override
    {
        m_dataBits = dataBits;
        return *this;
    }
    uint8_t GetDataBits() const override { return m_dataBits; }
    Gateway::Port::SerialPortSetup& SetFlowControl(FlowControl flowControl) override
    {
        m_flowControl = flowControl;
        return *this;
    }
    FlowControl GetFlowControl() const override { return static_cast<FlowControl>(m_flowControl); }
    bool GetSuppressEcho() const override { return m_suppressEcho; }
    uint32_t GetName() override { return m_portNumber; }
    uint32_t GetName() const override { return m_portNumber; }

private:
    uint32_t m_portNumber;
    uint32_t m_baudRate;
    uint8_t m_dataBits;
    uint32_t m_parity;
    uint8_t m_stopBits;
    uint32_t m_flowControl;
    bool m_suppressEcho;
};

using SerialPortConf = SerialPortConfTemplate<Gateway::Port::SerialPortSetup>;

// The serial setup of a "Port" element of class "SerialPort": "Name",
// "Baudrate", "DataBits" and "StopBits" are required unsigned numbers (data
// and stop bits kept to 8 bits; a missing child or a text that is not a
// number throws the setup tree's exception). "FlowControl" ("none",
// "software", "hardware") and "Parity" ("none", "odd", "even") default to
// none when missing or unknown; echo suppression is the boolean attribute
// "suppress" of "Echo", or, when there is no "Echo", the text of
// "SuppressEcho" (the form ToXml writes), false by default. The node is kept
// as the setup's node.
std::unique_ptr<SerialPortConf> ReadSerialPortConf(const SetupNode& node);

} // namespace libcpp::Configuration
