#pragma once
// The SPA-Bus master of one slave device on a serial line. It reads the
// slave's digital, analog and counter objects with read requests (up to 15
// consecutive objects per request), drains the slave's event buffer between
// value reads and turns its events into time-tagged digital inputs, clears
// the slave's status after a reset, sends digital-output commands as write
// requests, and retries lost requests. An instance whose link address is 255
// polls no slave: it broadcasts the local time to address "900" every ten
// seconds.
//
// Each Process step reads what the port received, lets a pending command
// through, runs one step of the state machine, hands at most one frame to
// the port once the communication delay allows, and answers the channel.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "database/table/DatabaseRecords.h"
#include "field/spabus/SpaBusFrames.h"
#include "protocol/Channel2Protocol.h"
#include "protocol/ObjectRefresh.h"
#include "system/time/Timer.h"

// One DI, AI or counter object of the slave.
struct SpaBusObject {
    enum Kind { DI = 1, AI = 2, CN = 3 };

    uint32_t objectIndex = 0;   // protocol object index for the value operations
    std::string channel;        // "%d" of the object address
    std::string category;       // one letter
    std::string dataNumber;     // "%d" of the link's master address
    std::string onEvent, offEvent, medEvent, errorEvent;  // DI event code texts; empty = none
    int kind = DI;
    float rawMin = 0.0f, rawMax = 0.0f;  // AI raw range
    bool doublePoint = false;
    bool fallback = false;
};

// The polled slave.
struct SpaBusSlave {
    char address[Gateway::Protocol::SpaBus::FrameSize] = {};
    std::vector<SpaBusObject> objects;
    int state = 0;
    uint32_t currentObject = 0;
    bool clearStatusNeeded = false;
    bool giPending = false;
    char eventCategory[2] = {'L', '\0'};
    char answerHead[Gateway::Protocol::SpaBus::FrameSize] = {};
    char answerData[Gateway::Protocol::SpaBus::FrameSize] = {};
    char lastEventData[Gateway::Protocol::SpaBus::FrameSize] = {};
};

class SpaBusMasterProtocol : public Channel2Protocol {
public:
    enum State {
        SPA_FAILED = 1,
        SPA_CYCLE_START = 2,
        SPA_POLL = 3,
        SPA_WAIT_VALUES = 4,
        SPA_EVENTS_START = 5,
        SPA_EVENTS_READ = 6,
        SPA_WAIT_EVENTS = 7,
        SPA_CLEAR_STATUS = 8,
        SPA_WAIT_CLEAR_STATUS = 9,
        SPA_SYNC_START = 10,
        SPA_SYNC_ARM = 11,
        SPA_SYNC_IDLE = 12,
        SPA_COMMAND_SEND = 13,
        SPA_WAIT_COMMAND = 14,
        SPA_SYNC_WAIT = 15,
    };

    // Event number and channel number of a configured event pair.
    using EventPair = std::pair<uint32_t, uint32_t>;
    using PairTable = std::map<uint32_t, EventPair>;

    // deviceNode: the device element with the "Protocol" and "Objects"
    // elements. Throws when a DI's "Address" element lacks an event
    // attribute or holds a malformed event pair.
    SpaBusMasterProtocol(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode);
    ~SpaBusMasterProtocol() override;

    uint32_t GetProtocolKind() const override { return KIND_SPABUS; }
    ProcessReturnValue Process() override;
    // Due at once in a step that changes state or hands a frame over, and
    // while a command waits; otherwise when the communication delay lets the
    // waiting frame go, the reply timer runs out (a retry or the timeout) or,
    // for the time broadcaster, its next broadcast is due.
    std::chrono::milliseconds NextDeadline() override;

    // The time text "yy-mm-dd hh.mm;ss.mmm" of a local time (out: at least
    // 22 bytes).
    static void spabus_writeTime(const boost::posix_time::ptime& localTime, char* out);

    // ---- Inspection ----
    const SpaBusSlave& GetSlave() const { return m_slave; }
    uint32_t GetSubVersion() const { return m_subVersion; }
    uint16_t GetMultiReadCount() const { return m_multiReadCount; }
    const PairTable& GetPairTable(int attribute) const { return m_pairs[attribute]; }
    const std::map<uint32_t, uint32_t>& GetDoTable() const { return m_doTable; }
    const std::map<uint32_t, EventPair>& GetDoOnOffTable() const { return m_doOnOff; }
    bool spabus_isPolled(uint32_t position) const;
    const Gateway::Protocol::SpaBus::SpaBusFrames& GetFrames() const { return m_frames; }

