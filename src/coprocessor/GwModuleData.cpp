// The co-processor's answers: input states and changes, analog values,
// finished outputs, the clear-setup button, its clock and the bytes of its
// serial ports; the LED refresh and the announciator clear; the tunnelled
// ports.
#include <algorithm>
#include <cstring>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <log4cxx/logger.h>

#include "coprocessor/GwModule.h"
#include "coprocessor/HexText.h"
#include "database/engine/CDatabaseEngine.h"
#include "port/Port.h"
#include "port/buffer/Buffer.h"
#include "port/buffer/IoBuffer.h"
#include "port/serial/PortError.h"
#include "protocol/IGatewayCore.h"
#include "protocol/StepSchedule.h"
#include "system/thread/Thread.h"

namespace pt = boost::posix_time;

namespace {

// Length of an item from its unit and code byte (a port data item: from its
// count byte); 0 for an item this unit does not have.
std::size_t ItemLength(int unit, const GwPacket::Bytes& data, std::size_t i)
{
    const uint8_t code = data[i];
    switch (unit) {
    case 8:
        if (code == 0x64)
            return 3;
        if (code == 0x65)
            return 10;
        if (code == 0x79)
            return 2;
        return 0;
    case 6:
        return code == 0x02 ? 25 : 0;
    case 0:
        if (code == 0x00)
            return 8;
        if (code == 0x06)
            return 9;
        if (code == 0x02)
            return 2;
        return 0;
    case 1:
        return i + 1 < data.size() ? 2u + data[i + 1] : 2u;
    default:
        return 0;
    }
}

struct ItemTime {
    boost::gregorian::date date;
    pt::time_duration timeOfDay;
};

// Milliseconds within the minute (low byte first), minute, hour, day, month,
// year - 2000, from position pos on. A date or time that does not exist
// throws.
ItemTime DecodeTime(const GwPacket::Bytes& data, std::size_t pos)
{
    const uint32_t ms = data[pos] | (static_cast<uint32_t>(data[pos + 1]) << 8);
    const uint32_t minute = data[pos + 2];
    const uint32_t hour = data[pos + 3];
    if (ms >= 60000 || minute > 59 || hour > 23)
        throw std::out_of_range("time of day out of range");
    const boost::gregorian::date date(static_cast<unsigned short>(2000 + data[pos + 6]), data[pos + 5], data[pos + 4]);
    return ItemTime{date, pt::hours(hour) + pt::minutes(minute) + pt::milliseconds(ms)};
}

// The first two inputs of the main board report inverted states.
uint8_t MainBoardState(uint32_t module, uint8_t channel, uint8_t value)
{
    if (module != 0 || (channel != 16 && channel != 17))
        return value;
    switch (value) {
    case 1: return 2;
    case 2: return 1;
    case 0: return 3;
    default: return 0;
    }
}

} // namespace

void GwModule::DataPacketToEvent(GwPacket& packet)
{
    const GwPacket::Bytes& data = packet.Data();
    const int unit = packet.GetAddress();
    if (unit != 0 && unit != 1 && unit != 6 && unit != 8)
        return;
    std::size_t i = 0;
    while (i < data.size()) {
        const std::size_t length = ItemLength(unit, data, i);
        // An item this unit does not have leaves the rest of the packet
        // without a known layout: it ends here, like a short item.
        if (length == 0 || length > data.size() - i)
            throw PacketContentsException();
        const uint8_t code = data[i];
        switch (unit) {
        case 8:
            if (code == 0x64)
                DigitalInputState(packet, i);
            else if (code == 0x65)
                DigitalInputChange(packet, i);
            else
                OutputFinished(packet, i);
            break;
        case 6:
            AnalogValues(packet, i);
            break;
        case 0:
            if (code == 0x02)
                ClearSetupState(packet, i);
            else
                ProcessTimesync(data, static_cast<uint32_t>(i), code == 0x06);
            break;
        case 1:
            PortInput(packet, i);
            break;
        }
        i += length;
    }
}

