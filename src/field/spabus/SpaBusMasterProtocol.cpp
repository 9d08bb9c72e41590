/*
 * Polls one SPA-Bus relay as a state machine that Process moves on step by step: it reads events,
 * reads objects in groups, writes commands and clears the relay's status, or broadcasts the time
 * when the link address is 255. A built request lies in m_frames until a waiting step takes it
 * out, and Pacing puts it on the port after the communication delay. Received bytes are matched
 * against the open request, and HandleReply stores the result and picks the next state. Commands
 * wait in a mailbox with one place until an event read is due.
 */
#include "field/spabus/SpaBusMasterProtocol.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include "database/engine/CDatabaseEngine.h"
#include "object/text/DecimalNumber.h"
#include "port/Port.h"
#include "port/buffer/IoBuffer.h"
#include "protocol/CChannel.h"
#include "protocol/StepSchedule.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupProtocol.h"

using namespace Gateway::Protocol::SpaBus;
namespace pt = boost::posix_time;

namespace {

// These four numbers are positions used alike in m_pairs, in EventStates and in the attribute
// names of AddDigitalInput, so all three must keep the same order. An event found under OnEvent is
// stored as state 2 (ON), under OffEvent as 1 (OFF), under MedEvent as 0 (intermediate) and under
// ErrorEvent as 3 (faulty).
constexpr int OnEvent = 0;
constexpr int OffEvent = 1;
constexpr int MedEvent = 2;
constexpr int ErrorEvent = 3;
// DI states an event code stands for, by attribute.
constexpr uint8_t EventStates[4] = {2, 1, 0, 3};

// A plain unsigned decimal number of at most 32 bits: digits only.
bool ParseUnsigned(const std::string& text, uint32_t& value)
{
    // Ten digits hold every 32-bit number and cannot overflow the 64-bit sum, so one range test
    // after the loop is enough: "4294967295" is taken, "4294967296" is refused. Signs, blanks and
    // an empty text are refused too.
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull)
        return false;
    // Written on success only, so a default the caller has set survives a refused text.
    value = static_cast<uint32_t>(v);
    return true;
}

// Text without a number gives 0 and only the low 16 bits are kept, so this serves for ordering
// objects, not for checking them.
uint16_t AsUnsigned16(const std::string& text)
{
    return static_cast<uint16_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// Puts objects that one request can cover next to each other, which the grouping in
// spabus_readRequest relies on. Channels and data numbers are compared as numbers: as text "10"
// would sort before "9" and tear the run 9, 10 apart.
bool spabus_objectLess(const SpaBusObject& a, const SpaBusObject& b)
{
    const int category = std::strcmp(a.category.c_str(), b.category.c_str());
    if (category != 0)
        return category < 0;
    const uint16_t ca = AsUnsigned16(a.channel), cb = AsUnsigned16(b.channel);
    if (ca != cb)
        return ca < cb;
    return AsUnsigned16(a.dataNumber) < AsUnsigned16(b.dataNumber);
}

// The i-th piece of a text cut at '/', copied into out (FrameSize bytes);
// false when the text has fewer pieces.
bool Piece(const char* text, std::size_t i, char* out)
{
    // In "5/7/9" the index 1 steps over one '/' and yields "7"; index 3 finds no third '/' and
    // answers false. An empty text still has one piece, an empty one, so a caller that must
    // recognise missing data tests for it beforehand.
    const char* start = text;
    for (; i > 0; --i) {
        start = std::strchr(start, '/');
        if (!start)
            return false;
        ++start;
    }
    const char* end = std::strchr(start, '/');
    std::size_t n = end ? static_cast<std::size_t>(end - start) : std::strlen(start);
    if (n >= FrameSize)
        n = FrameSize - 1;
    std::memcpy(out, start, n);
    out[n] = '\0';
    return true;
}

// The sub-type is a character code and becomes the category letter. Channel and data number are
// kept as text because they are pasted into request bodies and compared with reply text. Raw
// range, event codes and the point flags are left to the callers.
SpaBusObject MakeObject(const CSetupObjectBase& setupObject, uint32_t masterAddress, int kind)
{
    SpaBusObject object;
    object.objectIndex = setupObject.getIndex();
    object.channel = std::to_string(static_cast<int>(setupObject.getObjectAddress()));
    object.category = std::string(1, static_cast<char>(setupObject.getSubType()));
    object.dataNumber = std::to_string(static_cast<int>(masterAddress));
    object.kind = kind;
    return object;
}

// A request body; a body too long for the frame is cut (SetRequest cuts it
// further to leave room for the checksum).
template <class... Args>
void FormatBody(char (&body)[FrameSize], const char* format, Args... args)
{
    // A text that is too long comes back cut and terminated; only a negative answer, a formatting
    // failure, leaves the body undefined, and then it is made empty.
    if (std::snprintf(body, FrameSize, format, args...) < 0)
        body[0] = '\0';
}

// The text of an element with its subtree, unformatted.
std::string XmlText(const SetupNode& node)
{
    std::ostringstream out;
    out << static_cast<const XMLNode&>(node);
    return out.str();
}

} // namespace

// The do/while turns the macro into one statement, so it can stand between if and else without
// braces. The text is evaluated only when there is a logger and its level is enabled, so it must
// have no side effects the program needs.
#define SPA_LOG(level, text)                                                                                       \
    do {                                                                                                           \
        if (GetLogger())                                                                                           \
            LOG4CXX_##level(GetLogger(), text);                                                                    \
    } while (false)

// m_frames keeps the address of the logger pointer, not a copy of it, so what GetLogger refers to
// must stay in place as long as m_frames is used.
SpaBusMasterProtocol::SpaBusMasterProtocol(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode)
    : Channel2Protocol(channel, setup, deviceNode), m_frames(&GetLogger())
{
    ReadSetup(deviceNode);
}

SpaBusMasterProtocol::~SpaBusMasterProtocol() = default;

// ---------------------------------------------------------------- setup

void SpaBusMasterProtocol::ReadSetup(const SetupNode& deviceNode)
{
    CSetupGeneralConf* conf = getProtocolConf();
    if (conf) {
        ProtocolIdString("SPA-Bus M " + std::to_string(conf->getLinkAddress()));
    } else {
        ProtocolIdString("SPA-Bus M Unconfigured");
        // Without a configuration there is no polling timeout to take further down, so the reply
        // timer gets one second here.
        m_replyTimer.Start(1000);
    }
    m_oneSecondTimer.Start(1000);
    m_tenSecondTimer.Start(10000);

    if (GetLogger() && GetLogger()->isDebugEnabled()) {
        std::ostringstream port;
        try {
            if (getChannel())
                port << *getChannel()->GetPort();
        } catch (const std::exception&) {
        }
        SPA_LOG(DEBUG, "SPA-Bus Protocol(): Version: (" << (getSetup() ? getSetup()->getProtocolSubType() : 0)
                                                        << "). Running on port: " << port.str());
    }

    // The sub-version stays 9 when its element or attribute cannot be read. Only the value 10
    // makes a difference: spabus_readRequest then leaves the channel out of event reads.
    m_subVersion = 9;
    try {
        const char* text = deviceNode.GetChild("Protocol").GetChild("Type").GetAttribute("SubVersion");
        m_subVersion = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    } catch (const std::exception&) {
        m_subVersion = 9;
    }

    std::vector<SetupNode> diElements, doElements;
    try {
        const SetupNode objects = deviceNode.GetChild("Objects");
        int position = 0;
        // The loop has no exit of its own and is left through the exception handler only. The
        // order matters: an element's position in its list is later used as the index of its
        // master link, so the DI and DO elements must come in the same order as the links of their
        // kind.
        for (;;) {
            SetupNode object = objects.GetChild("Object", &position);
            const std::string type = object.GetAttribute("Type");
            if (type == "DI")
                diElements.push_back(object);
            else if (type == "DO")
                doElements.push_back(object);
        }
    } catch (const std::exception&) {
        // The collection ends with what was gathered.
    }

    uint32_t linkAddress = 0;
    if (conf) {
        linkAddress = conf->getLinkAddress();
        m_delayTimer.Start(conf->getCommunicationDelay());
        m_replyTimer.Start(conf->getPollingTimeout());
        SPA_LOG(INFO, "SPA-Bus Protocol(): comm delay " << conf->getCommunicationDelay() << ", polling timeout "
                                                        << conf->getPollingTimeout());
    }
    // The address is kept as plain decimal text because Mismatch compares it character by
    // character with the slave number in a reply, and Process compares it with "255".
    std::snprintf(m_slave.address, sizeof m_slave.address, "%d", static_cast<int>(linkAddress));

    // At address 255 the instance is the line's time broadcaster: it gets no objects and moves
    // through the SPA_SYNC states only.
    if (linkAddress == 255) {
        m_slave.state = SPA_SYNC_IDLE;
    } else {
        // The first exchange reads the relay's last events and then all its
        // values, as after a failed exchange, but nothing has failed yet.
        m_slave.state = SPA_EVENTS_START;
        m_slave.giPending = true;
        m_slave.clearStatusNeeded = false;
        m_slave.eventCategory[0] = 'L';
        CSetupMasterObjects* links = getMasterObjectsConf();
        if (links) {
            // Outputs do not join the objects vector, since they are never polled; they are found
            // through m_doTable when a command arrives.
            AddDigitalOutputs(doElements);
            for (uint32_t j = 0; j < links->getAnalogInputCount(); ++j) {
                const CSetupMasterObjects::SAnalogInputLink link = links->getAnalogInput(j);
                if (!link.object)
                    continue;
                SPA_LOG(DEBUG, "AI Object Id - Conf Id: " << link.object->getIndex() << " - " << j
                                                          << " || addr: " << link.masterAddress);
                SpaBusObject object = MakeObject(*link.object, link.masterAddress, SpaBusObject::AI);
                object.rawMin = link.rawMin;
                object.rawMax = link.rawMax;
                m_slave.objects.push_back(object);
            }
            for (uint32_t j = 0; j < diElements.size(); ++j)
                AddDigitalInput(diElements[j], j);
            for (uint32_t j = 0; j < links->getCounterInputCount(); ++j) {
                const CSetupMasterObjects::SCounterInputLink link = links->getCounterInput(j);
                if (!link.object)
                    continue;
                SpaBusObject object = MakeObject(*link.object, link.masterAddress, SpaBusObject::CN);
                SPA_LOG(DEBUG, "SPA-Bus slave " << m_slave.address << " CN " << object.channel);
                m_slave.objects.push_back(object);
            }
            // Sorting comes after all kinds are in, because grouping needs neighbours with
            // consecutive data numbers. Objects with equal keys stay in the order analog input,
            // digital input, counter. From here on currentObject and m_readFirst are positions in
            // this vector, so it must not be reordered or shortened while a cycle runs.
            std::stable_sort(m_slave.objects.begin(), m_slave.objects.end(), spabus_objectLess);
        }
    }

    m_replyTimer.Restart();
    m_slave.lastEventData[0] = '\0';
    for (const SpaBusObject& object : m_slave.objects)
        SPA_LOG(INFO, "SPA-Bus slave " << m_slave.address << " channel " << object.channel << " code "
                                       << object.category << " nr " << object.dataNumber);
    m_frames.ResetReceiver();
    SPA_LOG(INFO, "SPA-Bus slave " << m_slave.address << " with " << m_slave.objects.size() << " objects init done");
}

