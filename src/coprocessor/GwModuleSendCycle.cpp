// The send cycle of the co-processor link: what is asked next, output and LED
// commands, tunnelled port data, and the record lookups.
#include <algorithm>
#include <mutex>

#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <log4cxx/logger.h>

#include "coprocessor/GwModule.h"
#include "coprocessor/HexText.h"
#include "port/Port.h"
#include "port/buffer/Buffer.h"
#include "port/buffer/IoBuffer.h"

namespace {

// The lookups raise a plain std::exception when nothing matches.
template <class Container, class Match>
const typename Container::value_type& FindFirst(const Container& records, Match match)
{
    // With several matching records the first in container order wins. The reference points into
    // the container, so it holds only as long as that record stays in place.
    const auto it = std::find_if(records.begin(), records.end(), match);
    if (it == records.end())
        throw std::exception();
    return *it;
}

constexpr uint8_t LedOff = 0;

} // namespace

void GwModule::GiveUpPendingOutput()
{
    LOG4CXX_ERROR(GetLogger(), "DO " << mDoPendingIndex << " not reported finished, command given up");
    // Cleared before the response is added: if that call throws, the error is only logged and the
    // next command can still be taken.
    mDoPending = false;
    mDoPendingTimer.Stop();
    try {
        AddDigitalOutputResponse(mDoPendingIndex, mDoPendingState, Database::ResponseExecDoneNack, true);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), e.what());
    }
}

// Works down a fixed priority list. Link reset, start-up polls, clock poll, time sync, input
// refresh and a fetched output command each end the call; LED clearing and giving up an overdue
// output do not. Only when nothing above ended it does the call reach the plain poll, port data
// and one LED event.
void GwModule::SendNextPacket()
{
    if (isResetCommunication()) {
        ResetLink();
        mLinkState = LINK_READY;
        return;
    }
    // Until both flags are set nothing but polls leaves here, so output commands, port data and
    // LED events stay where they are.
    if (!mClearSetupPolled || !mTimeReceived) {
        NewPacket(GwPacket::PACKET_POLL);
        return;
    }
    if (mPollTimeTimer.IsExpired() && mPollTimeFromDsp) {
        NewPacket(mPollTimeKind);
        return;
    }
    if (IsTimeSyncRequested()) {
        // Dropped before the clock is checked, so an invalid system time logs one error per
        // request and the cycle carries on with the steps below.
        clearTimeSyncRequest();
        const boost::posix_time::ptime now = getUtcTime();
        if (protocol::Qv7::IsValidTime(now)) {
            LOG4CXX_DEBUG(GetLogger(), "Send timesync: " << now);
            QueuePacket(GwPacket(now));
            return;
        }
        LOG4CXX_ERROR(GetLogger(), "Invalid system time: not syncing RTC");
    }
    if (isRefreshAllValues()) {
        LOG4CXX_DEBUG(GetLogger(), "NewPacket(GwPacket::PACKET_POLL_DI);");
        NewPacket(GwPacket::PACKET_POLL_DI);
        clearRefreshAllValues();
        return;
    }
    if (mClearLedsRequest) {
        try {
            for (const FormulaConf& conf : mFormulaConfs)
                if (conf.mIsLedBlinking && mLedStates.at(conf.GetLedIndex()) == 0)
                    QueueLed(conf, LedOff);
        } catch (const std::exception&) {
        }
        // Dropped even after an exception, so the request is not repeated in the next cycle.
        mClearLedsRequest = false;
    }
    // Checked before commands are fetched, so an overdue output can be given up and the next
    // command taken in the same call.
    if (mDoPending && mDoPendingTimer.IsExpired())
        GiveUpPendingOutput();
    // One output at a time: while one is pending no command is fetched, but polling, port data and
    // LEDs go on.
    if (!mDoPending) {
        Database::SDigitalOutputCommand command;
        const int32_t number = GetDigitalOutputCommand(command);
        if (number >= 0) {
            const uint32_t output = static_cast<uint32_t>(number);
            const uint8_t state = command.value;
            const int32_t type = command.commandType;
            try {
                // Throws for an unknown output, which the handler below answers with a Nack, just
                // like a refused state.
                const DoConf& conf = FindDoConf(output);
                // Only the states off (1) and on (2) exist on the wire, as
                // 0 and 1; any other state cannot be carried out.
                if (state != 1 && state != 2) {
                    LOG4CXX_WARN(GetLogger(), "DO command for " << output << " with state " << unsigned(state)
                                                                << " refused");
                    throw std::out_of_range("output state");
                }
                // Every type but CommandExecute is only answered. The output and state have been
                // checked by now, but nothing is sent and nothing becomes pending.
                if (type != Database::CommandExecute) {
                    AddDigitalOutputResponse(output, state, Database::ResponseSelectOk, true);
                } else {
                    mDoValues[output] = state;
                    AddDigitalOutputResponse(output, state, Database::ResponseExecOk, true);
                    // Address 8 makes the builder lead with 0x14. Channel 3 on module 1 with state
                    // 2 (on) gives sub-address 1 and the data 14 03 01.
                    QueuePacket(GwPacket(8, conf.mChannel, static_cast<uint8_t>(state - 1),
                                         static_cast<uint8_t>(conf.mModule)));
                    mDoPending = true;
                    // A lost output-finished item must not block every later
                    // command: the output is given up after its pulse and a
                    // margin.
                    mDoPendingIndex = output;
                    mDoPendingState = state;
                    mDoPendingTimer.Start(conf.mPulseLength + OutputFinishedMarginMs);
                }
            } catch (const std::exception&) {
                // The Nack can throw as well; catching that here lets the acknowledgement below
                // still run.
                try {
                    const bool select = type == Database::CommandSelect || type == Database::CommandInternalSelect;
                    AddDigitalOutputResponse(output, state,
                                             select ? Database::ResponseSelectNack : Database::ResponseExecNack, true);
                } catch (const std::exception& e) {
                    LOG4CXX_ERROR(GetLogger(), e.what());
                }
            }
            // Reached whether the command was executed, selected or refused.
            AckDigitalOutputCommand(output);
            return;
        }
    }
    NewPacket(GwPacket::PACKET_POLL);
    SendPortData();
    UpdateLedFromEvent();
}

