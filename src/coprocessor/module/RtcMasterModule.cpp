/*
 * Carries tunnelled serial ports, time requests and port settings over the packet link. Before
 * each send the base class calls ProcessSendExtra, which fills the queue from the sync timer, the
 * pending configurations and the ports' output buffers. For each answer Payload dispatches on the
 * code byte, and the size its handler returns moves the reader to the next payload. The version
 * stored by Identification affects both directions: it decides whether the GPS port setting is
 * sent and how long a time payload is.
 */
#include "coprocessor/module/RtcMasterModule.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <log4cxx/logger.h>

#include "coprocessor/HexText.h"
#include "coprocessor/clock/TimeConversions.h"
#include "coprocessor/module/Payload.h"
#include "port/Port.h"
#include "port/buffer/IoBuffer.h"
#include "port/setup/SerialPortSetup.h"
#include "protocol/StepSchedule.h"

namespace protocol::Qv7 {

namespace {

// The port's trace dump of data bytes; nothing when the port has no such
// logger or it is not at trace level.
void TraceBytes(const log4cxx::LoggerPtr& logger, const uint8_t* data, uint32_t n)
{
    if (logger && logger->isTraceEnabled())
        LOG4CXX_TRACE(logger, HexText(data, data + n));
}

} // namespace

template <class tDATA>
RtcMasterModule<tDATA>::RtcMasterModule(uint32_t packetCapacity, uint32_t receiveCapacity)
    : Qv7MasterModule<tDATA>(packetCapacity, receiveCapacity)
{
}

template <class tDATA>
RtcMasterModule<tDATA>::~RtcMasterModule() = default;

template <class tDATA>
void RtcMasterModule<tDATA>::Configure(const Qv7RtcModuleConf::Init* conf)
{
    // This text is only for the log, where any value other than 1 or 2 shows as Optical;
    // SendConfiguration sends the number itself.
    const char* portKind = conf->gpsPort == 1 ? "RS-232" : conf->gpsPort == 2 ? "RS-422" : "Optical";
    LOG4CXX_INFO(this->GetLogger(), "RtcMasterModule::Configure()\n\tRTC Configuration:\nTimeout:\t"
                                        << conf->timeout << " ms\nPoll delay:\t" << conf->pollDelay
                                        << " ms\nGps Sync:\t" << (conf->gpsSync ? "yes" : "no")
                                        << "\nSync every:\t" << conf->syncPeriod << " ms\nGps Port:\t" << portKind);
    // The settings are copied because later sends read gpsSync and gpsPort from m_conf; the
    // pointer is not kept.
    m_conf = *conf;
    this->m_responseTimer.Start(m_conf.timeout);
    this->m_pollDelayTimer.Start(m_conf.pollDelay);
    m_syncTimer.Start(m_conf.syncPeriod);
}

template <class tDATA>
void RtcMasterModule<tDATA>::WriteByte(tDATA byte)
{
    // Without a link port the byte is dropped. The packet still counts as sent, and the response
    // timeout brings it round again.
    if (Gateway::Port::IoBuffer* io = this->GetLinkIoBuffer())
        io->PushOut(static_cast<uint8_t>(byte));
}

template <class tDATA>
void RtcMasterModule<tDATA>::ProcessSendExtra()
{
    // With a full queue the sync timer is left expired, so the time request is postponed to a
    // later send, not skipped.
    const bool room = this->QueuedPackets() < MaxQueuedPackets;
    if (room && m_conf.gpsSync && m_syncTimer.IsExpired()) {
        m_syncTimer.Restart();
        this->OutgoingPacket(1)->Push(static_cast<tDATA>(payload::GET_TIME));
        // Taken when the request is queued; TimeNow hands it on together with the time of
        // reception.
        m_requestTime = UniversalNowWholeSeconds();
    }
    // Nothing is queued at this point only if there is neither an identification nor a time
    // request nor an older packet. The poll then gives the module something to answer and keeps
    // the queue from being empty; port data below may still join the same packet.
    if (this->QueuedPackets() == 0)
        this->OutgoingPacket(1)->Push(static_cast<tDATA>(payload::POLL));

    const uint32_t count = GetVirtualPortCount();
    // Retries the ports whose setup was not a serial one when SendConfiguration ran. This comes
    // before the data loop, so a port's late configuration is queued ahead of the data taken in
    // this call. The second bound is needed because the list is sized by SendConfiguration, not
    // here.
    for (uint32_t i = 0; i < count && i < m_configPending.size(); ++i) {
        try {
            if (m_configPending[i] && QueuePortConfiguration(i))
                m_configPending[i] = false;
        } catch (const std::exception&) {
            m_configPending[i] = false;  // reported when the configuration was first sent
        }
    }
    // Ports are served in index order, each with at most one payload per send. Once the queue
    // limit is reached, the remaining ports keep their bytes in their own output buffers.
    for (uint32_t i = 0; i < count && this->QueuedPackets() < MaxQueuedPackets; ++i)
        QueuePortData(i);
}

template <class tDATA>
void RtcMasterModule<tDATA>::QueuePortData(uint32_t index)
{
    try {
        Gateway::Port::Port* port = GetVirtualPort(index);
        Gateway::Port::IoBuffer* io = port ? port->GetIoBuffer() : nullptr;
        if (io == nullptr)
            return;  // not bound yet
        Gateway::Port::Buffer* out = io->GetOut();
        std::lock_guard<Gateway::Port::Buffer::Mutex> hold(out->GetMutex());
        if (out->IsEmpty())
            return;
        // Asks for the three header bytes and at least one data byte, so a nearly full packet is
        // left for a new one.
        auto* packet = this->OutgoingPacket(payload::ComPortDataHeaderSize + 1);
        // Must be settled before any Pop: bytes taken from the port's buffer could not be put
        // back.
        if (packet->Room() <= payload::ComPortDataHeaderSize)
            return;
        // The count travels in one byte, hence the limit of 255, which is also the size of the
        // local array. With 40 bytes of room and 100 waiting, 37 are taken, the payload fills the
        // 40 exactly, and 63 wait for a later send.
        const uint32_t room = std::min<uint32_t>(packet->Room() - payload::ComPortDataHeaderSize, 255);
        const uint32_t n = std::min(out->Size(), room);
        uint8_t data[255];
        for (uint32_t k = 0; k < n; ++k)
            data[k] = static_cast<uint8_t>(out->Pop());
        TraceBytes(port->GetWriteLogger(), data, n);
        packet->Push(static_cast<tDATA>(payload::COM_PORT_DATA));
        packet->Push(static_cast<tDATA>(index));
        packet->Push(static_cast<tDATA>(n));
        for (uint32_t k = 0; k < n; ++k)
            packet->Push(static_cast<tDATA>(data[k]));
    } catch (const std::exception&) {
        // A port that cannot be served is skipped for this send.
    }
}

template <class tDATA>
void RtcMasterModule<tDATA>::SendConfiguration()
{
    // Every accepted identification leads here, so this limit keeps repeated ones from growing the
    // queue. A skipped call leaves the pending list as it was.
    if (this->QueuedPackets() >= MaxQueuedConfiguration) {
        LOG4CXX_WARN(this->GetLogger(), "SendConfiguration() skipped, " << this->QueuedPackets()
                                                                        << " packets waiting to be sent");
        return;
    }
    const uint32_t count = GetVirtualPortCount();
    // Discards the retry marks of an earlier configuration before the ports are tried afresh.
    m_configPending.assign(count, false);
    for (uint32_t i = 0; i < count; ++i) {
        try {
            if (!QueuePortConfiguration(i)) {
                // The mark is set before the throw, which only leads to the shared log line below.
                // A port that is missing altogether throws inside QueuePortConfiguration instead,
                // stays unmarked and is not retried.
                m_configPending[i] = true;
                throw std::bad_cast();
            }
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(this->GetLogger(), "SendConfiguration() port " << i << " exception: " << e.what());
        }
    }
    // Identification stores the version before calling this method, so the test sees the module
    // that has just answered.
    if (this->m_swVersion >= 2) {
        auto* packet = this->OutgoingPacket(payload::GpsPortConfigSize);
        packet->Push(static_cast<tDATA>(payload::GPS_PORT_CONFIG));
        packet->Push(static_cast<tDATA>(m_conf.gpsPort & 0xFF));
    }
}

// Has two ways to fail, and the callers treat them differently: an exception ends the attempts for
// this port, while false, for a setup that is null or not serial, lets it be tried again. Both
// happen before a packet is touched, so no partial payload is left behind.
template <class tDATA>
bool RtcMasterModule<tDATA>::QueuePortConfiguration(uint32_t index)
{
    Gateway::Port::Port* port = GetVirtualPort(index);
    if (port == nullptr)
        throw std::out_of_range("no port");
    const auto* setup = dynamic_cast<const Gateway::Port::SerialPortSetup*>(port->GetPortSetup());
    if (setup == nullptr)
        return false;
    // Reserving all 11 bytes at once keeps the payload within one packet: code, port, four baud
    // bytes, parity, data bits, stop bits and two fixed bytes.
    auto* packet = this->OutgoingPacket(payload::ComPortConfigSize);
    LOG4CXX_DEBUG(this->GetLogger(), "SendConfiguration() port " << index << " " << *setup);
    packet->Push(static_cast<tDATA>(payload::COM_PORT_CONFIG));
    packet->Push(static_cast<tDATA>(index));
    // Least significant byte first: 115200 is 0x0001C200 and goes out as 00 C2 01 00.
    packet->PushValue(4, setup->GetBaudRate());
    packet->Push(static_cast<tDATA>(setup->GetParity()));
    packet->Push(static_cast<tDATA>(setup->GetDataBits()));
    packet->Push(static_cast<tDATA>(setup->GetStopBits()));
    packet->Push(static_cast<tDATA>(0x02));
    packet->Push(static_cast<tDATA>(0x00));
    return true;
}

// Called by ProcessPayloads for each payload in turn. The returned size must cover the code byte
// and everything after it that belongs to the payload, or the reader would take a data byte for
// the next code.
template <class tDATA>
unsigned RtcMasterModule<tDATA>::Payload(tDATA code)
{
    const uint8_t value = static_cast<uint8_t>(code);
    if (value != payload::ACK && value != payload::COM_PORT_DATA && value != payload::LOW_POWER)
        LOG4CXX_DEBUG(this->GetLogger(), "Payload: " << payload::Name(value) << " (" << static_cast<unsigned>(value) << ")");
    switch (value) {
    case payload::IDENTIFICATION:
        return this->Identification(ModuleId, ExpectedVersion);
    case payload::COM_PORT_DATA:
        return ComPortData();
    case payload::TIME_NOW:
        return TimeNow();
    case payload::LOW_POWER:
        LowPower();
        return 1;
    case payload::POWER_ON:
        // The forced request leads, through Identification, to a new SendConfiguration, so a
        // module that has just powered up gets its port settings again. The queue limit stops
        // repeated announcements from piling up requests.
        if (this->QueuedPackets() < MaxQueuedConfiguration)
            this->RequestIdentification(true);
        return 1;
    case payload::NACK:
        // Only sets a mark; TakeResponse acts on it once all payloads of this packet have been
        // handled.
        this->MarkNack();
        return 1;
    default:
        // ACK and codes without a case of their own count as a single byte.
        return 1;
    }
}

// The length is checked in two stages, since the count can be trusted to exist only once the
// header is known to fit. With a count of 5 the whole payload is 8 bytes. A cut-off payload
// returns what is left, which ends the packet.
template <class tDATA>
unsigned RtcMasterModule<tDATA>::ComPortData()
{
    auto& in = this->IncomingPacket();
    const char* name = payload::Name(payload::COM_PORT_DATA);
    if (!this->PayloadFits(payload::ComPortDataHeaderSize, name))
        return in.Available();
    const uint32_t port = in.PayloadByte(1);
    const uint32_t n = in.PayloadByte(2);
    const uint32_t size = n + payload::ComPortDataHeaderSize;
    if (!this->PayloadFits(size, name))
        return in.Available();
    // Tested before the port lookup, because text for this number goes to the module's log and not
    // to a tunnelled port.
    if (port == DebugPort) {
        RtcDebugMessage(n);
        return size;
    }
    try {
        // The module's port number picks the tunnelled port; a number
        // without one, or a port not bound yet, gets nothing.
        Gateway::Port::Port* target = port < GetVirtualPortCount() ? GetVirtualPort(port) : nullptr;
        if (target == nullptr)
            throw std::out_of_range("no such port");
        Gateway::Port::IoBuffer* io = target->GetIoBuffer();
        if (io == nullptr)
            throw std::runtime_error("port not initialized");
        // The count was read from a single byte, so 255 entries hold any payload.
        uint8_t data[255];
        for (uint32_t k = 0; k < n; ++k)
            data[k] = static_cast<uint8_t>(in.PayloadByte(payload::ComPortDataHeaderSize + k));
        // The module's line cannot be held back: what a full ring loses is
        // counted and logged once per burst.
        target->ReportReceiveLoss(target->PushUnheld(data, n));
        TraceBytes(target->GetReadLogger(), data, n);
        // The port's own channel reads them in its step: a sleeping main
        // tick wakes for it, as it would for bytes from a line of its own.
        if (n > 0)
            StepSchedule::DueNow();
    } catch (const std::exception& e) {
        // The error stays with this payload: its size is still returned, so the payloads behind it
        // are processed.
        LOG4CXX_ERROR(this->GetLogger(), "Receive data on port " << port << ", error " << e.what());
    }
    return size;
}

template <class tDATA>
void RtcMasterModule<tDATA>::RtcDebugMessage(uint32_t n)
{
    auto& in = this->IncomingPacket();
    // The unfinished line is kept in m_debugLine between calls, so one line of text may span
    // several payloads.
    for (uint32_t k = 0; k < n; ++k) {
        const char c = static_cast<char>(in.PayloadByte(payload::ComPortDataHeaderSize + k));
        if (c == '\n') {
            LOG4CXX_DEBUG(GetModuleLogger(), m_debugLine);
            m_debugLine.clear();
        } else {
            m_debugLine += c;
        }
    }
    // Bounds the text kept when no newline comes. The test runs after the whole payload, so a line
    // can exceed the limit by up to 255 characters before it is written out.
    if (m_debugLine.size() > DebugLineLimit) {
        LOG4CXX_DEBUG(GetModuleLogger(), m_debugLine);
        m_debugLine.clear();
    }
}

template <class tDATA>
unsigned RtcMasterModule<tDATA>::TimeNow()
{
    auto& in = this->IncomingPacket();
    // Taken before the fields are parsed, so that this work does not add to the reception time. It
    // has whole seconds, like m_requestTime.
    const ptime receiveTime = UniversalNowWholeSeconds();
    // Until an identification has been accepted the version is 0, and the short form without flags
    // is assumed.
    const bool withFlags = this->m_swVersion > 2;
    const uint32_t size = withFlags ? payload::TimeNowSize : payload::TimeNowShortSize;
    if (!this->PayloadFits(size, payload::Name(payload::TIME_NOW)))
        return in.Available();

    // Most significant byte first: 0x07 and 0xE8 give 7 * 256 + 232 = 2024.
    const unsigned year = (in.PayloadByte(1) << 8) | in.PayloadByte(2);
    const unsigned month = in.PayloadByte(3);
    const unsigned day = in.PayloadByte(4);
    const unsigned hour = in.PayloadByte(5);
    const unsigned minute = in.PayloadByte(6);
    const unsigned second = in.PayloadByte(7);
    const unsigned milliseconds = (in.PayloadByte(8) << 8) | in.PayloadByte(9);
    // The short form has no validity bit, so its time is passed on as valid.
    const bool valid = withFlags ? (in.PayloadByte(10) & 0x01) != 0 : true;

    std::string error;
    ptime moduleTime;
    try {
        const boost::gregorian::date date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                                          static_cast<unsigned short>(day));
        // The date library takes any time of day; fields beyond their range
        // would move the time into another day.
        if (hour > 23 || minute > 59 || second > 59 || milliseconds > 999)
            throw std::out_of_range("time of day out of range");
        // The extra second is added to the complete time, so it carries across midnight:
        // 2024-12-31 23:59:59.250 becomes 2025-01-01 00:00:00.250.
        moduleTime = ptime(date, boost::posix_time::hours(hour) + boost::posix_time::minutes(minute) +
                                     boost::posix_time::seconds(second) +
                                     boost::posix_time::milliseconds(milliseconds)) +
                     boost::posix_time::seconds(1);
        // Tests the year after the added second, so 2012-12-31 23:59:59 passes as 2013.
        if (moduleTime.date().year() <= 2012)
            error = "invalid time";
    } catch (const std::out_of_range& e) {
        // The date library's errors on impossible fields.
        error = e.what();
    }
    if (error.empty()) {
        TimeSyncToCore(moduleTime, m_requestTime, receiveTime, valid);
        // Replaces the configured period with the interval asked for after the time was handed
        // over. After an error the timer keeps running from the restart made when a request was
        // last queued.
        m_syncTimer.Start(static_cast<uint32_t>(GetSyncInterval().total_milliseconds()));
    }
    if (!error.empty()) {
        // Prints the raw fields, because moduleTime may not have been set. The longest text, with
        // two five-digit and five three-digit numbers and six separators, has 31 characters.
        char fields[64];
        std::snprintf(fields, sizeof fields, "%u-%02u-%02u %02u:%02u:%02u:%03u", year, month, day, hour, minute,
                      second, milliseconds);
        LOG4CXX_ERROR(this->GetLogger(), "GPS time error, " << fields << ", " << error);
    }
    // Returned after a rejected time as well, so the reader still steps over the whole payload.
    return size;
}

// The member definitions live in this source file, so each byte type in use must be instantiated
// here.
template class RtcMasterModule<uint8_t>;

} // namespace protocol::Qv7