void GwModule::DigitalInputState(const GwPacket& packet, std::size_t i)
{
    try {
        const GwPacket::Bytes& data = packet.Data();
        const DiConf& conf = FindDiConf(data[i + 1], packet.GetSubAddress());
        uint8_t value = data[i + 2];
        const bool single = (conf.mFlags & 0x02) == 0;
        if (single)
            value = static_cast<uint8_t>(value + 1);
        value = MainBoardState(packet.GetSubAddress(), conf.mChannel, value);
        InputValue input = InputValue::Digital(conf.mIndex, value);
        input.single = single;
        StoreInput(input);
    } catch (const std::exception&) {
    }
}

void GwModule::DigitalInputChange(const GwPacket& packet, std::size_t i)
{
    try {
        const GwPacket::Bytes& data = packet.Data();
        const DiConf& conf = FindDiConf(data[i + 1], packet.GetSubAddress());
        const uint8_t value = MainBoardState(packet.GetSubAddress(), conf.mChannel, data[i + 2]);
        const ItemTime time = DecodeTime(data, i + 3);
        const pt::ptime utc = localTimeToUtc(time.date, time.timeOfDay);
        InputValue input = InputValue::Digital(conf.mIndex, value);
        input.spontaneous = true;
        input.time = utc;
        StoreInput(input);
    } catch (const std::exception&) {
    }
}

void GwModule::OutputFinished(const GwPacket& packet, std::size_t i)
{
    mDoPending = false;
    mDoPendingTimer.Stop();
    try {
        const uint8_t received = packet.Data()[i + 1];
        const uint8_t channel = received & 0x0E;
        const uint32_t module = packet.GetSubAddress();
        LOG4CXX_DEBUG(GetLogger(), "DO finished - find index: " << unsigned(channel) << " module: " << module
                                                                 << " recv index: " << unsigned(received));
        const DoConf& conf = FindDoConfByChannel(channel, module);
        LOG4CXX_DEBUG(GetLogger(), "DO finished - do_index: " << unsigned(conf.mChannel));
        const auto commanded = mDoValues.find(conf.mIndex);
        if (commanded != mDoValues.end())
            AddDigitalOutputResponse(conf.mIndex, static_cast<uint8_t>(commanded->second),
                                     Database::ResponseExecDoneOk, true);
    } catch (const std::exception&) {
    }
}

void GwModule::AnalogValues(const GwPacket& packet, std::size_t i)
{
    const GwPacket::Bytes& data = packet.Data();
    for (uint32_t k = 0; k < 6; ++k) {
        try {
            const AiConf& conf = FindAiConf(k);
            const std::size_t at = i + 1 + 4 * k;
            const uint32_t bits = data[at] | (static_cast<uint32_t>(data[at + 1]) << 8)
                                  | (static_cast<uint32_t>(data[at + 2]) << 16)
                                  | (static_cast<uint32_t>(data[at + 3]) << 24);
            float value;
            std::memcpy(&value, &bits, sizeof value);
            InputValue input = InputValue::Analog(conf.mIndex, value);
            input.normalized = true;
            StoreInput(input);
        } catch (const std::exception&) {
        }
    }
}

void GwModule::ClearSetupState(const GwPacket& packet, std::size_t i)
{
    // A pressed button clears the setup only in the answer to the
    // clear-setup question; pressed anywhere else it is not acted on, and the
    // question is asked again while the start-up waits for its answer. A
    // button not pressed completes that step of the start-up in any answer,
    // so a co-processor that reports it in answer to a poll still gets
    // configured.
    const bool pressed = packet.Data()[i + 1] != 0;
    if (pressed && !mAnsweringClearSetup) {
        LOG4CXX_DEBUG(GetLogger(), "ResetButtonState outside the clear setup answer ignored");
        if (!mClearSetupPolled)
            NewPacket(GwPacket::PACKET_POLL_CLEAR_SETUP);
        return;
    }
    LOG4CXX_DEBUG(GetLogger(), "ResetButtonState:" << (pressed ? 1 : 0));
    if (pressed) {
        if (IGatewayCore* core = getGateway())
            core->ClearSetup();
        libcpp::Thread::Sleep(300);
        NewPacket(GwPacket::PACKET_RESET_DSP);
    } else if (!mTimeReceived) {
        NewPacket(mPollTimeKind);
    }
    mClearSetupPolled = true;
    if (mTimeReceived && !mCoreConfigured)
        ConfigureGateway();
}

