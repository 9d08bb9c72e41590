#pragma once
// The protocol of the system channel: the serial link to the board's I/O
// co-processor, which carries the local inputs, outputs and LED panels, keeps
// a clock and tunnels four serial ports.
//
// The gateway always asks and the co-processor answers each request with one
// frame. One Process step writes a request; the following steps collect its
// answer, which completes the exchange (1), or the step that notices a
// timeout answers -1 and the same request is written again. What is asked
// next is decided by SendNextPacket whenever the request queue is empty.
//
// Start-up: Configure asks for a link reset, the reset's acknowledgement
// brings the clear-setup question, its answer the clock poll; once both the
// clear-setup answer and the first time answer are in (or the link has timed
// out too often before that), the link starts the gateway core's
// configuration pass, which calls ConfigureSecond and ConfigureFinished back;
// ConfigureFinished sends the co-processor its whole configuration.
//
// Threads: everything runs in the system channel's polling step, except
// ClearAnnounciatorLeds, which only raises a flag.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "coprocessor/GwConf.h"
#include "coprocessor/GwFrameCollector.h"
#include "coprocessor/LineWatch.h"
#include "coprocessor/GwPacket.h"
#include "coprocessor/clock/GpsSyncModule.h"
#include "coprocessor/clock/TimeConversions.h"
#include "core/SystemLink.h"
#include "protocol/Channel2Protocol.h"
#include "system/time/Timer.h"

namespace Gateway::System {
class Watchdog;
}
namespace Gateway::Port {
class Port;
}

class GwModule : public Channel2Protocol, public Gateway::Core::SystemLink {
public:
    enum GwProcessPacket { PP_PROCESSED = 0, PP_UNKNOWN_PACKET = 1, PP_DROP = 2 };
    enum GwReturnValue { GW_NOTHING_COMPLETED = 0, GW_EXCHANGE_COMPLETE = 1 };
    enum LinkState { LINK_WAITING = 0, LINK_SENDING = 1, LINK_READY = 2 };

    // Fixed link timing (milliseconds).
    static constexpr uint32_t ByteTimeoutMs = 1000;
    static constexpr uint32_t PacketTimeoutMs = 1000;
    static constexpr uint32_t PollTimeMs = 2000;
    // How long after its pulse an output command waits for its output-finished
    // item before it is given up.
    static constexpr uint32_t OutputFinishedMarginMs = 10000;
    // Entries of the LED state table: groups 0 to 2 with 16 LEDs each.
    static constexpr uint32_t LedCount = 50;
    // Dropped frames in a row that make the link reset, and after which a
    // reboot is asked for.
    static constexpr uint32_t DropsBeforeReset = 10;
    static constexpr uint32_t DropsBeforeReboot = 15;

    GwModule(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode);
    ~GwModule() override;

    // ---- protocol hooks ----
    uint32_t GetProtocolKind() const override { return KIND_GW_MODULE; }
    ProcessReturnValue Process() override;
    void Configure(const SetupNode& protocolNode) override;
    void ConfigureTimezone(const SetupNode& protocolNode) override;
    bool IsTimeSyncRequested() override;
    // The main board's and the modules' outputs come from the module blocks.
    bool OutputsFromModuleSetup() const override { return true; }
    void RemoveFromPolling() override;
    void GatewayInitialized() override;
    // While the line is open: at once when the next request goes out; while
    // an answer is awaited, when its timeouts are up, the line being watched
    // for the answer meanwhile (no port thread reads this line, so its bytes
    // do not ask for a step by themselves). While the line is closed: when
    // it is opened again.
    std::chrono::milliseconds NextDeadline() override;

    // ---- the core's configuration pass ----
    void ConfigureSecond(const SetupNode& protocolNode) override;
    void ConfigureFinished() override;

    // ---- link driver ----
    void NewPacket(GwPacket::PacketType kind);
    void QueuePacket(GwPacket packet);
    void ResetLink();
    void ClearBuffers();
    GwReturnValue ExtractAndProccess();
    int ExtractPacket();
    GwProcessPacket ProccessPacket();
    void DropLastPacket();
    void PopSentPacket();

    // ---- send cycle ----
    void SendNextPacket();
    static uint8_t LedCode(const FormulaConf& conf, uint8_t value, uint32_t& ledState);
    const DiConf& FindDiConf(uint8_t channel, uint32_t module) const;
    const DoConf& FindDoConfByChannel(uint8_t channel, uint32_t module) const;
    const AiConf& FindAiConf(uint32_t channel) const;
    const DoConf& FindDoConf(uint32_t index) const;
    const FormulaConf& FindFormulaConfByLed(uint32_t led, uint8_t group) const;
    const FormulaConf& FindFormulaConf(uint32_t index) const;
    void AddFormulaConf(const FormulaConf& conf);
    uint32_t GetVirtualPortCount() const { return static_cast<uint32_t>(mVirtualPorts.size()); }
    bool IsClearSetupPolled() const { return mClearSetupPolled; }

    // ---- configuration ----
    void SendConfiguration();
    void ConfigureModules();
    void ConfigureGateway();

    // ---- answers ----
    void DataPacketToEvent(GwPacket& packet);
    void ClearAnnounciatorLeds();
    void ProcessTimesync(const GwPacket::Bytes& data, uint32_t position, bool withValidity);

