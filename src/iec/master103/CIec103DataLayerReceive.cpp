// The receive side of the IEC 60870-5-103 master: the common-address check,
// the dispatch by type and cause, and the handlers that store the device's
// indications, measurands and counters through the protocol in the step that
// received them, and turn its command acknowledgements and clock into events
// for the core.

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <log4cxx/logger.h>

#include "object/FractionalMilliseconds.h"
#include "iec/CConfigurationTable.h"
#include "iec/master103/CIec103DataLayer.h"
#include "iec/master103/Iec103Types.h"
#include "protocol/CProtocol.h"
#include "system/time/DateTime.h"

namespace pt = boost::posix_time;

namespace {

// These are causes of received ASDUs; 20 is also the cause Iec103Types sends with a command, but
// here it marks the device's positive answer.
constexpr int kCauseSpontaneous = 1;
constexpr int kCauseInterrogation = 9;
constexpr int kCauseTerminationGi = 10;
constexpr int kCauseRemoteOperation = 12;
constexpr int kCauseCommandPositive = 20;
constexpr int kCauseCommandNegative = 21;

// A float truncated toward zero into the 32-bit range (NaN gives 0).
int64_t TruncateSaturated(double value)
{
    // NaN fails both comparisons below and would reach the integer cast, which is undefined for
    // it.
    if (std::isnan(value))
        return 0;
    // 3e9 gives 2147483647, -3e9 gives -2147483648 and -2.7 gives -2.
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int64_t>(std::trunc(value));
}

// Copies the bits, since reading them through a float pointer would break the aliasing rules.
// 0x3F800000 gives 1.0.
float FloatOfBits(uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

const log4cxx::LoggerPtr& MeasurandLogger()
{
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("IEC103Data");
    return logger;
}

} // namespace

// Answers 1 once a handler has been called, even if that handler found no configured object, and 0
// for a foreign address or a type without a handler.
int32_t CIec103DataLayer::general_procReceivedData()
{
    // A configured address of 255 switches the check off, so any common address is taken.
    if (m_asduAddress != 255 && m_rxData.getCommonAddress() != static_cast<uint32_t>(m_asduAddress))
        return 0;
    const int type = m_rxData.getMessageType();
    const int cause = m_rxData.getMessageCause();
    // The device has begun to answer our interrogation (or ends it).
    if (cause == kCauseInterrogation || type == 8) {
        // This comes before the type lookup, so an ASDU with cause 9 counts as an answer even when
        // its type is not in the table.
        m_giAwaitingAnswer = false;
        m_giWatch.Answered();
    }
    const Iec103Types::Type* row = Iec103Types::FindMonitor(static_cast<uint8_t>(type));
    if (row == nullptr)
        return 0;
    switch (row->handler) {
    case Iec103Types::Handler::Indication:
        // Causes 20 and 21 only settle a command and store no input. Cause 12 does both, the
        // command's answer first.
        if (cause == kCauseCommandPositive || cause == kCauseCommandNegative) {
            procData_digitalOutputCommand(cause);
        } else if (cause == kCauseRemoteOperation) {
            procData_digitalOutputCommand(cause);
            procData_digitalInput(cause);
        } else {
            procData_digitalInput(cause);
        }
        return 1;
    case Iec103Types::Handler::Measurand:
        procData_analogInput(type, cause);
        return 1;
    case Iec103Types::Handler::ClockSynchronisation:
        procData_timeSyncronisation();
        return 1;
    case Iec103Types::Handler::InterrogationEnd:
        procData_interrogationCommand(cause);
        return 1;
    case Iec103Types::Handler::Counter:
        procData_counterInput(cause);
        return 1;
    case Iec103Types::Handler::None:
        break;
    }
    return 0;
}

// Completes an input whose kind, number and value a handler has filled in, then hands it to the
// protocol. The object parameter is the index within the ASDU, not an address.
template <class Input>
void CIec103DataLayer::storeReceived(Input& input, uint32_t object, int cause)
{
    input.spontaneous = cause == kCauseSpontaneous;
    input.interrogated = cause == kCauseInterrogation;
    // An interrogation's answer is the present state: its time tag is left.
    if (!input.interrogated)
        GetObjectTimeTag(input.time, m_rxData, static_cast<int32_t>(object), input.timeInvalid);
    // A time tag keeps whole milliseconds, the resolution of a tag on a line.
    input.time = WholeMilliseconds(input.time);
    if (m_protocol)
        m_protocol->StoreInput(input);
}

void CIec103DataLayer::procData_digitalInput(int cause)
{
    const uint32_t count = m_rxData.getObjectCount();
    for (uint32_t i = 0; i < count; ++i) {
        // An address the configuration does not know is skipped alone; the remaining objects of
        // the ASDU are still handled.
        const int32_t position = m_masterConfiguration->searchDiObjectByAddress(m_rxData.getObjectAddress(i));
        if (position < 0)
            continue;
        // The first argument says which table the position belongs to: 0 for digital, 1 for analog
        // and 2 for counter inputs.
        m_giWatch.Refreshed(0, position);
        const uint32_t id = m_masterConfiguration->getDiObjectId(static_cast<uint32_t>(position));
        CProtocol::InputValue input;
        input.kind = CProtocol::InputDigital;
        input.number = id;
        input.state = static_cast<uint8_t>(m_rxData.getObjectValue(i) & 0x03);
        storeReceived(input, i, cause);
    }
}

// Bits 0 and 1 are flags and are masked out of the number, which stays in place so that bit 15
// remains its sign. Element 0x4001 gives raw 16384, overflow set and a value of about 0.5.
CIec103DataLayer::SMeasurand CIec103DataLayer::ConvertMeasurand(uint32_t element)
{
    SMeasurand m;
    m.overflow = (element & 0x01) != 0;
    m.invalid = (element & 0x02) != 0;
    m.raw = static_cast<int16_t>(static_cast<uint16_t>(element & 0xFFFC));
    // Two divisors keep the result within -1 to 1: raw -32768 gives exactly -1, and the highest
    // raw value, 32764, gives about 0.9999.
    m.value = m.raw < 0 ? static_cast<float>(m.raw / 32768.0) : static_cast<float>(m.raw / 32767.0);
    return m;
}

// Turns a value into a fraction of the configured range, clamped with overflow set when it lies
// outside. A range from 0 allows negative fractions: with 0 to 50, 25 gives 0.5 and -60 gives -1
// with overflow. Any other start maps to 0 to 1: with 10 to 50, 30 gives 0.5 and 5 gives 0 with
// overflow.
CIec103DataLayer::SNormalised CIec103DataLayer::NormaliseLocation(float value, float rawMinimum, float rawMaximum)
{
    // A reversed range collapses to an empty one and is then treated as no range.
    if (rawMinimum > rawMaximum)
        rawMaximum = rawMinimum;
    SNormalised n{value, false, false, false};
    // NaN would slip through the clamps below, because its comparisons are false.
    if (std::isnan(value)) {
        value = 0.0f;
        n.value = 0.0f;
        n.invalid = true;
    }
    // Without a range the value goes out unscaled with norm false; returning here also prevents a
    // division by zero below.
    if (rawMinimum == rawMaximum)
        return n;
    n.norm = true;
    if (rawMinimum == 0.0f) {
        n.value = value / rawMaximum;
        if (n.value < -1.0f) {
            n.value = -1.0f;
            n.overflow = true;
        }
    } else {
        n.value = (value - rawMinimum) / (rawMaximum - rawMinimum);
        if (n.value < 0.0f) {
            n.value = 0.0f;
            n.overflow = true;
        }
    }
    if (n.value > 1.0f) {
        n.value = 1.0f;
        n.overflow = true;
    }
    return n;
}

// Bits 0 to 28 form a two's complement number with bit 28 as its sign; higher bits are ignored.
// The division comes before the offset, and both are truncated toward zero. Element 0x1FFFFFF6 is
// -10; with divisor 4 and offset 100.7 it becomes -2 + 100 = 98. A divisor of 0 leaves the count
// unscaled.
int32_t CIec103DataLayer::ConvertCounter(uint32_t element, float offset, float divisor)
{
    int64_t value = static_cast<int64_t>(element & 0x0FFFFFFF) - ((element & 0x10000000) ? 0x10000000 : 0);
    if (divisor != 0.0f)
        value = TruncateSaturated(static_cast<double>(value) / divisor);
    // Both terms fit in 32 bits, so the 64-bit sum cannot overflow before it is clamped.
    value += TruncateSaturated(offset);
    if (value > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

void CIec103DataLayer::procData_analogInput(int type, int cause)
{
    const uint32_t count = m_rxData.getObjectCount();
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t position = m_masterConfiguration->searchAiObjectByAddress(m_rxData.getObjectAddress(i));
        if (position < 0)
            continue;
        m_giWatch.Refreshed(1, position);
        const uint32_t id = m_masterConfiguration->getAiObjectId(static_cast<uint32_t>(position));
        SIecAiObject conf;
        m_masterConfiguration->getAiObjectConf(static_cast<uint32_t>(position), &conf);
        const uint32_t element = m_rxData.getObjectValue(i);
        float value = 0.0f;
        // Only type 4 can clear this, when its object has no range.
        bool norm = true;
        bool overflow = false;
        bool invalid = false;
        if (type == 4) {
            // A type 4 element holds the bits of a float, and only this branch uses the object's
            // configured range.
            const SNormalised n = NormaliseLocation(FloatOfBits(element), conf.minimum, conf.maximum);
            value = n.value;
            norm = n.norm;
            overflow = n.overflow;
            invalid = n.invalid;
        } else {
            const SMeasurand m = ConvertMeasurand(element);
            value = m.value;
            overflow = m.overflow;
            invalid = m.invalid;
            // Values below about -0.9155 of full scale get the whole ASDU logged, but are still
            // stored.
            if (m.raw < -30000)
                LOG4CXX_WARN(MeasurandLogger(), m_rxData.toHexString());
        }
        CProtocol::InputValue input;
        input.kind = CProtocol::InputAnalog;
        input.number = id;
        input.value = value;
        input.normalized = norm;
        input.overflow = overflow;
        input.invalid = invalid;
        storeReceived(input, i, cause);
    }
}

void CIec103DataLayer::procData_counterInput(int cause)
{
    const uint32_t count = m_rxData.getObjectCount();
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t position = m_masterConfiguration->searchCiObjectByAddress(m_rxData.getObjectAddress(i));
        if (position < 0)
            continue;
        m_giWatch.Refreshed(2, position);
        const uint32_t id = m_masterConfiguration->getCiObjectId(static_cast<uint32_t>(position));
        SIecCiObject conf;
        m_masterConfiguration->getCiObjectConf(static_cast<uint32_t>(position), &conf);
        // The configuration keeps the offset in reserved[0] and the divisor in reserved[1], each
        // as the bit pattern of a float.
        const int32_t value =
            ConvertCounter(m_rxData.getObjectValue(i), FloatOfBits(conf.reserved[0]), FloatOfBits(conf.reserved[1]));
        CProtocol::InputValue input;
        input.kind = CProtocol::InputCounter;
        input.number = id;
        input.count = value;
        storeReceived(input, i, cause);
    }
}

void CIec103DataLayer::procData_digitalOutputCommand(int cause)
{
    if (m_rxData.getObjectCount() == 0)
        return;
    const uint8_t state = static_cast<uint8_t>(m_rxData.getObjectValue(0) & 0x03);
    // Returning before takeCommandAwaitingAnswer means that state 0 is not taken as the command's
    // answer.
    if (state == 0)
        return;
    const int32_t position = m_masterConfiguration->searchDoObjectByAddress(m_rxData.getObjectAddress(0));
    if (position < 0)
        return;
    const uint32_t id = m_masterConfiguration->getDoObjectId(static_cast<uint32_t>(position));
    // Only the first answer to a command confirms it: the remote operation
    // that follows an acknowledgement (or an acknowledgement repeated, or
    // one for no command of ours) confirms nothing again.
    if (!takeCommandAwaitingAnswer(id))
        return;
    if (cause == kCauseCommandNegative) {
        QueueCommandResponse(id, state, false, true, false);
        return;
    }
    // A positive answer queues the confirmation and then the termination; a negative one queues a
    // single response.
    QueueCommandResponse(id, state, false, false, false);
    QueueCommandResponse(id, state, false, false, true);
}

void CIec103DataLayer::procData_interrogationCommand(int cause)
{
    // With another cause the interrogation is not ended here, though general_procReceivedData has
    // already counted the ASDU as an answer.
    if (cause != kCauseTerminationGi)
        return;
    m_giWatch.Ended();
    if (m_protocol)
        LOG4CXX_INFO(m_protocol->GetLogger(), "GI termination");
    sendProtocolInitialized();
}

// Only remembers the device's clock, which completeTimeFields uses for parts missing from later
// tags. The fields are replaced as a whole, so none of an earlier answer survives.
void CIec103DataLayer::procData_timeSyncronisation()
{
    if (m_rxData.getObjectCount() == 0)
        return;
    STimeFields t;
    m_rxData.getObjectTime(0, t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds);
    m_lastTimeSync = t;
}

// A field of -1 is missing. Gaps are filled from the last clock answer first, then from the
// present local time; fields the tag carries are not overwritten. A tag of 10:15:30.250 without a
// date, after a clock answer dated 7 March, gets 7 March.
void CIec103DataLayer::completeTimeFields(STimeFields& t) const
{
    const STimeFields& last = m_lastTimeSync;
    if (t.year == -1 && last.year != -1)
        t.year = last.year;
    if (t.month == -1 && last.month != -1)
        t.month = last.month;
    if (t.day == -1 && last.day != -1)
        t.day = last.day;
    if (t.hour == -1 && last.hour != -1)
        t.hour = last.hour;
    STimeFields now;
    GetLocalTimeFields(&now.year, &now.month, &now.day, &now.hour, &now.minute,
                                                 &now.second, &now.milliseconds);
    if (t.year == -1)
        t.year = now.year;
    if (t.month == -1)
        t.month = now.month;
    if (t.day == -1)
        t.day = now.day;
    if (t.hour == -1)
        t.hour = now.hour;
    // Minutes and smaller units skip the last clock answer, whose values would be stale by now.
    if (t.minute == -1)
        t.minute = now.minute;
    if (t.second == -1)
        t.second = now.second;
    if (t.milliseconds == -1)
        t.milliseconds = now.milliseconds;
}

// Answers false when the object carries no time tag, leaving the caller's time untouched and
// timeInvalid false.
bool CIec103DataLayer::GetObjectTimeTag(pt::ptime& time, const C103Data& data, int32_t index, bool& timeInvalid)
{
    timeInvalid = false;
    STimeFields t;
    bool marked = false;
    if (data.getObjectTime(static_cast<uint32_t>(index), t.year, t.month, t.day, t.hour, t.minute, t.second,
                           t.milliseconds, &marked) == 0)
        return false;
    completeTimeFields(t);
    try {
        // A field outside its range is no time of day: the same fallback as
        // a date that does not exist.
        if (t.hour > 23 || t.minute > 59 || t.second > 59 || t.milliseconds > 999 || t.year < 0)
            throw std::out_of_range("time of day out of range");
        // The year counts from 2000, so 24 is 2024. A date such as 30 February throws here and
        // takes the fallback below.
        const boost::gregorian::date date(static_cast<unsigned short>(2000 + t.year),
                                          static_cast<unsigned short>(t.month), static_cast<unsigned short>(t.day));
        // An hour of 25 would silently carry into the next day here, hence the range check above.
        const pt::time_duration timeOfDay =
            pt::hours(t.hour) + pt::minutes(t.minute) + pt::seconds(t.second) + pt::milliseconds(t.milliseconds);
        time = m_protocol ? m_protocol->localTimeToUtc(date, timeOfDay) : pt::ptime(date, timeOfDay);
        // The tag's own invalid bit (the fields themselves are in range).
        timeInvalid = marked;
    } catch (const std::exception& e) {
        // An unusable tag still yields a time, the present one marked invalid, so the input is
        // stored and not lost.
        time = CProtocol::getUtcTime();
        timeInvalid = true;
        if (m_protocol)
            LOG4CXX_ERROR(m_protocol->GetLogger(),
                          "time conversion failed, using SystemTime with TimeInv: " << e.what());
    }
    return true;
}