    // Builders of the requests into the pending request (dataNumber,
    // channel: null for none).
    void spabus_readRequest(const char* slave, const char* channel, const char* category, const char* dataNumber);
    void spabus_writeRequest(const char* slave, const char* channel, const char* category, const char* data);

private:
    // One command of the mailbox.
    struct Command {
        std::string slave, channel, categoryAndNumber, data;
        uint32_t objectIndex = 0;
        uint8_t value = 0;
    };

    void ReadSetup(const SetupNode& deviceNode);
    void AddDigitalOutputs(const std::vector<SetupNode>& elements);
    void AddDigitalInput(const SetupNode& element, uint32_t position);
    void ReadEventCodePair(const std::string& text, uint32_t object, uint32_t ownChannel, PairTable& table);

    void Receive();
    void PollStep(bool& done);
    Gateway::Protocol::SpaBus::SPABUS_EVENTS WaitStep();
    // Why the last reply (r) does not answer the request in progress; null
    // when it does.
    const char* Mismatch(Gateway::Protocol::SpaBus::SPABUS_EVENTS r) const;
    void DropReply(const char* why);
    void HandleReply(Gateway::Protocol::SpaBus::SPABUS_EVENTS r, bool& done);
    void ValueReply();
    void EventReply(bool& done);
    void StoreEvent(const char* eventText, const boost::posix_time::ptime& time);
    boost::posix_time::ptime EventTime(long seconds, long milliseconds) const;
    void SyncIdle(bool& done);
    void Pacing();
    void Failed(bool& done);
    // The end of the object list: event reading follows.
    void CycleEnd(bool& done);
    // Each object's quality follows its own value read: a read that keeps
    // failing makes its objects not topical, a refused one (N) invalid; a
    // value stored clears both.
    void ValueReadFailed();
    void ValueReadRefused();
    void ObjectRead(const SpaBusObject& object);
    static ObjectRefresh::Kind RefreshKind(const SpaBusObject& object);
    void FinishCommand(bool confirmed);

    void spabus_digitalOutputCommand(const Database::SDigitalOutputCommand& command, uint32_t index);
    bool spabus_isMappedEvent(uint32_t event, uint32_t channel) const;
    int spabus_mappedEventState(uint32_t event, uint32_t channel, uint32_t object) const;

    std::string Slave() const { return m_slave.address; }

    Gateway::Protocol::SpaBus::SpaBusFrames m_frames;
    SpaBusSlave m_slave;
    uint32_t m_subVersion = 9;
    uint16_t m_multiReadCount = 0;
    // onEvent, offEvent, medEvent, errorEvent.
    PairTable m_pairs[4];
    std::map<uint32_t, uint32_t> m_doTable;
    std::map<uint32_t, EventPair> m_doOnOff;

    libcpp::Timer m_replyTimer;
    libcpp::Timer m_oneSecondTimer;
    libcpp::Timer m_tenSecondTimer;
    libcpp::Timer m_delayTimer;
    bool m_longTimeSync = true;
    // The time broadcaster has reported its first completed step (the
    // channel marks it connected then).
    bool m_idleReported = false;

    uint8_t m_interleave = 0;
    bool m_backup = false;
    char m_chunk[Gateway::Protocol::SpaBus::FrameSize] = {};
    std::size_t m_chunkLength = 0;
    char m_tx[Gateway::Protocol::SpaBus::FrameSize] = {};
    std::size_t m_txLength = 0;
    char m_delayed[Gateway::Protocol::SpaBus::FrameSize] = {};
    std::size_t m_delayedLength = 0;
    char m_lastSent[Gateway::Protocol::SpaBus::FrameSize] = {};
    std::size_t m_lastSentLength = 0;
    char m_lastSentText[Gateway::Protocol::SpaBus::FrameSize] = {};
    unsigned m_retries = 0;
    bool m_awaitingReply = false;
    // How often the request in progress went out, and how many of those
    // sends of the last answered request may still be answered: the next
    // request waits until they are or the reply time of the last send is
    // over, since nothing in a reply tells which send it answers.
    unsigned m_sends = 0;
    unsigned m_lateAnswers = 0;
    // An exchange that ended while such a send may still be answered: its
    // result, reported once that send's reply time is over (until then the
    // line stays with this relay). PROCESS_NOTHING_COMPLETED: none held.
    ProcessReturnValue m_exchangeEnd = PROCESS_NOTHING_COMPLETED;
    // Replies dropped since the last reply that answered its request (one
    // warning per burst).
    unsigned m_droppedReplies = 0;

    ObjectRefresh m_refresh{*this};
    // The objects of the value read in progress.
    std::size_t m_readFirst = 0;
    std::size_t m_readCount = 0;
    // A value read failed: after the event read the cycle goes on behind it.
    bool m_resumeCycle = false;
    // The present cycle began at the first object.
    bool m_cycleFromStart = false;

    bool m_mailboxFull = false;
    Command m_mailbox;
    Command m_active;
};
