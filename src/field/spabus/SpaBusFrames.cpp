#include "field/spabus/SpaBusFrames.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include <log4cxx/logger.h>

namespace Gateway::Protocol::SpaBus {

namespace {

constexpr char CR = 13;
constexpr char LF = 10;

// Receiver states.
enum : int {
    Hunting = 0,
    ExpectStart = 1,
    InReply = 2,
    AfterAmpersand = 3,
    AfterAmpersandCr = 4,
    AfterCr = 5,
};

// Copies at most FrameSize - 1 bytes of a NUL-terminated text.
void CopyText(char* out, const char* text)
{
    std::size_t n = std::strlen(text);
    if (n >= FrameSize)
        n = FrameSize - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

} // namespace

void spabus_checksum(char* text, std::size_t length, char out[3])
{
    unsigned sum = 0;
    for (std::size_t i = 0; i < length; ++i) {
        text[i] = static_cast<char>(text[i] & 0x7F);
        sum ^= static_cast<unsigned char>(text[i]);
    }
    static const char digits[] = "0123456789ABCDEF";
    out[0] = digits[(sum >> 4) & 0x0F];
    out[1] = digits[sum & 0x0F];
    out[2] = '\0';
}

SpaBusFrames::SpaBusFrames(const log4cxx::LoggerPtr* logger) : m_logger(logger) {}

std::size_t SpaBusFrames::SetRequest(const char* body)
{
    std::size_t n = std::strlen(body);
    // Room for the checksum, the CR and a closing NUL.
    if (n > FrameSize - 4)
        n = FrameSize - 4;
    std::memcpy(m_pending, body, n);
    char sum[3];
    spabus_checksum(m_pending, n, sum);
    m_pending[n] = sum[0];
    m_pending[n + 1] = sum[1];
    m_pending[n + 2] = CR;
    m_pending[n + 3] = '\0';
    m_pendingLength = n + 3;
    return m_pendingLength;
}

void SpaBusFrames::ResetReceiver()
{
    m_pendingLength = 0;
    m_lastResult = SPABUS_NONE;
    m_count = 0;
    m_state = Hunting;
}

void SpaBusFrames::StoreRun(const char* bytes, std::size_t n)
{
    // Bounded like Store.
    if (n > FrameSize - 1 - m_count)
        n = FrameSize - 1 - m_count;
    std::memcpy(m_reply + m_count, bytes, n);
    m_count += n;
}

void SpaBusFrames::Store(char byte)
{
    // Wait admits a chunk only while it fits behind the stored bytes; the
    // test keeps the buffer bounded whatever the caller does.
    if (m_count < FrameSize - 1)
        m_reply[m_count++] = byte;
}

SPABUS_EVENTS SpaBusFrames::Wait(const char* chunk, std::size_t length, char* out, std::size_t& outLength)
{
    outLength = 0;
    if (m_pendingLength != 0) {
        std::memcpy(out, m_pending, m_pendingLength);
        outLength = m_pendingLength;
        m_pendingLength = 0;
        m_count = 0;
    }
    if (length == 0)
        return SPABUS_NONE;
    if (length >= FrameSize - m_count) {
        m_count = 0;
        m_lastResult = SPABUS_BUFFER_OVERFLOW;
        return SPABUS_BUFFER_OVERFLOW;
    }

    SPABUS_EVENTS result = SPABUS_NONE;
    const char* const end = chunk + length;
    // The next '&' at or after the reading position (end: none; null: not
    // looked for yet), looked for once per chunk rather than once per reply.
    const char* ampersand = nullptr;
    for (std::size_t i = 0; i < length; ++i) {
        const char byte = chunk[i];
        switch (m_state) {
        case Hunting: {
            // Every byte while hunting empties the reply buffer; the next LF
            // is the only one that changes the state.
            m_count = 0;
            const void* lf = std::memchr(chunk + i, LF, length - i);
            if (!lf) {
                i = length;
                break;
            }
            i = static_cast<std::size_t>(static_cast<const char*>(lf) - chunk);
            if (i == 0 || chunk[i - 1] != CR)
                m_state = ExpectStart;
            break;
        }
        case ExpectStart:
            if (byte == '<') {
                Store(byte);
                m_state = InReply;
            } else {
                m_state = Hunting;
            }
            break;
        case InReply: {
            // The run up to the next '&' or CR is stored at once.
            if (!ampersand || (ampersand != end && ampersand < chunk + i)) {
                const void* found = std::memchr(chunk + i, '&', length - i);
                ampersand = found ? static_cast<const char*>(found) : end;
            }
            const void* cr = std::memchr(chunk + i, CR, static_cast<std::size_t>(ampersand - (chunk + i)));
            const char* stop = cr ? static_cast<const char*>(cr) : ampersand;
            const std::size_t run = static_cast<std::size_t>(stop - (chunk + i));
            StoreRun(chunk + i, run);
            i += run;
            if (i == length) {
                // The reply goes on in the next chunk.
                break;
            }
            m_state = chunk[i] == '&' ? AfterAmpersand : AfterCr;
            break;
        }
        case AfterAmpersand:
            if (byte == CR)
                m_state = AfterAmpersandCr;
            else
                result = SPABUS_SYNTAX_ERROR;
            break;
        case AfterAmpersandCr:
            if (byte == LF)
                m_state = InReply;
            else
                result = SPABUS_SYNTAX_ERROR;
            break;
        case AfterCr:
            if (byte == LF) {
                const SPABUS_EVENTS evaluated = Evaluate();
                if (evaluated != SPABUS_NONE)
                    result = evaluated;
            } else {
                result = SPABUS_SYNTAX_ERROR;
            }
            m_state = Hunting;
            break;
        default:
            m_state = Hunting;
            break;
        }
    }
    if (result != SPABUS_NONE)
        m_lastResult = result;
    return result;
}

SPABUS_EVENTS SpaBusFrames::Evaluate()
{
    const std::size_t n = m_count;
    // A checksum field holding an 'X' marks a reply to be ignored.
    if ((n >= 1 && m_reply[n - 1] == 'X') || (n >= 2 && m_reply[n - 2] == 'X'))
        return SPABUS_NONE;
    // '<', the closing ':' and two checksum characters at the least; a
    // shorter reply has no checksum field to check or cut.
    if (n < 4)
        return SPABUS_SYNTAX_ERROR;

    char sum[3];
    spabus_checksum(m_reply, n - 2, sum);
    if (sum[0] != m_reply[n - 2] || sum[1] != m_reply[n - 1]) {
        if (m_logger && *m_logger) {
            const log4cxx::LoggerPtr& logger = *m_logger;
            LOG4CXX_ERROR(logger, "SPA-Bus: crc error " << sum[0] << sum[1] << " != " << m_reply[n - 2]
                                                        << m_reply[n - 1]);
        }
        return SPABUS_CRC_ERROR;
    }

    // The closing ':' ends the text; the first reply letter after '<'
    // decides the result and ends the head.
    m_reply[n - 3] = '\0';
    std::size_t letter = 1;
    while (letter < n - 3 && m_reply[letter] != 'D' && m_reply[letter] != 'N' && m_reply[letter] != 'A')
        ++letter;
    if (letter >= n - 3)
        return SPABUS_SYNTAX_ERROR;
    const char kind = m_reply[letter];
    const SPABUS_EVENTS result = kind == 'D' ? SPABUS_DATA : kind == 'N' ? SPABUS_NACK : SPABUS_ACK;
    m_data = m_reply[letter + 1] == ':' ? m_reply + letter + 2 : "";
    m_reply[letter] = '\0';
    m_head = m_reply + 1;
    std::swap(m_reply, m_accepted);
    return result;
}

void SpaBusFrames::TakeAck(char* head)
{
    head[0] = '\0';
    if (m_lastResult != SPABUS_ACK)
        return;
    m_lastResult = SPABUS_NONE;
    CopyText(head, m_head);
    m_head = "";
    m_data = "";
}

void SpaBusFrames::TakeNack(char* head, char* data)
{
    Take(SPABUS_NACK, head, data);
}

void SpaBusFrames::TakeData(char* head, char* data)
{
    Take(SPABUS_DATA, head, data);
}

void SpaBusFrames::Take(SPABUS_EVENTS expected, char* head, char* data)
{
    head[0] = '\0';
    data[0] = '\0';
    if (m_lastResult != expected)
        return;
    m_lastResult = SPABUS_NONE;
    CopyText(head, m_head);
    CopyText(data, m_data);
    m_head = "";
    m_data = "";
}

} // namespace Gateway::Protocol::SpaBus
