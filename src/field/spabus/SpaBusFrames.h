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

// The number of '/'-separated values of a reply's data; 0 for empty data.
std::size_t ValueCount(const char* data);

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

    // The reply that answers the request in progress: from this slave
    // number (empty: any) with this many values when it carries data (0:
    // any number).
    void Expect(const char* head, std::size_t values);

    // Hands the pending request over to out (at least FrameSize bytes) and
    // outLength (0 when none was pending), then parses the chunk. Answers
    // the result of this chunk. When several replies or errors complete in
    // it, the first reply that answers the request counts and whatever
    // completes after it is dropped (one warning per chunk); without such a
    // reply the last one counts.
    SPABUS_EVENTS Wait(const char* chunk, std::size_t length, char* out, std::size_t& outLength);
    // How many times the open request went out beyond the first: the
    // replies to those repeats are expected, so dropping as many as that
    // after the answer is logged at debug level, not as a warning.
    void SetRepeats(unsigned repeats) { m_repeats = repeats; }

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
    // Checks and cuts the collected reply in place; a reply (ACK, NACK or
    // DATA) leaves its head and data in m_candidateHead and m_candidateData.
    SPABUS_EVENTS Evaluate();
    // The collected reply becomes the last accepted one.
    void Accept();
    bool AnswersRequest(SPABUS_EVENTS result) const;
    void Take(SPABUS_EVENTS expected, char* head, char* data);
    void Store(char byte);
    void StoreRun(const char* bytes, std::size_t n);
    void ClearReply();
    // Stores the reply text from p up to the next '&' or CR and answers
    // where it stopped (end: the text goes on in the next chunk).
    const char* StoreText(const char* p, const char* end);

    const log4cxx::LoggerPtr* m_logger;
    unsigned m_repeats = 0;
    char m_pending[FrameSize] = {};
    std::size_t m_pendingLength = 0;
    // Two reply buffers: one collects, the other holds the last accepted
    // reply, whose head and data point into it (NUL-terminated in place).
    char m_buffers[2][FrameSize] = {};
    char* m_reply = m_buffers[0];
    char* m_accepted = m_buffers[1];
    std::size_t m_count = 0;
    // XOR and OR of the m_count stored bytes (in the low 8 bits; words, so
    // that each is stored and loaded whole).
    unsigned m_sum = 0;
    unsigned m_any = 0;
    int m_state = 0;
    const char* m_head = "";
    const char* m_data = "";
    const char* m_candidateHead = "";
    const char* m_candidateData = "";
    char m_expectedHead[16] = {};
    std::size_t m_expectedValues = 0;
    SPABUS_EVENTS m_lastResult = SPABUS_NONE;
};

} // namespace Gateway::Protocol::SpaBus
