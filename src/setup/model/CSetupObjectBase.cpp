/*
 * Stores the parameters of the five object kinds as given, apart from the indicator number, which
 * is narrowed to a byte; the index stays 0 until CSetupObjects assigns it.
 */
#include "setup/model/CSetupObjectBase.h"

// Just the low byte of indicatorId survives: 257 is stored as 1, and 256 as 0, which reads as no
// indicator.
CSetupObjectDigitalInput::CSetupObjectDigitalInput(bool inverted, bool forceFallback, uint8_t slaveSubType,
                                                   uint8_t alarmNumber, uint32_t indicatorId, bool initWithoutFlags,
                                                   uint16_t rawValueA, uint16_t rawValueB)
    : CSetupObjectBase(initWithoutFlags),
      m_inverted(inverted),
      m_forceFallback(forceFallback),
      m_slaveSubType(slaveSubType),
      m_alarmNumber(alarmNumber),
      m_indicatorId(static_cast<uint8_t>(indicatorId & 0xFFu)),
      m_rawValueA(rawValueA),
      m_rawValueB(rawValueB)
{
}

// deadband2 comes last in the parameters but sits beside deadband in the class. Numeric arguments
// convert implicitly, so one in the wrong place can still compile.
CSetupObjectAnalogInput::CSetupObjectAnalogInput(float deadband, float scaleMin, float scaleMax,
                                                 bool initWithoutFlags, int32_t masterSubType, float rawValueA,
                                                 float rawValueB, float deadband2)
    : CSetupObjectBase(initWithoutFlags),
      m_deadband(deadband),
      m_deadband2(deadband2),
      m_scaleMin(scaleMin),
      m_scaleMax(scaleMax),
      m_rawValueA(rawValueA),
      m_rawValueB(rawValueB),
      m_masterSubType(masterSubType)
{
}

CSetupObjectCounterInput::CSetupObjectCounterInput(float deadband, float rawMin, float rawMax,
                                                   bool initWithoutFlags)
    : CSetupObjectBase(initWithoutFlags), m_deadband(deadband), m_rawMin(rawMin), m_rawMax(rawMax)
{
}

CSetupObjectDigitalOutput::CSetupObjectDigitalOutput(bool inverted)
    : CSetupObjectBase(false), m_inverted(inverted)
{
}

// The index is stored even when linked is false, so ask hasStatusDi() first; 0 is a valid digital
// input index and cannot stand for no link.
void CSetupObjectDigitalOutput::setStatusDi(bool linked, uint32_t diIndex)
{
    m_statusDiLinked = linked;
    m_statusDiIndex = diIndex;
}

CSetupObjectAnalogOutput::CSetupObjectAnalogOutput(int32_t slaveSubType, float scaleMin, float scaleMax)
    : CSetupObjectBase(false), m_slaveSubType(slaveSubType), m_scaleMin(scaleMin), m_scaleMax(scaleMax)
{
}