// Sends at most one packet per port and call: port index, byte count, then the bytes. With 300
// bytes waiting, 248 go now and 52 stay in the buffer for a later call.
void GwModule::SendPortData()
{
    for (uint32_t i = 0; i < GetVirtualPortCount(); ++i) {
        try {
            Gateway::Port::Port& port = GetVirtualPort(i);
            Gateway::Port::IoBuffer* io = port.GetIoBuffer();
            if (io == nullptr)
                continue;  // a virtual port not bound yet
            Gateway::Port::Buffer* out = io->GetOut();
            // Held from the emptiness check through the last Pop, so that n still matches the
            // buffer content while it is drained.
            std::lock_guard<Gateway::Port::Buffer::Mutex> hold(out->GetMutex());
            if (out->IsEmpty())
                continue;
            const uint32_t n = std::min<uint32_t>(out->Size(), GwPacket::MaxPortData);
            GwPacket packet(1, GwPacket::FCODE_DATA);
            packet.Data().push_back(static_cast<uint8_t>(i));
            packet.Data().push_back(static_cast<uint8_t>(n));
            for (uint32_t k = 0; k < n; ++k)
                packet.Data().push_back(static_cast<uint8_t>(out->Pop()));
            const log4cxx::LoggerPtr writeLogger = port.GetWriteLogger();
            if (writeLogger && writeLogger->isTraceEnabled()) {
                const auto& data = packet.Data();
                // Skips the port index and the count, leaving only the port's own bytes in the
                // trace.
                LOG4CXX_TRACE(writeLogger, HexText(data.begin() + 2, data.end()));
            }
            // Must come after the trace, which reads the packet's data; the move gives that data
            // away.
            QueuePacket(std::move(packet));
        } catch (const std::exception& e) {
            // Caught inside the loop, so a failing port does not keep the later ones from being
            // served.
            LOG4CXX_DEBUG(GetLogger(), e.what());
        } catch (...) {
        }
    }
}

