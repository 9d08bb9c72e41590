/*
 * Turns the stored object records into typed answers, one getter for each property. Nearly all
 * getters take the same path: record() looks up the index and logs the getter's text if nothing is
 * there, then the getter decodes a field or returns its fallback. Some fields serve several
 * getters with different meanings, so a caller should know the object's kind, from getObjectType,
 * before choosing a getter; isDigitalInvert alone checks the kind itself. Units are kept beside
 * the records under the same index, so clear() must drop both together.
 */
#include "setup/binary/CQv3SetupObject.h"

#include "object/log/NErrorLogger.h"
#include "setup/binary/SetupRecordLayout.h"

namespace {

// Record fields, from the one description of the record.
namespace ObjectLayout = Gateway::Setup::Layout::Object;

// Accepts the types 0, 100 and 102. An analog input (1) or analog output (101) is refused.
bool IsDigitalType(uint16_t type)
{
    return type == CQv3SetupObject::DIGITAL_INPUT || type == CQv3SetupObject::DIGITAL_OUTPUT
           || type == CQv3SetupObject::DIGITAL_OUTPUT_2;
}

uint16_t TypeOf(const CQv3SetupObject::SObjectSetup& r)
{
    return static_cast<uint16_t>(r.get<ObjectLayout::objectType>());
}

} // namespace

CQv3SetupObject::CQv3SetupObject() : CQv3SetupRecordSection("CQv3SetupObject") {}
CQv3SetupObject::~CQv3SetupObject() = default;

uint32_t CQv3SetupObject::getObjectCount() const
{
    return m_setupData.size();
}

void CQv3SetupObject::clear()
{
    // The base class, the comments and the units each hold their own data. Leaving the units out
    // would attach old units to new records, since they are found by record index alone.
    CQv3SetupRecordSection::clear();
    clearComments();
    m_units.clear();
}

// Uses the quiet lookup find() and logs the text given, so each getter controls its exact warning.
// A null result has already been reported, and callers only need to choose their fallback.
const CQv3SetupObject::SObjectSetup* CQv3SetupObject::record(uint32_t index, const char* text) const
{
    const SObjectSetup* r = m_setupData.find(index);
    if (r == nullptr) {
        NErrorLogger::logError(text);
    }
    return r;
}

uint16_t CQv3SetupObject::getObjectType(uint32_t index) const
{
    const SObjectSetup* r = record(index, "Warning: CQv3SetupPort::getObjectType index >= m_setupData.size()");
    // The fallback 0 is also the code of DIGITAL_INPUT, so a caller cannot tell a bad index from a
    // digital input by the result; it should check against getObjectCount first.
    return r ? TypeOf(*r) : 0;
}

bool CQv3SetupObject::IsMdxClearLeds(uint32_t index) const
{
    const SObjectSetup* r = record(index, "Warning: CQv3SetupPort::IsMdxClearLeds index >= m_setupData.size()");
    return r ? r->is<ObjectLayout::clearLeds>() : false;
}

uint32_t CQv3SetupObject::getDigitalInputSlaveSubtype(uint32_t index) const
{
    const SObjectSetup* r =
        record(index, "Warning: CQv3SetupPort::getDigitalInputSlaveSubtype index >= m_setupData.size()");
    if (r == nullptr) {
        return 0;
    }
    // The answer is the stored code plus one, which leaves 0 free to mean a missing record or an
    // unknown code: stored 0 gives 1, stored 1 gives 2, stored 2 logs and gives 0.
    switch (r->get<ObjectLayout::slaveSubTypeCode>()) {
    case 0: return 1;
    case 1: return 2;
    default:
        NErrorLogger::logError("Warning: CQv3SetupPort::getDigitalInputSlaveSubtype unknown type");
        return 0;
    }
}

uint32_t CQv3SetupObject::getAnalogInputSlaveSubtype(uint32_t index) const
{
    const SObjectSetup* r =
        record(index, "Warning: CQv3SetupPort::getAnalogInputSlaveSubtype index >= m_setupData.size()");
    if (r == nullptr) {
        return 0;
    }
    const uint32_t code = r->get<ObjectLayout::slaveSubTypeCode>();
    // Unlike the digital getter, this one returns the code unshifted, so 0 is both a valid subtype
    // and the answer for an unknown code such as 3.
    if (code <= 2) {
        return code;
    }
    // The text names the digital getter, as it always has.
    NErrorLogger::logError("Warning: CQv3SetupPort::getDigitalInputSlaveSubtype unknown type");
    return 0;
}

