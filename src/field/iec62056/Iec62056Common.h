#pragma once
// What the IEC 62056-21 master and slave share: their base class, the
// exchange cycle that paces their steps, and the map from a readout's data
// addresses to the protocol's counter and analog input objects.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/Channel2Protocol.h"
#include "protocol/ObjectRefresh.h"
#include "system/time/Timer.h"

namespace Gateway::Port {
class Buffer;
}

class CSetupObjectBase;

namespace Gateway::Protocol::Iec62056 {

namespace Message {
class MsgBase;
struct Bytes;
}

// Maps data addresses (the text of a counter or analog input link) to the
// protocol's objects and stores received values through the protocol.
class DatabaseAccess {
public:
    struct ObjectSetup {
        CSetupObjectBase* object = nullptr;
        uint32_t setupIndex = 0;  // position of the link in its list
        bool stored = false;      // its data set came in the present readout
    };

    // Counter links first, then analog input links; a later link with the
    // same text replaces an earlier one. protocol may be null (no map).
    explicit DatabaseAccess(CProtocol* protocol);

    void AddIndexMap(const std::string& id, const ObjectSetup& setup);
    // Throws Gateway::Database::ObjectNotFound "Object not found".
    const ObjectSetup& Find(std::string_view address) const;
    // Stores one data set; an address without an entry is dropped. A value
    // text that is no number is stored as invalid.
    void Store(std::string_view address, std::string_view value, std::string_view unit);
    // A readout's data message: begun before its data sets are stored,
    // ended after. An object whose data set the readout lacks is a value
    // the meter does not give: it goes invalid (one WARN when it turns),
    // keeping its value, until a readout gives it again.
    void BeginReadout();
    void EndReadout();

    CProtocol* GetProtocol() const { return m_protocol; }
    const std::map<std::string, ObjectSetup, std::less<>>& Map() const { return m_map; }

private:
    static ObjectRefresh::Kind KindOf(const CSetupObjectBase& object);

    CProtocol* m_protocol;
    std::map<std::string, ObjectSetup, std::less<>> m_map;
    std::optional<ObjectRefresh> m_refresh;
};

class Common : public Channel2Protocol {
public:
    // An answer did not come in time.
    class Timeout : public std::exception {
    };

    // The cycle of one exchange: a message is awaited, then the protocol
    // pauses for the communication delay before the next.
    class ExchangeState {
    public:
        enum State {
            WaitMessage = 18,
            Pausing = 19,
            Ready = 20,
            PauseOver = 21,  // reported for Pausing once the pause is over
        };
        explicit ExchangeState(State initial) : m_state(initial), m_pause(0) {}
        void Start(uint32_t milliseconds) { m_pause.Start(milliseconds); }
        State Get() const { return m_state == Pausing && m_pause.IsExpired() ? PauseOver : m_state; }
        void Wait() { m_state = WaitMessage; }
        void Pause()
        {
            m_pause.Restart();
            m_state = Pausing;
        }
        void SetReady() { m_state = Ready; }
        // The pause's remaining whole milliseconds plus one, 0 once over.
        int PauseRemaining() { return m_pause.GetRemaining(); }

    private:
        State m_state;
        libcpp::Timer m_pause;
    };

    Common(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode, ExchangeState::State initial);

    // Due at once when the next step ends the pause or begins an exchange;
    // during the pause when it ends; while a message is awaited as
    // AwaitedDueIn says (received bytes ask for a step of their own).
    std::chrono::milliseconds NextDeadline() override;

    const std::string& GetAddress() const { return m_address; }
    int GetExchangeState() const { return m_exchangeState.Get(); }

protected:
    // One step of the exchange cycle: while a message is awaited (Ready or
    // WaitMessage) the input is evaluated by WaitResponse; its return ends
    // the exchange as complete, Timeout and Error end it as failed (-1),
    // Incomplete lets it go on. After the pause the result is answered
    // once. Answers 0 in every other step.
    ProcessReturnValue ExchangeStep();
    // Called in Ready before the input is evaluated.
    virtual void StartExchange() {}
    // How long a step with no new input has nothing to do while a message
    // is awaited (in Ready too when starting an exchange sends nothing).
    virtual std::chrono::milliseconds AwaitedDueIn(bool ready) = 0;
    // Evaluates the input (see ExchangeStep).
    virtual void WaitResponse() = 0;
    // A malformed message ended the exchange.
    virtual void Rejected(const std::exception& /*error*/) {}
    // Clears the input, writes the message into the output buffer, tells
    // the port and waits for the answer.
    void SendMessage(const Message::MsgBase& message);
    // The input's bytes copied out at once (the caller holds its mutex); the
    // copy stays valid until the next call.
    Message::Bytes Snapshot(const Gateway::Port::Buffer& in);

    // The link address in decimal when the general block exists.
    std::string m_address;
    ExchangeState m_exchangeState;
    int m_result = 0;

private:
    std::vector<uint8_t> m_snapshot;
};

} // namespace Gateway::Protocol::Iec62056