void GwModule::ProcessTimesync(const GwPacket::Bytes& data, uint32_t position, bool withValidity)
{
    const pt::ptime t3 = protocol::Qv7::UniversalNow();
    try {
        const ItemTime time = DecodeTime(data, position + 1);
        const pt::ptime t(time.date, time.timeOfDay);
        const bool plausible = protocol::Qv7::IsValidTime(t);
        const bool valid = withValidity ? data[position + 8] != 0 : plausible;
        if (mTimeReceiveAllowed) {
            try {
                mGpsSync.Sync(mPollTimeSent, t, t, t3, valid);
                // A time the co-processor itself calls invalid never sets
                // the clock.
                if (!mTimeReceived && plausible && valid) {
                    const bool gps = mGpsSync.IsGpsEnabled();
                    if (IGatewayCore* core = getGateway())
                        core->TimeSync(t, mGpsSync.GetCorrection(), this, gps ? "GPS" : "RTC", gps);
                    LOG4CXX_INFO(GetLogger(), "Initial time received");
                }
            } catch (const std::exception& e) {
                LOG4CXX_ERROR(GetLogger(), e.what());
            }
        }
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), std::string("GPS time error,") + e.what());
        mGpsSync.SetGpsInvalid();
    }
    mTimeReceived = true;
    if (mClearSetupPolled && !mCoreConfigured)
        ConfigureGateway();
    mPollTimeInvPending = false;
}

void GwModule::PortInput(const GwPacket& packet, std::size_t i)
{
    const GwPacket::Bytes& data = packet.Data();
    const uint32_t modulePort = data[i] & 0x0F;
    const uint32_t count = data[i + 1];
    try {
        Gateway::Port::Port& port = GetVirtualPort(modulePort);
        if (count == 0)
            return;
        const auto first = data.begin() + static_cast<std::ptrdiff_t>(i + 2);
        const auto last = first + static_cast<std::ptrdiff_t>(count);
        const log4cxx::LoggerPtr readLogger = port.GetReadLogger();
        if (readLogger && readLogger->isTraceEnabled())
            LOG4CXX_TRACE(readLogger, HexText(first, last));
        Gateway::Port::IoBuffer* io = port.GetIoBuffer();
        if (io == nullptr)
            return;  // a virtual port not bound yet
        // The packet's bytes are not contiguous (a deque): gather them so the
        // port buffer takes them in one block, under one lock.
        uint8_t bytes[256];
        std::copy(first, last, bytes);
        // The module's line cannot be held back: what a full ring loses is
        // counted and logged once per burst.
        port.ReportReceiveLoss(port.PushUnheld(bytes, count));
        // The port's own channel reads them in its step: a sleeping main
        // tick wakes for it, as it would for bytes from a line of its own.
        StepSchedule::DueNow();
    } catch (const libcpp::Communication::PortError&) {
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(GetLogger(), e.what());
    }
}

void GwModule::GatewayInitialized()
{
    for (const FormulaConf& conf : mFormulaConfs) {
        try {
            Database::SDigitalInput input;
            getDatabase().getDigitalInputValue(conf.mFormulaId, input);
            QueueLed(conf, LedCode(conf, input.value, mLedStates.at(conf.GetLedIndex())));
        } catch (const std::exception& e) {
            LOG4CXX_DEBUG(GetLogger(), e.what());
        }
    }
}

void GwModule::ClearAnnounciatorLeds()
{
    LOG4CXX_DEBUG(GetLogger(), "Clear Announciator LEDs");
    mClearLedsRequest = true;
}

void GwModule::AddVirtualPort(uint32_t portIndex, uint32_t modulePort)
{
    LOG4CXX_DEBUG(GetLogger(), "GwModule::AddVirtualPort() port index: " << portIndex << " rtc port:" << modulePort);
    mVirtualPorts[modulePort] = portIndex;
}

Gateway::Port::Port& GwModule::GetVirtualPort(uint32_t modulePort)
{
    const auto found = mVirtualPorts.find(modulePort);
    if (found != mVirtualPorts.end()) {
        try {
            if (IGatewayCore* core = getGateway())
                return core->GetPort(found->second);
        } catch (const std::exception& e) {
            LOG4CXX_DEBUG(GetLogger(), e.what());
        } catch (...) {
        }
    }
    throw libcpp::Communication::PortError("get virtual port", "port " + std::to_string(modulePort) + " doesn't exist");
}
