#include "compute/formula/CFormula.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include "compute/formula/FormulaEventQueue.h"
#include "database/messages/CoreToProt.h"
#include "database/messages/ProtToCore.h"
#include "object/FractionalMilliseconds.h"
#include "object/log/NErrorLogger.h"
#include "protocol/CProtocol.h"
#include "system/time/Clock.h"
#include "system/time/DateTime.h"

namespace Bytes = protocol::Event::Bytes;
using SValue = CFormulaData::SValue;
using SFormula = CFormulaData::SFormula;

namespace {

log4cxx::LoggerPtr& Logger()
{
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Formula");
    return logger;
}

int64_t ClockMs()
{
    return Gateway::System::MonotonicUs() / 1000;
}

const void* Address(const SFormula& formula)
{
    return static_cast<const void*>(&formula);
}

// The bound of the arc tangent: the single-precision float nearest to pi/2.
constexpr float ArcTangentBound = 1.5707964f;

void SetAnalog(SValue& v, float x)
{
    v.type = CFormulaData::RESULT_ANALOG;
    v.normalised = false;
    v.setFloat(x);
    v.time = CFormulaData::NoTime();
}

void SetDigital(SValue& v, uint32_t state)
{
    v.type = CFormulaData::RESULT_DIGITAL;
    v.normalised = false;
    v.value = state;
    v.time = CFormulaData::NoTime();
}

void FlagsOfBoth(const SValue& p, const SValue& s, SValue& v)
{
    v.NT = p.NT || s.NT;
    v.INV = p.INV || s.INV;
}

void FlagsOf(const SValue& s, SValue& v)
{
    v.NT = s.NT;
    v.INV = s.INV;
}

// An operand in state `decisive` with a clear flag clears that flag of the
// result: OFF decides an AND, ON decides an OR, whatever the other operand.
void ClearByDecisive(const SValue& operand, uint8_t state, uint8_t decisive, SValue& v)
{
    if (state != decisive)
        return;
    if (!operand.NT)
        v.NT = false;
    if (!operand.INV)
        v.INV = false;
}

// Arithmetic on two analog values, the most common operation, done without
// a call to doOperation; false when the operation is another one.
inline bool AnalogArithmetic(const SValue* running, uint32_t code, const SValue* operand, SValue& v)
{
    if (code < CFormulaData::OP_ADD || code > CFormulaData::OP_MULTIPLY || running == nullptr || operand == nullptr
        || running->type != CFormulaData::RESULT_ANALOG || operand->type != CFormulaData::RESULT_ANALOG)
        return false;
    const float a = running->asFloat(), b = operand->asFloat();
    SetAnalog(v, code == CFormulaData::OP_ADD ? a + b : code == CFormulaData::OP_SUBTRACT ? a - b : a * b);
    FlagsOfBoth(*running, *operand, v);
    return true;
}

bool IsBinary(uint32_t code)
{
    return code >= CFormulaData::OP_ADD && code <= CFormulaData::OP_TWO_TO_DOUBLE_POINT;
}

} // namespace

CFormula::CFormula(CFormulaData* data, Gateway::Compute::FormulaEventQueue* input,
                   Gateway::Compute::FormulaEventQueue* output, CProtocol* owner)
    : m_input(input), m_output(output), m_data(data), m_owner(owner)
{
    m_pendingAcks.reserve(96);
}

// ---- Value readers ----

float CFormula::otherValueAsFloat(const SValue& x)
{
    switch (x.type) {
    case CFormulaData::RESULT_DIGITAL:
        return x.value > 1 ? 1.0f : 0.0f;
    case CFormulaData::RESULT_ANALOG:
        return x.asFloat();
    case CFormulaData::RESULT_COUNTER:
        return static_cast<float>(x.value);
    default:
        NErrorLogger::logError("Warning: CFormula::getValueAsFloat unknown type");
        return static_cast<float>(x.value);
    }
}

