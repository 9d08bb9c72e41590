// Configuration of the co-processor link: its own settings, the records
// built from the setup, the configuration requests sent once the gateway is
// configured, and the start of the gateway core's configuration pass.
#include <filesystem>
#include <functional>
#include <mutex>

#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include "coprocessor/GwModule.h"
#include "object/settings/Settings.h"
#include "port/Port.h"
#include "port/serial/PortError.h"
#include "port/serial/SerialPortConfTemplate.h"
#include "port/setup/SerialPortSetup.h"
#include "protocol/CChannel.h"
#include "protocol/IGatewayCore.h"
#include "setup/model/CSetupFormulas.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMainModule.h"
#include "setup/model/ClearLedsCommands.h"
#include "setup/reader/CQv3Setup.h"
#include "system/SystemPaths.h"

namespace {

class CallFunction : public libcpp::Functor {
public:
    explicit CallFunction(std::function<void()> call) : m_call(std::move(call)) {}
    void operator()() override { m_call(); }

private:
    std::function<void()> m_call;
};

const char* YesNo(bool value) { return SetupNode::BoolToString(value); }

uint8_t LedGroupOfAlarm(uint8_t alarmNumber)
{
    if (alarmNumber == 4)
        return 1;
    if (alarmNumber == 6)
        return 2;
    return 0;
}

DiConf MakeDiConf(const CSetupDidoModule::SDigitalInput& entry, uint32_t module, uint8_t channel)
{
    DiConf conf;
    conf.mIndex = entry.object->getIndex();
    conf.mModule = module;
    conf.mChannel = channel;
    const auto* input = dynamic_cast<const CSetupObjectDigitalInput*>(entry.object);
    const bool doublePoint = input != nullptr && (input->getSlaveSubType() & 0x01) != 0;
    conf.mFlags = static_cast<uint8_t>(0x01 | (doublePoint ? 0x02 : 0x00));
    conf.mFilter1 = static_cast<uint8_t>(entry.filter1);
    conf.mFilter2 = static_cast<uint16_t>(entry.filter2);
    conf.mFilter3 = static_cast<uint16_t>(entry.filter3);
    conf.mFilter4 = static_cast<uint16_t>(entry.filter4);
    conf.mFilter5 = static_cast<uint8_t>(entry.filter5);
    return conf;
}

DoConf MakeDoConf(const CSetupDidoModule::SDigitalOutput& entry, uint32_t module, uint8_t channel)
{
    DoConf conf;
    conf.mIndex = entry.object->getIndex();
    conf.mModule = module;
    conf.mChannel = channel;
    conf.mFlags = 0x01;
    conf.mPulseLength = static_cast<uint16_t>(entry.pulseLength == 0 ? 1500 : entry.pulseLength);
    return conf;
}

} // namespace

void GwModule::Configure(const SetupNode&)
{
    if (CSetupGeneralConf* general = getProtocolConf())
        mLinkAddress = general->getLinkAddress();
    LOG4CXX_INFO(GetLogger(), (boost::format("Byte timeout:\t%1% ms\nPacket timeout:\t%2% ms\nPoll time every:\t%3% ms")
                               % ByteTimeoutMs % PacketTimeoutMs % PollTimeMs)
                                  .str());
    mByteTimer.Start(ByteTimeoutMs);
    mPollTimeTimer.Start(static_cast<uint32_t>(mGpsSync.GetSyncInterval().total_milliseconds()));
    mPacketTimer.Start(PacketTimeoutMs);
    mLedStates.assign(LedCount, 0);
    ResetCommunication();
    // The callback holds the link only as long as the link exists.
    std::shared_ptr<LedClearTarget> target = mLedClearTarget;
    getClearLedsCommands().setCallback(std::make_shared<CallFunction>([target] {
        std::lock_guard<std::mutex> hold(target->mutex);
        if (target->link != nullptr)
            target->link->ClearAnnounciatorLeds();
    }));
}

void GwModule::ConfigureTimezone(const SetupNode&) { setTimezone("UTC"); }

bool GwModule::IsTimeSyncRequested() { return CProtocol::IsTimeSyncRequested() && !mGpsSync.IsGpsEnabled(); }

