#pragma once
// The IEC 62056-21 slave: it answers a meter reader as a meter does, a
// request for its address with its identification message and an option
// select with a data message of two generated values (an analog value and
// a counter, both doubled after every data answer). It reads nothing from
// the database.
#include <cstdint>
#include <string>

#include "field/iec62056/Iec62056Common.h"
#include "field/iec62056/Iec62056Messages.h"

namespace Gateway::Protocol::Iec62056 {

class Slave : public Common {
public:
    Slave(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode);

    uint32_t GetProtocolKind() const override { return KIND_IEC62056; }
    ProcessReturnValue Process() override;

    const std::string& GetIdentification() const { return m_identification; }

private:
    // Answers the message at the front of the input; nothing when it is
    // incomplete (Incomplete) and nothing for a NAK or a request for another
    // device. Throws Error for a malformed message.
    void WaitResponse() override;
    // Only a message from the reader, which asks for a step itself, is
    // answered: nothing is due.
    std::chrono::milliseconds AwaitedDueIn(bool ready) override;

    DatabaseAccess m_databaseAccess;
    std::string m_identification;
    float m_generatedValue = 1.337f;
    uint32_t m_generatedCounter = 1;
    // The reader's last request named another device: its option select is
    // not ours to answer either.
    bool m_otherDeviceAddressed = false;
};

} // namespace Gateway::Protocol::Iec62056
