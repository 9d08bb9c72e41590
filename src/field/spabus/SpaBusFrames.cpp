#include "field/spabus/SpaBusFrames.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include <log4cxx/logger.h>

#include "field/spabus/ByteScan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

std::size_t ValueCount(const char* data)
{
    if (data[0] == '\0')
        return 0;
    std::size_t count = 1;
    for (const char* p = data; *p; ++p)
        count += *p == '/';
    return count;
}

void spabus_checksum(char* text, std::size_t length, char out[3])
{
    // XOR and OR over the raw bytes in one pass of the same shape as a plain
    // checksum loop, so the compiler vectorises it: the XOR of the low 7 bits
    // is the low 7 bits of the XOR, and the bytes need masking in place only
    // when one of them has its top bit set.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    unsigned char sum = 0;
    unsigned char any = 0;
    for (std::size_t i = 0; i < length; ++i) {
        sum = static_cast<unsigned char>(sum ^ bytes[i]);
        any = static_cast<unsigned char>(any | bytes[i]);
    }
    if (any & 0x80) {
        for (std::size_t i = 0; i < length; ++i)
            text[i] = static_cast<char>(text[i] & 0x7F);
    }
    sum &= 0x7F;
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
    ClearReply();
    m_state = Hunting;
}

void SpaBusFrames::ClearReply()
{
    m_count = 0;
    m_sum = 0;
    m_any = 0;
}

void SpaBusFrames::StoreRun(const char* bytes, std::size_t n)
{
    // Bounded like Store.
    if (n > FrameSize - 1 - m_count)
        n = FrameSize - 1 - m_count;
    // Copied with the checksum of the stored bytes taken on the way, from
    // the chunk rather than from the freshly written reply buffer.
    const unsigned char* from = reinterpret_cast<const unsigned char*>(bytes);
    unsigned char* to = reinterpret_cast<unsigned char*>(m_reply + m_count);
    unsigned char sum = static_cast<unsigned char>(m_sum);
    unsigned char any = static_cast<unsigned char>(m_any);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char byte = from[i];
        to[i] = byte;
        sum = static_cast<unsigned char>(sum ^ byte);
        any = static_cast<unsigned char>(any | byte);
    }
    m_sum = sum;
    m_any = any;
    m_count += n;
}

void SpaBusFrames::Store(char byte)
{
    // Wait admits a chunk only while it fits behind the stored bytes; the
    // test keeps the buffer bounded whatever the caller does.
    if (m_count < FrameSize - 1) {
        m_reply[m_count++] = byte;
        m_sum ^= static_cast<unsigned char>(byte);
        m_any |= static_cast<unsigned char>(byte);
    }
}

const char* SpaBusFrames::StoreText(const char* p, const char* end)
{
#if defined(__SSE2__)
    // Sixteen bytes at a time: find the delimiters, store the block whole
    // (the bytes past a delimiter are overwritten by what comes next or lie
    // past the count) and take the checksum of the bytes before the
    // delimiter, while a block fits the reply buffer.
    static const unsigned char keep[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const __m128i ampersand = _mm_set1_epi8('&');
    const __m128i cr = _mm_set1_epi8(CR);
    __m128i sum = _mm_setzero_si128();
    __m128i any = _mm_setzero_si128();
    bool found = false;
    while (end - p >= 16 && m_count + 16 <= FrameSize - 1) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned hits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, ampersand), _mm_cmpeq_epi8(block, cr))));
        const unsigned taken = hits ? static_cast<unsigned>(__builtin_ctz(hits)) : 16u;
        const __m128i counted =
            _mm_and_si128(block, _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep + 16 - taken)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(m_reply + m_count), block);
        sum = _mm_xor_si128(sum, counted);
        any = _mm_or_si128(any, counted);
        m_count += taken;
        p += taken;
        if (hits) {
            found = true;
            break;
        }
    }
    sum = _mm_xor_si128(sum, _mm_srli_si128(sum, 8));
    any = _mm_or_si128(any, _mm_srli_si128(any, 8));
    sum = _mm_xor_si128(sum, _mm_srli_si128(sum, 4));
    any = _mm_or_si128(any, _mm_srli_si128(any, 4));
    sum = _mm_xor_si128(sum, _mm_srli_si128(sum, 2));
    any = _mm_or_si128(any, _mm_srli_si128(any, 2));
    sum = _mm_xor_si128(sum, _mm_srli_si128(sum, 1));
    any = _mm_or_si128(any, _mm_srli_si128(any, 1));
    m_sum ^= static_cast<unsigned>(_mm_cvtsi128_si32(sum)) & 0xFFu;
    m_any |= static_cast<unsigned>(_mm_cvtsi128_si32(any)) & 0xFFu;
    if (found)
        return p;
#endif
    const char* stop = FindEither(p, end, '&', CR);
    StoreRun(p, static_cast<std::size_t>(stop - p));
    return stop;
}

void SpaBusFrames::Expect(const char* head, std::size_t values)
{
    std::size_t n = std::strlen(head);
    if (n >= sizeof m_expectedHead)
        n = sizeof m_expectedHead - 1;
    std::memcpy(m_expectedHead, head, n);
    m_expectedHead[n] = '\0';
    m_expectedValues = values;
}