void GwModule::ConfigureSecond(const SetupNode& protocolNode)
{
    CProtocol::Configure(protocolNode);
    mGpsSync.LoadGpsEnabled();
    const bool gps = mGpsSync.IsGpsEnabled();
    mPollTimeFromDsp = true;
    mTimeReceiveAllowed = true;
    mPeriodicTimeSync = false;
    try {
        if (std::filesystem::exists(Gateway::System::ResolveRootPath("/disk/etc/ntp.conf"))) {
            mPollTimeFromDsp = gps;
            mPeriodicTimeSync = !gps;
        }
    } catch (const std::exception&) {
    }
    try {
        const Gateway::System::Settings& options = Gateway::System::Settings::Instance();
        if (options.count("dsp.timesync.receiving") != 0)
            mTimeReceiveAllowed = options["dsp.timesync.receiving"].as<bool>();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(getSetupLogger(), std::string("dsp.timesync.receiving: ") + e.what());
    }
    setPeriodicTimeSync(mPeriodicTimeSync);
    LOG4CXX_INFO(getSetupLogger(), std::string("Poll time from DSP: ") + YesNo(mPollTimeFromDsp));
    LOG4CXX_INFO(getSetupLogger(), std::string("Time receive allowed: ") + YesNo(mTimeReceiveAllowed));
    LOG4CXX_INFO(getSetupLogger(), std::string("GPS enabled: ") + YesNo(gps));
    LOG4CXX_INFO(getSetupLogger(), std::string("Periodic timesync for DSP: ") + YesNo(mPeriodicTimeSync));
}

void GwModule::ConfigureFinished()
{
    LOG4CXX_TRACE(GetLogger(), "ConfigureFinished()");
    SendConfiguration();
    mCoreConfigured = true;
    setAsInitialized();
}

void GwModule::SendConfiguration()
{
    LOG4CXX_DEBUG(GetLogger(), "Sending Configuration");
    const uint32_t ports = GetVirtualPortCount();
    LOG4CXX_DEBUG(GetLogger(), "Port count: " << ports);
    for (uint32_t k = 0; k < ports; ++k) {
        try {
            Gateway::Port::Port& port = GetVirtualPort(k);
            const auto* serial = dynamic_cast<const Gateway::Port::SerialPortSetup*>(port.GetPortSetup());
            if (serial == nullptr)
                throw std::runtime_error("port " + std::to_string(k) + " is not a serial port");
            QueuePacket(GwPacket(*serial, k));
        } catch (const libcpp::Communication::PortError&) {
        } catch (const std::exception& e) {
            LOG4CXX_DEBUG(GetLogger(), e.what());
            const libcpp::Configuration::SerialPortConf fallback(k, 9600, 8, 0, 1, 0, false);
            QueuePacket(GwPacket(fallback, k));
        }
    }
    ConfigureModules();
    for (const DiConf& conf : mDiConfs)
        QueuePacket(GwPacket(conf));
    for (const DoConf& conf : mDoConfs)
        QueuePacket(GwPacket(conf));
    for (uint8_t group = 0; group < 4; ++group)
        for (uint8_t led = 0; led < 16; ++led)
            QueuePacket(GwPacket(7, led, 0x00, group));
    for (const AiConf& conf : mAiConfs)
        QueuePacket(GwPacket(conf));
    if (!mTimeReceived)
        NewPacket(mPollTimeKind);
}