void SpaBusMasterProtocol::AddDigitalOutputs(const std::vector<SetupNode>& elements)
{
    CSetupMasterObjects* links = getMasterObjectsConf();
    for (uint32_t i = 0; i < elements.size(); ++i) {
        // The position in the DO list is also the link's index, and it is what m_doTable stores
        // under the object's index.
        const CSetupMasterObjects::SDigitalOutputLink link = links->getDigitalOutput(i);
        if (!link.object)
            continue;
        const uint32_t index = link.object->getIndex();
        std::string text;
        try {
            const char* address = elements[i].GetChild("Address").GetText();
            text = address ? address : "";
        } catch (const std::exception&) {
        }
        uint32_t number = 0;
        // An address comes in two forms. A plain number such as "12" is one address whose written
        // data tells the state. "10/11" names an address for ON and one for OFF, kept in m_doOnOff
        // in that order. Text with no slash that is no number, or with two slashes, is refused.
        if (!ParseUnsigned(text, number)) {
            const std::size_t slash = text.find('/');
            uint32_t on = 0, off = 0;
            if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) {
                SPA_LOG(ERROR, "FATAL ERROR: Command address value invalid: " << text);
                // Left out: a command for this output is refused.
                continue;
            }
            if (!ParseUnsigned(text.substr(0, slash), on) || !ParseUnsigned(text.substr(slash + 1), off)) {
                SPA_LOG(ERROR, "FATAL ERROR: Command on or off address conversion to integer failed: " << text);
                continue;
            }
            m_doOnOff[index] = EventPair(on, off);
        }
        // Reached only with a usable address. A missing entry here is how
        // spabus_digitalOutputCommand recognises an output whose commands it has to refuse.
        m_doTable[index] = i;
        SPA_LOG(DEBUG, "DO Object Id - Conf Id: " << index << " - " << i << " || addr: " << link.masterAddress);
    }
}

void SpaBusMasterProtocol::AddDigitalInput(const SetupNode& element, uint32_t position)
{
    CSetupMasterObjects* links = getMasterObjectsConf();
    const CSetupMasterObjects::SDigitalInputLink link = links->getDigitalInput(position);
    if (!link.object)
        return;
    SPA_LOG(DEBUG, "DI Object Id - Conf Id: " << link.object->getIndex() << " - " << position
                                              << " || addr: " << link.masterAddress);
    SpaBusObject object = MakeObject(*link.object, link.masterAddress, SpaBusObject::DI);

    // The element supplies what the link does not carry: a category that replaces the sub-type's
    // letter, the point type and the events that report the input.
    const SetupNode address = element.GetChild("Address");
    try {
        const std::string dataType = address.GetAttribute<std::string>("dataType");
        const std::size_t dash = dataType.find('-');
        if (dash != std::string::npos) {
            if (dash > 0)
                object.category = std::string(1, dataType[0]);
            const std::string second = dataType.substr(dash + 1, dataType.find('-', dash + 1) - dash - 1);
            if (second == "DB") {
                object.doublePoint = true;
            } else if (second == "FB") {
                object.fallback = true;
                SPA_LOG(INFO, "Fallback Object: " << XmlText(element));
            }
        }
    } catch (const std::exception&) {
        // The object keeps its sub-type category and neither flag.
    }

    static const char* const names[4] = {"onEvent", "offEvent", "medEvent", "errorEvent"};
    std::string texts[4];
    bool given[4] = {false, false, false, false};
    // Stays true while each event attribute present is a plain number. The events then are codes
    // on the input's own channel; a single attribute of another form, such as "12-3", switches the
    // whole input to the pair tables.
    bool codeMode = true;
    for (const char* name : {"offEvent", "onEvent", "errorEvent", "medEvent"}) {
        // An input read by value only names no event: an attribute that is
        // absent is no event (one that is there and empty is malformed).
        if (address.isEmpty() || address.getAttribute(name) == nullptr)
            continue;
        const std::string text = address.GetAttribute<std::string>(name);
        uint32_t number = 0;
        if (!ParseUnsigned(text, number))
            codeMode = false;
        for (int k = 0; k < 4; ++k)
            if (std::strcmp(names[k], name) == 0) {
                texts[k] = text;
                given[k] = true;
            }
    }
    if (!given[0] && !given[1] && !given[2] && !given[3]) {
        // No event: the input is read by value in every cycle.
    } else if (!codeMode) {
        // In pair mode a plain number among the attributes still counts, with the input's own
        // channel as its second half.
        const uint32_t ownChannel = static_cast<uint32_t>(link.object->getObjectAddress());
        for (int k = 0; k < 4; ++k)
            if (given[k])
                ReadEventCodePair(texts[k], object.objectIndex, ownChannel, m_pairs[k]);
    } else {
        // A value above 63 means no event and becomes an empty code, which EventReply never
        // matches: 12 gives "12", 64 gives "".
        auto code = [](int64_t value) { return static_cast<int32_t>(value) <= 63 ? std::to_string(static_cast<int32_t>(value)) : std::string(); };
        if (const auto* di = dynamic_cast<const CSetupObjectDigitalInput*>(link.object)) {
            object.onEvent = code(di->getValueA());
            object.offEvent = code(di->getValueB());
        }
        // Both attributes are read before either is assigned, so they take effect together: if
        // reading one of them throws, the input has neither a med nor an error event.
        try {
            const uint32_t med = address.GetAttribute<uint32_t>("medEvent");
            const uint32_t error = address.GetAttribute<uint32_t>("errorEvent");
            object.medEvent = code(med);
            object.errorEvent = code(error);
        } catch (const std::exception&) {
            object.medEvent.clear();
            object.errorEvent.clear();
        }
    }
    m_slave.objects.push_back(object);
}

void SpaBusMasterProtocol::ReadEventCodePair(const std::string& text, uint32_t object, uint32_t ownChannel,
                                             PairTable& table)
{
    // "12-3" is event 12 on channel 3, and "12" is event 12 on the input's own channel. Anything
    // else throws, and as no caller up to the constructor catches it, a malformed pair prevents
    // the protocol from being built.
    uint32_t event = 0, channel = ownChannel;
    if (!ParseUnsigned(text, event)) {
        const std::size_t dash = text.find('-');
        if (dash == std::string::npos || !ParseUnsigned(text.substr(0, dash), event) ||
            !ParseUnsigned(text.substr(dash + 1), channel))
            throw Helper::ConversionError("type conversion failed");
    }
    // The key is the digital input's index, so each table holds at most one event per input.
    table[object] = EventPair(event, channel);
}

