/*
 * Turns a setup element into a serial port setup object. Required numbers let the tree's exception
 * through, while optional words and the echo flag catch it and fall back to a default.
 * ReadSerialPortConf gathers all seven values first and only then builds the object, so a failed
 * read leaves nothing half made.
 */
#include "port/serial/SerialPortConfTemplate.h"

#include <cstring>

namespace libcpp::Configuration {
namespace {

using Gateway::Port::SerialPortSetup;

uint32_t RequiredNumber(const SetupNode& node, const char* name)
{
    return node.GetChild(name).GetText<unsigned int>();
}

// The word of an optional child; empty when the child or its text is missing.
std::string OptionalWord(const SetupNode& node, const char* name)
{
    // A missing child and a missing text both throw, and both end as the empty word, which the
    // callers' comparisons turn into their default.
    try {
        return node.GetChild(name).GetText<std::string>();
    } catch (const std::exception&) {
        return std::string();
    }
}

uint32_t ReadFlowControl(const SetupNode& node)
{
    const std::string text = OptionalWord(node, "FlowControl");
    // The comparison is exact, so "Software" with a capital counts as unknown and gives no flow
    // control.
    if (text == "software")
        return SerialPortSetup::FlowControlSoftware;
    if (text == "hardware")
        return SerialPortSetup::FlowControlHardware;
    return SerialPortSetup::FlowControlNone;
}

uint32_t ReadParity(const SetupNode& node)
{
    const std::string text = OptionalWord(node, "Parity");
    if (text == "odd")
        return SerialPortSetup::ParityOdd;
    if (text == "even")
        return SerialPortSetup::ParityEven;
    return SerialPortSetup::ParityNone;
}

bool ReadSuppressEcho(const SetupNode& node)
{
    // Declared outside the try so that a missing "Echo" is told apart from an "Echo" without a
    // usable "suppress". Only the first case looks at "SuppressEcho"; the second gives false at
    // once.
    SetupNode echo;
    try {
        echo = node.GetChild("Echo");
    } catch (const std::exception&) {
        // No "Echo": the element may be one that ToXml wrote.
        try {
            return node.GetChild("SuppressEcho").GetText<bool>();
        } catch (const std::exception&) {
            return false;
        }
    }
    try {
        return echo.GetAttribute<bool>("suppress");
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::unique_ptr<SerialPortConf> ReadSerialPortConf(const SetupNode& node)
{
    const uint32_t name = RequiredNumber(node, "Name");
    const uint32_t baudRate = RequiredNumber(node, "Baudrate");
    const auto dataBits = static_cast<uint8_t>(RequiredNumber(node, "DataBits"));
    const auto stopBits = static_cast<uint8_t>(RequiredNumber(node, "StopBits"));
    const uint32_t flowControl = ReadFlowControl(node);
    const uint32_t parity = ReadParity(node);
    const bool suppressEcho = ReadSuppressEcho(node);
    auto setup = std::make_unique<SerialPortConf>(name, baudRate, dataBits, parity, stopBits,
                                                  flowControl, suppressEcho);
    // The constructor takes only the line values, so the node is attached here; without this
    // GetSetup would return an empty node.
    setup->SetSetup(node);
    return setup;
}

} // namespace libcpp::Configuration
