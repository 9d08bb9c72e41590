// The protocol base: construction, the common options, loggers, time zone
// and accessors.
#include "protocol/CProtocol.h"
#include "protocol/StepSchedule.h"

#include <sstream>
#include <stdexcept>

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include "database/engine/CDatabaseEngine.h"
#include "object/log/NErrorLogger.h"
#include "object/model/Logging.h"
#include "protocol/CChannel.h"
#include "protocol/IGatewayCore.h"
#include "setup/model/CSetupChannel.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/CSetupSlaveObjects.h"
#include "setup/model/CSetupStatusDi.h"
#include "system/tasks/ErrTaskIo.h"
#include "system/time/Clock.h"

namespace pt = boost::posix_time;

namespace {

// Logs one setup value: "<label>: <value>" at INFO.
template <class T>
void LogSetupValue(const log4cxx::LoggerPtr& logger, const char* label, const T& value)
{
    if (logger)
        LOG4CXX_INFO(logger, (boost::format("%1%: %2%") % label % value).str());
}

// Logs a value kept at its default: "<label>: <value> (default, <reason>)",
// at DEBUG when the setting is left out (a default taken), at ERROR when its
// text is wrong.
template <class T>
void LogSetupDefault(const log4cxx::LoggerPtr& logger, const char* label, const T& value, const std::exception& reason)
{
    if (!logger)
        return;
    // With the polling default this gives "Polling timeout: 500 (default, ...)", the last part
    // being the reason's what() text.
    const std::string line = (boost::format("%1%: %2% (default, %3%)") % label % value % reason.what()).str();
    // The pointer form of the cast answers null for another exception class, where the reference
    // form would throw std::bad_cast.
    if (dynamic_cast<const EmptyNodeException*>(&reason) != nullptr)
        LOG4CXX_DEBUG(logger, line);
    else
        LOG4CXX_ERROR(logger, line);
}

// The text of the child element; null when the child is left out or has no
// text (both count as missing).
const char* ChildText(const SetupNode& node, const char* name)
{
    return node.FindChild(name).GetText();
}

// Reads the setting in the child element name: read(text) converts, keeps
// and logs it. A setting left out, or one whose text read throws for,
// leaves the default to keep(reason) (an EmptyNodeException when left out).
// Nothing is thrown for a setting left out: most are.
template <class Read, class Keep>
void ReadSetting(const SetupNode& node, const char* name, Read read, Keep keep)
{
    const char* text = ChildText(node, name);
    if (text == nullptr) {
        // Built as a plain value, so keep takes the same argument in both cases and
        // LogSetupDefault can tell a missing setting from a wrong one by its class.
        keep(EmptyNodeException(name));
        return;
    }
    // The read functions convert before they assign, so a text that fails to convert leaves the
    // member untouched when keep runs. What keep itself throws is not caught here.
    try {
        read(text);
    } catch (const std::exception& e) {
        keep(e);
    }
}

// Either source is enough: the channel's setup object counting more than one protocol, or more
// than one "Device" element under its setup node. The constructor uses the answer to choose
// between the channel's own logger and a child of it.
bool ChannelSetupListsSeveral(CChannel* channel)
{
    if (channel == nullptr)
        return false;
    if (channel->getSetup() && channel->getSetup()->getProtocolCount() > 1)
        return true;
    return channel->getSetupNode().nChildNode("Device") > 1;
}

} // namespace