bool SpaBusMasterProtocol::spabus_isPolled(uint32_t position) const
{
    const SpaBusObject& object = m_slave.objects[position];
    // Only digital inputs are served by events. The pair tables hold
    // digital-input indexes, and indexes count per kind, so an analog input
    // or counter with the same index as a paired input is still polled.
    if (object.kind != SpaBusObject::DI)
        return true;
    // An input needs reading by value only when no event reports it. Of the pair tables the
    // on-event one alone decides, so an input with only an off, med or error pair is still read in
    // each cycle.
    return object.onEvent.empty() && object.offEvent.empty() && object.medEvent.empty() &&
           object.errorEvent.empty() && m_pairs[OnEvent].count(object.objectIndex) == 0;
}

// ---------------------------------------------------------------- requests

void SpaBusMasterProtocol::spabus_readRequest(const char* slave, const char* channel, const char* category,
                                              const char* dataNumber)
{
    // Decides how many objects one request covers and leaves the number in m_multiReadCount, which
    // Mismatch, ValueReply and the refusal branch of HandleReply then rely on. An event read sets
    // it to 0, since it asks for no object.
    m_multiReadCount = 1;
    const bool eventRead = category[0] == 'L' || category[0] == 'B';
    if (eventRead) {
        m_multiReadCount = 0;
    } else if (dataNumber) {
        const long first = std::strtol(dataNumber, nullptr, 10);
        // Up to 14 neighbours join the current object, so a request covers at most 15. The run
        // ends at the first object with another category or channel, at a gap in the data numbers,
        // or at one served by events, unless an interrogation is pending and wants every object.
        for (uint32_t k = 1; k <= 14; ++k) {
            const std::size_t position = m_slave.currentObject + k;
            if (position >= m_slave.objects.size())
                break;
            const SpaBusObject& next = m_slave.objects[position];
            if (next.category != category || next.channel != channel ||
                std::strtol(next.dataNumber.c_str(), nullptr, 10) != first + static_cast<long>(k) ||
                !(spabus_isPolled(static_cast<uint32_t>(position)) || m_slave.giPending))
                break;
            ++m_multiReadCount;
        }
    }

    char body[FrameSize];
    // With slave 1, channel 2 and category V, the data numbers 4 to 6 become ">1R2V4/6:" and
    // number 4 alone becomes ">1R2V4:". An event read is ">1R0L:", or ">1RL:" with sub-version 10.
    // SetRequest adds the checksum and the CR.
    if (m_multiReadCount > 1) {
        const long first = std::strtol(dataNumber, nullptr, 10);
        FormatBody(body, ">%sR%s%s%ld/%ld:", slave, channel, category, first,
                      first + m_multiReadCount - 1);
    } else if (eventRead && m_subVersion == 10) {
        if (dataNumber)
            FormatBody(body, ">%sR%s%s:", slave, category, dataNumber);
        else
            FormatBody(body, ">%sR%s:", slave, category);
    } else if (dataNumber) {
        FormatBody(body, ">%sR%s%s%s:", slave, channel, category, dataNumber);
    } else {
        FormatBody(body, ">%sR%s%s:", slave, channel, category);
    }
    m_frames.SetRequest(body);
    // An event reply may carry any number of pieces, so 0 switches the count test off; a value
    // read must bring one value per object.
    m_frames.Expect(slave, eventRead ? 0 : m_multiReadCount);
    m_frames.ClearReplyData();
}

void SpaBusMasterProtocol::spabus_writeRequest(const char* slave, const char* channel, const char* category,
                                               const char* data)
{
    // The channel is null for a write to the relay as a whole, as in ">1WC:0:" for the status. An
    // output command names its channel, as in ">1W5V10:1:".
    char body[FrameSize];
    if (channel)
        FormatBody(body, ">%sW%s%s:%s:", slave, channel, category, data);
    else
        FormatBody(body, ">%sW%s:%s:", slave, category, data);
    m_frames.SetRequest(body);
    // A write is answered without a list of values, so only the slave number is expected.
    m_frames.Expect(slave, 0);
}

// Writes the fixed form yy-mm-dd hh.mm;ss.mmm, which is 21 characters and a NUL, so out needs at
// least 22 bytes. Each field is placed at its own offset with leading zeros.
void SpaBusMasterProtocol::spabus_writeTime(const pt::ptime& localTime, char* out)
{
    const auto date = localTime.date();
    const auto time = localTime.time_of_day();
    auto two = [&](int at, long value) {
        out[at] = static_cast<char>('0' + (value / 10) % 10);
        out[at + 1] = static_cast<char>('0' + value % 10);
    };
    two(0, date.year() % 100);
    out[2] = '-';
    two(3, date.month());
    out[5] = '-';
    two(6, date.day());
    out[8] = ' ';
    two(9, time.hours());
    out[11] = '.';
    two(12, time.minutes());
    out[14] = ';';
    two(15, time.seconds());
    out[17] = '.';
    const long ms = static_cast<long>(time.total_milliseconds() % 1000);
    out[18] = static_cast<char>('0' + (ms / 100) % 10);
    two(19, ms);
    out[21] = '\0';
}

// ---------------------------------------------------------------- polling step

CProtocol::ProcessReturnValue SpaBusMasterProtocol::Process()
{
    // Bytes and a command are taken in on each call, before anything can return early, so commands
    // still reach the mailbox while the line is held for a late answer. Each call runs one state
    // and then Pacing; the caller has to call again until something other than
    // PROCESS_NOTHING_COMPLETED comes back.
    Receive();

    Database::SDigitalOutputCommand command;
    const int32_t index = GetDigitalOutputCommand(command);
    if (index >= 0)
        spabus_digitalOutputCommand(command, static_cast<uint32_t>(index));

    // The exchange is over, but a repeated send of its last request may
    // still be answered: the line stays with this relay until the reply
    // time of that send is over, and what arrives meanwhile is dropped.
    // Handed over at once, that answer would fall into the next relay's
    // request on the line.
    if (m_exchangeEnd != PROCESS_NOTHING_COMPLETED) {
        m_frames.Hunt();
        if (!m_replyTimer.IsExpired())
            return PROCESS_NOTHING_COMPLETED;
        const ProcessReturnValue result = m_exchangeEnd;
        m_exchangeEnd = PROCESS_NOTHING_COMPLETED;
        m_lateAnswers = 0;
        return result;
    }

    // A refresh asked while a cycle that reads every object is about to
    // start from the first object is served by that cycle. The first
    // completed exchange (the event drain before the first cycle) makes the
    // channel ask one as the relay is connected: the relay gets one cycle,
    // not two in a row.
    if (m_slave.state == SPA_CYCLE_START && m_slave.giPending && isRefreshAllValues())
        clearRefreshAllValues();

    bool done = false;
    switch (m_slave.state) {
    case SPA_CYCLE_START:
        m_slave.currentObject = 0;
        // Marks a cycle that begins with the first object. ValueReadFailed takes the mark away,
        // and CycleEnd ends an interrogation only while it is set.
        m_cycleFromStart = true;
        m_slave.state = SPA_POLL;
        break;
    case SPA_POLL:
        PollStep(done);
        break;
    case SPA_WAIT_VALUES:
    // The waiting states share one path: WaitStep sends, repeats and checks, and HandleReply tells
    // the states apart when it judges the result.
    case SPA_WAIT_EVENTS:
    case SPA_WAIT_CLEAR_STATUS:
    case SPA_WAIT_COMMAND:
        HandleReply(WaitStep(), done);
        break;
    case SPA_EVENTS_START:
        m_slave.state = SPA_EVENTS_READ;
        break;
    case SPA_EVENTS_READ:
        // This is the only place where a command leaves the mailbox, so it goes out ahead of the
        // next event read and never in the middle of an open exchange. It is copied to m_active
        // because a new command may fill the mailbox while this one still waits for its answer.
        if (m_mailboxFull) {
            m_mailboxFull = false;
            m_active = m_mailbox;
            m_slave.state = SPA_COMMAND_SEND;
        } else {
            // Events are read from channel 0 with category L or B; which of the two is up to the
            // branches that handle refusals, timeouts and empty replies.
            spabus_readRequest(m_slave.address, "0", m_slave.eventCategory, nullptr);
            m_slave.state = SPA_WAIT_EVENTS;
        }
        break;
    case SPA_CLEAR_STATUS:
        spabus_writeRequest(m_slave.address, nullptr, "C", "0");
        SPA_LOG(INFO, "SPA-Bus: clear status request for slave " << m_slave.address);
        m_slave.state = SPA_WAIT_CLEAR_STATUS;
        break;
    case SPA_SYNC_IDLE:
        SyncIdle(done);
        break;
    case SPA_SYNC_START:
        m_slave.state = SPA_SYNC_ARM;
        break;
    case SPA_SYNC_ARM:
        // No frame exists yet. The length 1 only marks that something is due, so that Pacing does
        // not return early and acts once the communication delay is over; the byte itself is never
        // sent.
        m_delayTimer.Restart();
        m_slave.state = SPA_SYNC_WAIT;
        m_delayedLength = 1;
        if (m_longTimeSync)
            SPA_LOG(DEBUG, "SPA-Bus SYNC long delay");
        break;
    case SPA_SYNC_WAIT:
        break;
    case SPA_COMMAND_SEND:
        spabus_writeRequest(m_active.slave.c_str(), m_active.channel.c_str(), m_active.categoryAndNumber.c_str(),
                            m_active.data.c_str());
        SPA_LOG(INFO, "SPA-Bus control request for slave " << m_active.slave << " channel " << m_active.channel
                                                            << " code and type " << m_active.categoryAndNumber
                                                            << " state " << m_active.data);
        m_slave.state = SPA_WAIT_COMMAND;
        break;
    case SPA_FAILED:
    default:
        // The failed exchange was counted by the step that failed it. This
        // step counts nothing more: after the remove time the relay's retry
        // starts here, and a second count would take it out of polling
        // again before its event read went out.
        m_slave.giPending = true;
        m_slave.eventCategory[0] = 'L';
        m_slave.state = SPA_EVENTS_START;
        break;
    }

    // Runs after the state's own work, so a frame taken from m_frames in this step can reach the
    // port in the same step if the delay is already over.
    Pacing();

    if (!done)
        return PROCESS_NOTHING_COMPLETED;
    // The broadcaster polls no relay, so a refresh must not push it into the polling states below.
    if (std::strcmp(m_slave.address, "255") == 0)
        return PROCESS_EXCHANGE_COMPLETE;
    // The result is taken before the refresh below, which overwrites the state: read afterwards, a
    // failed exchange would be reported as complete.
    const ProcessReturnValue result = m_slave.state == SPA_FAILED ? PROCESS_TIMEOUT : PROCESS_EXCHANGE_COMPLETE;
    if (isRefreshAllValues()) {
        clearRefreshAllValues();
        m_slave.state = SPA_CYCLE_START;
        m_slave.giPending = true;
        SPA_LOG(DEBUG, "SPA-Bus GI for slave " << m_slave.address);
    }
    // The result is kept back while a repeated send may still be answered; the block at the top of
    // the next steps returns it once the reply time is over.
    if (m_lateAnswers != 0 && !m_replyTimer.IsExpired()) {
        m_exchangeEnd = result;
        return PROCESS_NOTHING_COMPLETED;
    }
    return result;
}