uint8_t CFormula::getValueAsDoublePoint(const SValue& x)
{
    switch (x.type) {
    case CFormulaData::RESULT_DIGITAL:
        return static_cast<uint8_t>(x.value);
    case CFormulaData::RESULT_ANALOG: {
        const float v = x.asFloat();
        if (v >= -0.5f && v < 0.5f)
            return 0;
        if (v >= 0.5f && v < 1.5f)
            return 1;
        if (v >= 1.5f && v < 2.5f)
            return 2;
        if (v >= 2.5f && v < 3.5f)
            return 3;
        return 0;
    }
    case CFormulaData::RESULT_COUNTER:
        return x.value == 0 ? 1 : 2;
    default:
        NErrorLogger::logError("Warning: CFormula::getValueAsFloat unknown type");
        return x.value == 0 ? 1 : 2;
    }
}

uint32_t CFormula::getValueAsCounter(const SValue& x, bool* overflow)
{
    if (overflow)
        *overflow = false;
    switch (x.type) {
    case CFormulaData::RESULT_DIGITAL:
        return x.value;
    case CFormulaData::RESULT_ANALOG: {
        const double rounded = std::trunc(static_cast<double>(x.asFloat()) + 0.5);
        // A count cannot be negative or beyond 32 bits: saturate and say so,
        // rather than wrapping -3.7 round to 2^32 - 3.
        if (std::isnan(rounded) || rounded < 0.0) {
            if (overflow)
                *overflow = true;
            return 0;
        }
        if (rounded > 4294967295.0) {
            if (overflow)
                *overflow = true;
            return 0xFFFFFFFFu;
        }
        return static_cast<uint32_t>(rounded);
    }
    case CFormulaData::RESULT_COUNTER:
        return x.value;
    default:
        NErrorLogger::logError("Warning: CFormula::getValueAsFloat unknown type");
        return x.value;
    }
}

// ---- Operations ----

