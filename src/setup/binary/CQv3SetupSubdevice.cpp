/*
 * Answers questions about one subdevice record at a time, each getter naming a field of the record
 * table and a fallback for an index without a record. The records sit in one base class and the
 * comments in another, and both are indexed by record. Most getters are a plain field read; the
 * time sync getters invert a stored "disabled" flag. getMasterProtocol joins the port's protocol
 * code with the record's sub-version through the code tables of the file frame.
 */
#include "setup/binary/CQv3SetupSubdevice.h"

#include "object/log/NErrorLogger.h"
#include "setup/binary/SetupFileFrame.h"
#include "setup/binary/SetupRecordLayout.h"

namespace SubdeviceLayout = Gateway::Setup::Layout::Subdevice;

CQv3SetupSubdevice::CQv3SetupSubdevice() : CQv3SetupRecordSection("CQv3SetupSubdevice") {}
CQv3SetupSubdevice::~CQv3SetupSubdevice() = default;

uint32_t CQv3SetupSubdevice::getSubdeviceCount() const
{
    return m_setupData.size();
}

void CQv3SetupSubdevice::clear()
{
    // The base call does not reach the comments, which belong to the other base class. Left
    // behind, they would attach by index to the records of the next read.
    CQv3SetupRecordSection::clear();
    clearComments();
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

uint32_t CQv3SetupSubdevice::getObjectCount(uint32_t index) const
{
    // The last argument is the answer for a missing record; the name before it goes into the
    // logged warning.
    return m_setupData.get<SubdeviceLayout::objectCount>(index, "getObjectCount", 1);
}

uint32_t CQv3SetupSubdevice::getPortIndex(uint32_t index) const
{
    return m_setupData.get<SubdeviceLayout::portIndex>(index, "getPortIndex", 1);
}

uint32_t CQv3SetupSubdevice::getLinkAddress(uint32_t index) const
{
    return m_setupData.get<SubdeviceLayout::linkAddress>(index, "getLinkAddress", 1);
}

uint32_t CQv3SetupSubdevice::getAsduAddress(uint32_t index) const
{
    return m_setupData.get<SubdeviceLayout::asduAddress>(index, "getAsduAddress", 1);
}

uint32_t CQv3SetupSubdevice::getAsduAddressLength(uint32_t index) const
{
    return m_setupData.get<SubdeviceLayout::asduAddressLength>(index, "getAsduAddressLength", 2);
}

uint32_t CQv3SetupSubdevice::getObjectAddressLength(uint32_t index) const
{
    return m_setupData.get<SubdeviceLayout::objectAddressLength>(index, "getObjectAddressLength", 2);
}

uint32_t CQv3SetupSubdevice::getProtocolSubVersion(uint32_t index) const
{
    return m_setupData.get<SubdeviceLayout::iecSubVersion>(index, "getProtocolSubVersion", 0);
}

uint32_t CQv3SetupSubdevice::SignalBlockAddress(uint32_t index) const
{
    return m_setupData.get<SubdeviceLayout::signalBlockAddress>(index, "SignalBlockAddress", 0);
}

bool CQv3SetupSubdevice::isDeviceInUse(uint32_t index) const
{
    return m_setupData.is<SubdeviceLayout::deviceInUse>(index, "isDeviceInUse", false);
}

bool CQv3SetupSubdevice::isMinuteTimesyncEnabled(uint32_t index) const
{
    const SSubdeviceSetup* r = m_setupData.at(index, "isMinuteTimesyncEnabled");
    // The lookup is done by hand because the flag is inverted: negating a fallback of false would
    // report time sync as enabled for a missing record.
    return r ? !r->is<SubdeviceLayout::minuteTimesyncDisabled>() : false;
}

bool CQv3SetupSubdevice::isTimesyncForwarding(uint32_t index) const
{
    const SSubdeviceSetup* r = m_setupData.at(index, "isTimesyncForwarding");
    return r ? !r->is<SubdeviceLayout::timesyncForwardingDisabled>() : false;
}

bool CQv3SetupSubdevice::isReplaceEventHours(uint32_t index) const
{
    // Called just for its index check, so that a bad index is logged here as in the other getters.
    m_setupData.at(index, "isReplaceEventHours");
    return false;
}

CSetupProtocol::EProtocol CQv3SetupSubdevice::getMasterProtocol(uint32_t index,
                                                                CQv3SetupPort::E_Protocol portProtocol) const
{
    const SSubdeviceSetup* r = m_setupData.at(index, "getMasterProtocol");
    if (r == nullptr) {
        return CSetupProtocol::IEC101_UB_MASTER;
    }
    namespace Frame = Gateway::Setup::Frame;
    const Frame::ProtocolCode* entry = Frame::FindProtocolCode(portProtocol, true);
    // A code with a type of its own settles the matter: code 3 gives MODBUS_MASTER whatever the
    // sub-version says.
    if (entry != nullptr && entry->protocolType != Frame::kByIecSubVersion) {
        return static_cast<CSetupProtocol::EProtocol>(entry->protocolType);
    }
    if (entry == nullptr) {
        // A slave port's code or an unknown one: taken as an IEC master.
        NErrorLogger::logError("Warning: CQv3SetupSubdevice::getMasterProtocol illegal protocol");
    }
    // Reached by the IEC code and by codes without a master entry. Port code 2, a slave's, logs
    // the warning, and sub-version 3 then still gives IEC104_MASTER.
    uint32_t type = 0;
    if (!Frame::IecProtocolType(r->get<SubdeviceLayout::iecSubVersion>(), true, type)) {
        NErrorLogger::logError("Warning: CQv3SetupSubdevice::getMasterProtocol unknown iec subversion");
        return CSetupProtocol::IEC101_UB_MASTER;
    }
    return static_cast<CSetupProtocol::EProtocol>(type);
}