uint32_t CQv3SetupObject::getAnalogInputScaleMode(uint32_t index) const
{
    const SObjectSetup* r =
        record(index, "Warning: CQv3SetupObject::getAnalogInputScaleMode index >= m_setupData.size()");
    if (r == nullptr) {
        return 0;
    }
    // The scale mode sits in the same subType field that GetAnalogInputMasterSubType,
    // isDigitalInputForceFallback and getSubType read, each with its own meaning and accepted
    // range.
    const uint32_t mode = r->get<ObjectLayout::subType>();
    if (mode <= 2) {
        return mode;
    }
    NErrorLogger::logError("Warning: CQv3SetupObject::getAnalogInputScaleMode unknown type");
    return 0;
}

int32_t CQv3SetupObject::GetAnalogInputMasterSubType(uint32_t index) const
{
    const SObjectSetup* r =
        record(index, "Warning: CQv3SetupObject::GetAnalogInputMasterSubType index >= m_setupData.size()");
    if (r == nullptr) {
        return 0;
    }
    // Here the field is taken as a number format: 7 and 9 pass unchanged, while 8 and 12 answer 0.
    // No warning is logged for a refused code, in contrast to the scale mode.
    const uint8_t subType = r->get<ObjectLayout::subType>();
    // Formats 0-7 and the 32-bit integer formats 9-11; other codes read as 0.
    return subType <= 7 || (subType >= 9 && subType <= 11) ? subType : 0;
}

uint32_t CQv3SetupObject::getAnalogOutputSlaveSubtype(uint32_t index) const
{
    const SObjectSetup* r =
        record(index, "Warning: CQv3SetupObject::getAnalogOutputSlaveSubtype index >= m_setupData.size()");
    if (r == nullptr) {
        // The fallback of this getter is 2 rather than 0, both here and for the unknown code
        // below, so the two failures look alike to the caller.
        return 2;
    }
    // Joins two separate flags into one number, the low flag counting 1 and the high flag 2. High
    // alone gives 2; both together give 3, which is not an accepted subtype.
    const uint32_t code = (r->is<ObjectLayout::analogOutputSubTypeLow>() ? 1u : 0u) +
                          (r->is<ObjectLayout::analogOutputSubTypeHigh>() ? 2u : 0u);
    if (code == 3) {
        NErrorLogger::logError("Warning: CQv3SetupObject::getAnalogOutputSlaveSubtype unknown type");
        return 2;
    }
    return code;
}

bool CQv3SetupObject::isDigitalOutputSlaveDouble(uint32_t index) const
{
    // No record field selects a double command towards the control centre.
    record(index, "Warning: CQv3SetupObject::isDigitalOutputSlaveDouble index >= m_setupData.size()");
    // The lookup above is made only for its warning on a bad index; its result is not used, and
    // the answer is the same for every object.
    return false;
}

bool CQv3SetupObject::isDigitalOutputMasterDouble(uint32_t index) const
{
    const SObjectSetup* r =
        record(index, "Warning: CQv3SetupObject::isDigitalOutputMasterDouble index >= m_setupData.size()");
    return r ? r->is<ObjectLayout::masterDouble>() : false;
}

bool CQv3SetupObject::isDigitalOutputSelectCommandEnabled(uint32_t index) const
{
    const SObjectSetup* r = record(
        index, "Warning: CQv3SetupObject::isDigitalOutputSelectCommandEnabled index >= m_setupData.size()");
    // A missing record answers true here, whereas the other flag getters for digital outputs
    // answer false.
    return r ? r->is<ObjectLayout::selectCommandEnabled>() : true;
}

float CQv3SetupObject::getAnalogInputDeadband(uint32_t index) const
{
    const SObjectSetup* r =
        record(index, "Warning: CQv3SetupObject::getAnalogInputDeadband index >= m_setupData.size()");
    // The record holds the deadband in hundredths, so a stored 250 becomes 2.5. Dividing by 100.0
    // rather than 100 keeps the fraction.
    return r ? static_cast<float>(r->get<ObjectLayout::deadband>() / 100.0) : 0.0f;
}

float CQv3SetupObject::getAnalogInputDeadband2(uint32_t index) const
{
    // The text names the first deadband's getter, as it always has.
    const SObjectSetup* r =
        record(index, "Warning: CQv3SetupObject::getAnalogInputDeadband index >= m_setupData.size()");
    // Scaled like the first deadband but read from its own field, so the two can differ for one
    // object.
    return r ? static_cast<float>(r->get<ObjectLayout::deadband2>() / 100.0) : 0.0f;
}

float CQv3SetupObject::getCounterInputDeadband(uint32_t index) const
{
    const SObjectSetup* r =
        record(index, "Warning: CQv3SetupObject::getCounterInputDeadband index >= m_setupData.size()");
    // Reads the same field as getAnalogInputDeadband without the division: a stored 250 means 250
    // for a counter, and 2.5 for an analog input.
    return r ? static_cast<float>(r->get<ObjectLayout::deadband>()) : 0.0f;
}