void CFormula::doOperation(const SValue* running, uint32_t code, const SValue* operand, SValue& v)
{
    if (IsBinary(code) && running == nullptr)
        return;  // the first operation has no running input: the value stays
    if (code != CFormulaData::OP_TIME_OF_DAY && operand == nullptr)
        return;
    switch (code) {
    case CFormulaData::OP_COPY:
        v = *operand;
        return;
    case CFormulaData::OP_TIME_OF_DAY: {
        const libcpp::DateTime now(false);
        SetAnalog(v, static_cast<float>(now.GetHour() * 3600 + now.GetMinute() * 60 + now.GetSecond()));
        v.NT = false;
        v.INV = false;
        return;
    }
    default:
        break;
    }

    if (IsBinary(code)) {
        const SValue& p = *running;
        const SValue& s = *operand;
        switch (code) {
        case CFormulaData::OP_ADD:
            SetAnalog(v, getValueAsFloat(p) + getValueAsFloat(s));
            break;
        case CFormulaData::OP_SUBTRACT:
            SetAnalog(v, getValueAsFloat(p) - getValueAsFloat(s));
            break;
        case CFormulaData::OP_MULTIPLY:
            SetAnalog(v, getValueAsFloat(p) * getValueAsFloat(s));
            break;
        case CFormulaData::OP_DIVIDE: {
            const float divisor = getValueAsFloat(s);
            bool invalid = false;
            float q;
            if (divisor == 0.0f) {
                q = INFINITY;
                invalid = true;
            } else {
                q = getValueAsFloat(p) / divisor;
                if (std::isnan(q)) {
                    q = INFINITY;
                    invalid = true;
                }
            }
            SetAnalog(v, q);
            FlagsOfBoth(p, s, v);
            v.INV = v.INV || invalid;
            return;
        }
        case CFormulaData::OP_POWER:
            SetAnalog(v, static_cast<float>(
                             std::pow(static_cast<double>(getValueAsFloat(p)), static_cast<double>(getValueAsFloat(s)))));
            break;
        case CFormulaData::OP_AND: {
            const uint8_t a = getValueAsDoublePoint(p), b = getValueAsDoublePoint(s);
            SetDigital(v, (a == 1 || b == 1) ? 1 : (a == 2 && b == 2) ? 2 : 0);
            FlagsOfBoth(p, s, v);
            ClearByDecisive(p, a, 1, v);
            ClearByDecisive(s, b, 1, v);
            return;
        }
        case CFormulaData::OP_OR: {
            const uint8_t a = getValueAsDoublePoint(p), b = getValueAsDoublePoint(s);
            SetDigital(v, (a == 2 || b == 2) ? 2 : (a == 1 && b == 1) ? 1 : 0);
            FlagsOfBoth(p, s, v);
            ClearByDecisive(p, a, 2, v);
            ClearByDecisive(s, b, 2, v);
            return;
        }
        case CFormulaData::OP_XOR: {
            const uint8_t a = getValueAsDoublePoint(p), b = getValueAsDoublePoint(s);
            const bool valid = (a == 1 || a == 2) && (b == 1 || b == 2);
            SetDigital(v, !valid ? 0 : a != b ? 2 : 1);
            break;
        }
        case CFormulaData::OP_LESS:
            SetDigital(v, getValueAsFloat(p) < getValueAsFloat(s) ? 2 : 1);
            break;
        case CFormulaData::OP_GREATER:
            SetDigital(v, getValueAsFloat(p) > getValueAsFloat(s) ? 2 : 1);
            break;
        case CFormulaData::OP_TWO_TO_DOUBLE_POINT:
            SetDigital(v, (getValueAsDoublePoint(p) == 2 ? 2u : 0u) + (getValueAsDoublePoint(s) == 2 ? 1u : 0u));
            break;
        default:
            break;
        }
        FlagsOfBoth(p, s, v);
        return;
    }

    const SValue& s = *operand;
    const double x = getValueAsFloat(s);
    switch (code) {
    case CFormulaData::OP_NOT: {
        const uint8_t d = getValueAsDoublePoint(s);
        SetDigital(v, d == 2 ? 1 : d == 1 ? 2 : 0);
        FlagsOf(s, v);
        return;
    }
    case CFormulaData::OP_SQUARE: {
        const float f = getValueAsFloat(s);
        SetAnalog(v, f * f);
        FlagsOf(s, v);
        return;
    }
    case CFormulaData::OP_SQRT:
        SetAnalog(v, x >= 0.0 ? static_cast<float>(std::sqrt(x)) : 0.0f);
        FlagsOf(s, v);
        v.INV = v.INV || x < 0.0;
        return;
    case CFormulaData::OP_SIN:
        SetAnalog(v, static_cast<float>(std::sin(x)));
        FlagsOf(s, v);
        return;
    case CFormulaData::OP_COS:
        SetAnalog(v, static_cast<float>(std::cos(x)));
        FlagsOf(s, v);
        return;
    case CFormulaData::OP_TAN:
        SetAnalog(v, static_cast<float>(std::tan(x)));
        FlagsOf(s, v);
        return;
    case CFormulaData::OP_ASIN:
    case CFormulaData::OP_ACOS: {
        const bool inside = x >= -1.0 && x <= 1.0;
        SetAnalog(v, !inside ? 0.0f
                             : static_cast<float>(code == CFormulaData::OP_ASIN ? std::asin(x) : std::acos(x)));
        FlagsOf(s, v);
        v.INV = v.INV || !inside;
        return;
    }
    case CFormulaData::OP_ATAN: {
        const float f = getValueAsFloat(s);
        const bool inside = f > -ArcTangentBound && f < ArcTangentBound;
        SetAnalog(v, inside ? static_cast<float>(std::atan(x)) : 0.0f);
        FlagsOf(s, v);
        v.INV = v.INV || !inside;
        return;
    }
    default:
        NErrorLogger::logError("Warning: CFormula::doOperation unknown operaiton type");
        v = s;
        return;
    }
}

// ---- The step ----

void CFormula::queueOutput(uint32_t code, const void* image, uint32_t length)
{
    m_output->Insert(code, image, length);
}

int CFormula::NextDueMs()
{
    if (!m_finalized || !m_input->Empty() || !m_pendingAcks.empty() ||
        (m_gatewayInitialized && m_allHaveResults && m_owner != nullptr && !m_owner->isInitialized()))
        return 0;
    const int due = m_data->NextDueMs();
    // The WARN of a burst of refusals is written by the step after its end.
    if (const std::optional<int64_t> warn = m_refusals.NextDue()) {
        const int64_t left = std::max<int64_t>(0, *warn - ClockMs());
        const int warnDue = static_cast<int>(std::min<int64_t>(left, 60000));
        return due < 0 ? warnDue : std::min(due, warnDue);
    }
    return due;
}