// Tells how long the next Process call may wait and has to mirror the state machine. A state
// without a case here is stepped at once, again and again, so a new state that waits on a timer
// needs its own case.
std::chrono::milliseconds SpaBusMasterProtocol::NextDeadline()
{
    using std::chrono::milliseconds;
    // Every step takes a command of the database (a select is answered at
    // once): a waiting one needs the next step.
    try {
        if (getChannel() && !getChannel()->GetDoIndexMap().empty() &&
            getDatabase().hasDigitalOutputCommands(getEventBufferId()) && !isSignalBlocked())
            return StepSchedule::kNow;
    } catch (const std::exception&) {
        return StepSchedule::kNow;
    }
    // The line is held for the answer to a repeated send: the exchange ends
    // when its reply time is over.
    if (m_exchangeEnd != PROCESS_NOTHING_COMPLETED)
        return milliseconds(m_replyTimer.GetRemaining());
    // The timers' remaining whole milliseconds plus one: expired by then.
    switch (m_slave.state) {
    case SPA_WAIT_VALUES:
    case SPA_WAIT_EVENTS:
    case SPA_WAIT_CLEAR_STATUS:
    case SPA_WAIT_COMMAND: {
        // A request built in the last step is handed over in the next.
        if (m_frames.HasPendingRequest() || m_txLength != 0)
            return StepSchedule::kNow;
        // Stays at never when no timer is relevant: nothing is held back and no reply is awaited.
        StepSchedule::Duration due = StepSchedule::kNever;
        // A frame held back goes out once the communication delay is over.
        if (m_delayedLength != 0)
            due = milliseconds(m_delayTimer.GetRemaining());
        // The reply timer's end is a retry or the timeout. A reply asks for
        // a step of its own.
        if (m_awaitingReply || (m_delayedLength != 0 && m_lateAnswers != 0))
            due = StepSchedule::Earliest(due, milliseconds(m_replyTimer.GetRemaining()));
        return due;
    }
    case SPA_SYNC_IDLE:
        // The first step reports the broadcaster's exchange complete.
        if (!m_idleReported)
            return StepSchedule::kNow;
        return StepSchedule::Earliest(milliseconds(m_oneSecondTimer.GetRemaining()),
                                      milliseconds(m_tenSecondTimer.GetRemaining()));
    case SPA_SYNC_WAIT:
        if (m_delayedLength != 0)
            return milliseconds(m_delayTimer.GetRemaining());
        return StepSchedule::kNow;
    default:
        // The other states move on in their next step.
        return StepSchedule::kNow;
    }
}

void SpaBusMasterProtocol::Receive()
{
    Gateway::Port::Buffer* in = getPortBuffer()->GetIn();
    std::lock_guard<Gateway::Port::Buffer::Mutex> hold(in->GetMutex());
    // A chunk lives for one step: the next call overwrites m_chunk, so bytes that arrive in a
    // state that does not wait are dropped. More than 512 waiting bytes are taken in portions, the
    // rest in later steps. A full portion of 512 does not fit the reply buffer, and Wait answers
    // it with an overflow.
    uint32_t n = in->Size();
    if (n > FrameSize) {
        SPA_LOG(ERROR, "SPA-Bus ReadSize = " << n << " to big ?????????");
        n = FrameSize;
    }
    // Copying and erasing happen under one lock, and only as many bytes are erased as were copied,
    // so nothing the port adds in between is lost.
    m_chunkLength = in->PeekBlock(reinterpret_cast<uint8_t*>(m_chunk), n);
    in->Erase(static_cast<uint32_t>(m_chunkLength));
}

void SpaBusMasterProtocol::PollStep(bool& done)
{
    const std::size_t count = m_slave.objects.size();
    // A relay without objects still has its events read: the cycle counts as complete at once and
    // leads back to the event states.
    if (count == 0) {
        m_slave.state = SPA_EVENTS_START;
        done = true;
        SPA_LOG(DEBUG, "SPA-Bus warning, for slave " << m_slave.address << " no objects to GI");
        return;
    }
    // Inputs reported by events are passed over in a normal cycle. While an interrogation is
    // pending nothing is skipped, so their states are read by value too.
    if (!m_slave.giPending) {
        while (m_slave.currentObject < count && !spabus_isPolled(m_slave.currentObject))
            ++m_slave.currentObject;
    }
    if (m_slave.currentObject >= count) {
        m_slave.state = SPA_EVENTS_START;
        done = true;
        return;
    }
    // After five value reads an event read is slipped in, so events need not wait for the end of a
    // long cycle. currentObject is left alone, and an empty answer leads back here to go on with
    // the same object. After a refused L read m_backup is set, so the same test then sends a B
    // read.
    if (m_interleave == 5 && m_slave.eventCategory[0] != 'B') {
        m_slave.eventCategory[0] = m_backup ? 'B' : 'L';
        spabus_readRequest(m_slave.address, "0", m_slave.eventCategory, nullptr);
        m_slave.state = SPA_WAIT_EVENTS;
        return;
    }
    // The attempt to read events has ended, possibly with the B read refused as well. The count
    // starts again and value reads go on, otherwise the relay would be asked for events without
    // end.
    if (m_backup) {
        m_backup = false;
        m_interleave = 0;
        m_slave.eventCategory[0] = 'L';
    }
    ++m_interleave;
    const SpaBusObject& object = m_slave.objects[m_slave.currentObject];
    SPA_LOG(DEBUG, "SPA-Bus GI request for slave " << m_slave.address << " channel " << object.channel << " code "
                                                   << object.category << " nr " << object.dataNumber
                                                   << " and subsequent objects (if any)");
    spabus_readRequest(m_slave.address, object.channel.c_str(), object.category.c_str(), object.dataNumber.c_str());
    // The range is stored separately because m_multiReadCount is set to 0 on an error or timeout
    // before ValueReadFailed runs, which still has to know the objects of the failed read.
    m_readFirst = m_slave.currentObject;
    m_readCount = m_multiReadCount;
    m_slave.state = SPA_WAIT_VALUES;
}