// The steps build on each other: SetSetupNode fills the nodes from which the comment and the
// logger name are read, the comment is the fallback for the logger name, and
// collectMasterObjectIds logs through the finished logger. Moving one of them up would make it
// work on members still empty.
CProtocol::CProtocol(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode)
    : m_channel(channel), m_setup(setup), m_eventLogger(this)
{
    IGatewayCore* gateway = getGateway();
    // Without a channel or a core there is no I/O service to run on, and both task pointers stay
    // null.
    if (gateway) {
        m_timeSyncTask = std::make_unique<Gateway::ErrTaskIo>(gateway->GetIoService());
        m_periodicGiTask = std::make_unique<Gateway::ErrTaskIo>(gateway->GetIoService());
    }
    // Replaces the built-in 5. Configure keeps this value in turn when the protocol element has no
    // usable TimeoutRemoveCount, except for IEC104.
    if (channel && channel->getSetup())
        m_timeoutRemoveCount = channel->getSetup()->getTimeoutRemoveCount();
    if (channel)
        channel->AddProtocol(this);
    SetSetupNode(deviceNode);

    // The element's attribute comes first, then the setup's comment, then the fixed word
    // "protocol".
    if (const char* comment = m_protocolNode.FindAttribute("comment"))
        m_comment = comment;
    else
        m_comment = setup ? setup->getComment() : std::string("protocol");

    // A failure to get a logger must not stop the construction. A logger that was not set stays
    // null, which is why the logging code here tests the pointer before use.
    try {
        const char* logger = m_deviceNode.FindAttribute("logger");
        const std::string loggerName = logger ? logger : m_comment;
        if (channel) {
            // On a shared channel each protocol logs through its own named child, so that its
            // lines can be told from its neighbours'. A protocol alone on its channel uses the
            // channel's logger directly, and loggerName goes unused.
            if (ChannelSetupListsSeveral(channel))
                setLogger(Gateway::Object::GetChildLogger(channel->getLogger(), loggerName));
            else
                setLogger(channel->getLogger());
        }
    } catch (const std::exception&) {
    }

    // collectMasterObjectIds dereferences m_setup without a test, so this condition is its
    // precondition.
    if (setup)
        collectMasterObjectIds();
}

CProtocol::~CProtocol()
{
    // The life token goes and the protocol leaves the list under the channel's lock, so neither
    // happens in the middle of a polling step or a timer task. The mutex is recursive, so a thread
    // that already holds it may destroy the protocol. Without a channel the protocol was never
    // added to a list.
    if (m_channel) {
        std::lock_guard<std::recursive_mutex> hold(m_channel->getMutex());
        m_life.reset();
        m_channel->RemoveProtocol(this);
    }
}

void CProtocol::collectMasterObjectIds()
{
    // The cast gives null both for a missing block and for a block of another class, and either
    // way the master lists stay empty.
    if (auto* master = dynamic_cast<CSetupMasterObjects*>(m_setup->getSetupByType(CSetupMasterObjects::kSetupType))) {
        // Skipped objects leave no gap in the list. With inputs 0, 1 and 2 of which 1 is skipped,
        // position 1 holds the database index of input 2, so a position is not the input's number
        // in the setup.
        auto collect = [this](uint32_t kind, CSetupObjectBase* object) {
            if (object && !object->isInitWithoutFlags())
                m_masterObjectIDs[kind].push_back(object->getIndex());
        };
        for (uint32_t n = 0; n < master->getDigitalInputCount(); ++n)
            collect(0, master->getDigitalInput(n).object);
        for (uint32_t n = 0; n < master->getAnalogInputCount(); ++n)
            collect(1, master->getAnalogInput(n).object);
        for (uint32_t n = 0; n < master->getCounterInputCount(); ++n)
            collect(2, master->getCounterInput(n).object);
    }
    // Without this block, or without an object in it, m_statusDiIndex stays at NoStatusDi.
    if (auto* status = dynamic_cast<CSetupStatusDi*>(m_setup->getSetupByType(CSetupStatusDi::kSetupType))) {
        if (status->getStatusObject()) {
            m_statusDiIndex = status->getStatusObject()->getIndex();
            if (m_logger)
                LOG4CXX_DEBUG(m_logger, "StatusDiIndex - " << m_statusDiIndex);
            // The status DI has no separate object number here, so its database index is entered
            // on both sides of the map.
            if (m_channel)
                m_channel->AddIndexToDiMap(m_statusDiIndex, m_statusDiIndex);
        }
    }
    // An address of -1 means that no blocking DI is set up. This only reports the setting.
    if (m_setup->getSignalBlockingAddress() != -1 && m_logger)
        LOG4CXX_INFO(m_logger, "Signal Blocking enabled: di_index - " << m_setup->getSignalBlockingAddress());
}

log4cxx::LoggerPtr& CProtocol::GetLogger() { return m_logger; }

const log4cxx::LoggerPtr& CProtocol::GetLogger() const { return m_logger; }

void CProtocol::GatewayInitialized() {}

int CProtocol::ProcessDataEx(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t& txLength,
                             uint32_t txCapacity, uint32_t /*portIndex*/, bool /*portOpen*/)
{
    return ProcessData(rx, rxLength, tx, txLength, txCapacity);
}

int CProtocol::EndConnection(uint32_t /*portIndex*/) { return 0; }

void CProtocol::BeginConnection(uint32_t /*portIndex*/, uint64_t /*connection*/) {}