void CFormula::tellRefusals()
{
    if (!m_refusals.Open())
        return;
    if (const auto line = m_refusals.Due(ClockMs()))
        LOG4CXX_WARN(Logger(), *line);
}

void CFormula::process()
{
    m_debug = Logger()->isDebugEnabled();
    m_trace = m_debug && Logger()->isTraceEnabled();
    m_data->setDebugLogging(m_debug);
    if (!m_finalized) {
        m_finalized = true;
        m_data->Finalize();
        // The formulas are fixed from here on: whether every one has an
        // operation is settled once.
        m_allHaveResults = true;
        for (uint32_t n = 0; n < m_data->getFormulaCount(); ++n)
            m_allHaveResults = m_allHaveResults && m_data->getFormula(n)->result != nullptr;
    }

    if (m_gatewayInitialized && m_allHaveResults && m_owner != nullptr && !m_owner->isInitialized())
        m_owner->setAsInitialized();

    // The owner's events are read first, so that a current value the core
    // sent (a status) is stored after the older changes of its object.
    const bool readsBuffer = readBufferEvents();

    // The handlers queue only into the output queue.
    m_input->Drain([this](const Gateway::Compute::FormulaEventQueue::Event& event) {
        const uint32_t code = event.code;
        const uint32_t length = event.length;
        const uint8_t* data = event.Data();
        switch (code) {
        case 600:
        case 1000:
        case 1100:
            procDigitalInputEvent(code, data, length);
            break;
        case 601:
        case 1001:
        case 1101:
            procAnalogInputEvent(code, data, length);
            break;
        case 602:
        case 1002:
        case 1102:
            procCounterInputEvent(code, data, length);
            break;
        case coreToProt::REFRESH_ALL_VALUES:
            procRefreshAllValues();
            break;
        case coreToProt::GATEWAY_INITIALIZED:
            procGatewayInitialized();
            break;
        default:
            break;
        }
    });

    // An engine without an event buffer of its own asks the core for its
    // events.
    for (uint32_t type = 0; !readsBuffer && type < 3; ++type) {
        const protToCore::SEventPollEvents poll(type, kEventsPerStep);
        queueOutput(protToCore::POLL_EVENTS, poll.image(), sizeof poll);
    }

    m_data->forEachActiveFormula([this](SFormula& formula) {
        if (formula.isCalculate() == CFormulaData::RECALC_NOW)
            recalculateFormula(formula);
        if (formula.isDoCommandReady()) {
            if (formula.firstControlDisabled) {
                // The first command after start-up is left out, with all its repetitions.
                formula.disableCommands();
                formula.firstControlDisabled = false;
            } else {
                sendDigitalOutputCommand(formula);
            }
        }
        if (formula.isAoCommandReady())
            sendAnalogOutputCommand(formula, *formula.result);
    });

    sendAcknowledges();
    tellRefusals();
}

// ---- Input values ----

void CFormula::procDigitalInputEvent(uint32_t code, const uint8_t* data, uint32_t length)
{
    const bool tagged = code == coreToProt::DIGITAL_INPUT_WITH_TIMETAG;
    if (length != (tagged ? 32u : 12u)) {
        NErrorLogger::logError("Warning: CFormulaData::procDigitalInputEvent wrong buffer size");
        return;
    }
    const uint8_t* plain = tagged ? data + 4 : data;
    SValue value;
    value.type = CFormulaData::RESULT_DIGITAL;
    const uint8_t flags = plain[8];
    value.value = flags & 0x03;
    value.NT = Bytes::Bit(flags, 2);
    value.INV = Bytes::Bit(flags, 3);
    if (tagged) {
        coreToProt::SEventDigitalInputWithTimetag message;
        protocol::Event::ReadImage(data, length, message);
        try {
            value.time = message.getTime();
        } catch (const std::exception&) {
            // A tag that holds no date: the value counts as untimed.
            value.time = CFormulaData::NoTime();
        }
    }
    storeSourceValue(CFormulaData::RESULT_DIGITAL, Bytes::LoadU32(plain + 4), value);
}

