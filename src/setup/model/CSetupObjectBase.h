#pragma once
// The process objects of the setup: digital inputs, analog inputs, counters,
// digital outputs and analog outputs, each with the parameters that the
// database and the protocols need.
//
// An object's index is its position within its kind in the CSetupObjects
// list it belongs to, which is also its row in the process-object database.
// The list hands it out when the object is added (CSetupObjects::addObject),
// so every model numbers its objects from 0, however many models the process
// built before; an object that was never added has index 0.
#include <cstdint>

class CSetupObjects;

class CSetupObjectBase {
public:
    enum EObjectType : uint32_t {
        DIGITAL_INPUT = 0,   // printed "DI"
        ANALOG_INPUT = 1,    // "AI"
        COUNTER_INPUT = 2,   // "CI"
        DIGITAL_OUTPUT = 3,  // "DO"
        ANALOG_OUTPUT = 4,   // "AO"
    };

    CSetupObjectBase(const CSetupObjectBase&) = delete;
    CSetupObjectBase& operator=(const CSetupObjectBase&) = delete;
    virtual ~CSetupObjectBase() = default;

    virtual EObjectType getType() const = 0;

    // The object's index within its kind = its database index.
    uint32_t getIndex() const { return m_index; }
    // The object starts in the database without quality flags.
    bool isInitWithoutFlags() const { return m_initWithoutFlags; }

    // The object's protocol address (a 16-bit value in the binary setup).
    void setObjectAddress(uint32_t address) { m_objectAddress = address; }
    uint32_t getObjectAddress() const { return m_objectAddress; }
    void setSubType(int32_t subType) { m_subType = subType; }
    int32_t getSubType() const { return m_subType; }

protected:
    explicit CSetupObjectBase(bool initWithoutFlags) : m_initWithoutFlags(initWithoutFlags) {}

private:
    friend class CSetupObjects;

    // The flag last: a derived object's small members fill the bytes after
    // it.
    uint32_t m_index = 0;
    uint32_t m_objectAddress = 0;
    int32_t m_subType = 0;
    bool m_initWithoutFlags;
};

class CSetupObjectDigitalInput : public CSetupObjectBase {
public:
    // slaveSubType: 1 for a double-point input, else 0. indicatorId: LED
    // indicator number, 0 for none (its low 8 bits are kept). rawValueA/B:
    // two 16-bit values of the object record whose meaning is the
    // protocol's (the SPA-Bus master's event codes for ON and OFF).
    CSetupObjectDigitalInput(bool inverted, bool forceFallback, uint8_t slaveSubType, uint8_t alarmNumber,
                             uint32_t indicatorId, bool initWithoutFlags, uint16_t rawValueA, uint16_t rawValueB);

    EObjectType getType() const override { return DIGITAL_INPUT; }

    bool isInverted() const { return m_inverted; }
    bool isForceFallback() const { return m_forceFallback; }
    uint8_t getSlaveSubType() const { return m_slaveSubType; }
    uint8_t getAlarmNumber() const { return m_alarmNumber; }
    // The low 8 bits of the indicator number.
    uint8_t getIndicatorId() const { return m_indicatorId; }
    bool isLedBlinking() const { return m_ledBlinking; }
    void setLedBlinking(bool blinking) { m_ledBlinking = blinking; }
    uint32_t getValueA() const { return m_rawValueA; }
    uint32_t getValueB() const { return m_rawValueB; }

private:
    // Byte-sized and 16-bit fields after the base's flag: a digital input
    // (tens of thousands in a large plant) takes 32 bytes.
    bool m_inverted;
    bool m_forceFallback;
    uint8_t m_slaveSubType;
    uint8_t m_alarmNumber;
    bool m_ledBlinking = false;
    uint8_t m_indicatorId;
    uint16_t m_rawValueA;
    uint16_t m_rawValueB;
};
static_assert(sizeof(void*) != 8 || sizeof(CSetupObjectDigitalInput) == 32, "a digital input takes 32 bytes");

class CSetupObjectAnalogInput : public CSetupObjectBase {
public:
    // masterSubType: the value format a master protocol reads the input in
    // (the Modbus master's register formats). rawValueA/B are kept but
    // nothing reads them.
    CSetupObjectAnalogInput(float deadband, float scaleMin, float scaleMax, bool initWithoutFlags,
                            int32_t masterSubType, float rawValueA, float rawValueB, float deadband2);

    EObjectType getType() const override { return ANALOG_INPUT; }

    float getDeadband() const { return m_deadband; }
    float getDeadband2() const { return m_deadband2; }
    float getScaleMin() const { return m_scaleMin; }
    float getScaleMax() const { return m_scaleMax; }
    int32_t getMasterSubType() const { return m_masterSubType; }

private:
    float m_deadband;
    float m_deadband2;
    float m_scaleMin;
    float m_scaleMax;
    // Kept from the object record; nothing reads them.
    [[maybe_unused]] float m_rawValueA;
    [[maybe_unused]] float m_rawValueB;
    int32_t m_masterSubType;
};

class CSetupObjectCounterInput : public CSetupObjectBase {
public:
    CSetupObjectCounterInput(float deadband, float rawMin, float rawMax, bool initWithoutFlags);

    EObjectType getType() const override { return COUNTER_INPUT; }

    float getDeadband() const { return m_deadband; }
    float getRawMin() const { return m_rawMin; }
    float getRawMax() const { return m_rawMax; }

private:
    float m_deadband;
    float m_rawMin;
    float m_rawMax;
};

class CSetupObjectDigitalOutput : public CSetupObjectBase {
public:
    // Never initialised without flags.
    explicit CSetupObjectDigitalOutput(bool inverted);

    EObjectType getType() const override { return DIGITAL_OUTPUT; }

    bool isInverted() const { return m_inverted; }
    // The DI (by its index) whose state reports the output's feedback.
    bool hasStatusDi() const { return m_statusDiLinked; }
    uint32_t getStatusDiIndex() const { return m_statusDiIndex; }
    void setStatusDi(bool linked, uint32_t diIndex);

private:
    bool m_inverted;
    bool m_statusDiLinked = false;
    uint32_t m_statusDiIndex = 0;
};

class CSetupObjectAnalogOutput : public CSetupObjectBase {
public:
    // Never initialised without flags.
    CSetupObjectAnalogOutput(int32_t slaveSubType, float scaleMin, float scaleMax);

    EObjectType getType() const override { return ANALOG_OUTPUT; }

    int32_t getSlaveSubType() const { return m_slaveSubType; }
    float getScaleMin() const { return m_scaleMin; }
    float getScaleMax() const { return m_scaleMax; }

private:
    int32_t m_slaveSubType;
    float m_scaleMin;
    float m_scaleMax;
};
