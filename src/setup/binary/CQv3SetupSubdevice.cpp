#include "setup/binary/CQv3SetupSubdevice.h"

#include "object/log/NErrorLogger.h"
#include "setup/binary/SetupRecordLayout.h"

namespace SubdeviceLayout = Gateway::Setup::Layout::Subdevice;

CQv3SetupSubdevice::CQv3SetupSubdevice() = default;
CQv3SetupSubdevice::~CQv3SetupSubdevice() = default;

uint32_t CQv3SetupSubdevice::getSubdeviceCount() const
{
    return static_cast<uint32_t>(m_setupData.size());
}

void CQv3SetupSubdevice::clear()
{
    m_setupData.clear();
    m_comments.clear();
}

bool CQv3SetupSubdevice::readFromFile(FILE* file, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        SSubdeviceSetup r;
        if (!readBytes(file, r.data(), SSubdeviceSetup::size)) {
            return false;
        }
        m_setupData.push_back(r);
    }
    return true;
}

uint16_t CQv3SetupSubdevice::writeToFile(FILE* file, uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "writeToFile");
    return r ? writeBytes(file, r->data(), SSubdeviceSetup::size) : 0;
}

uint32_t CQv3SetupSubdevice::setDefault()
{
    m_setupData.clear();
    SSubdeviceSetup r;
    r.setByte<2>(1);
    r.setByte<3>(0x03);  // in use, minute time sync off, forwarding on
    r.setWord<4>(1);
    r.setWord<6>(2);
    r.setWord<8>(2);
    r.setWord<10>(0xFFFF);  // the formula device
    m_setupData.push_back(r);
    return SSubdeviceSetup::size;
}

void CQv3SetupSubdevice::setComment(uint32_t index, const std::string& comment)
{
    m_comments[index] = comment;
}

std::string& CQv3SetupSubdevice::getComment(uint32_t index)
{
    return m_comments[index];
}

const CQv3SetupSubdevice::SSubdeviceSetup* CQv3SetupSubdevice::record(uint32_t index,
                                                                     const char* getter) const
{
    if (index >= m_setupData.size()) {
        NErrorLogger::logError(std::string("Warning: CQv3SetupSubdevice::") + getter
                               + " index >= m_setupData.size()");
        return nullptr;
    }
    return &m_setupData[index];
}

uint32_t CQv3SetupSubdevice::getObjectCount(uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "getObjectCount");
    return r ? r->getWord<SubdeviceLayout::objectCount.offset>() : 1;
}

uint32_t CQv3SetupSubdevice::getPortIndex(uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "getPortIndex");
    return r ? r->getWord<SubdeviceLayout::portIndex.offset>() : 1;
}

uint32_t CQv3SetupSubdevice::getLinkAddress(uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "getLinkAddress");
    return r ? r->getByte<SubdeviceLayout::linkAddress.offset>() : 1;
}

uint32_t CQv3SetupSubdevice::getAsduAddress(uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "getAsduAddress");
    return r ? r->getWord<SubdeviceLayout::asduAddress.offset>() : 1;
}

uint32_t CQv3SetupSubdevice::getAsduAddressLength(uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "getAsduAddressLength");
    return r ? r->getWord<SubdeviceLayout::asduAddressLength.offset>() : 2;
}

uint32_t CQv3SetupSubdevice::getObjectAddressLength(uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "getObjectAddressLength");
    return r ? r->getWord<SubdeviceLayout::objectAddressLength.offset>() : 2;
}

uint32_t CQv3SetupSubdevice::getProtocolSubVersion(uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "getProtocolSubVersion");
    return r ? r->getWord<SubdeviceLayout::iecSubVersion.offset>() : 0;
}

uint32_t CQv3SetupSubdevice::SignalBlockAddress(uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "SignalBlockAddress");
    return r ? r->getU24<SubdeviceLayout::signalBlockAddress.offset>() : 0;
}

bool CQv3SetupSubdevice::isDeviceInUse(uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "isDeviceInUse");
    return r ? r->getBit<SubdeviceLayout::deviceInUse.offset>(SubdeviceLayout::deviceInUse.firstBit) : false;
}

bool CQv3SetupSubdevice::isMinuteTimesyncEnabled(uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "isMinuteTimesyncEnabled");
    return r ? !r->getBit<SubdeviceLayout::minuteTimesyncDisabled.offset>(SubdeviceLayout::minuteTimesyncDisabled.firstBit) : false;
}

bool CQv3SetupSubdevice::isTimesyncForwarding(uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "isTimesyncForwarding");
    return r ? !r->getBit<SubdeviceLayout::timesyncForwardingDisabled.offset>(SubdeviceLayout::timesyncForwardingDisabled.firstBit) : false;
}

bool CQv3SetupSubdevice::isReplaceEventHours(uint32_t index) const
{
    record(index, "isReplaceEventHours");
    return false;
}

CSetupProtocol::EProtocol CQv3SetupSubdevice::getMasterProtocol(uint32_t index,
                                                                CQv3SetupPort::E_Protocol portProtocol) const
{
    const SSubdeviceSetup* r = record(index, "getMasterProtocol");
    if (r == nullptr) {
        return CSetupProtocol::IEC101_UB_MASTER;
    }
    switch (portProtocol) {
    case CQv3SetupPort::E_PROTOCOL_IEC: break;
    case CQv3SetupPort::E_PROTOCOL_MODBUS: return CSetupProtocol::MODBUS_MASTER;
    case CQv3SetupPort::E_PROTOCOL_CODE_7: return CSetupProtocol::DEVICE_CODE_7;
    case CQv3SetupPort::E_PROTOCOL_IEC62056: return CSetupProtocol::IEC62056_MASTER;
    case CQv3SetupPort::E_PROTOCOL_SPABUS: return CSetupProtocol::SPABUS_MASTER;
    case CQv3SetupPort::E_PROTOCOL_IEC61850: return CSetupProtocol::IEC61850;
    case CQv3SetupPort::E_PROTOCOL_GPRS: return CSetupProtocol::GPRS_MODEM;
    case CQv3SetupPort::E_PROTOCOL_CODE_25: return CSetupProtocol::DEVICE_CODE_25;
    case CQv3SetupPort::E_PROTOCOL_CODE_29: return CSetupProtocol::CODE_29;
    case CQv3SetupPort::E_PROTOCOL_EVENT_GENERATOR: return CSetupProtocol::EVENT_GENERATOR;
    default:
        // A slave port's code or an unknown one: taken as an IEC master.
        NErrorLogger::logError("Warning: CQv3SetupSubdevice::getMasterProtocol illegal protocol");
        break;
    }
    switch (r->getWord<SubdeviceLayout::iecSubVersion.offset>()) {
    case 0: return CSetupProtocol::IEC101_UB_MASTER;
    case 1: return CSetupProtocol::IEC101_BALANCED;
    case 2: return CSetupProtocol::IEC103_MASTER;
    case 3: return CSetupProtocol::IEC104_MASTER;
    default:
        NErrorLogger::logError("Warning: CQv3SetupSubdevice::getMasterProtocol unknown iec subversion");
        return CSetupProtocol::IEC101_UB_MASTER;
    }
}