void CFormula::procAnalogInputEvent(uint32_t code, const uint8_t* data, uint32_t length)
{
    const bool tagged = code == coreToProt::ANALOG_INPUT_WITH_TIMETAG;
    if (length != (tagged ? 36u : 16u)) {
        NErrorLogger::logError("Warning: CFormulaData::procAnalogInputEvent wrong buffer size");
        return;
    }
    const uint8_t* plain = tagged ? data + 4 : data;
    SValue value;
    value.type = CFormulaData::RESULT_ANALOG;
    value.value = Bytes::LoadU32(plain + 8);
    const uint8_t flags = plain[12];
    value.normalised = Bytes::Bit(flags, 0);
    value.NT = Bytes::Bit(flags, 3);
    value.INV = Bytes::Bit(flags, 4);
    storeSourceValue(CFormulaData::RESULT_ANALOG, Bytes::LoadU32(plain + 4), value);
}

void CFormula::procCounterInputEvent(uint32_t code, const uint8_t* data, uint32_t length)
{
    const bool tagged = code == coreToProt::COUNTER_INPUT_WITH_TIMETAG;
    if (length != (tagged ? 36u : 16u)) {
        NErrorLogger::logError("Warning: CFormulaData::procCounterInputEvent wrong buffer size");
        return;
    }
    const uint8_t* plain = tagged ? data + 4 : data;
    SValue value;
    value.type = CFormulaData::RESULT_COUNTER;
    value.value = Bytes::LoadU32(plain + 8);
    const uint8_t flags = plain[12];
    value.INV = Bytes::Bit(flags, 0);
    value.NT = Bytes::Bit(flags, 1);
    storeSourceValue(CFormulaData::RESULT_COUNTER, Bytes::LoadU32(plain + 4), value);
}

template <class Record, class Fill>
void CFormula::readBufferKind(int32_t (CProtocol::*read)(Record&), uint32_t type, Fill fill)
{
    for (uint32_t n = 0; n < kEventsPerStep; ++n) {
        Record record;
        const int32_t index = (m_owner->*read)(record);
        if (index < 0)
            return;
        SValue value;
        value.type = static_cast<uint8_t>(type);
        value.NT = record.notTopical;
        value.INV = record.invalid;
        fill(record, value);
        storeSourceValue(type, static_cast<uint32_t>(index), value, true);
    }
}

bool CFormula::readBufferEvents()
{
    if (m_owner == nullptr || m_owner->getEventBufferId() == CProtocol::NoEventBuffer ||
        m_owner->getGateway() == nullptr)
        return false;
    // A formula has no clock to set: a time sync forwarded to it is done with.
    if (m_owner->IsTimeSyncRequested())
        m_owner->clearTimeSyncRequest();
    readBufferKind(&CProtocol::GetDigitalInputEvent, CFormulaData::RESULT_DIGITAL,
                   [](const Database::SDigitalInput& record, SValue& value) {
                       value.value = record.value & 0x03;
                       if (record.hasTime())
                           value.time = WholeMilliseconds(record.time);
                   });
    readBufferKind(&CProtocol::GetAnalogInputEvent, CFormulaData::RESULT_ANALOG,
                   [](const Database::SAnalogInput& record, SValue& value) {
                       value.setFloat(record.value);
                       value.normalised = record.normalized;
                   });
    readBufferKind(&CProtocol::GetCounterInputEvent, CFormulaData::RESULT_COUNTER,
                   [](const Database::SCounterInput& record, SValue& value) {
                       value.value = static_cast<uint32_t>(record.value);
                   });
    return true;
}

void CFormula::storeSourceValue(uint32_t type, uint32_t index, const SValue& value, bool fromBuffer)
{
    if (m_data->setSourceValue(index, value))
        (fromBuffer ? m_bufferAcks : m_pendingAcks).emplace_back(type, index);
}

void CFormula::procRefreshAllValues()
{
    m_data->forceAllFormulaRecalculation();
}