    // ---- tunnelled ports ----
    // Gateway port portIndex is the co-processor's serial port modulePort.
    void AddVirtualPort(uint32_t portIndex, uint32_t modulePort);
    // The gateway port of a co-processor port; throws PortError.
    Gateway::Port::Port& GetVirtualPort(uint32_t modulePort);

    // ---- state, for the owner's logs and tests ----
    int GetLinkState() const { return mLinkState; }
    const std::deque<GwPacket>& GetQueue() const { return mMsgQueue; }
    uint32_t GetRxCount() const { return mRxCount; }
    uint32_t GetTxCount() const { return mTxCount; }
    uint32_t GetDropCount() const { return mDropCount; }
    uint32_t GetNackCount() const { return mNackCount; }
    uint32_t GetDropsInRow() const { return mDropsInRow; }
    bool IsCoreConfigured() const { return mCoreConfigured; }
    bool IsTimeReceived() const { return mTimeReceived; }
    bool IsDoPending() const { return mDoPending; }
    bool IsPollTimeFromDsp() const { return mPollTimeFromDsp; }
    bool IsTimeReceiveAllowed() const { return mTimeReceiveAllowed; }
    bool IsPeriodicTimeSync() const { return mPeriodicTimeSync; }
    uint32_t GetLinkAddress() const { return mLinkAddress; }
    GwPacket::PacketType GetPollTimeKind() const { return mPollTimeKind; }
    const std::deque<DiConf>& GetDiConfs() const { return mDiConfs; }
    const std::deque<DoConf>& GetDoConfs() const { return mDoConfs; }
    const std::deque<AiConf>& GetAiConfs() const { return mAiConfs; }
    const std::vector<FormulaConf>& GetFormulaConfs() const { return mFormulaConfs; }
    const std::vector<uint32_t>& GetLedStates() const { return mLedStates; }
    protocol::Qv7::GpsSyncModule& GetGpsSync() { return mGpsSync; }

private:
    // The announciator-clear callback reaches the link only while it exists.
    struct LedClearTarget {
        std::mutex mutex;
        GwModule* link = nullptr;
    };

    void ProcessOutputCommand();
    void SendPortData();
    void UpdateLedFromEvent();
    void QueueLed(const FormulaConf& conf, uint8_t code);
    void DigitalInputState(const GwPacket& packet, std::size_t i);
    void DigitalInputChange(const GwPacket& packet, std::size_t i);
    void OutputFinished(const GwPacket& packet, std::size_t i);
    void AnalogValues(const GwPacket& packet, std::size_t i);
    void ClearSetupState(const GwPacket& packet, std::size_t i);
    // The pending output was not reported finished in time: logged, answered
    // as not carried out, and the next command may go.
    void GiveUpPendingOutput();
    void PortInput(const GwPacket& packet, std::size_t i);

    // link driver
    GwRing mRxBuffer{4095};
    GwRing mTxBuffer{4095};
    GwFrameCollector mPacketData;
    std::deque<GwPacket> mMsgQueue;
    libcpp::Timer mByteTimer;
    libcpp::Timer mPacketTimer{PacketTimeoutMs};
    libcpp::Timer mPollTimeTimer;
    uint8_t mToggleBit = 0;
    uint8_t mDirectionBit = 1;
    int mLinkState = LINK_READY;
    uint32_t mRxCount = 0;
    uint32_t mDropCount = 0;
    uint32_t mTxCount = 0;
    uint32_t mNackCount = 0;
    uint32_t mDropsInRow = 0;
    bool mRebootRequested = false;
    std::unique_ptr<Gateway::System::Watchdog> mWatchdog;
    protocol::Qv7::GpsSyncModule mGpsSync;
    GwPacket::PacketType mPollTimeKind = GwPacket::PACKET_POLL_TIME_INV;
    boost::posix_time::ptime mPollTimeSent;
    bool mPollTimeInvPending = false;
    // the request being answered is the clear-setup question
    bool mAnsweringClearSetup = false;

    // configuration and send cycle
    uint32_t mLinkAddress = 0;
    std::deque<DiConf> mDiConfs;
    std::deque<DoConf> mDoConfs;
    std::deque<AiConf> mAiConfs;
    std::vector<FormulaConf> mFormulaConfs;
    std::vector<uint32_t> mLedStates;
    std::map<uint32_t, uint32_t> mDoValues;
    bool mDoPending = false;
    // The output command waiting for its output-finished item, and the time
    // after which it is given up.
    uint32_t mDoPendingIndex = 0;
    uint8_t mDoPendingState = 0;
    libcpp::Timer mDoPendingTimer;
    std::atomic<bool> mClearLedsRequest{false};
    bool mClearSetupPolled = false;
    bool mTimeReceived = false;
    bool mPollTimeFromDsp = false;
    bool mTimeReceiveAllowed = true;
    bool mPeriodicTimeSync = false;
    bool mCoreConfigured = false;
    std::map<uint32_t, uint32_t> mVirtualPorts;
    std::shared_ptr<LedClearTarget> mLedClearTarget;
    // Last: stopped before anything else goes.
    LineWatch mLineWatch;
};
