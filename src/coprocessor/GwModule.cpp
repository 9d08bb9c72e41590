// The link driver of the co-processor link: construction, the Process step,
// the request queue, and collecting, classifying and dropping answers.
#include "coprocessor/GwModule.h"

#include "coprocessor/HexText.h"

#include <algorithm>
#include <mutex>

#include <log4cxx/logger.h>

#include "port/Port.h"
#include "port/buffer/Buffer.h"
#include "port/buffer/IoBuffer.h"
#include "protocol/CChannel.h"
#include "protocol/IGatewayCore.h"
#include "protocol/StepSchedule.h"
#include "port/serial/PosixSerialPort.h"
#include "setup/model/ClearLedsCommands.h"
#include "system/FlagFile.h"
#include "system/watchdog/WatchdogThread.h"


GwModule::GwModule(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode)
    : Channel2Protocol(channel, setup, deviceNode)
    , mGpsSync(this, 30)
    , mLedClearTarget(std::make_shared<LedClearTarget>())
{
    mLedClearTarget->link = this;
    try {
        if (IGatewayCore* core = getGateway())
            mWatchdog = core->GetWatchdogThread().Create(20000, "connection with DSP");
    } catch (const std::exception& e) {
        // A core without watchdog thread: the link runs without its node.
        LOG4CXX_DEBUG(GetLogger(), e.what());
    }
    ProtocolIdString("GwModule");
    FlagFile(FlagFile::ErrorDirectory(), "dsp-software-version-old").Clear();
}

GwModule::~GwModule()
{
    std::lock_guard<std::mutex> hold(mLedClearTarget->mutex);
    mLedClearTarget->link = nullptr;
}

CProtocol::ProcessReturnValue GwModule::Process()
{
    Gateway::Port::Port* port = getChannel()->GetPort();
    port->ReadWrite();
    int result = 0;

    if (mLinkState == LINK_WAITING) {
        // The packet timeout is judged after what the line brought is read:
        // an answer that came before a late step is taken, not cleared away
        // with the items it carries (an output-finished item lost so holds
        // every later output command until the output is given up).
        const bool packetTimeout = mPacketTimer.IsExpired();
        port->ReadWrite();
        if (Gateway::Port::IoBuffer* io = port->GetIoBuffer()) {
            Gateway::Port::Buffer* in = io->GetIn();
            std::lock_guard<Gateway::Port::Buffer::Mutex> hold(in->GetMutex());
            if (!in->IsEmpty())
                mByteTimer.Restart();
            while (!in->IsEmpty())
                mRxBuffer.Push(static_cast<unsigned char>(in->Pop()));
        }
        if (mByteTimer.IsExpired()) {
            ClearBuffers();
            result = -1;
        } else {
            result = ExtractAndProccess();
            // Bytes that never make up an answer do not hide the timeout:
            // a noisy line is counted like a silent one.
            if (packetTimeout && result == GW_NOTHING_COMPLETED) {
                ClearBuffers();
                result = -1;
            }
        }
    } else if (mLinkState == LINK_READY) {
        if (port->IsOpen()) {
            if (mMsgQueue.empty())
                SendNextPacket();
            if (mMsgQueue.empty()) {
                LOG4CXX_DEBUG(GetLogger(), "GwModule::mMsgQueue.empty()");
            } else {
                const GwPacket& front = mMsgQueue.front();
                if (front.GetKind() == GwPacket::PACKET_POLL_TIME_INV)
                    mPollTimeInvPending = true;
                front.Emit([this](uint8_t b) { mTxBuffer.Push(b); });
                mLinkState = LINK_SENDING;
            }
        }
    }

    if (result != 0)
        mLinkState = LINK_READY;

    if (mLinkState == LINK_SENDING) {
        if (Gateway::Port::IoBuffer* io = port->GetIoBuffer()) {
            Gateway::Port::Buffer* out = io->GetOut();
            unsigned char bytes[256];
            while (!mTxBuffer.IsEmpty()) {
                const uint32_t n = mTxBuffer.Read(bytes, sizeof bytes);
                out->PushBlock(bytes, n);
            }
            if (!out->IsEmpty())
                port->ReadWrite();
        }
        mTxBuffer.Clear();
        mLinkState = LINK_WAITING;
        mPacketTimer.Restart();
        mByteTimer.Restart();
        result = 0;
    }

    if (!mRxBuffer.IsEmpty())
        mRxBuffer.Clear();
    if (result == 1 && mWatchdog)
        mWatchdog->Kick();
    return static_cast<ProcessReturnValue>(result);
}