void CFormula::procGatewayInitialized()
{
    m_gatewayInitialized = true;
    for (uint32_t type = 0; type < 3; ++type) {
        const auto kind = static_cast<CFormulaData::EResultType>(type);
        const uint32_t count = m_data->getSourceCount(kind);
        for (uint32_t n = 0; n < count; ++n) {
            const protToCore::SEventPollInputStatus poll(type, m_data->getSourceId(kind, n));
            queueOutput(protToCore::POLL_INPUT_STATUS, poll.image(), sizeof poll);
        }
    }
}

void CFormula::sendAcknowledges()
{
    // The events read from the event buffer are acknowledged on the road
    // they came by.
    for (const auto& ack : m_bufferAcks) {
        if (ack.first == CFormulaData::RESULT_DIGITAL)
            m_owner->AckDigitalInputEvent(ack.second);
        else if (ack.first == CFormulaData::RESULT_ANALOG)
            m_owner->AckAnalogInputEvent(ack.second);
        else
            m_owner->AckCounterInputEvent(ack.second);
    }
    m_bufferAcks.clear();
    for (const auto& ack : m_pendingAcks) {
        const protToCore::SEventAcknowledge message(ack.second, ack.first);
        queueOutput(protToCore::EVENT_ACKNOWLEDGE, message.image(), sizeof message);
    }
    m_pendingAcks.clear();
}

// ---- Recalculation and results ----

void CFormula::recalculateFormula(SFormula& formula)
{
    if (formula.result == nullptr)
        return;
    const SValue old = *formula.result;
    const SValue* running = nullptr;
    bool timeOfDay = false;
    for (CFormulaData::SOperation& operation : formula.operations) {
        const SValue* operand = operation.source;
        const uint32_t code = operation.code;
        if (!AnalogArithmetic(running, code, operand, operation.value)) {
            if (code == CFormulaData::OP_COPY && operand != nullptr) {
                operation.value = *operand;
            } else {
                doOperation(running, code, operand, operation.value);
                timeOfDay = timeOfDay || code == CFormulaData::OP_TIME_OF_DAY;
            }
        }
        running = &operation.value;
    }
    const SValue& now = *formula.result;
    if (old.INV != now.INV || old.NT != now.NT || old.value != now.value) {
        if (m_trace)
            LOG4CXX_TRACE(Logger(), Address(formula) << " result changed." << " inv: " << old.INV << " -> " << now.INV
                                                 << " nt: " << old.NT << " -> " << now.NT << " val: " << old.value
                                                 << " -> " << now.value);
        CheckTimetag(formula);
        if (m_debug)
            LOG4CXX_DEBUG(Logger(), Address(formula) << ": ResetCommands");
        formula.ResetCommands();
        CreateEvent(formula, *formula.result);
    }
    if (!timeOfDay)
        formula.recalculated();
}

void CFormula::CheckTimetag(SFormula& formula)
{
    // Without a time tag among the changed operands and without debug lines
    // to write, the walk below would only empty the list.
    if (!m_debug
        && std::none_of(formula.changedSources.begin(), formula.changedSources.end(),
                        [](const CFormulaData::SSource* s) { return s->value.hasTime(); })) {
        formula.changedSources.clear();
        return;
    }
    const SValue* chosen = nullptr;
    uint32_t i = 0;
    for (const CFormulaData::SOperation& operation : formula.operations) {
        for (CFormulaData::SSource* source : formula.changedSources) {
            if (&source->value != operation.source)
                continue;
            const SValue& s = source->value;
            if (s.hasTime()) {
                LOG4CXX_DEBUG(Logger(), Address(formula) << ": Operand " << i << " has changed.. time: " << s.time);
            } else {
                LOG4CXX_DEBUG(Logger(), Address(formula) << ": Operand " << i << " has changed.. time: no");
            }
            formula.removeChangedSource(source);
            if (s.hasTime() && (chosen == nullptr || s.time < chosen->time)) {
                chosen = &s;
                LOG4CXX_DEBUG(Logger(), Address(formula) << ": current oldest: " << i);
            }
            break;
        }
        ++i;
    }
    if (chosen != nullptr) {
        formula.result->time = chosen->time;
        LOG4CXX_DEBUG(Logger(), Address(formula) << ": using " << chosen->time);
    }
}

