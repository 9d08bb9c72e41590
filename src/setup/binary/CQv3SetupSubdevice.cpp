#include "setup/binary/CQv3SetupSubdevice.h"

#include "object/log/NErrorLogger.h"
#include "setup/binary/SetupFileFrame.h"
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
    // The formula device: port index 0xFFFF, in use, no minute time sync.
    SSubdeviceSetup r;
    r.setDefault(Gateway::Setup::Layout::SubdeviceRecord());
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
    return r ? r->get<SubdeviceLayout::objectCount>() : 1;
}

uint32_t CQv3SetupSubdevice::getPortIndex(uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "getPortIndex");
    return r ? r->get<SubdeviceLayout::portIndex>() : 1;
}

uint32_t CQv3SetupSubdevice::getLinkAddress(uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "getLinkAddress");
    return r ? r->get<SubdeviceLayout::linkAddress>() : 1;
}

uint32_t CQv3SetupSubdevice::getAsduAddress(uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "getAsduAddress");
    return r ? r->get<SubdeviceLayout::asduAddress>() : 1;
}

uint32_t CQv3SetupSubdevice::getAsduAddressLength(uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "getAsduAddressLength");
    return r ? r->get<SubdeviceLayout::asduAddressLength>() : 2;
}

uint32_t CQv3SetupSubdevice::getObjectAddressLength(uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "getObjectAddressLength");
    return r ? r->get<SubdeviceLayout::objectAddressLength>() : 2;
}

uint32_t CQv3SetupSubdevice::getProtocolSubVersion(uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "getProtocolSubVersion");
    return r ? r->get<SubdeviceLayout::iecSubVersion>() : 0;
}

uint32_t CQv3SetupSubdevice::SignalBlockAddress(uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "SignalBlockAddress");
    return r ? r->get<SubdeviceLayout::signalBlockAddress>() : 0;
}

bool CQv3SetupSubdevice::isDeviceInUse(uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "isDeviceInUse");
    return r ? r->is<SubdeviceLayout::deviceInUse>() : false;
}

bool CQv3SetupSubdevice::isMinuteTimesyncEnabled(uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "isMinuteTimesyncEnabled");
    return r ? !r->is<SubdeviceLayout::minuteTimesyncDisabled>() : false;
}

bool CQv3SetupSubdevice::isTimesyncForwarding(uint32_t index) const
{
    const SSubdeviceSetup* r = record(index, "isTimesyncForwarding");
    return r ? !r->is<SubdeviceLayout::timesyncForwardingDisabled>() : false;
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
    namespace Frame = Gateway::Setup::Frame;
    const Frame::ProtocolCode* entry = Frame::FindProtocolCode(portProtocol, true);
    if (entry != nullptr && entry->protocolType != Frame::kByIecSubVersion) {
        return static_cast<CSetupProtocol::EProtocol>(entry->protocolType);
    }
    if (entry == nullptr) {
        // A slave port's code or an unknown one: taken as an IEC master.
        NErrorLogger::logError("Warning: CQv3SetupSubdevice::getMasterProtocol illegal protocol");
    }
    uint32_t type = 0;
    if (!Frame::IecProtocolType(r->get<SubdeviceLayout::iecSubVersion>(), true, type)) {
        NErrorLogger::logError("Warning: CQv3SetupSubdevice::getMasterProtocol unknown iec subversion");
        return CSetupProtocol::IEC101_UB_MASTER;
    }
    return static_cast<CSetupProtocol::EProtocol>(type);
}