float CQv3SetupObject::getAnalogInputRawMin(uint32_t index) const
{
    const SObjectSetup* r =
        record(index, "Warning: CQv3SetupObject::getAnalogInputRawMin index >= m_setupData.size()");
    // The four range getters read their fields as floats directly, with no scaling. A missing
    // record gives 0 for each, so a minimum and maximum taken from a bad index are equal; code
    // that divides by their difference must allow for that.
    return r ? r->getFloat<ObjectLayout::rawMin>() : 0.0f;
}

float CQv3SetupObject::getAnalogInputRawMax(uint32_t index) const
{
    const SObjectSetup* r =
        record(index, "Warning: CQv3SetupObject::getAnalogInputRawMax index >= m_setupData.size()");
    return r ? r->getFloat<ObjectLayout::rawMax>() : 0.0f;
}

float CQv3SetupObject::getAnalogInputScaleMin(uint32_t index) const
{
    const SObjectSetup* r =
        record(index, "Warning: CQv3SetupObject::getAnalogInputScaleMin index >= m_setupData.size()");
    return r ? r->getFloat<ObjectLayout::scaleMin>() : 0.0f;
}

float CQv3SetupObject::getAnalogInputScaleMax(uint32_t index) const
{
    const SObjectSetup* r =
        record(index, "Warning: CQv3SetupObject::getAnalogInputScaleMax index >= m_setupData.size()");
    return r ? r->getFloat<ObjectLayout::scaleMax>() : 0.0f;
}

bool CQv3SetupObject::isDigitalInvert(uint32_t index) const
{
    const SObjectSetup* r = record(index, "Warning: CQv3SetupPort::isDigitalInvert index >= m_setupData.size()");
    if (r == nullptr) {
        return false;
    }
    // The kind is checked before the flag is read, because record bytes can mean something else
    // for other kinds. Both failures answer false but log different texts.
    if (!IsDigitalType(TypeOf(*r))) {
        NErrorLogger::logError("Warning: CQv3SetupPort::isDigitalInvert object not digital");
        return false;
    }
    return r->is<ObjectLayout::inverted>();
}

bool CQv3SetupObject::isDigitalInputForceFallback(uint32_t index) const
{
    const SObjectSetup* r =
        record(index, "Warning: CQv3SetupPort::isDigitalInputForceFallback index >= m_setupData.size()");
    // Only the value 1 of the shared subType field selects the fallback; any other value, 2
    // included, answers false. The object's kind is not checked, so the answer has meaning for
    // digital inputs only.
    return r ? r->get<ObjectLayout::subType>() == 1 : false;
}

bool CQv3SetupObject::isInitWithoutFlags(uint32_t index) const
{
    const SObjectSetup* r = record(index, "Warning: CQv3SetupPort::isInitWithoutFlags index >= m_setupData.size()");
    return r ? r->is<ObjectLayout::initWithoutFlags>() : false;
}

uint8_t CQv3SetupObject::getAlarmNumber(uint32_t index) const
{
    const SObjectSetup* r = record(index, "Warning: CQv3SetupPort::getAlarmNumber index >= m_setupData.size()");
    // The fallback 0 cannot be told from a stored 0, as with the addresses that follow.
    return r ? static_cast<uint8_t>(r->get<ObjectLayout::alarmNumber>()) : 0;
}

uint8_t CQv3SetupObject::getSpiAddress(uint32_t index) const
{
    const SObjectSetup* r = record(index, "Warning: CQv3SetupPort::getSpiAddress index >= m_setupData.size()");
    return r ? static_cast<uint8_t>(r->get<ObjectLayout::indicatorId>()) : 0;
}

uint32_t CQv3SetupObject::getMasterAddress(uint32_t index) const
{
    const SObjectSetup* r = record(index, "Warning: CQv3SetupPort::getMasterAddress index >= m_setupData.size()");
    return r ? r->get<ObjectLayout::masterAddress>() : 0;
}

uint8_t CQv3SetupObject::getMasterAddressIndex(uint32_t index) const
{
    const SObjectSetup* r =
        record(index, "Warning: CQv3SetupObject::getMasterAddressIndex index >= m_setupData.size()");
    return r ? r->get<ObjectLayout::masterAddressIndex>() : 0;
}

uint32_t CQv3SetupObject::getSlaveAddress(uint32_t index) const
{
    const SObjectSetup* r = record(index, "Warning: CQv3SetupPort::getSlaveAddress index >= m_setupData.size()");
    return r ? r->get<ObjectLayout::slaveAddress>() : 0;
}