void GwModule::UpdateLedFromEvent()
{
    Database::SDigitalInput input;
    const int32_t index = GetDigitalInputEvent(input);
    if (index < 0)
        return;
    try {
        const FormulaConf& conf = FindFormulaConf(static_cast<uint32_t>(index));
        // LedCode updates the stored LED state through the reference, so each event must pass
        // through it once only.
        QueueLed(conf, LedCode(conf, input.value, mLedStates.at(conf.GetLedIndex())));
    } catch (const std::exception&) {
        // An input without an LED: taken all the same, so it does not hold
        // the place of later events.
    }
    AckDigitalInputEvent(static_cast<uint32_t>(index));
}

void GwModule::QueueLed(const FormulaConf& conf, uint8_t code)
{
    // Address 7 makes the builder lead with 0x01. Indicator 5, code 1, group 2 gives sub-address 2
    // and the data 01 05 01.
    QueuePacket(GwPacket(7, static_cast<uint8_t>(conf.mIndicatorId), code, conf.mLedGroup));
}

// For a steady LED the values 1 to 3 become codes 0 to 2, and anything else 0. For a blinking LED
// every value but 1 counts as active, and ledState remembers that it was. Starting from state 0,
// the values 2, 1, 1 give the codes 1, 2, 0: code 2 appears once, on the change from active to
// inactive.
uint8_t GwModule::LedCode(const FormulaConf& conf, uint8_t value, uint32_t& ledState)
{
    if (!conf.mIsLedBlinking)
        return (value >= 1 && value <= 3) ? static_cast<uint8_t>(value - 1) : 0;
    const bool active = value != 1;
    if (ledState != 1) {
        ledState = active ? 1 : 0;
        return active ? 1 : 0;
    }
    if (active)
        return 1;
    ledState = 0;
    return 2;
}

const DiConf& GwModule::FindDiConf(uint8_t channel, uint32_t module) const
{
    return FindFirst(mDiConfs, [&](const DiConf& c) { return c.mChannel == channel && c.mModule == module; });
}

const DoConf& GwModule::FindDoConfByChannel(uint8_t channel, uint32_t module) const
{
    return FindFirst(mDoConfs, [&](const DoConf& c) { return c.mChannel == channel && c.mModule == module; });
}

// Matches the channel alone, unlike the input and output lookups, which also compare the module.
const AiConf& GwModule::FindAiConf(uint32_t channel) const
{
    return FindFirst(mAiConfs, [&](const AiConf& c) { return c.mChannel == channel; });
}

// Searches by mIndex, the number that output commands carry, not by channel and module.
const DoConf& GwModule::FindDoConf(uint32_t index) const
{
    return FindFirst(mDoConfs, [&](const DoConf& c) { return c.mIndex == index; });
}

const FormulaConf& GwModule::FindFormulaConfByLed(uint32_t led, uint8_t group) const
{
    return FindFirst(mFormulaConfs,
                     [&](const FormulaConf& c) { return c.mIndicatorId == led && c.mLedGroup == group; });
}

const FormulaConf& GwModule::FindFormulaConf(uint32_t index) const
{
    return FindFirst(mFormulaConfs, [&](const FormulaConf& c) { return c.mFormulaId == index; });
}

// Duplicates are not checked: of two records with the same mFormulaId, FindFormulaConf returns the
// one added first.
void GwModule::AddFormulaConf(const FormulaConf& conf) { mFormulaConfs.push_back(conf); }