// Gives the frame codec this step's bytes and turns its result into what the open request means: a
// matching reply, nothing yet, an error, or a timeout after the last repeat. unsent is determined
// before Wait, because Wait takes the pending request out.
SPABUS_EVENTS SpaBusMasterProtocol::WaitStep()
{
    // While a request waits to go out (handed over in this step, or held
    // back by the communication delay), what the port received arrived
    // before it was sent: a late or repeated answer to an earlier request,
    // never the answer to this one. It is dropped, and the receiver hunts
    // for the start of the next reply.
    const bool unsent = m_frames.HasPendingRequest() || m_delayedLength != 0;
    m_frames.SetRepeats(m_sends > 1 ? m_sends - 1 : 0);
    SPABUS_EVENTS r = m_frames.Wait(m_chunk, unsent ? 0 : m_chunkLength, m_tx, m_txLength);
    if (unsent)
        m_frames.Hunt();
    if (r == SPABUS_ACK || r == SPABUS_NACK || r == SPABUS_DATA) {
        if (const char* why = Mismatch(r)) {
            // A reply that does not answer this request (another slave's,
            // or a late answer to an earlier request) is dropped, and the
            // request stays outstanding within its reply time.
            DropReply(why);
            char head[FrameSize], data[FrameSize];
            // The takes empty the reply's head and data, so DropReply has to log them first. Only
            // the take that fits the stored result does anything; calling all three clears it
            // whatever its kind.
            m_frames.TakeNack(head, data);
            m_frames.TakeData(head, data);
            m_frames.TakeAck(head);
            r = SPABUS_NONE;
        } else {
            if (m_droppedReplies > 1)
                SPA_LOG(INFO, "SPA-Bus: " << m_droppedReplies << " replies that answered no request dropped, slave "
                                          << m_slave.address);
            m_droppedReplies = 0;
            // The matching reply closes the request: the reply timer no longer counts and the next
            // request starts with no retries. After three sends m_lateAnswers is 2, as two more
            // answers may still be on their way.
            m_awaitingReply = false;
            m_retries = 0;
            // The other sends of this request may still be answered.
            m_lateAnswers = m_sends > 1 ? m_sends - 1 : 0;
        }
    } else if (r == SPABUS_SYNTAX_ERROR || r == SPABUS_CRC_ERROR || r == SPABUS_BUFFER_OVERFLOW) {
        m_multiReadCount = 0;
        if (r == SPABUS_SYNTAX_ERROR)
            SPA_LOG(ERROR, "SPA-Bus:message syntax for slave " << m_slave.address);
        else if (r == SPABUS_CRC_ERROR)
            SPA_LOG(ERROR, "SPA-Bus: crc for slave " << m_slave.address);
        else
            SPA_LOG(ERROR, "SPA-Bus: buffer overflow");
    }
    // Each expiry without an answer sends the same frame again, up to four times; the fifth expiry
    // in a row gives up and reports the timeout.
    if (m_awaitingReply && m_replyTimer.IsExpired()) {
        ++m_retries;
        if (m_retries > 4) {
            m_retries = 0;
            m_awaitingReply = false;
            r = SPABUS_TIMEOUT;
        } else {
            // The repeat takes the same way as a new request: it is put in m_tx, and Pacing sends
            // it. The frame already has its checksum and CR and goes out unchanged.
            std::memcpy(m_tx, m_lastSent, m_lastSentLength);
            m_txLength = m_lastSentLength;
            SPA_LOG(DEBUG, "SPA-Bus: next try for slave " << m_slave.address << " with msg " << m_lastSentText);
        }
    }
    return r;
}

namespace {

// A piece of event data: "seconds.milliseconds channelEcode", at least a
// blank with an 'E' behind it.
bool IsEventText(const char* piece)
{
    // The blank tells an event from a number with an exponent: "1.5E3" has an 'E' but no blank,
    // while "12.345 3E1" has both, in this order.
    const char* blank = std::strchr(piece, ' ');
    return blank != nullptr && std::strchr(blank, 'E') != nullptr;
}

// Whether any '/'-separated piece of the data is event text.
bool AnyEventText(const char* data)
{
    char piece[FrameSize];
    for (std::size_t i = 0; Piece(data, i, piece); ++i)
        if (IsEventText(piece))
            return true;
    return false;
}

} // namespace

const char* SpaBusMasterProtocol::Mismatch(SPABUS_EVENTS r) const
{
    // Reads head and data straight from m_frames, so it has to run before a take empties them. It
    // answers null for a reply that fits the request, else the reason as a piece of the log text.
    if (std::strcmp(m_frames.ReplyHead(), m_slave.address) != 0)
        return "of another slave";
    // Any request may be refused.
    if (r == SPABUS_NACK)
        return nullptr;
    const char* data = m_frames.ReplyData();
    switch (m_slave.state) {
    case SPA_WAIT_VALUES:
        // One value per object asked for, none of them an event.
        if (r != SPABUS_DATA)
            return "without data to a value read";
        // Empty data counts as 0 values, so it never answers a value read, which asks for one at
        // least.
        if (ValueCount(data) != m_multiReadCount)
            return "with another number of values than the read asked for";
        if (AnyEventText(data))
            return "with events to a value read";
        return nullptr;
    case SPA_WAIT_EVENTS:
        // Events or none (a malformed event among them is the relay's).
        if (r != SPABUS_DATA)
            return "without data to an event read";
        if (data[0] != '\0' && !AnyEventText(data))
            return "with values to an event read";
        return nullptr;
    default:
        // A write is acknowledged.
        return r == SPABUS_ACK ? nullptr : "with data to a write";
    }
}

void SpaBusMasterProtocol::DropReply(const char* why)
{
    // Only the first dropped reply is a warning, so a noisy line does not fill the log. The count
    // runs on until a matching reply arrives, and WaitStep then logs the total if it is more than
    // one.
    if (m_droppedReplies++ == 0) {
        if (std::strcmp(m_frames.ReplyHead(), m_slave.address) != 0)
            SPA_LOG(WARN, "SPA-Bus: wrong slave number " << m_frames.ReplyHead() << " in reply for slave "
                                                         << m_slave.address);
        else
            SPA_LOG(WARN, "SPA-Bus: reply " << why << " dropped, slave " << m_slave.address << ", request "
                                           << m_lastSentText);
    } else {
        SPA_LOG(DEBUG, "SPA-Bus: reply " << why << " dropped, slave " << m_slave.address);
    }
}

// The cycle leads into the event states, where a waiting command gets its turn before the next
// cycle starts.
void SpaBusMasterProtocol::CycleEnd(bool& done)
{
    m_slave.state = SPA_EVENTS_START;
    done = true;
    // An interrogation is complete only when its cycle read every object
    // from the first on, not only those behind a failed read.
    if (m_cycleFromStart)
        m_slave.giPending = false;
}

void SpaBusMasterProtocol::ValueReadFailed()
{
    // Books the failure for each object of the read and counts only those that became not topical
    // through it, so a lasting failure is not logged again each time. Failed still has to be
    // called after it, since the state is not changed here.
    uint32_t marked = 0;
    for (std::size_t k = m_readFirst; k < m_readFirst + m_readCount && k < m_slave.objects.size(); ++k) {
        const SpaBusObject& object = m_slave.objects[k];
        if (m_refresh.Failed(RefreshKind(object), object.objectIndex) == ObjectRefresh::NowNotTopical)
            ++marked;
    }
    if (marked)
        SPA_LOG(WARN, "SPA-Bus: slave " << m_slave.address << " channel " << m_slave.objects[m_readFirst].channel
                                        << " code " << m_slave.objects[m_readFirst].category << " nr "
                                        << m_slave.objects[m_readFirst].dataNumber << ": " << marked
                                        << " objects not topical, their read failed " << m_refresh.Limit()
                                        << " times in a row");
    // The cycle goes on behind the failed read once the relay's event
    // buffer has been read.
    m_slave.currentObject = static_cast<uint32_t>(m_readFirst + m_readCount);
    // The way back runs through SPA_FAILED and the event read; an empty event reply then finds
    // this mark and continues polling at currentObject. Without it the next cycle would start at
    // the first object, and one that always fails would keep those behind it from being read.
    m_resumeCycle = true;
    m_cycleFromStart = false;
}

void SpaBusMasterProtocol::ValueReadRefused()
{
    // A refusal concerns the request as a whole, so each object of the group is booked as refused,
    // even if the relay objects to just one of them.
    for (std::size_t k = m_readFirst; k < m_readFirst + m_readCount && k < m_slave.objects.size(); ++k) {
        const SpaBusObject& object = m_slave.objects[k];
        if (m_refresh.Refused(RefreshKind(object), object.objectIndex) == ObjectRefresh::NowInvalid)
            SPA_LOG(WARN, "SPA-Bus: slave " << m_slave.address << " channel " << object.channel << " code "
                                            << object.category << " nr " << object.dataNumber
                                            << " invalid: read refused");
    }
}

void SpaBusMasterProtocol::ObjectRead(const SpaBusObject& object)
{
    // Ends a row of failures or a refusal for the object. The value is not looked at: that the
    // relay answered the read is what counts here, and unusable text is marked invalid when the
    // input is stored.
    if (m_refresh.Good(RefreshKind(object), object.objectIndex) == ObjectRefresh::NowGood)
        SPA_LOG(INFO, "SPA-Bus: slave " << m_slave.address << " channel " << object.channel << " code "
                                        << object.category << " nr " << object.dataNumber << " read again");
}

ObjectRefresh::Kind SpaBusMasterProtocol::RefreshKind(const SpaBusObject& object)
{
    return object.kind == SpaBusObject::DI   ? ObjectRefresh::DigitalInput
           : object.kind == SpaBusObject::AI ? ObjectRefresh::AnalogInput
                                             : ObjectRefresh::CounterInput;
}

void SpaBusMasterProtocol::Failed(bool& done)
{
    // The state must stay SPA_FAILED until the end of this step, because Process derives
    // PROCESS_TIMEOUT from it.
    done = true;
    m_slave.state = SPA_FAILED;
}