std::chrono::milliseconds GwModule::NextDeadline()
{
    using std::chrono::milliseconds;
    Gateway::Port::Port* port = getChannel() ? getChannel()->FindPort() : nullptr;
    if (port == nullptr) {
        mLineWatch.Cancel();
        return StepSchedule::kNow;
    }
    // The timers' remaining whole milliseconds plus one: expired by then.
    const milliseconds answerDue = mLinkState == LINK_WAITING
                                       ? milliseconds(std::min(mPacketTimer.GetRemaining(), mByteTimer.GetRemaining()))
                                       : StepSchedule::kNever;
    const Gateway::Port::Port::ServiceWait wait = port->GetServiceWait();
    if (!port->IsOpen()) {
        mLineWatch.Cancel();
        // Only this protocol's step services the line: it reopens it when
        // the port's reopen wait is over (none: it stays closed).
        const milliseconds reopen = wait.timeoutMs == Gateway::Port::Port::WaitForever
                                        ? StepSchedule::kNever
                                        : milliseconds(std::max(wait.timeoutMs, 0));
        return StepSchedule::Earliest(reopen, answerDue);
    }
    if (mLinkState != LINK_WAITING || wait.descriptor < 0) {
        // The next request goes out, or the port leaves bytes to write or
        // has no line to watch: the step looks at once.
        mLineWatch.Cancel();
        return StepSchedule::kNow;
    }
    mLineWatch.Watch(wait.descriptor);
    milliseconds due = answerDue;
    // The line's own supervision (its device still where it was) is part of
    // the step's service too.
    if (auto* serial = dynamic_cast<libcpp::Communication::PosixSerialPort*>(port))
        due = StepSchedule::Earliest(due, milliseconds(serial->GetSupervisionDueMs()));
    return due;
}

void GwModule::NewPacket(GwPacket::PacketType kind)
{
    if (kind == mPollTimeKind) {
        mPollTimeSent = protocol::Qv7::UniversalNow();
        mPollTimeTimer.Restart();
    }
    QueuePacket(GwPacket(kind));
}

void GwModule::QueuePacket(GwPacket packet)
{
    packet.SetToggleBit(mToggleBit);
    packet.SetDirectionBit(mDirectionBit);
    mMsgQueue.push_back(std::move(packet));
    mToggleBit = mToggleBit == 1 ? 0 : 1;
    ++mTxCount;
}

void GwModule::ResetLink()
{
    LOG4CXX_DEBUG(GetLogger(), "GwModule::ResetLink()");
    ClearBuffers();
    mMsgQueue.clear();
    NewPacket(GwPacket::PACKET_RESET_LINK);
}

void GwModule::ClearBuffers()
{
    try {
        if (Gateway::Port::IoBuffer* io = getChannel()->GetPort()->GetIoBuffer()) {
            io->GetIn()->Clear();
            io->GetOut()->Clear();
        }
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(GetLogger(), e.what());
    }
    mRxBuffer.Clear();
    mTxBuffer.Clear();
    mPacketData.Clear();
}

int GwModule::ExtractPacket() { return mPacketData.Extract(mRxBuffer); }