void CProtocol::SideBeginsToAct() {}

void CProtocol::CoreConfigured() {}

bool CProtocol::hasPortRetryTime() { return m_portRetryPending; }

pt::ptime CProtocol::takePortRetryTime()
{
    // Only the flag is cleared; the time itself stays stored. Ask hasPortRetryTime first, since a
    // second take would answer the same old time again.
    m_portRetryPending = false;
    return m_portRetryTime;
}

void CProtocol::setPortRetryTime(const pt::ptime& time)
{
    m_portRetryTime = time;
    m_portRetryPending = true;
}

void CProtocol::SetSetupNode(const SetupNode& deviceNode)
{
    // The device node is replaced even when it has no "Protocol" child, so the constructor can
    // still read its "logger" attribute. m_protocolNode then keeps what it held before.
    m_deviceNode = deviceNode;
    const SetupNode protocolNode = deviceNode.FindChild("Protocol");
    if (protocolNode.isEmpty())
        return;
    m_protocolNode = protocolNode;
    SetSetup(m_protocolNode);
}

void CProtocol::ConfigureFromSetup() { Configure(m_protocolNode); }

void CProtocol::ProtocolIdString(const std::string& text)
{
    m_protocolIdString = text;
    logInfo("Protocol ID string: " + text);
}

void CProtocol::setAsInitialized()
{
    m_initialized = true;
    logInfo("protocol initialized");
}

void CProtocol::logInfo(const std::string& text) const
{
    if (m_logger)
        LOG4CXX_INFO(m_logger, text);
}

void CProtocol::setLogger(const log4cxx::LoggerPtr& logger)
{
    // Must come first: both children below are derived from what GetLogger answers, which is this
    // member.
    m_logger = logger;
    m_eventLogger.setLogger(Gateway::Object::GetChildLogger(GetLogger(), "db"));
    m_setupLogger = Gateway::Object::GetChildLogger(GetLogger(), "setup");
}

IGatewayCore* CProtocol::getGateway() const { return m_channel ? m_channel->getGateway() : nullptr; }

CDatabaseEngine& CProtocol::getDatabase() const
{
    IGatewayCore* gateway = getGateway();
    // The method answers a reference and so cannot express "none"; a missing core has to be an
    // exception.
    if (!gateway)
        throw std::runtime_error("protocol without gateway");
    return gateway->GetDatabase();
}

CSetupGeneralConf* CProtocol::getProtocolConf() const
{
    if (!m_setup)
        return nullptr;
    return dynamic_cast<CSetupGeneralConf*>(m_setup->getSetupByType(CSetupGeneralConf::kSetupType));
}

CSetupMasterObjects& CProtocol::GetMasterObjectsSetup() const { return ::getSetup<CSetupMasterObjects>(m_setup); }

CSetupSlaveObjects& CProtocol::GetSlaveObjectsSetup() const { return ::getSetup<CSetupSlaveObjects>(m_setup); }

namespace {

uint32_t MasterId(const std::vector<uint32_t>& list, uint32_t n, const char* name)
{
    // Positions run from 0 to size - 1: with three entries, position 3 is logged and answered with
    // 0. A loop bounded by the matching count getter never gets here.
    if (n >= list.size()) {
        NErrorLogger::logError(std::string("Warning: CProtocol::") + name + " index>=m_masterObjectIDs.size()");
        return 0;
    }
    return list[n];
}

} // namespace

uint32_t CProtocol::getMasterDigitalInputId(uint32_t n) const
{
    return MasterId(m_masterObjectIDs[0], n, "getMasterDigitalInputId");
}

uint32_t CProtocol::getMasterAnalogInputId(uint32_t n) const
{
    return MasterId(m_masterObjectIDs[1], n, "getMasterAnalogInputId");
}

uint32_t CProtocol::getMasterCounterInputId(uint32_t n) const
{
    return MasterId(m_masterObjectIDs[2], n, "getMasterCounterInputId");
}

void CProtocol::addMasterObjectId(uint32_t kind, uint32_t databaseIndex)
{
    // The array has three lists, so a larger kind would reach past its end; it is ignored without
    // a log line.
    if (kind < 3)
        m_masterObjectIDs[kind].push_back(databaseIndex);
}

void CProtocol::requestTimeSync()
{
    // The flag is set before the schedule is told, so a step that follows finds the request. It
    // stays set until clearTimeSyncRequest, and several requests before that count as one.
    m_timeSyncRequest = true;
    StepSchedule::DueNow();
}