void SpaBusMasterProtocol::HandleReply(SPABUS_EVENTS r, bool& done)
{
    // The state at entry tells which request was open. It is kept because the branches change
    // m_slave.state, and what a result means depends on the request: a refused value read moves on
    // to the next objects, while a refused status clearing fails the exchange.
    const int state = m_slave.state;
    switch (r) {
    case SPABUS_NONE:
        return;
    case SPABUS_SYNTAX_ERROR:
    case SPABUS_CRC_ERROR:
    case SPABUS_BUFFER_OVERFLOW:
        SPA_LOG(ERROR, "SPA-Bus: unexpected event " << static_cast<int>(r) << " in current state for slave "
                                                    << m_slave.address);
        // A command whose answer was garbled ends negatively instead of
        // waiting for ever.
        if (state == SPA_WAIT_COMMAND)
            FinishCommand(false);
        if (state == SPA_WAIT_VALUES)
            ValueReadFailed();
        Failed(done);
        m_multiReadCount = 0;
        m_frames.Hunt();
        return;
    case SPABUS_ACK:
        // The take clears the result in m_frames; the next request must not find an old one there.
        m_frames.TakeAck(m_slave.answerHead);
        SPA_LOG(INFO, "SPA-Bus ack slave " << m_slave.answerHead);
        if (state == SPA_WAIT_CLEAR_STATUS) {
            m_slave.clearStatusNeeded = false;
            m_slave.state = SPA_EVENTS_START;
            SPA_LOG(INFO, "SPA-Bus: clear status ok for slave " << m_slave.address);
        } else if (state == SPA_WAIT_COMMAND) {
            FinishCommand(true);
            m_slave.state = SPA_EVENTS_START;
        } else {
            SPA_LOG(ERROR, "SPA-Bus: ack not expected in current state");
            if (state == SPA_WAIT_VALUES)
                ValueReadFailed();
            Failed(done);
        }
        return;
    case SPABUS_NACK:
        m_frames.TakeNack(m_slave.answerHead, m_slave.answerData);
        SPA_LOG(INFO, "SPA-Bus slave " << m_slave.answerHead << " nack with data " << m_slave.answerData);
        if (state == SPA_WAIT_VALUES) {
            ValueReadRefused();
            m_slave.state = SPA_POLL;
            // The refused group is skipped as a whole, and the cycle goes on behind it. A refusal
            // is an answer, so the exchange does not fail.
            m_slave.currentObject += m_multiReadCount;
            if (m_slave.currentObject >= m_slave.objects.size())
                CycleEnd(done);
        } else if (state == SPA_WAIT_EVENTS) {
            // Value reads go on after a refused event read. A position at the end is set back to
            // 0, otherwise PollStep would take the cycle for complete, ask for events again, be
            // refused again and never read a value.
            m_backup = true;
            m_slave.state = SPA_POLL;
            if (m_slave.currentObject >= m_slave.objects.size())
                m_slave.currentObject = 0;
        } else if (state == SPA_WAIT_CLEAR_STATUS) {
            Failed(done);
        } else {
            FinishCommand(false);
            m_slave.state = SPA_EVENTS_START;
        }
        return;
    case SPABUS_DATA:
        m_frames.TakeData(m_slave.answerHead, m_slave.answerData);
        if (state == SPA_WAIT_VALUES) {
            ValueReply();
            if (m_slave.currentObject >= m_slave.objects.size())
                CycleEnd(done);
        } else if (state == SPA_WAIT_EVENTS) {
            EventReply(done);
        } else {
            SPA_LOG(INFO, "SPA-Bus: data not expected in current state for slave " << m_slave.address);
            // A command answered with data has an unknown outcome: it ends
            // negatively instead of waiting for ever.
            if (state == SPA_WAIT_COMMAND)
                FinishCommand(false);
            Failed(done);
        }
        return;
    case SPABUS_TIMEOUT:
        if (state == SPA_WAIT_VALUES) {
            SPA_LOG(DEBUG, "SPA-Bus: try count for GI confirmation for slave " << m_slave.address);
            // The count is cleared first, which is harmless for ValueReadFailed: it works with
            // m_readFirst and m_readCount.
            m_multiReadCount = 0;
            ValueReadFailed();
            Failed(done);
        } else if (state == SPA_WAIT_EVENTS) {
            SPA_LOG(DEBUG, "SPA-Bus: try count for event detection confirmation for slave "
                               << m_slave.address << " with category " << m_slave.eventCategory);
            // An unanswered L read is tried once more as a B read, with a full set of repeats of
            // its own. Only when that gets no answer either does the exchange fail.
            if (m_slave.eventCategory[0] == 'L') {
                m_slave.state = SPA_EVENTS_READ;
                m_slave.eventCategory[0] = 'B';
            } else {
                Failed(done);
            }
        } else if (state == SPA_WAIT_CLEAR_STATUS) {
            SPA_LOG(ERROR, "SPA-Bus: try count unexpected event for slave " << m_slave.address);
            m_multiReadCount = 0;
            Failed(done);
        } else {
            // An unanswered command ends negatively, but the exchange does not fail with it: the
            // event read that follows shows whether the relay still responds.
            FinishCommand(false);
            m_slave.state = SPA_EVENTS_START;
        }
        return;
    default:
        return;
    }
}

void SpaBusMasterProtocol::ValueReply()
{
    m_slave.state = SPA_POLL;
    if (m_slave.answerData[0] == '\0') {
        SPA_LOG(INFO, "SPA-Bus: no object data for slave " << m_slave.address);
    } else {
        // One time stamp serves all values of the reply, as they were read together.
        const pt::ptime now = getUtcTime();
        char text[FrameSize];
        for (uint32_t i = 0; i < m_multiReadCount; ++i) {
            const std::size_t position = m_slave.currentObject + i;
            // A reply with fewer values leaves the objects without one as
            // they are.
            if (position >= m_slave.objects.size() || !Piece(m_slave.answerData, i, text))
                break;
            const SpaBusObject& object = m_slave.objects[position];
            ObjectRead(object);
            SPA_LOG(DEBUG, "SPA-Bus: GI confirmation for slave " << m_slave.address << " channel " << object.channel
                                                                 << " code " << object.category << " nr "
                                                                 << object.dataNumber << " data " << text << " id "
                                                                 << object.objectIndex << " objType " << object.kind);
            char* end = nullptr;
            if (object.kind == SpaBusObject::DI) {
                // Read whole: a number past 255 is out of range, not taken
                // modulo 256.
                const long v = std::strtol(text, &end, 10);
                // A text without a number is stored as invalid, never as a
                // valid 0.
                bool invalid = end == text;
                uint8_t state;
                // A fallback object is stored as OFF whatever number the relay sends; its ON state
                // can only come from an event.
                if (object.fallback) {
                    state = 1;
                } else if (!object.doublePoint) {
                    // 0 OFF, 1 ON; any other number is no single-point state
                    // and is stored as an invalid OFF.
                    if (!invalid && (v == 0 || v == 1)) {
                        state = static_cast<uint8_t>(v + 1);
                    } else {
                        if (!invalid)
                            SPA_LOG(WARN, "DI value sent from slave invalid. Got = " << v << ". Stored as invalid");
                        invalid = true;
                        state = 1;
                    }
                } else if (v >= 0 && v <= 3) {
                    // 0 intermediate, 1 ON, 2 OFF, 3 faulty.
                    static const uint8_t doubleStates[4] = {0, 2, 1, 3};
                    state = doubleStates[v];
                } else {
                    SPA_LOG(ERROR, "DI value sent from slave invalid. Got = "
                                       << v << ". Will truncate to intermediate state value 3");
                    state = 3;
                }
                CProtocol::InputValue input = CProtocol::InputValue::Digital(object.objectIndex, state);
                input.invalid = invalid;
                input.single = true;
                input.spontaneous = true;
                input.time = now;
                StoreInput(input);
            } else if (object.kind == SpaBusObject::AI) {
                float f = static_cast<float>(Gateway::DecimalNumber(text, &end));
                // A text without a number, or one beyond a float's range, is
                // stored as invalid (as 0, so no range check meets infinity).
                const bool invalid = end == text || !std::isfinite(f);
                if (invalid)
                    f = 0.0f;
                bool normalized = false, overflow = false;
                const float min = object.rawMin, max = object.rawMax;
                // Equal bounds mean no scaling, and the value is stored as received. A range from
                // 0 keeps the sign: with 0 to 100 the value -50 becomes -0.5, limited to -1..1.
                if (min != max) {
                    normalized = true;
                    if (min == 0.0f) {
                        f = f / max;
                        if (f < -1.0f) {
                            f = -1.0f;
                            overflow = true;
                        }
                    } else {
                        // A range that does not start at 0 maps to 0..1: with 4 to 20 the value 12
                        // becomes 0.5, and 2 would give -0.125 and is stored as 0 with the
                        // overflow flag.
                        f = (f - min) / (max - min);
                        if (f < 0.0f) {
                            f = 0.0f;
                            overflow = true;
                        }
                    }
                    if (f > 1.0f) {
                        f = 1.0f;
                        overflow = true;
                    }
                }
                CProtocol::InputValue input = CProtocol::InputValue::Analog(object.objectIndex, f);
                input.normalized = normalized;
                input.invalid = invalid;
                input.overflow = overflow;
                input.time = now;
                StoreInput(input);
            } else if (object.kind == SpaBusObject::CN) {
                const int32_t value = static_cast<int32_t>(std::strtol(text, &end, 10));
                CProtocol::InputValue input = CProtocol::InputValue::Counter(object.objectIndex, value);
                input.invalid = end == text;
                input.time = now;
                StoreInput(input);
            } else {
                SPA_LOG(INFO, "SPA-Bus: object type not supported for slave " << m_slave.address);
            }
        }
    }
    // Moves on by the number of objects asked for, not by the values found, so a value that cannot
    // be used does not hold up the cycle. A value read covers at least one object, so the position
    // always advances.
    m_slave.currentObject += m_multiReadCount;
}