void GwModule::ConfigureModules()
{
    // Formula results that drive an LED.
    IGatewayCore* core = getGateway();
    CQv3Setup* setup = core ? core->GetSetup() : nullptr;
    CSetupProtocol* formula = setup ? setup->findProtocolByType(CSetupProtocol::FORMULA) : nullptr;
    auto* formulas = formula ? dynamic_cast<CSetupFormulas*>(formula->getSetupByType(CSetupFormulas::kSetupType))
                             : nullptr;
    if (formulas != nullptr) {
        for (uint32_t n = 0; n < formulas->getFormulaCount(); ++n) {
            const auto* result = dynamic_cast<const CSetupObjectDigitalInput*>(formulas->getResultObject(n));
            if (result == nullptr || result->getIndicatorId() == 0)
                continue;
            FormulaConf conf;
            conf.mFormulaId = result->getIndex();
            conf.mIndicatorId = static_cast<uint32_t>(result->getIndicatorId()) - 1;
            conf.mLedGroup = LedGroupOfAlarm(result->getAlarmNumber());
            conf.mIsLedBlinking = result->isLedBlinking();
            if (conf.GetLedIndex() >= LedCount) {
                LOG4CXX_WARN(GetLogger(), (boost::format("FormulaConf: LED %1% of group %2% (result %3%) has no LED, "
                                                         "ignored")
                                           % conf.mIndicatorId % unsigned(conf.mLedGroup) % conf.mFormulaId)
                                              .str());
                continue;
            }
            LOG4CXX_DEBUG(GetLogger(), (boost::format("FormulaConf: mFormulaId - %1% mIndicatorId - %2% "
                                                      "mIsLedBlinking - %3%")
                                        % conf.mFormulaId % conf.mIndicatorId % conf.mIsLedBlinking)
                                           .str());
            AddFormulaConf(conf);
        }
    }

    CSetupProtocol* own = getSetup();
    CChannel* channel = getChannel();
    // The main board.
    if (auto* main = own ? dynamic_cast<CSetupMainModule*>(own->getSetupByType(CSetupMainModule::kSetupType))
                         : nullptr) {
        for (uint32_t i = 0; i < main->getDigitalInputCount(); ++i) {
            const auto entry = main->getDigitalInput(i);
            if (entry.object == nullptr)
                continue;
            const uint32_t index = entry.object->getIndex();
            channel->AddIndexToDiMap(index, index);
            mDiConfs.push_back(MakeDiConf(entry, 0, static_cast<uint8_t>(16 + i)));
            addMasterObjectId(0, index);
        }
        for (uint32_t i = 0; i < main->getDigitalOutputCount(); ++i) {
            const auto entry = main->getDigitalOutput(i);
            if (entry.object == nullptr)
                continue;
            const uint32_t index = entry.object->getIndex();
            channel->AddIndexToDoMap(index, index);
            mDoConfs.push_back(MakeDoConf(entry, 0, static_cast<uint8_t>(8 + 2 * i)));
        }
        for (uint32_t i = 0; i < main->getAnalogInputCount(); ++i) {
            const auto entry = main->getAnalogInput(i);
            if (entry.object == nullptr)
                continue;
            const uint32_t index = entry.object->getIndex();
            channel->AddIndexToAiMap(index, index);
            AiConf conf;
            conf.mIndex = index;
            conf.mModule = 0;
            conf.mChannel = i;
            conf.mScaleMode = entry.scaleMode;
            const auto filter = static_cast<uint32_t>(entry.filterValue);
            conf.mFilterValue = filter == 0 ? 3000 : filter;
            mAiConfs.push_back(conf);
            addMasterObjectId(1, index);
        }
    }
    // The digital input/output modules.
    const uint32_t modules = own ? own->countSetupsByType(CSetupDidoModule::kSetupType) : 0;
    for (uint32_t n = 0; n < modules; ++n) {
        auto* module = dynamic_cast<CSetupDidoModule*>(own->getNthSetupByType(n, CSetupDidoModule::kSetupType));
        if (module == nullptr)
            continue;
        NewPacket(module->isAlternateModuleType() ? GwPacket::PACKET_INDICATOR_PANEL : GwPacket::PACKET_ANNOUNCIATOR);
        mMsgQueue.back().SetSubAddress(static_cast<uint8_t>(n));
        for (uint32_t i = 0; i < module->getDigitalInputCount(); ++i) {
            const auto entry = module->getDigitalInput(i);
            if (entry.object == nullptr)
                continue;
            const uint32_t index = entry.object->getIndex();
            channel->AddIndexToDiMap(index, index);
            mDiConfs.push_back(MakeDiConf(entry, n, static_cast<uint8_t>(i)));
            addMasterObjectId(0, index);
        }
        for (uint32_t i = 0; i < module->getDigitalOutputCount(); ++i) {
            const auto entry = module->getDigitalOutput(i);
            if (entry.object == nullptr)
                continue;
            const uint32_t index = entry.object->getIndex();
            channel->AddIndexToDoMap(index, index);
            mDoConfs.push_back(MakeDoConf(entry, n, static_cast<uint8_t>(2 * i)));
        }
    }
}

void GwModule::ConfigureGateway()
{
    if (IGatewayCore* core = getGateway())
        core->Configure();
}

void GwModule::RemoveFromPolling()
{
    mGpsSync.SetGpsInvalid();
    if (mCoreConfigured)
        CProtocol::RemoveFromPolling();
    else
        ConfigureGateway();
}
