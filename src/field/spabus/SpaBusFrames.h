#pragma once
// The ASCII frames of a SPA-Bus master: the checksum, the pending request
// that waits to be handed to the line, and the receiver that finds, checks
// and cuts the slave's replies in the received byte stream.
//
// Pure codec: it owns fixed 512-byte buffers and no port, timer or clock.
// The receiver state persists between calls, so a reply may arrive spread
// over any number of chunks. The checksum error is logged on the logger
// given at construction (none: not logged).
#include <cstddef>
#include <cstdint>

#include "object/model/LoggerFwd.h"

namespace Gateway::Protocol::SpaBus {

// Result of the reply parser (values fixed).
enum SPABUS_EVENTS {
    SPABUS_NONE = 0,             // no reply completed in this chunk
    SPABUS_ACK = 1,              // reply letter 'A'
    SPABUS_NACK = 2,             // reply letter 'N'
    SPABUS_DATA = 3,             // reply letter 'D'
    SPABUS_SYNTAX_ERROR = 4,     // framing broken, or no reply letter
    SPABUS_CRC_ERROR = 5,        // checksum mismatch
    SPABUS_BUFFER_OVERFLOW = 6,  // the chunk does not fit the reply buffer
    SPABUS_TIMEOUT = 7,          // never from the parser: the last retry ran out
};

// Size of every frame, text and chunk buffer.
constexpr std::size_t FrameSize = 512;

// Reduces each of the length bytes of text to its low 7 bits, in place, XORs
// them and writes the result as two uppercase hexadecimal digits and a NUL.
void spabus_checksum(char* text, std::size_t length, char out[3]);

class SpaBusFrames {
public:
    explicit SpaBusFrames(const log4cxx::LoggerPtr* logger = nullptr);

    // Frames the body (from '>' through its last ':') with its checksum and
    // CR into the pending request. A body that leaves no room for them is
    // cut. Answers the frame length.
    std::size_t SetRequest(const char* body);
    bool HasPendingRequest() const { return m_pendingLength != 0; }
    const char* PendingRequest() const { return m_pending; }
    std::size_t PendingLength() const { return m_pendingLength; }

    // Hands the pending request over to out (at least FrameSize bytes) and
    // outLength (0 when none was pending), then parses the chunk. Answers
    // the result of this chunk; the last one counts when several replies or
    // errors complete in it.
    SPABUS_EVENTS Wait(const char* chunk, std::size_t length, char* out, std::size_t& outLength);

    // Consume the last reply when its result matches: the outputs (each of
    // FrameSize bytes) get the slave number (head) and the data; otherwise
    // they are emptied.
    void TakeAck(char* head);
    void TakeNack(char* head, char* data);
    void TakeData(char* head, char* data);

    // Everything back to the start: no pending request, no result, empty
    // reply buffer, hunting.
    void ResetReceiver();
    // The receiver hunts for the next reply (after an unexpected result).
    void Hunt() { m_state = 0; }
    void ClearReplyData() { m_data = ""; }

    SPABUS_EVENTS LastResult() const { return m_lastResult; }
    int ReceiverState() const { return m_state; }
    std::size_t ReplyCount() const { return m_count; }
    const char* ReplyHead() const { return m_head; }
    const char* ReplyData() const { return m_data; }

private:
    SPABUS_EVENTS Evaluate();
    void Take(SPABUS_EVENTS expected, char* head, char* data);
    void Store(char byte);
    void StoreRun(const char* bytes, std::size_t n);

    const log4cxx::LoggerPtr* m_logger;
    char m_pending[FrameSize] = {};
    std::size_t m_pendingLength = 0;
    // Two reply buffers: one collects, the other holds the last accepted
    // reply, whose head and data point into it (NUL-terminated in place).
    char m_buffers[2][FrameSize] = {};
    char* m_reply = m_buffers[0];
    char* m_accepted = m_buffers[1];
    std::size_t m_count = 0;
    int m_state = 0;
    const char* m_head = "";
    const char* m_data = "";
    SPABUS_EVENTS m_lastResult = SPABUS_NONE;
};

} // namespace Gateway::Protocol::SpaBus