// ---------------------------------------------------------------- events

pt::ptime SpaBusMasterProtocol::EventTime(long seconds, long milliseconds) const
{
    // At 14:30:10 a stamp of 58.200 lies 48.2 seconds ahead, so it becomes 14:29:58.200. A stamp
    // of 12.000 is only 2 seconds ahead and stays in the present minute. The result is UTC; the
    // conversion may throw for a local time that does not exist, which EventReply handles.
    const pt::ptime local = getLocalTime();
    const pt::time_duration now = local.time_of_day();
    pt::ptime minute(local.date(), pt::hours(now.hours()) + pt::minutes(now.minutes()));
    const pt::time_duration offset = pt::seconds(seconds) + pt::milliseconds(milliseconds);
    // The relay stamps only the second within its minute, and an event is
    // read after it happened: a stamp ahead of the present second (by more
    // than the relays' clocks may run ahead of ours) belongs to the minute
    // before.
    if (offset - (local - minute) > pt::seconds(5))
        minute -= pt::minutes(1);
    const pt::ptime stamped = minute + offset;
    return localTimeToUtc(stamped.date(), stamped.time_of_day());
}

void SpaBusMasterProtocol::EventReply(bool& done)
{
    // Each event reply completes an exchange. One with events leads to another event read, so the
    // relay's buffer is emptied one reply after the other; only an empty reply lets polling go on.
    done = true;
    m_slave.state = SPA_EVENTS_READ;
    if (m_slave.answerData[0] == '\0') {
        if (m_slave.eventCategory[0] == 'B')
            m_slave.eventCategory[0] = 'L';
        // The position lies at the end after a complete cycle and must return to 0, since going on
        // with SPA_POLL does not reset it.
        const bool wrapped = m_slave.currentObject >= m_slave.objects.size();
        if (wrapped)
            m_slave.currentObject = 0;
        // After a failed value read the cycle goes on behind the failed
        // read, so every read of the cycle is tried in turn.
        m_slave.state = m_interleave == 5 || (m_resumeCycle && !wrapped) ? SPA_POLL : SPA_CYCLE_START;
        m_resumeCycle = false;
        m_interleave = 0;
    } else {
        // The same data twice in a row is taken for a repetition: its events are not stored a
        // second time. The loop still runs, so that a reset or buffer overflow report in it is
        // noticed.
        const bool repeated = std::strcmp(m_slave.answerData, m_slave.lastEventData) == 0;
        if (repeated)
            SPA_LOG(ERROR, "SPA-Bus: slave " << m_slave.address << " event " << m_slave.answerData
                                             << " is parsed again, category " << m_slave.eventCategory);
        std::memcpy(m_slave.lastEventData, m_slave.answerData, FrameSize);
        SPA_LOG(INFO, "SPA-Bus: slave " << m_slave.address << " starting to parse event " << m_slave.answerData
                                        << ", category " << m_slave.eventCategory);
        char event[FrameSize];
        for (std::size_t i = 0; Piece(m_slave.answerData, i, event); ++i) {
            SPA_LOG(INFO, "SPA-Bus: event " << event << " for slave " << m_slave.address);
            char* end = nullptr;
            // "12.345 3E1" gives 12 seconds, 345 milliseconds, channel 3 and code "1". The
            // separator is stepped over only if there is one, so the parse never runs past the
            // closing NUL.
            const long seconds = std::strtol(event, &end, 10);
            const char* msStart = *end ? end + 1 : end;
            const long milliseconds = std::strtol(msStart, &end, 10);
            const char* blank = std::strchr(msStart, ' ');
            if (!blank) {
                SPA_LOG(ERROR, "SPA-Bus: unexpected event syntax - no space after timestamp, slave "
                                   << m_slave.address);
                continue;
            }
            const char* letter = std::strchr(blank + 1, 'E');
            if (!letter) {
                SPA_LOG(ERROR, "SPA-Bus: unexpected event syntax - no letter E for slave " << m_slave.address);
                break;
            }
            // The number ends at the 'E' at the latest, which is no digit.
            const std::string channel = std::to_string(static_cast<int>(std::strtol(blank + 1, nullptr, 10)));
            const std::string code = letter + 1;
            // Both reports ask for the status to be cleared. The flag outlives this reply: it is
            // taken back only when the relay acknowledges the clearing, so a failed attempt is
            // made again after a later event reply.
            if (channel == "0" && code == "50") {
                SPA_LOG(INFO, "SPA-Bus: event SLAVE RESET for slave " << m_slave.address);
                m_slave.clearStatusNeeded = true;
            } else if (channel == "0" && code == "51") {
                SPA_LOG(INFO, "SPA-Bus: event SLAVE EVENT BUFFER OVERFLOW for slave " << m_slave.address);
                m_slave.clearStatusNeeded = true;
            }
            if (repeated)
                continue;
            pt::ptime time;
            bool timeInvalid = false;
            try {
                time = EventTime(seconds, milliseconds);
            } catch (const std::exception&) {
                // A local time that does not exist (the skipped hour).
                time = getUtcTime();
                timeInvalid = true;
            }
            // Position of the object that takes the event, -1 for none. Both searches stop at the
            // first match, so one event sets one input at most.
            int taker = -1;
            uint8_t state = 0;
            uint32_t eventNumber = 0, channelNumber = 0;
            const bool converted = ParseUnsigned(code, eventNumber) && ParseUnsigned(channel, channelNumber);
            if (!converted)
                SPA_LOG(ERROR, "event or channel nr conversion failed in EVENT_DETECTION_CONFIRMATION");
            // The pair tables come first. An event listed there belongs to the input it is
            // configured for, even if its channel is another one's; the codes on the object's own
            // channel are compared only for events in none of the tables.
            if (converted && spabus_isMappedEvent(eventNumber, channelNumber)) {
                for (std::size_t k = 0; k < m_slave.objects.size() && taker < 0; ++k) {
                    // The pair tables are keyed by digital-input indexes.
                    if (m_slave.objects[k].kind != SpaBusObject::DI)
                        continue;
                    const int mapped = spabus_mappedEventState(eventNumber, channelNumber, m_slave.objects[k].objectIndex);
                    if (mapped != 4) {
                        taker = static_cast<int>(k);
                        state = static_cast<uint8_t>(mapped);
                    }
                }
            } else {
                for (std::size_t k = 0; k < m_slave.objects.size() && taker < 0; ++k) {
                    const SpaBusObject& object = m_slave.objects[k];
                    if (object.channel != channel)
                        continue;
                    const std::string* codes[4] = {&object.onEvent, &object.offEvent, &object.medEvent,
                                                   &object.errorEvent};
                    // An empty code means no such event and is passed over. The position in codes
                    // is also the one in EventStates, so a match on offEvent gives state 1.
                    for (int a = 0; a < 4; ++a) {
                        if (!codes[a]->empty() && *codes[a] == code) {
                            taker = static_cast<int>(k);
                            state = EventStates[a];
                            break;
                        }
                    }
                }
            }
            if (taker >= 0) {
                CProtocol::InputValue input = CProtocol::InputValue::Digital(
                    m_slave.objects[static_cast<std::size_t>(taker)].objectIndex, state);
                input.single = true;
                input.spontaneous = true;
                input.time = time;
                input.timeInvalid = timeInvalid;
                StoreInput(input);
            } else
                SPA_LOG(DEBUG, "SPA-Bus: channel " << channel << " event not configured for slave "
                                                   << m_slave.address);
        }
    }
    // Overrides the state chosen above: the status is cleared before any further event or value
    // read.
    if (m_slave.clearStatusNeeded)
        m_slave.state = SPA_CLEAR_STATUS;
}

// Asks whether any input is configured for this event, without saying which. EventReply uses it to
// choose between the two ways of searching.
bool SpaBusMasterProtocol::spabus_isMappedEvent(uint32_t event, uint32_t channel) const
{
    for (int a : {OnEvent, OffEvent, ErrorEvent, MedEvent})
        for (const auto& entry : m_pairs[a])
            if (entry.second == EventPair(event, channel))
                return true;
    return false;
}

// The states use 0 to 3, so 4 stands for no match. If one input has the same pair under several
// attributes, the first in the order on, off, med, error wins.
int SpaBusMasterProtocol::spabus_mappedEventState(uint32_t event, uint32_t channel, uint32_t object) const
{
    for (int a : {OnEvent, OffEvent, MedEvent, ErrorEvent}) {
        const auto found = m_pairs[a].find(object);
        if (found != m_pairs[a].end() && found->second == EventPair(event, channel))
            return EventStates[a];
    }
    return 4;
}

// ---------------------------------------------------------------- time broadcast