bool CQv3SetupObject::isPortForbidden(uint32_t index, uint32_t portIndex) const
{
    const SObjectSetup* r = record(index, "Warning: CQv3SetupPort::isPortForbidden index >= m_setupData.size()");
    if (r == nullptr) {
        // A missing record counts as forbidden, so an object that cannot be looked up is kept off
        // every port instead of being published by mistake.
        return true;
    }
    // Each port number of the list is port index + 1 (port indexes run to
    // 254: a port count is one byte).
    return r->is<ObjectLayout::allPortsForbidden>()
           || Gateway::Setup::Layout::PortListHolds(r->get<ObjectLayout::forbiddenPorts>(), portIndex + 1);
}

uint32_t CQv3SetupObject::getFormulaDelayMs(uint32_t index) const
{
    // The text names the raw maximum's getter, as it always has.
    const SObjectSetup* r =
        record(index, "Warning: CQv3SetupObject::getAnalogInputRawMax index >= m_setupData.size()");
    if (r == nullptr) {
        return 0;
    }
    // One flag chooses the unit of the delay count, a minute or a tenth of a second. A count of 5
    // gives 300000 ms with the flag set and 500 ms without it.
    const uint32_t unitMs = r->is<ObjectLayout::formulaDelayInMinutes>() ? 60000u : 100u;
    return r->get<ObjectLayout::formulaDelayCount>() * unitMs;
}

int32_t CQv3SetupObject::getFormulaExecutionCount(uint32_t index) const
{
    const SObjectSetup* r =
        record(index, "Warning: CQv3SetupObject::getFormulaExecutionCount index >= m_setupData.size()");
    if (r == nullptr) {
        return 0;
    }
    // The stored code is an index into this table and not the count itself: code 2 means 5 and
    // code 3 means -1. The table has four entries, so the field must not decode to more than 3.
    static const int32_t counts[4] = {0, 1, 5, -1};
    return counts[r->get<ObjectLayout::formulaExecutionCode>()];
}

uint16_t CQv3SetupObject::getValueA(uint32_t index) const
{
    const SObjectSetup* r = record(index, "Warning: CQv3SetupObject::getValueA index >= m_setupData.size()");
    return r ? r->get<ObjectLayout::valueA>() : 0;
}

uint16_t CQv3SetupObject::getValueB(uint32_t index) const
{
    const SObjectSetup* r = record(index, "Warning: CQv3SetupObject::getValueB index >= m_setupData.size()");
    return r ? r->get<ObjectLayout::valueB>() : 0;
}

float CQv3SetupObject::getRawValueA(uint32_t index) const
{
    const SObjectSetup* r = record(index, "Warning: CQv3SetupObject::getRawValueA index >= m_setupData.size()");
    // Gives the number that getValueA returns, converted to float by value; the bits are not
    // reinterpreted as they are for the raw and scale limits.
    return r ? static_cast<float>(r->get<ObjectLayout::valueA>()) : 0.0f;
}

float CQv3SetupObject::getRawValueB(uint32_t index) const
{
    const SObjectSetup* r = record(index, "Warning: CQv3SetupObject::getRawValueB index >= m_setupData.size()");
    return r ? static_cast<float>(r->get<ObjectLayout::valueB>()) : 0.0f;
}

uint16_t CQv3SetupObject::getSubType(uint32_t index) const
{
    const SObjectSetup* r = record(index, "Warning: CQv3SetupObject::getSubType index >= m_setupData.size()");
    // Returns the field as stored, without the range checks that the scale mode and master subtype
    // getters apply, so a caller may receive codes those would turn into 0.
    return r ? r->get<ObjectLayout::subType>() : 0;
}

bool CQv3SetupObject::isLedBlinking(uint32_t index) const
{
    const SObjectSetup* r = record(index, "Warning: CQv3SetupObject::isLedBlinking index >= m_setupData.size()");
    return r ? r->is<ObjectLayout::ledBlinking>() : false;
}

uint32_t CQv3SetupObject::getStatusDoAddress(uint32_t index) const
{
    const SObjectSetup* r =
        record(index, "Warning: CQv3SetupObject::getStatusDoAddress index >= m_setupData.size()");
    return r ? r->get<ObjectLayout::statusOfDo>() : 0;
}

uint16_t CQv3SetupObject::getObjectAddress(uint32_t index) const
{
    const SObjectSetup* r =
        record(index, "Warning: CQv3SetupObject::getObjectAddress index >= m_setupData.size()");
    return r ? r->get<ObjectLayout::objectAddress>() : 0;
}

bool CQv3SetupObject::isFormulaFirstControlDisabled(uint32_t index) const
{
    // Calls find() directly instead of record(), which would log a warning for a missing index.
    const SObjectSetup* r = m_setupData.find(index);
    // The record stores the permission and the getter answers its opposite: a set flag gives
    // false. A missing record gives true, the same as a record that withholds the permission.
    return r ? !r->is<ObjectLayout::firstControlEnabled>() : true;
}