void CProtocol::clearTimeSyncRequest() { m_timeSyncRequest = false; }

// Asked on every events poll of every step: a load, no lock.
bool CProtocol::IsTimeSyncRequested() { return m_timeSyncRequest; }

Database::TimeZonePtr CProtocol::GetEventLogTimeZone() const
{
    // The event log uses the core's zone, not the protocol's own m_timeZone; without a core the
    // pointer is null.
    IGatewayCore* gateway = getGateway();
    return gateway ? gateway->GetTimeZone() : Database::TimeZonePtr();
}

// ---------------------------------------------------------------- Configure

namespace {

// A duration of the "Interval" element: with a "unit" attribute a text that
// is a whole number counts in that unit ("minute", "hour", "millisecond" as
// named, anything else as seconds); without the attribute, or when the text
// is not a whole number, it is read as hours:minutes:seconds.
pt::time_duration ReadInterval(const SetupNode& interval)
{
    const char* text = interval.GetText();
    if (text == nullptr)
        throw EmptyNodeException("Interval");
    const char* unitText = interval.FindAttribute("unit");
    const bool hasUnit = unitText != nullptr;
    const std::string unit = hasUnit ? unitText : "";
    std::string digits(text);
    // Trims both ends, so " 15 " becomes "15". A text of blanks only is emptied here; the next
    // line then finds npos, and npos + 1 wraps to 0, which is a valid position in an empty string.
    digits.erase(0, digits.find_first_not_of(" \t\r\n"));
    digits.erase(digits.find_last_not_of(" \t\r\n") + 1);
    // Nine digits are at most 999999999, which fits a uint32_t. Signs, points and colons fail the
    // test, so "-5" or "00:15:00" is never taken as a count.
    const bool wholeNumber = !digits.empty() && digits.size() <= 9
                             && digits.find_first_not_of("0123456789") == std::string::npos;
    // With unit "minute", "15" gives 15 minutes, while "00:15:00" is no whole number and goes to
    // the clock reading below, unit or not.
    if (hasUnit && wholeNumber) {
        try {
            const uint32_t count = Helper::FromString<uint32_t>(digits.c_str());
            if (unit == "minute" || unit == "minutes" || unit == "min")
                return pt::minutes(count);
            if (unit == "hour" || unit == "hours" || unit == "h")
                return pt::hours(count);
            if (unit == "millisecond" || unit == "milliseconds" || unit == "ms")
                return pt::milliseconds(count);
            return pt::seconds(count);
        } catch (const std::exception&) {
        }
    }
    // An exception from here passes to Configure, which then leaves the periodic time sync off.
    return SetupNode::StringToDuration(text);
}

} // namespace