void SpaBusMasterProtocol::SyncIdle(bool& done)
{
    // Both timers start the same round through the SPA_SYNC states, but only the ten-second one
    // sets m_longTimeSync. A round started by the one-second timer alone sends nothing.
    if (m_oneSecondTimer.IsExpired()) {
        m_oneSecondTimer.Restart();
        m_slave.state = SPA_SYNC_START;
    }
    if (m_tenSecondTimer.IsExpired()) {
        m_tenSecondTimer.Restart();
        m_slave.state = SPA_SYNC_START;
        m_longTimeSync = true;
    }
    // Without a round due the broadcaster reports its exchange as complete, so that it does not
    // hold the line. NextDeadline waits for the timers only after this has happened once.
    if (m_slave.state == SPA_SYNC_IDLE) {
        done = true;
        m_idleReported = true;
    }
}

void SpaBusMasterProtocol::Pacing()
{
    // Moves the frame from m_tx to m_delayed, where it may stay for several steps; a length other
    // than 0 there means a frame is held back. m_tx is free again at once.
    if (m_txLength != 0) {
        std::memcpy(m_delayed, m_tx, m_txLength);
        m_delayedLength = m_txLength;
        m_txLength = 0;
        SPA_LOG(DEBUG, "SPA-Bus: sending msg with delay to slave " << m_slave.address);
    }
    if (m_delayedLength == 0 || !m_delayTimer.IsExpired())
        return;
    // A send of the last request may still be answered: the next request
    // waits until its reply time is over (its answer is dropped below).
    if (m_lateAnswers != 0 && m_retries == 0 && !m_replyTimer.IsExpired())
        return;
    if (m_slave.state == SPA_SYNC_WAIT) {
        // The round ends here in either case. With the long synchronisation the marker in
        // m_delayed is replaced by the time frame, otherwise its length goes back to 0 and nothing
        // is sent.
        m_slave.state = SPA_SYNC_IDLE;
        if (m_longTimeSync) {
            m_longTimeSync = false;
            char time[32];
            // Whole seconds: the milliseconds go out as "000".
            const pt::ptime now = getLocalTime();
            spabus_writeTime(now - pt::microseconds(now.time_of_day().fractional_seconds()), time);
            spabus_writeRequest("900", nullptr, "D", time);
            SPA_LOG(DEBUG, "SPA-Bus SYNC long @ " << time);
            // Wait is called only to take the finished frame out of m_frames, straight into
            // m_delayed, as the delay has already passed. The sync states never run WaitStep, so
            // the broadcast is neither checked for an answer nor repeated.
            m_frames.Wait(m_chunk, m_chunkLength, m_delayed, m_delayedLength);
        } else {
            m_delayedLength = 0;
        }
    }
    if (m_delayedLength != 0) {
        Gateway::Port::IoBuffer* io = getPortBuffer();
        // What arrived before the frame goes out answers no request of
        // this frame: dropped, and the receiver hunts afresh.
        {
            Gateway::Port::Buffer* in = io->GetIn();
            std::lock_guard<Gateway::Port::Buffer::Mutex> hold(in->GetMutex());
            in->Clear();
        }
        m_frames.Hunt();
        Gateway::Port::Buffer* out = io->GetOut();
        out->PushBlock(reinterpret_cast<const uint8_t*>(m_delayed), static_cast<uint32_t>(m_delayedLength));
        // A port that sends only on notice learns of the frame at once.
        try {
            getChannel()->GetPort()->NotifyDataToSend();
        } catch (const std::exception&) {
        }
        m_awaitingReply = true;
        // Counts the sends of one request: a fresh one starts at 1, each repeat adds one. WaitStep
        // derives from it how many answers may still arrive after the first.
        m_sends = m_retries == 0 ? 1 : m_sends + 1;
        m_lateAnswers = 0;
        // The copy is what WaitStep sends again when no answer comes.
        std::memcpy(m_lastSent, m_delayed, m_delayedLength);
        m_lastSentLength = m_delayedLength;
        m_delayedLength = 0;
        m_replyTimer.Restart();
        // The text for the log leaves out the last byte, the CR, and puts a NUL in its place.
        std::memcpy(m_lastSentText, m_lastSent, m_lastSentLength - 1);
        m_lastSentText[m_lastSentLength - 1] = '\0';
        SPA_LOG(DEBUG, "SPA-Bus slave " << m_slave.address << " sending msg " << m_lastSentText << " as delay over");
    }
    // The communication delay runs from the last frame sent, not from the next request, so a
    // request that comes long after it goes out without further waiting.
    m_delayTimer.Restart();
}

// ---------------------------------------------------------------- commands

namespace {

// Whether one of the master links is the output of this index.
bool LinksHoldOutput(const CSetupMasterObjects* links, uint32_t index)
{
    if (links == nullptr)
        return false;
    for (uint32_t i = 0; i < links->getDigitalOutputCount(); ++i) {
        const CSetupMasterObjects::SDigitalOutputLink link = links->getDigitalOutput(i);
        if (link.object && link.object->getIndex() == index)
            return true;
    }
    return false;
}

} // namespace

// Answers a command of the database at once and puts an execute into the mailbox; the relay's own
// answer follows later through FinishCommand.
void SpaBusMasterProtocol::spabus_digitalOutputCommand(const Database::SDigitalOutputCommand& command, uint32_t index)
{
    const auto entry = m_doTable.find(index);
    if (entry == m_doTable.end()) {
        // The relays of one line share their channel, so each one's protocol
        // sees every command of the channel: an output of another relay is
        // left to that relay's protocol.
        if (!LinksHoldOutput(getMasterObjectsConf(), index))
            return;
        // An output of this relay without a usable command setup: refused,
        // not left waiting without an answer.
        SPA_LOG(ERROR, "SPA-Bus: command for object " << index << " without command address refused, slave "
                                                      << m_slave.address);
        AckDigitalOutputCommand(index);
        AddDigitalOutputResponse(index, command.value,
                                 command.commandType == Database::CommandExecute ? Database::ResponseExecNack
                                                                                 : Database::ResponseSelectNack,
                                 true);
        return;
    }
    const CSetupMasterObjects::SDigitalOutputLink link = getMasterObjectsConf()->getDigitalOutput(entry->second);
    // The database's value 1 is OFF and 2 is ON, so subtracting 1 gives the 0 or 1 the relay is
    // sent.
    const int on = (command.value - 1) & 1;
    AckDigitalOutputCommand(index);
    // Whatever is not an execute is treated as a select and confirmed without asking the relay.
    // Nothing is remembered about it, so an execute is not tested against an earlier select.
    if (command.commandType != Database::CommandExecute) {
        AddDigitalOutputResponse(index, command.value, Database::ResponseSelectOk, true);
        return;
    }
    // Confirms only that the execute was accepted. The final response comes after the relay's
    // answer, a timeout, or the replacement of the command in the mailbox.
    AddDigitalOutputResponse(index, command.value, Database::ResponseExecOk, true);
    const char subType = link.object ? static_cast<char>(link.object->getSubType()) : '\0';
    Command next;
    next.slave = m_slave.address;
    next.channel = std::to_string(link.object ? static_cast<int>(link.object->getObjectAddress()) : 0);
    const auto pair = m_doOnOff.find(index);
    char text[64];
    // With the address pair "10/11" and sub-type V, ON writes "1" to V10 and OFF writes "1" to
    // V11: the address carries the state. With the single address 12 both go to V12, and the data
    // is "1" or "0".
    if (pair != m_doOnOff.end()) {
        std::snprintf(text, sizeof text, "%c%d", subType,
                      static_cast<int>(on ? pair->second.first : pair->second.second));
        next.data = "1";
    } else {
        std::snprintf(text, sizeof text, "%c%d", subType, static_cast<int>(link.masterAddress));
        next.data = std::to_string(on);
    }
    next.categoryAndNumber = text;
    // Index and value travel with the command, because the final response has to name them long
    // after this call has returned.
    next.objectIndex = index;
    next.value = command.value;
    if (m_mailboxFull) {
        // The command it replaces is never sent: it ends negatively.
        SPA_LOG(ERROR, "SPA-Bus: control for object " << m_mailbox.objectIndex << " replaced before sending, slave "
                                                       << m_slave.address);
        AddDigitalOutputResponse(m_mailbox.objectIndex, m_mailbox.value, Database::ResponseExecDoneNack, true);
    }
    m_mailbox = next;
    m_mailboxFull = true;
}

// Works on m_active, not on the mailbox, which may already hold the next command. Each way out of
// SPA_WAIT_COMMAND must pass here exactly once, otherwise the command stays without its final
// response or gets two.
void SpaBusMasterProtocol::FinishCommand(bool confirmed)
{
    if (confirmed)
        SPA_LOG(INFO, "SPA-Bus control ok for slave " << m_slave.address);
    else
        SPA_LOG(ERROR, "SPA-Bus: control confirmation for slave " << m_slave.address);
    AddDigitalOutputResponse(m_active.objectIndex, m_active.value,
                             confirmed ? Database::ResponseExecDoneOk : Database::ResponseExecDoneNack, true);
    AckDigitalOutputCommand(m_active.objectIndex);
}
