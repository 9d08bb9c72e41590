/*
 * Checks a command's value against the output it names and converts it to the form the database
 * carries. FindShape collects the set-point type, raw range and select flag from the setup links,
 * Setpoint refuses or converts a value by them, and SetpointValue goes the other way. SelectTable
 * and RefusalLog hold state between calls and work only from the time the caller passes in, so one
 * road must feed them from one clock.
 */
#include "protocol/CommandRules.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "protocol/CProtocol.h"
#include "protocol/IGatewayCore.h"
#include "setup/model/CSetupObjectBase.h"

namespace Gateway::Commands {

const char* RefusalText(Refusal refusal)
{
    switch (refusal) {
    case Refusal::None:
        return "taken";
    case Refusal::NotANumber:
        return "not a number";
    case Refusal::WrongType:
        return "not of the output's type";
    case Refusal::OutOfRange:
        return "outside the output's range";
    case Refusal::NoSelect:
        return "no select of this command from this commander";
    }
    // Reached only by a value outside the enumeration. As the switch has no default, a compiler
    // can warn when a new refusal gets no text.
    return "refused";
}

SetpointType SetpointTypeOf(int32_t slaveSubType)
{
    return slaveSubType == 1 ? SetpointType::Scaled : slaveSubType == 2 ? SetpointType::Float : SetpointType::Normalised;
}

SetpointShape ShapeOf(const CSetupSlaveObjects& links, const CSetupSlaveObjects::SAnalogOutputLink& link)
{
    SetpointShape shape;
    const CSetupObjectAnalogOutput* output = links.object(link);
    // A link without an object gives code 0 and so a normalised set-point, whose raw range
    // Setpoint does not consult.
    shape.type = SetpointTypeOf(output ? output->getSlaveSubType() : 0);
    shape.rawMin = link.rawMin;
    shape.rawMax = link.rawMax;
    shape.select = link.isSelectCommand;
    return shape;
}

namespace {

// Asks linkOf of the protocol, then of every other slave protocol of its
// gateway, until one answers true.
template <class LinkOf>
bool FirstLink(CProtocol& protocol, LinkOf linkOf)
{
    // The protocol's own link wins; the others are asked only when it has none, in the gateway's
    // order.
    if (linkOf(protocol))
        return true;
    IGatewayCore* gateway = protocol.getGateway();
    if (gateway == nullptr)
        return false;
    for (CProtocol* other : gateway->Protocols())
        if (other != nullptr && other != &protocol && !other->isMaster() && linkOf(*other))
            return true;
    return false;
}

} // namespace

bool FindShape(CProtocol& protocol, uint32_t index, SetpointShape& out)
{
    // An exception from the lookup counts as "no link here" and the search moves on. The shape is
    // assigned only after both calls succeed, so out keeps its old content when the answer is
    // false.
    return FirstLink(protocol, [&](CProtocol& p) {
        try {
            const CSetupSlaveObjects& links = p.GetSlaveObjectsSetup();
            out = ShapeOf(links, links.findAnalogOutput(index));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    });
}

bool SelectBeforeOperate(CProtocol& protocol, bool digital, uint32_t index)
{
    if (!digital) {
        SetpointShape shape;
        return FindShape(protocol, index, shape) && shape.select;
    }
    // Stays false when no protocol links the output. The first link found settles the answer, even
    // when its flag is false, so later protocols are not asked.
    bool select = false;
    FirstLink(protocol, [&](CProtocol& p) {
        try {
            select = p.GetSlaveObjectsSetup().findDigitalOutput(index).isSelectCommand;
            return true;
        } catch (const std::exception&) {
            return false;
        }
    });
    return select;
}

Refusal Setpoint(const SetpointShape& shape, double value, DatabaseSetpoint& out)
{
    // Must come first: NaN compares false with both bounds, so the range checks below would let it
    // through.
    if (!std::isfinite(value))
        return Refusal::NotANumber;
    switch (shape.type) {
    case SetpointType::Normalised:
        // A fraction of the output's range, as a centre's NVA carries it.
        if (value < -1.0 || value > 1.0)
            return Refusal::OutOfRange;
        out.value = static_cast<float>(value);
        out.normalised = true;
        return Refusal::None;
    // The whole-number test precedes the range test: 12.5 is WrongType, 40000 is OutOfRange.
    case SetpointType::Scaled:
        // A centre's SVA: a signed 16-bit whole number.
        if (value != std::trunc(value))
            return Refusal::WrongType;
        if (value < -32768.0 || value > 32767.0)
            return Refusal::OutOfRange;
        break;
    case SetpointType::Float:
        // Casting a double beyond float's range to float has no defined result, so it is refused
        // before the casts below.
        if (std::fabs(value) > double(FLT_MAX))
            return Refusal::OutOfRange;
        break;
    }
    const double min = shape.rawMin, max = shape.rawMax;
    // Written as a negation so that equal, reversed and NaN bounds all count as no range; past
    // this point the divisor is above zero.
    if (!(max > min)) {
        // No raw range: the value itself.
        out.value = static_cast<float>(value);
        out.normalised = false;
        return Refusal::None;
    }
    // Through the raw range: symmetric (-max ... max as -1 ... +1) where it
    // starts at 0, else min ... max as 0 ... 1. A value beyond the range is
    // refused, never limited.
    const double fraction = min == 0.0 ? value / max : (value - min) / (max - min);
    // With raw 0 to 200, -50 becomes -0.25 and is taken. With raw 4 to 20, 12 becomes 0.5, while 3
    // becomes -0.0625 and is refused.
    const double lowest = min == 0.0 ? -1.0 : 0.0;
    if (!std::isfinite(fraction) || fraction < lowest || fraction > 1.0)
        return Refusal::OutOfRange;
    out.value = static_cast<float>(fraction);
    out.normalised = true;
    return Refusal::None;
}

double SetpointValue(const SetpointShape& shape, const DatabaseSetpoint& value)
{
    // The same cases in which Setpoint did not scale by the raw range, so the number goes back
    // unchanged.
    if (!value.normalised || shape.type == SetpointType::Normalised || !(shape.rawMax > shape.rawMin))
        return value.value;
    // Undoes the two scalings of Setpoint: 0.5 gives 100 for raw 0 to 200, and 12 for raw 4 to 20.
    if (shape.rawMin == 0.0f)
        return double(value.value) * shape.rawMax;
    return shape.rawMin + (double(shape.rawMax) - shape.rawMin) * value.value;
}

void SelectTable::Select(bool digital, uint32_t index, const std::string& commander, double command, int64_t nowMs)
{
    m_selects[Key(digital, index)] = Entry{commander, command, nowMs};
}

Refusal SelectTable::Execute(bool digital, uint32_t index, const std::string& commander, double command,
                             int64_t nowMs)
{
    const auto found = m_selects.find(Key(digital, index));
    if (found == m_selects.end())
        return Refusal::NoSelect;
    const Entry& entry = found->second;
    const int64_t age = nowMs - entry.atMs;
    // An age of exactly 30000 ms still counts; 30001 does not.
    if (age < 0 || age > int64_t{kSelectSeconds} * 1000) {
        // Its time is over (or the clock went back past it): gone for all.
        m_selects.erase(found);
        return Refusal::NoSelect;
    }
    // The command is compared exactly, so the execute must carry the very value selected. A
    // mismatch leaves the entry for its own commander.
    if (entry.commander != commander || entry.command != command)
        return Refusal::NoSelect;
    // One select covers one execute; repeating the execute needs a new select.
    m_selects.erase(found);
    return Refusal::None;
}

bool SelectTable::Cancel(bool digital, uint32_t index, const std::string& commander)
{
    const auto found = m_selects.find(Key(digital, index));
    // The age is not looked at, so cancelling a select that has run out but is still stored also
    // answers true.
    if (found == m_selects.end() || found->second.commander != commander)
        return false;
    m_selects.erase(found);
    return true;
}

void SelectTable::Refused(bool digital, uint32_t index) { m_selects.erase(Key(digital, index)); }

void RefusalLog::Refused(const std::string& text, int64_t nowMs)
{
    if (m_count == 0) {
        m_first = text;
        m_startMs = nowMs;
    }
    ++m_count;
    m_lastMs = nowMs;
}

std::optional<int64_t> RefusalLog::NextDue() const
{
    if (m_count == 0)
        return std::nullopt;
    // Refusals at 0 and 500 ms are due at 1500 ms. If they keep coming every 500 ms, the second
    // term ends the burst at 60000 ms.
    return std::min(m_lastMs + kQuietMs, m_startMs + kLongestMs);
}

std::optional<std::string> RefusalLog::Due(int64_t nowMs)
{
    // A clock that went back ends the burst as well: its line is not held
    // back for as long as the clock was moved.
    if (m_count == 0 || (nowMs >= m_lastMs && nowMs < *NextDue()))
        return std::nullopt;
    std::string line = m_count == 1 ? "Command refused on " + m_road + ": " + m_first
                                    : "Commands refused on " + m_road + ": " + std::to_string(m_count) +
                                          " in a burst, the first: " + m_first;
    // A zero count closes the burst, so the next refusal sets a new first text and start time. The
    // line is built before this because it reads both fields.
    m_count = 0;
    m_first.clear();
    return line;
}

} // namespace Gateway::Commands