void CFormula::CreateEvent(SFormula& formula, const SValue& result)
{
    switch (formula.resultType) {
    case CFormulaData::RESULT_DIGITAL: {
        const uint8_t state = getValueAsDoublePoint(result);
        if (result.hasTime()) {
            const protToCore::SEventDigitalInputWithTimetag message(formula.resultIndex, state, result.NT, result.INV,
                                                                    false, true, false, result.time);
            queueOutput(protToCore::DIGITAL_INPUT_WITH_TIMETAG, message.image(), sizeof message);
        } else {
            const protToCore::SEventDigitalInput message(formula.resultIndex, state, result.NT, result.INV, false,
                                                         true, false);
            queueOutput(protToCore::DIGITAL_INPUT, message.image(), sizeof message);
        }
        return;
    }
    case CFormulaData::RESULT_ANALOG: {
        protToCore::SEventAnalogInput message;
        message.setData(formula.resultIndex, getValueAsFloat(result), false, false, false, result.NT, result.INV, true,
                        false);
        queueOutput(protToCore::ANALOG_INPUT, message.image(), sizeof message);
        return;
    }
    case CFormulaData::RESULT_COUNTER: {
        bool overflow = false;
        const uint32_t count = getValueAsCounter(result, &overflow);
        protToCore::SEventCounterInput message;
        message.setData(formula.resultIndex, static_cast<int32_t>(count), overflow, false, result.NT, result.INV, true,
                        false);
        queueOutput(protToCore::COUNTER_INPUT, message.image(), sizeof message);
        return;
    }
    default:
        LOG4CXX_WARN(Logger(), "Warning: CFormula::recalculateFormula unknown object type");
        return;
    }
}

void CFormula::sendDigitalOutputCommand(SFormula& formula)
{
    const protToCore::SEventDigitalOutputCommand message(formula.commandIndex,
                                                         static_cast<uint8_t>(formula.result->value & 0x03), true, true);
    queueOutput(protToCore::DIGITAL_OUTPUT_COMMAND, message.image(), sizeof message);
    formula.commandSent();
}

void CFormula::sendAnalogOutputCommand(SFormula& formula, const SValue& result)
{
    float value = 0.0f;
    switch (result.type) {
    case CFormulaData::RESULT_DIGITAL:
        if (result.value == 1)
            value = 0.0f;
        else if (result.value == 2)
            value = 1.0f;
        else
            return;  // intermediate and faulty states command nothing
        break;
    case CFormulaData::RESULT_ANALOG:
        value = result.asFloat();
        if (!result.normalised) {
            // The magnitude rule of every road: a result of a range commands
            // the same fraction of the output's range as it is of its own
            // (beyond its range it is refused, never limited); a result
            // without a range commands its value itself.
            Gateway::Commands::SetpointShape shape;
            shape.type = Gateway::Commands::SetpointType::Float;
            shape.rawMin = formula.resultMin;
            shape.rawMax = formula.resultMax;
            Gateway::Commands::DatabaseSetpoint setpoint;
            const Gateway::Commands::Refusal refusal = Gateway::Commands::Setpoint(shape, value, setpoint);
            if (refusal != Gateway::Commands::Refusal::None) {
                std::ostringstream text;
                text << "AO " << formula.commandIndex << " execute " << value << ": "
                     << (refusal == Gateway::Commands::Refusal::OutOfRange ? "outside the result's range"
                                                                           : Gateway::Commands::RefusalText(refusal));
                LOG4CXX_DEBUG(Logger(), "Command refused: " << text.str());
                m_refusals.Refused(text.str(), ClockMs());
                formula.commandSent();
                return;
            }
            if (m_owner != nullptr)
                m_owner->AddAnalogOutputCommand(formula.commandIndex, setpoint.value, false, setpoint.normalised,
                                                true);
            formula.commandSent();
            return;
        }
        break;
    case CFormulaData::RESULT_COUNTER:
        value = static_cast<float>(result.value);
        break;
    default:
        value = 0.0f;
        break;
    }
    if (m_owner != nullptr)
        m_owner->AddAnalogOutputCommand(formula.commandIndex, value, false, result.normalised, true);
    formula.commandSent();
}
