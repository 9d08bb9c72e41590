/*
 * Appends entries to two separate lists, keeping the order of the calls and any duplicates.
 */
#include "setup/model/VirtualDeviceObjectSetup.h"

void VirtualDeviceObjectSetup::addDigitalInput(uint32_t objectIndex, uint32_t sourceIndex, bool flag,
                                               uint32_t valueA, uint32_t valueB)
{
    // The braces fill SObject by position, so their order must follow the order of its members.
    m_digitalInputs.push_back(SObject{0xFFFF, 0.0f, objectIndex, sourceIndex, flag, valueA, valueB});
}

void VirtualDeviceObjectSetup::addAnalogInput(uint32_t objectIndex, uint32_t sourceIndex, bool flag,
                                              uint32_t valueA, uint32_t valueB)
{
    m_analogInputs.push_back(SObject{0xFFFF, 0.0f, objectIndex, sourceIndex, flag, valueA, valueB});
}
