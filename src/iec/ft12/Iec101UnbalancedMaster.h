#pragma once
// The primary station of unbalanced IEC 60870-5-101 (and of -103) on FT1.2
// frames: requests the secondary station's link status, resets its link
// (for -103 the frame count bit only), then polls it for class 1 data while
// it signals access demand (ACD) and for class 2 data otherwise, and sends
// user data with SEND/CONFIRM, or SEND/NO REPLY to a broadcast address.
// One step per call; the state and the waits follow the table below.
#include <cstdint>

#include "iec/ft12/Ft12.h"
#include "iec/link104/LinkConnection.h"
#include "system/time/Timer.h"

namespace Iec {

struct UnbalancedMasterConfig {
    uint32_t linkAddress = 1;
    uint32_t linkAddressLength = 1;
    uint32_t communicationDelayMs = 0;  // pause between exchanges
    bool is103 = false;
};

class Iec101UnbalancedMaster {
public:
    enum State : int32_t {
        STATE_REQUEST_STATUS = 0,
        STATE_WAIT_STATUS = 1,
        STATE_STATUS_DONE = 2,
        STATE_RESET_LINK = 3,
        STATE_WAIT_RESET = 4,
        STATE_LINK_READY = 5,
        STATE_SEND = 6,
        STATE_WAIT_ANSWER = 7,
        STATE_ANSWER_DONE = 8,
        STATE_DELAY = 9,
        STATE_START_DELAY = 10,
    };

    // A link-address length other than 1 or 2 is refused with a warning and
    // 1 stands in.
    Iec101UnbalancedMaster(LinkHost& host, LinkConnection& connection, UnbalancedMasterConfig config);

    LinkResult Step(int32_t resetRequest, uint8_t* rxAsdu, uint32_t* rxAsduLength, uint32_t rxAsduCapacity,
                    const uint8_t* txAsdu, uint32_t txAsduLength);
    bool IsTransmitPending() const { return m_sendLength != 0; }
    // User-data frames written to the line since the link was made; a
    // repetition counts again.
    uint64_t UserDataWrites() const { return m_userDataWrites; }
    // Drops the ASDU the link took and has not written yet (it waits behind
    // a poll, a link reset or the pause between exchanges): none of its
    // octets reach the line. One already written stays for its answer.
    // Nothing of the frame count bit's sequence changes: the bit toggles
    // only with a frame that goes out. True when an ASDU was dropped.
    bool DropUnwrittenAsdu();
    bool IsBroadcastAddress() const;
    int32_t GetState() const { return m_state; }
    const UnbalancedMasterConfig& GetConfig() const { return m_config; }

    static const char* PrimaryName(uint8_t function);
    static const char* SecondaryName(uint8_t function);

private:
    enum class Answer { Timeout = 0, Nothing = 1, Fixed = 2, Variable = 3, Single = 4 };

    void ResetLink();
    void SetState(int32_t state);
    LinkResult RequestStatus();
    LinkResult WaitStatus();
    LinkResult SendReset();
    LinkResult WaitReset();
    LinkResult SendRequest();
    LinkResult WaitMessage(uint8_t* rxAsdu, uint32_t* rxAsduLength, uint32_t rxAsduCapacity);
    Answer ReceiveAnswer();
    // Whether a secondary frame of the station can answer the request the
    // master waits for: a status of link only a status request, and a
    // status request nothing else.
    bool FitsRequest(const Ft12::Frame& f) const;
    void SendFixed(uint8_t function);
    void SendVariable(const uint8_t* asdu, uint32_t length);

    LinkHost& m_host;
    LinkConnection& m_connection;
    UnbalancedMasterConfig m_config;
    log4cxx::LoggerPtr m_logger;

    int32_t m_state = STATE_REQUEST_STATUS;
    bool m_requestClass1 = false;
    uint8_t m_sendData[256] = {};
    uint32_t m_sendLength = 0;
    // The ASDU held in m_sendData has gone out at least once.
    bool m_sendWritten = false;
    uint64_t m_userDataWrites = 0;
    bool m_requestPending = false;
    bool m_userDataSent = false;
    bool m_fcvSent = false;
    bool m_answerReceived = false;
    int32_t m_fcb = 0;
    bool m_acd = false;
    int32_t m_nextState = STATE_REQUEST_STATUS;
    libcpp::Timer m_delayTimer;
    bool m_resetNeeded = true;
    // The port was found closed: the receive timer runs the polling timeout
    // that makes its closure a failed exchange.
    bool m_portClosed = false;
    // The answer found by the last ReceiveAnswer.
    Ft12::Frame m_answer;

public:
    // Milliseconds until a step does anything (sends a request, gives up
    // waiting for the answer, ends its pause between exchanges), given the
    // receive timer's remaining milliseconds (0: run out); 0 when the next
    // step does. Octets received later ask for a step of their own.
    int64_t MsUntilDue(int64_t receiveRemainingMs);
};

} // namespace Iec
