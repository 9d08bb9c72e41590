/*
 * Holds one protocol's setup blocks and answers questions about protocol types. Blocks are kept in
 * the order added and found by a linear search on their code, so a block's place among those of
 * its code is its only other key. The object comments sit behind a shared pointer: protocols may
 * read one registry together, and the first change through the non-const getter gives the changing
 * protocol its own copy. The static functions need no instance and depend on the type number
 * alone, or on it and the side.
 */
#include "setup/model/CSetupProtocol.h"

#include <stdexcept>

#include "setup/model/ListAccess.h"

void ThrowRequestedSetupMissing()
{
    throw std::runtime_error("requested setup doesn't exist");
}

CSetupProtocol::CSetupProtocol(EProtocol type, int32_t deviceNumber, bool isMaster, int32_t subType)
    : m_type(type),
      m_deviceNumber(deviceNumber),
      m_subType(subType),
      m_isMaster(isMaster),
      m_objectComments(std::make_shared<ObjectCommentRegistry>())
{
}

ObjectCommentRegistry& CSetupProtocol::getObjectComments()
{
    // Both tests are needed: a registry taken from elsewhere may be a const object even when held
    // alone, and one made here may since have been handed out. A reference obtained before the
    // copy still names the old registry.
    if (!m_ownsObjectComments || m_objectComments.use_count() > 1) {
        m_objectComments = std::make_shared<ObjectCommentRegistry>(*m_objectComments);
        m_ownsObjectComments = true;
    }
    // A registry this protocol made (not const) and holds alone.
    return const_cast<ObjectCommentRegistry&>(*m_objectComments);
}

void CSetupProtocol::shareObjectComments(std::shared_ptr<const ObjectCommentRegistry> comments)
{
    // Null would break the rule that the registry is never null. Taking the same registry again
    // must not clear the ownership flag, which would force a needless copy at the next change.
    if (comments == nullptr || comments == m_objectComments)
        return;
    m_objectComments = std::move(comments);
    m_ownsObjectComments = false;
}

CSetupProtocol::~CSetupProtocol()
{
    for (auto& setup : m_setups)
        setup.reset();
}

CSetupProtocolConfBase* CSetupProtocol::addSetup(std::unique_ptr<CSetupProtocolConfBase> setup)
{
    return SetupModel::AppendOwned(m_setups, std::move(setup));
}

CSetupProtocolConfBase* CSetupProtocol::getSetupByType(CSetupProtocolConfBase::ESetupType code) const
{
    return getNthSetupByType(0, code);
}

CSetupProtocolConfBase* CSetupProtocol::getNthSetupByType(uint32_t n, CSetupProtocolConfBase::ESetupType code) const
{
    for (const auto& setup : m_setups) {
        if (setup->getType() != code)
            continue;
        if (n == 0)
            return setup.get();
        // Counts down over matching blocks only: with codes 7, 6, 7 and n = 1, the first 7 lowers
        // n to 0, the 6 is skipped and the second 7 is answered.
        --n;
    }
    return nullptr;
}

uint32_t CSetupProtocol::countSetupsByType(CSetupProtocolConfBase::ESetupType code) const
{
    uint32_t count = 0;
    for (const auto& setup : m_setups)
        if (setup->getType() == code)
            ++count;
    return count;
}

bool CSetupProtocol::CreatesNoProtocol(uint32_t type)
{
    switch (type) {
    case DEVICE_CODE_7:
    case GPRS_MODEM:
    case MODBUS_SLAVE:
    case RESERVED_310:
    case SLAVE_CODE_18:
    case SLAVE_CODE_22_31: return true;
    default: return false;
    }
}

bool CSetupProtocol::CreatesNoChannel(uint32_t firstType, bool master)
{
    if (firstType == SLAVE_CODE_22_31)
        return true;
    // The side matters here: type 16 is left out as a master but not as a slave, and type 15 the
    // other way round.
    return firstType == (master ? CODE_29 : MODBUS_SLAVE);
}

const char* CSetupProtocol::TypeText(uint32_t type)
{
    // A text does not lead back to one type: 4 and 9 both give "IEC104", while 5 and 15 differ
    // only in letter case.
    switch (type) {
    case 0:
    case 1: return "IEC101UnBalanced";
    case 2: return "IEC101Balanced";
    case 3: return "IEC103";
    case 4:
    case 9: return "IEC104";
    case 5: return "MODBUS";
    case 7: return "SPA-bus";
    case 8: return "IEC61850";
    case 10:
    case 11: return "IEC62056-21";
    case 14: return "SMS";
    case 15: return "ModBus";
    case 100: return "Formula";
    case 120: return "EventGenerator";
    case 200: return "GwModule";
    case 255: return "Virtual";
    case 300: return "Qv7Rtc";
    case 400: return "Webserver";
    case 410: return "Sparkplug";
    case 6:
    case 12:
    case 13:
    case 310:
    case 401:
    case 402: return "None";
    default: return "";
    }
}