GwModule::GwReturnValue GwModule::ExtractAndProccess()
{
    if (ExtractPacket() != 1)
        return GW_NOTHING_COMPLETED;
    ++mRxCount;
    switch (ProccessPacket()) {
    case PP_PROCESSED:
        mDropsInRow = 0;
        mRebootRequested = false;
        return GW_EXCHANGE_COMPLETE;
    case PP_DROP:
        DropLastPacket();
        return GW_NOTHING_COMPLETED;
    case PP_UNKNOWN_PACKET:
        LOG4CXX_WARN(GetLogger(), "ExtractAndProcces() PP_UNKNOWN_PACKET, send next packet");
        return GW_EXCHANGE_COMPLETE;
    }
    return GW_NOTHING_COMPLETED;
}

GwModule::GwProcessPacket GwModule::ProccessPacket()
{
    GwPacket answer(mPacketData.Frame());
    if (answer.GetDirectionBit() == mDirectionBit)
        return PP_DROP;
    GwProcessPacket result = PP_PROCESSED;
    const bool haveRequest = !mMsgQueue.empty();
    const GwPacket request = haveRequest ? mMsgQueue.front() : GwPacket();
    const int function = answer.GetFunction();

    if (haveRequest && request.GetFunction() == GwPacket::FCODE_RESET_LINK) {
        if (function != GwPacket::FCODE_ACK)
            return PP_DROP;
        ResetCommunicationDone();
        if (!mClearSetupPolled)
            NewPacket(GwPacket::PACKET_POLL_CLEAR_SETUP);
        PopSentPacket();
    } else if (mPollTimeInvPending && answer.GetAddress() == 0 && function == GwPacket::FCODE_UNSUPPORTED) {
        LOG4CXX_WARN(GetLogger(), "falling back to PACKET_POLL_TIME");
        FlagFile(FlagFile::ErrorDirectory(), "dsp-software-version-old").Set();
        mPollTimeKind = GwPacket::PACKET_POLL_TIME;
        NewPacket(GwPacket::PACKET_POLL_TIME);
        PopSentPacket();
    } else if (function == GwPacket::FCODE_RESET_REQUEST) {
        ResetLink();
        ResetCommunication();
    } else if (function == GwPacket::FCODE_ACK || function == GwPacket::FCODE_UNSUPPORTED) {
        PopSentPacket();
    } else if (function == GwPacket::FCODE_DATA) {
        // The clear-setup state counts only as the answer to its own question.
        mAnsweringClearSetup = haveRequest && request.GetAddress() == 0
                               && request.GetFunction() == GwPacket::FCODE_DATA && !request.Data().empty()
                               && request.Data().front() == 0x03;
        try {
            DataPacketToEvent(answer);
        } catch (const std::exception& e) {
            LOG4CXX_DEBUG(GetLogger(), e.what());
        }
        mAnsweringClearSetup = false;
        PopSentPacket();
    } else if (function == GwPacket::FCODE_NACK) {
        LOG4CXX_ERROR(GetLogger(), "GwPacket::FCODE_NACK");
        ++mNackCount;
        PopSentPacket();
    } else {
        PopSentPacket();
        result = PP_UNKNOWN_PACKET;
    }
    mPacketData.Clear();
    return result;
}

void GwModule::DropLastPacket()
{
    ++mDropCount;
    LOG4CXX_WARN(GetLogger(), "Packet dropped, size: " << mPacketData.Size() << HexText(mPacketData.Frame()));
    mPacketData.Clear();
    ++mDropsInRow;
    // One reboot request per run of dropped frames: the restart it schedules
    // ends the program anyway, and a request per frame would only push it
    // back.
    if (mDropsInRow > DropsBeforeReboot && !mRebootRequested) {
        mRebootRequested = true;
        if (IGatewayCore* core = getGateway())
            core->ScheduleRestart(100);
    }
    if (mDropsInRow == DropsBeforeReset)
        ResetCommunication();
}

void GwModule::PopSentPacket()
{
    if (!mMsgQueue.empty())
        mMsgQueue.pop_front();
}