// A setting left out falls back in one of two ways. GI forwarding, the remove count and the select
// timeout keep what the member already holds, while the polling timeout, the remove time and the
// port name are set anew on every call, so nothing of an earlier call survives in them.
void CProtocol::Configure(const SetupNode& node)
{
    m_timeSyncIntervalSet = false;

    const SetupNode type = node.FindChild("Type");
    if (const char* master = type.FindAttribute("isMaster"))
        m_isMaster = SetupNode::StringToBool(master);

    ReadSetting(
        node, "GeneralInterrogationForwarding",
        [&](const char* text) {
            m_giForwarding = SetupNode::StringToBool(text);
            LogSetupValue(m_setupLogger, "GI forwarding", m_giForwarding ? "enabled" : "disabled");
        },
        [&](const std::exception& e) {
            LogSetupDefault(m_setupLogger, "GI forwarding", m_giForwarding ? "enabled" : "disabled", e);
        });

    const char* typeText = type.GetText();
    // IEC104 has its count fixed at 1, over the value the constructor took from the channel, and a
    // TimeoutRemoveCount element is not even looked at.
    if (typeText != nullptr && std::string(typeText) == "IEC104") {
        m_timeoutRemoveCount = 1;
        LogSetupValue(m_setupLogger, "Timeout remove count", m_timeoutRemoveCount);
    } else {
        ReadSetting(
            node, "TimeoutRemoveCount",
            [&](const char* text) {
                m_timeoutRemoveCount = Helper::FromString<uint32_t>(text);
                LogSetupValue(m_setupLogger, "Timeout remove count", m_timeoutRemoveCount);
            },
            [&](const std::exception& e) {
                LogSetupDefault(m_setupLogger, "Timeout remove count", m_timeoutRemoveCount, e);
            });
    }

    ReadSetting(
        node, "PollingTimeout",
        [&](const char* text) {
            m_pollingTimeout = pt::milliseconds(Helper::FromString<uint32_t>(text));
            LogSetupValue(m_setupLogger, "Polling timeout", m_pollingTimeout.total_milliseconds());
        },
        [&](const std::exception& e) {
            // Written out rather than left to the member's initial value, so a second call without
            // the setting does not keep the first call's time.
            m_pollingTimeout = pt::milliseconds(500);
            LogSetupDefault(m_setupLogger, "Polling timeout", m_pollingTimeout.total_milliseconds(), e);
        });

    ReadSetting(
        node, "TimeoutRemoveTime",
        [&](const char* text) {
            m_timeoutRemoveTime = pt::seconds(Helper::FromString<uint32_t>(text));
            LogSetupValue(m_setupLogger, "Timeout remove time", m_timeoutRemoveTime.total_seconds());
        },
        [&](const std::exception& e) {
            // The channel's setup supplies the default, and 20 s apply only when there is no
            // channel or it has no setup.
            const CSetupChannel* channelSetup = m_channel ? m_channel->getSetup() : nullptr;
            m_timeoutRemoveTime = pt::seconds(channelSetup ? channelSetup->getTimeoutRemoveTime() : 20);
            LogSetupDefault(m_setupLogger, "Timeout remove time", m_timeoutRemoveTime.total_seconds(), e);
        });
    // Started after the reading has settled the time in either branch, since the timer was built
    // with 20000 ms. It counts in milliseconds: 20 s become 20000.
    m_removeTimer.Start(static_cast<uint32_t>(m_timeoutRemoveTime.total_milliseconds()));

    // How long a select of this protocol's commander waits for its execute.
    ReadSetting(
        node, "SelectTimeout",
        [&](const char* text) {
            // The range is checked before the member is written. A text of "0" throws, ReadSetting
            // hands the exception to the second function, and the old value stays: 10000 ms,
            // logged as 10. The largest value, 3600 s, gives 3600000 ms.
            const uint32_t seconds = Helper::FromString<uint32_t>(text);
            if (seconds == 0 || seconds > 3600)
                throw std::out_of_range("not 1 to 3600 s");
            m_selectTimeoutMs = seconds * 1000;
            LogSetupValue(m_setupLogger, "Select timeout", seconds);
        },
        [&](const std::exception& e) {
            LogSetupDefault(m_setupLogger, "Select timeout", m_selectTimeoutMs / 1000, e);
        });

    const char* portName = ChildText(node, "PortName");
    m_portName = portName ? portName : "";

    ConfigureTimezone(node);

    const SetupNode timeSync = node.FindChild("TimeSync");
    const char* enabled = timeSync.FindAttribute("isEnabled");
    // Without the isEnabled attribute the "Interval" and "Forwarding" children are not read at
    // all, and m_timeSyncTarget keeps its value.
    const bool hasTimeSync = enabled != nullptr;
    m_timeSyncSource = SetupNode::StringToBool(enabled);
    m_timeSyncSourceGiven = hasTimeSync;
    if (hasTimeSync) {
        const SetupNode interval = timeSync.FindChild("Interval");
        m_timeSyncIntervalSet = false;
        if (!interval.isEmpty()) {
            // ReadInterval throws before the assignment, so a bad text leaves the old interval in
            // place with the flag false. The protocol can then still be a time source, only
            // without a periodic request.
            try {
                m_timeSyncInterval = ReadInterval(interval);
                // An interval of zero would re-arm the request task without
                // a pause: it means no periodic time synchronisation.
                m_timeSyncIntervalSet = m_timeSyncInterval > pt::time_duration(0, 0, 0);
            } catch (const std::exception&) {
            }
        }
        // The element's own text decides; without it the general setup block does, and without
        // that block forwarding is off.
        if (const char* forwarding = ChildText(timeSync, "Forwarding")) {
            m_timeSyncTarget = SetupNode::StringToBool(forwarding);
        } else {
            const CSetupGeneralConf* general = getProtocolConf();
            m_timeSyncTarget = general ? general->isTimeSyncEnabled() : false;
        }
    }
    if (m_setupLogger) {
        LOG4CXX_INFO(m_setupLogger, "Timesync: " << (m_timeSyncSource ? "yes" : "no") << " interval: "
                                                 << pt::to_simple_string(m_timeSyncInterval) << " forwarding: "
                                                 << (m_timeSyncTarget ? "yes" : "no"));
    }

    // A default-constructed ptime is not-a-date-time, with which no interval can be measured. The
    // present moment gives later comparisons a real starting point, on the same clock.
    m_lastTimeoutTime = getMonotonicTime();
}

