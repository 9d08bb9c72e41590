/*
 * Writes and prints a serial setup through its virtual getters, so each derived kind gets the same
 * output wherever it stores its values. Small helpers turn the parity and flow control codes into
 * text, one set for XML and one for the printed line.
 */
#include "port/setup/SerialPortSetup.h"

#include <ostream>

#include <boost/format.hpp>

#include "object/model/TypeCode.h"

namespace Gateway::Port {
namespace {

// Codes other than odd and even give N, so an unknown code prints just like no parity.
char ParityLetter(uint32_t parity)
{
    switch (parity) {
    case SerialPortSetup::ParityOdd: return 'O';
    case SerialPortSetup::ParityEven: return 'E';
    default: return 'N';
    }
}

const char* FlowControlPrinted(uint32_t flow)
{
    switch (flow) {
    case SerialPortSetup::FlowControlSoftware: return "Software";
    case SerialPortSetup::FlowControlHardware: return "Hardware";
    default: return "None";
    }
}

} // namespace

// These lower-case words are the ones the setup reader compares against, so a change here must be
// made there too.
const char* SerialPortSetup::ParityText(uint32_t parity)
{
    switch (parity) {
    case ParityOdd: return "odd";
    case ParityEven: return "even";
    default: return "none";
    }
}

const char* SerialPortSetup::FlowControlText(uint32_t flow)
{
    switch (flow) {
    case FlowControlSoftware: return "software";
    case FlowControlHardware: return "hardware";
    default: return "none";
    }
}

int32_t SerialPortSetup::GetType() const { return Gateway::Object::TypeCode::SerialPortSetup; }

void SerialPortSetup::ToXml(SetupNode& node)
{
    // 8-bit values are widened so they are written as numbers, not characters.
    node.SetAttribute("class", std::string("SerialPort"));
    node.AddChild("BaudRate").SetText(GetBaudRate());
    node.AddChild("DataBits").SetText(static_cast<unsigned>(GetDataBits()));
    node.AddChild("StopBits").SetText(static_cast<unsigned>(GetStopBits()));
    node.AddChild("Name").SetText(GetName());
    node.AddChild("Parity").SetText(std::string(ParityText(GetParity())));
    node.AddChild("FlowControl").SetText(std::string(FlowControlText(GetFlowControl())));
    // The reader falls back to this child when the element has no "Echo".
    node.AddChild("SuppressEcho").SetText(std::string(GetSuppressEcho() ? "true" : "false"));
}

void SerialPortSetup::Print(std::ostream& out) const
{
    // The three middle fields join without spaces. Port 1 at 19200 with 7 data bits, even parity,
    // 2 stop bits, hardware flow control and echo suppression prints "1 19200 7E2 FC: Hardware
    // Echo: Suppress". The 8-bit values are widened here as well, or they would print as
    // characters.
    out << boost::format("%1% %2% %3%%4%%5% FC: %6% Echo: %7%") % GetName() % GetBaudRate()
               % static_cast<unsigned>(GetDataBits()) % ParityLetter(GetParity())
               % static_cast<unsigned>(GetStopBits()) % FlowControlPrinted(GetFlowControl())
               % (GetSuppressEcho() ? "Suppress" : "Off");
}

} // namespace Gateway::Port