bool SpaBusFrames::AnswersRequest(SPABUS_EVENTS result) const
{
    if (m_expectedHead[0] != '\0' && std::strcmp(m_candidateHead, m_expectedHead) != 0)
        return false;
    return result != SPABUS_DATA || m_expectedValues == 0 || m_candidateData[0] == '\0' ||
           ValueCount(m_candidateData) == m_expectedValues;
}

void SpaBusFrames::Accept()
{
    m_head = m_candidateHead;
    m_data = m_candidateData;
    std::swap(m_reply, m_accepted);
}

SPABUS_EVENTS SpaBusFrames::Wait(const char* chunk, std::size_t length, char* out, std::size_t& outLength)
{
    outLength = 0;
    if (m_pendingLength != 0) {
        std::memcpy(out, m_pending, m_pendingLength);
        outLength = m_pendingLength;
        m_pendingLength = 0;
        ClearReply();
    }
    if (length == 0)
        return SPABUS_NONE;
    if (length >= FrameSize - m_count) {
        ClearReply();
        m_lastResult = SPABUS_BUFFER_OVERFLOW;
        return SPABUS_BUFFER_OVERFLOW;
    }

    SPABUS_EVENTS result = SPABUS_NONE;
    // The reply that answers the request has come in this chunk; what
    // completes after it is counted and dropped.
    bool answered = false;
    unsigned dropped = 0;
    const char* p = chunk;
    const char* const end = chunk + length;
    // Each state takes as many bytes as it can at once: the hunt and the
    // reply text are found sixteen bytes at a time and stored as runs, only the few bytes
    // of a line ending are looked at one by one.
    int state = m_state;
    while (p < end) {
        switch (state) {
        case Hunting: {
            // Every byte while hunting empties the reply buffer; the next LF
            // is the only one that changes the state.
            ClearReply();
            const char* lf = FindEither(p, end, LF, LF);
            if (lf == end) {
                p = end;
                break;
            }
            if (lf == chunk || lf[-1] != CR)
                state = ExpectStart;
            p = lf + 1;
            break;
        }
        case ExpectStart:
            if (*p == '<') {
                Store(*p);
                state = InReply;
            } else {
                state = Hunting;
            }
            ++p;
            break;
        case InReply: {
            // The run up to the next '&' or CR is stored at once.
            p = StoreText(p, end);
            if (p == end) {
                // The reply goes on in the next chunk.
                break;
            }
            state = *p == '&' ? AfterAmpersand : AfterCr;
            ++p;
            break;
        }
        case AfterAmpersand:
        case AfterAmpersandCr:
            if (*p == (state == AfterAmpersand ? CR : LF)) {
                state = state == AfterAmpersand ? AfterAmpersandCr : InReply;
            } else if (answered) {
                ++dropped;
            } else {
                result = SPABUS_SYNTAX_ERROR;
            }
            ++p;
            break;
        case AfterCr: {
            const SPABUS_EVENTS evaluated = *p == LF ? Evaluate() : SPABUS_SYNTAX_ERROR;
            if (evaluated != SPABUS_NONE && answered) {
                ++dropped;
            } else if (evaluated == SPABUS_ACK || evaluated == SPABUS_NACK || evaluated == SPABUS_DATA) {
                Accept();
                result = evaluated;
                answered = AnswersRequest(evaluated);
            } else if (evaluated != SPABUS_NONE) {
                result = evaluated;
            }
            state = Hunting;
            ++p;
            break;
        }
        default:
            state = Hunting;
            ++p;
            break;
        }
    }
    m_state = state;
    if (result != SPABUS_NONE)
        m_lastResult = result;
    if (dropped && m_logger && *m_logger) {
        const log4cxx::LoggerPtr& logger = *m_logger;
        if (dropped <= m_repeats)
            LOG4CXX_DEBUG(logger, "SPA-Bus: " << dropped << " more replies after the answer to the request dropped");
        else
            LOG4CXX_WARN(logger, "SPA-Bus: " << dropped << " more replies after the answer to the request dropped");
    }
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

    // The checksum of the bytes before the checksum field: the running one
    // of everything stored without the field's two bytes. Only a reply with
    // a byte whose top bit is set takes the full pass, which also masks its
    // text in place.
    char sum[3];
    if (m_any & 0x80) {
        spabus_checksum(m_reply, n - 2, sum);
    } else {
        static const char digits[] = "0123456789ABCDEF";
        const unsigned x = (m_sum ^ static_cast<unsigned char>(m_reply[n - 2]) ^
                            static_cast<unsigned char>(m_reply[n - 1])) & 0x7Fu;
        sum[0] = digits[x >> 4];
        sum[1] = digits[x & 0x0F];
        sum[2] = '\0';
    }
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
    m_candidateData = m_reply[letter + 1] == ':' ? m_reply + letter + 2 : "";
    m_reply[letter] = '\0';
    m_candidateHead = m_reply + 1;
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
