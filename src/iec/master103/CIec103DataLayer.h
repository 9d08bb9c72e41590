#pragma once
// The application layer of an IEC 60870-5-103 master. It polls one
// protection device over the unbalanced FT1.2 link layer: it interrogates
// the device after start and on every refresh request, synchronises its
// clock on request, turns the device's time-tagged indications, measurands
// and counters into input events, sends the core's digital output commands
// as general commands and turns the device's acknowledgements into command
// responses. One step per polling step; it talks to the core only through
// the stack's two event queues and finds its objects in the master tables,
// keyed by function type (bits 0-7), information number (bits 8-15) and, for
// measurands that share one address, their position (bits 24-31).
#include <cstdint>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "iec/C103Data.h"
#include "iec/CEventQueue.h"
#include "iec/CIecDataLayer.h"
#include "iec/InterrogationWatch.h"

class CIec103DataLayer : public CIecDataLayer {
public:
    // The object-address length and the link option are not used: 103
    // objects are addressed by function type and information number.
    CIec103DataLayer(CProtocol* protocol, CIecLinkLayer* linkLayer, CEventQueue* coreToProtocol,
                     CEventQueue* protocolToCore, CConfigurationEngine* masterConfiguration,
                     CConfigurationEngine* slaveConfiguration, int32_t asduAddressLength,
                     int32_t objectAddressLength, int32_t asduAddress, bool linkOption, bool timeSyncEnabled);
    ~CIec103DataLayer() override;

    // One step: -1 a failed exchange, 0 not complete (or the channel stays
    // on this device after a command), 1 an exchange completed.
    int32_t main() override;
    // The general commands the core handed over that still wait in the
    // layer's queue are refused (acknowledged, answered negatively): the
    // device is out of polling, or this side of a pair may no longer act
    // and is not stepped until it acts again, when the device must not get
    // them. So is the one in the send message that the link has not
    // written yet: it is taken back from the link too.
    void RefuseHeldCommands() override;

    // The fields of a time tag; -1 marks a field not given.
    struct STimeFields {
        int8_t year = -1;
        int8_t month = -1;
        int8_t day = -1;
        int8_t hour = -1;
        int8_t minute = -1;
        int8_t second = -1;
        int16_t milliseconds = -1;
    };

    // For tests and diagnostics.
    int32_t GetTimeCorrectionMs() const { return m_timeCorrectionMs; }
    bool IsGiRequested() const { return m_giRequested; }
    bool IsTimeSyncPending() const { return m_timeSyncPending; }
    bool IsPollingSameDevice() const { return m_pollSameDevice; }
    const STimeFields& GetLastTimeSync() const { return m_lastTimeSync; }
    const C103Data& GetTxData() const { return m_txData; }

    // The value of a 16-bit measurand (TI 3, 9, 140): bit 0 overflow, bit 1
    // error, the rest a signed fraction of full scale.
    struct SMeasurand {
        float value;
        bool overflow;
        bool invalid;
        int16_t raw;
    };
    static SMeasurand ConvertMeasurand(uint32_t element);
    // A short-circuit location (TI 4) normalised to the raw range [m, M];
    // norm false when the range is empty (m equals M after M is raised to m).
    // A location that is no number is 0 and invalid.
    struct SNormalised {
        float value;
        bool norm;
        bool overflow;
        bool invalid;
    };
    static SNormalised NormaliseLocation(float value, float rawMinimum, float rawMaximum);
    // A counter element (TI 205): bits 0-28 as a signed number, divided by a
    // divisor that is not 0 and shifted by the offset, both truncated toward
    // zero; saturated to the 32-bit range.
    static int32_t ConvertCounter(uint32_t element, float offset, float divisor);

private:
    // ---- Send side ----
    void general_procSendData();
    void RequestGI();
    void procEvent_refreshValues(const CEventQueue::CEvent& event);
    void procEvent_digitalOutputCommand(const CEventQueue::CEvent& event);
    void sendData_TimesyncCommand();
    void newTimeSyncMessage(uint8_t cause, int8_t year, int8_t month, int8_t day, int8_t hour, int8_t minute,
                            int8_t second, int16_t milliseconds);
    void newInterrogationMessage(uint8_t cause);
    void sendProtocolInitialized();
    // Whether the device counts as connected for an interrogation: the
    // protocol's status DI, or the link's communication state when the
    // protocol has none.
    bool IsDeviceConnected();
    bool IsMaster() const;
    void QueueCommandResponse(uint32_t id, uint8_t state, bool select, bool negative, bool terminated);

    // ---- Receive side ----
    int32_t general_procReceivedData();
    void procData_digitalInput(int cause);
    void procData_analogInput(int type, int cause);
    void procData_counterInput(int cause);
    void procData_digitalOutputCommand(int cause);
    void procData_interrogationCommand(int cause);
    void procData_timeSyncronisation();
    // The time tag of object index as UTC; false when the TI has none.
    bool GetObjectTimeTag(boost::posix_time::ptime& time, const C103Data& data, int32_t index, bool& timeInvalid);
    // Stores a received object's value (a CProtocol::InputValue with its
    // kind, number, value and quality filled) through the protocol in this
    // step, with the cause's flags and, unless it answers an interrogation,
    // the object's time tag.
    template <class Input>
    void storeReceived(Input& input, uint32_t object, int cause);
    void completeTimeFields(STimeFields& fields) const;

    C103Data m_rxData;
    C103Data m_txData;
    int32_t m_asduAddressLength;
    int32_t m_asduAddress;
    bool m_timeSyncEnabled;
    STimeFields m_lastTimeSync;
    bool m_protocolInitializedSent = false;
    bool m_timeSyncPending = false;
    uint32_t m_pollCount = 0;
    bool m_pollSameDevice = false;
    int32_t m_timeCorrectionMs = 0;
    bool m_linkLoggerSet = false;
    bool m_giRequested = false;
    // Our interrogation went out and the device has not begun to answer it
    // (neither an interrogated value nor the termination has come): a
    // further request meanwhile is the same interrogation.
    bool m_giAwaitingAnswer = false;
    // The outputs (core ids) whose general command went to the device and
    // has had no answer yet. A relay answers a command with its
    // acknowledgement (cause 20 or 21), with the new state as a remote
    // operation (cause 12), or with both: the first of them answers the
    // command, and anything after it is the state alone.
    std::vector<uint32_t> m_commandsAwaitingAnswer;
    // Takes the output out of m_commandsAwaitingAnswer; false when it was
    // not there.
    bool takeCommandAwaitingAnswer(uint32_t id);
    // The general command m_txData holds, and whether the link has written
    // it to the line yet (once is enough: a repetition of a frame on the
    // line is the link's own).
    struct CommandInTx {
        bool valid = false;
        uint32_t id = 0;
        uint8_t state = 0;
        bool written = false;
    };
    CommandInTx m_commandInTx;
    // Ends an interrogation that brings no answer within its bound.
    InterrogationWatch m_giWatch{WatchHost(m_protocol)};

public:
    // Milliseconds until a step of this layer has something of its own to
    // do (a message of the core to take, an ASDU to hand to the link, the
    // interrogation or clock synchronisation to build, the interrogation's
    // bound); INT64_MAX for nothing. The link layer's own waits are not in it.
    int64_t MsUntilDue();
};
