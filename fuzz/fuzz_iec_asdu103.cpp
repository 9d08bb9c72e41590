// libFuzzer target for received IEC 60870-5-103 ASDUs. The first input byte
// picks the common address length (bit 0: two octets); the rest is the ASDU.
// Every reader runs over every object the header claims (and one past), so a
// read outside the valid bytes shows under the sanitizers; the hex text of
// the log lines covers exactly the valid bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "iec/C103Data.h"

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
    const uint32_t c = (data[0] & 1) ? 2 : 1;
    ++data;
    --size;

    C103Data m;
    std::memset(m.getData(), 0xA5, C103Data::kBufferSize);
    size_t n = size < C103Data::getMaxLength() ? size : C103Data::getMaxLength();
    std::memcpy(m.getData(), data, n);
    m.setFormat(static_cast<uint32_t>(size), c);

    uint32_t count = m.getObjectCount();
    volatile uint32_t sink = static_cast<uint32_t>(m.getMessageType() + m.getMessageCause()) + m.getCommonAddress() +
                             m.hasSharedObjectAddress();
    for (uint32_t i = 0; i <= count; ++i) {
        int8_t y, mo, d, h, mi, s;
        int16_t ms;
        bool iv;
        sink = sink + m.getObjectAddress(i) + m.getObjectValue(i) + m.getObjectSupplementaryInfo(i) +
               static_cast<uint32_t>(m.getObjectTime(i, y, mo, d, h, mi, s, ms, &iv));
    }
    (void)sink;
    if (m.toHexString().size() != 3 * m.getLength())
        std::abort();
    return 0;
}
