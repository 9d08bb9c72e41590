#pragma once
// The IEC 62056-21 master: it sends the request message with the meter's
// address, answers the meter's identification with an option select,
// receives the data message and stores its data sets; then it pauses for the
// communication delay and starts again. Every received byte restarts the
// response time; an answer that does not come within it ends the exchange
// as a timeout.
#include <cstdint>
#include <string>

#include "field/iec62056/Iec62056Common.h"
#include "field/iec62056/Iec62056Messages.h"

namespace Gateway::Protocol::Iec62056 {

class Master : public Common {
public:
    Master(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode);

    uint32_t GetProtocolKind() const override { return KIND_IEC62056; }
    // The base settings, then "Address" (the meter address) and "MCC" (the
    // mode control character of the option select).
    void Configure(const SetupNode& protocolNode) override;
    ProcessReturnValue Process() override;

    // The baud-rate character of the line's present speed (300 baud, "0",
    // when the port's speed is unknown).
    char LineBaudRateCharacter();

    char GetModeControl() const { return m_modeControl; }

private:
    // Sends the request.
    void StartExchange() override;
    // Ready: at once (the request goes out). Awaiting an answer: when the
    // response time runs out.
    std::chrono::milliseconds AwaitedDueIn(bool ready) override;
    void Send(const Message::MsgBase& message);
    void WaitResponse() override;
    // Logs the error's text.
    void Rejected(const std::exception& error) override;

    libcpp::Timer m_responseTimer{1500};
    DatabaseAccess m_databaseAccess;
    uint32_t m_lastInputSize = 0;
    char m_modeControl = '0';
    bool m_dataReceived = false;
    // The meter's identification came in this exchange and the option
    // select went out: only now may a data message answer it.
    bool m_identified = false;
    // Bytes of a data message that answers no request of this exchange (a
    // late one) are being dropped.
    bool m_droppingLate = false;
};

} // namespace Gateway::Protocol::Iec62056
