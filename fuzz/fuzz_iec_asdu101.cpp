// libFuzzer target for received IEC 60870-5-101/104 ASDUs. The first input
// byte picks the field lengths (bit 0: two-octet cause, bit 1: two-octet
// common address, bits 2-3: object address of 1, 2 or 3 octets); the rest is
// the ASDU as the link layer hands it over.
//
// Every reader runs over every object the header claims (and one past), so a
// read outside the valid bytes shows under the sanitizers. A well-formed ASDU
// whose type is accepted is rebuilt object by object from what was read and
// must give the same bytes back (for its objects and header; the SQ form
// keeps one address).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "iec/C101Data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
        log4cxx::Logger::getLogger("NErrorLogger")->setLevel(log4cxx::Level::getOff());
        return true;
    }();
    (void)quiet;
    if (size < 1)
        return 0;
    const uint8_t o = data[0] & 1;
    const uint32_t c = (data[0] & 2) ? 2 : 1;
    const int32_t a = 1 + ((data[0] >> 2) & 3) % 3;
    ++data;
    --size;

    C101Data m;
    // Stale bytes beyond the ASDU must never be read as its own.
    std::memset(m.getData(), 0xA5, C101Data::getMaxLength());
    size_t n = size < C101Data::getMaxLength() ? size : C101Data::getMaxLength();
    std::memcpy(m.getData(), data, n);
    m.setFormat(static_cast<uint32_t>(size), o, c, a);

    uint32_t count = m.getObjectCount();
    volatile uint32_t sink = m.getMessageType() + m.getMessageCause() + m.getCommonAddress() +
                             m.getOriginatorAddress() + m.isEventMessage() + m.isClass1Message();
    for (uint32_t i = 0; i <= count; ++i) {
        uint8_t y, mo, d, h, mi, s;
        uint16_t ms;
        bool iv;
        sink = sink + m.getObjectAddress(i) + m.getObjectValue(i) + m.getObjectQuality(i) +
               static_cast<uint32_t>(m.getObjectTime(i, y, mo, d, h, mi, s, ms, iv));
        if (i < count && ms != C101Data::kNoMillisecond && ms >= 1000)
            std::abort();
    }
    (void)sink;

    if (!m.isWellFormed() || m.getMessageType() == 0 || count == 0 || m.getLength() > m.getSendLimit())
        return 0;
    // Rebuild: same header, same objects.
    C101Data r;
    uint8_t expect[C101Data::kBufferSize];
    std::memcpy(expect, m.getData(), m.getLength());
    const uint8_t* in = m.getData();
    r.newMessage(in[0], m.isSequence(), o, in[2], m.getCommonAddress(), c, a, o ? in[3] : 0);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t y, mo, d, h, mi, s;
        uint16_t ms;
        bool iv;
        m.getObjectTime(i, y, mo, d, h, mi, s, ms, iv);
        uint32_t at = m.getObjectOffset(i) + m.getValueLength() + m.getQualityLength();
        bool ivBit = false;
        if (m.getTimeTagLength()) {
            // The IV bit as sent (the decoder also calls a time out of range
            // invalid); reserved bits, SU and the day of week are written 0.
            ivBit = (in[at + 2] & 0x80) != 0;
            expect[at + 2] &= 0xBF;
            if (m.getTimeTagLength() == 7) {
                expect[at + 3] &= 0x1F;
                expect[at + 4] &= 0x1F;
                expect[at + 5] &= 0x0F;
                expect[at + 6] &= 0x7F;
            }
        }
        if (!r.addObject(m.getObjectAddress(i), m.getObjectValue(i), m.getObjectQuality(i), y, mo, d, h, mi, s, ms,
                         ivBit))
            std::abort();
    }
    if (r.getLength() > m.getLength() || std::memcmp(r.getData(), expect, r.getLength()) != 0)
        std::abort();
    return 0;
}
