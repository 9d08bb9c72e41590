#pragma once
// The 36-byte object records of the binary setup file, one per process
// object in creation order, grouped by subdevice, and the object comments.
// Several bytes are read differently by object kind; the getters decode the
// record on each call.
//
// Every getter checks the record index: an index at or above the number of
// records logs a warning through NErrorLogger and answers a fixed fallback
// (the warning texts are the system's own, including those that name
// CQv3SetupPort), so a bad index never reads outside the records.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "setup/binary/CQv3SetupBase.h"
#include "setup/binary/CQv3SetupRecord.h"
#include "setup/binary/CQv3SetupRecordSection.h"

class CQv3SetupObject : public CQv3SetupRecordSection<CQv3SetupRecord<Gateway::Setup::Layout::Object::kSize>>,
                        public CQv3SetupComments {
public:
    using SObjectSetup = Record;

    // Object type codes of the record (byte 0 bits 0-6).
    enum EObjectType : uint16_t {
        DIGITAL_INPUT = 0,
        ANALOG_INPUT = 1,
        COUNTER_INPUT = 2,
        DIGITAL_OUTPUT = 100,
        ANALOG_OUTPUT = 101,
        DIGITAL_OUTPUT_2 = 102,  // handled like DIGITAL_OUTPUT everywhere
    };

    CQv3SetupObject();
    ~CQv3SetupObject() override;

    uint32_t getObjectCount() const;
    // Empties the section (records and comments) so that a rebuild after a
    // failed read starts from nothing.
    void clear() override;

    uint16_t getObjectType(uint32_t index) const;
    bool IsMdxClearLeds(uint32_t index) const;
    uint32_t getDigitalInputSlaveSubtype(uint32_t index) const;
    uint32_t getAnalogInputSlaveSubtype(uint32_t index) const;
    uint32_t getAnalogInputScaleMode(uint32_t index) const;
    int32_t GetAnalogInputMasterSubType(uint32_t index) const;
    uint32_t getAnalogOutputSlaveSubtype(uint32_t index) const;
    bool isDigitalOutputSlaveDouble(uint32_t index) const;
    bool isDigitalOutputMasterDouble(uint32_t index) const;
    bool isDigitalOutputSelectCommandEnabled(uint32_t index) const;
    float getAnalogInputDeadband(uint32_t index) const;
    float getAnalogInputDeadband2(uint32_t index) const;
    float getCounterInputDeadband(uint32_t index) const;
    float getAnalogInputRawMin(uint32_t index) const;
    float getAnalogInputRawMax(uint32_t index) const;
    float getAnalogInputScaleMin(uint32_t index) const;
    float getAnalogInputScaleMax(uint32_t index) const;
    // Defined for the digital kinds (0, 100, 102) only; any other kind logs a
    // warning and answers false.
    bool isDigitalInvert(uint32_t index) const;
    bool isDigitalInputForceFallback(uint32_t index) const;
    bool isInitWithoutFlags(uint32_t index) const;
    uint8_t getAlarmNumber(uint32_t index) const;
    uint8_t getSpiAddress(uint32_t index) const;
    uint32_t getMasterAddress(uint32_t index) const;
    uint8_t getMasterAddressIndex(uint32_t index) const;
    uint32_t getSlaveAddress(uint32_t index) const;
    // True when the object must not be published on the slave protocol of
    // portIndex (every port when bit 15 of the exclusion word is set).
    bool isPortForbidden(uint32_t index, uint32_t portIndex) const;
    uint32_t getFormulaDelayMs(uint32_t index) const;
    int32_t getFormulaExecutionCount(uint32_t index) const;

    // Getters that the builders call only with valid indexes; a bad index
    // still answers 0 (false), with a warning, instead of reading past the
    // records.
    uint16_t getValueA(uint32_t index) const;
    uint16_t getValueB(uint32_t index) const;
    float getRawValueA(uint32_t index) const;
    float getRawValueB(uint32_t index) const;
    uint16_t getSubType(uint32_t index) const;
    bool isLedBlinking(uint32_t index) const;
    uint32_t getStatusDoAddress(uint32_t index) const;
    uint16_t getObjectAddress(uint32_t index) const;
    // True for an index without a record (no warning) or when the record does
    // not allow the formula's first control.
    bool isFormulaFirstControlDisabled(uint32_t index) const;

    // The unit of an object record (from the comment block); "" for none.
    void setUnit(uint32_t index, const std::string& unit) { m_units[index] = unit; }
    std::string getUnit(uint32_t index) const
    {
        const auto found = m_units.find(index);
        return found == m_units.end() ? std::string() : found->second;
    }
    // Every object record's unit, by record index.
    const std::map<uint32_t, std::string>& getUnits() const { return m_units; }

private:
    // The record of index, or null after logging text.
    const SObjectSetup* record(uint32_t index, const char* text) const;

    std::map<uint32_t, std::string> m_units;
};