void CProtocol::ConfigureTimezone(const SetupNode& node)
{
    // The zone belongs to the channel element, two levels above: "Protocol", then the device, then
    // the channel. The node given must therefore be the protocol element in its place in the tree.
    const SetupNode channelNode(node.getParentNode().getParentNode());
    ReadSetting(
        channelNode, "Timezone",
        [&](const char* text) {
            // A text the zone class refuses throws here, before anything is logged, and so leads
            // to the fallback below.
            setTimezone(text);
            LogSetupValue(m_setupLogger, "Timezone", text);
        },
        [&](const std::exception& e) {
            // The fallback goes from the core's zone to UTC0. The core's zone is passed on as its
            // POSIX text, from which setTimezone builds a separate zone object for this protocol.
            std::string posix;
            try {
                IGatewayCore* gateway = getGateway();
                Database::TimeZonePtr zone = gateway ? gateway->GetTimeZone() : Database::TimeZonePtr();
                posix = zone ? zone->to_posix_string() : std::string("UTC0");
                setTimezone(posix);
            } catch (const std::exception&) {
                setTimezone("UTC0");
            }
            LogSetupDefault(m_setupLogger, "Timezone", posix, e);
        });
}

// ---------------------------------------------------------------- time

void CProtocol::setTimezone(const std::string& posixZone)
{
    // The zone is parsed before the pointer is assigned, so a text that throws leaves the earlier
    // zone in use.
    m_timeZone = Database::TimeZonePtr(new boost::local_time::posix_time_zone(posixZone));
}

pt::ptime CProtocol::getUtcTime()
{
    // Seconds and microseconds are added to the epoch: 10 s and 250000 us give 1970-01-01
    // 00:00:10.25.
    const timeval now = Gateway::System::Now();
    return pt::from_time_t(now.tv_sec) + pt::microseconds(now.tv_usec);
}

pt::ptime CProtocol::getMonotonicTime()
{
    // The epoch is only a carrier that turns the count into a ptime: 5000000 us read as 1970-01-01
    // 00:00:05. Only differences between two such times mean anything, and mixing one with
    // getUtcTime gives nonsense.
    return pt::from_time_t(0) + pt::microseconds(Gateway::System::MonotonicUs());
}

pt::ptime CProtocol::getLocalTime() const
{
    const pt::ptime utc = getUtcTime();
    if (!m_timeZone)
        return utc;
    // The constructor takes UTC and local_time() applies the zone's offset and its daylight-saving
    // rule. In a zone one hour ahead, 12:00 UTC becomes 13:00 in winter and 14:00 in summer.
    return boost::local_time::local_date_time(utc, m_timeZone).local_time();
}

pt::ptime CProtocol::localTimeToUtc(const boost::gregorian::date& date, const pt::time_duration& timeOfDay,
                                    std::optional<bool> summer) const
{
    using boost::local_time::local_date_time;
    // The counterpart of getLocalTime, which answers UTC without a zone: the time is taken as UTC
    // unchanged.
    if (!m_timeZone)
        return pt::ptime(date, timeOfDay);
    try {
        // The library finds the season itself for every time that occurs once. Only the ambiguous
        // case is caught below; the exception for a skipped hour goes on to the caller.
        return local_date_time(date, timeOfDay, m_timeZone, local_date_time::EXCEPTION_ON_ERROR).utc_time();
    } catch (const boost::local_time::ambiguous_result&) {
        // The repeated hour: the time tag's season, else the season of the
        // present moment decides.
        if (!summer) {
            const pt::ptime now = getUtcTime();
            const auto season = local_date_time::check_dst(now.date(), now.time_of_day(), m_timeZone);
            // Every result other than "not in DST" counts as summer, an ambiguous one included.
            summer = season != boost::date_time::is_not_in_dst;
        }
        // With offsets of one hour in winter and two in summer, a repeated 02:30 is 00:30 UTC as
        // summer time and 01:30 UTC as winter time.
        return local_date_time(date, timeOfDay, m_timeZone, *summer).utc_time();
    }
}
