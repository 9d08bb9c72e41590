/*
 * Looks up a module's input filters and output pulse lengths by link address, falling back to a
 * logged default when the index is out of range or no record matches.
 */
#include "setup/binary/CQv3SetupDidoDeviceFilter.h"

#include "object/log/NErrorLogger.h"

namespace DidoLayout = Gateway::Setup::Layout::DidoFilter;

CQv3SetupDidoDeviceFilter::CQv3SetupDidoDeviceFilter()
    : CQv3SetupRecordSection("CQv3SetupDidoDeviceFilter"), m_defaultDiFilter(SDiFilterStruct::makeDefault())
{
}

CQv3SetupDidoDeviceFilter::~CQv3SetupDidoDeviceFilter() = default;

uint32_t CQv3SetupDidoDeviceFilter::getRecordCount() const
{
    return m_setupData.size();
}

const SDidoDeviceFilter* CQv3SetupDidoDeviceFilter::find(
    uint32_t linkAddress) const
{
    // A linear scan in stored order, so a later record with the same address is not reached.
    for (const SDidoDeviceFilter& record : m_setupData) {
        if (record.head.get<DidoLayout::deviceNumber>() == linkAddress) {
            return &record;
        }
    }
    return nullptr;
}

const SDiFilterStruct* CQv3SetupDidoDeviceFilter::getDiFilterStruct(uint32_t linkAddress,
                                                                     uint32_t input) const
{
    // Checked before the search because input indexes the 16-element array directly.
    if (input <= 15) {
        if (const SDidoDeviceFilter* record = find(linkAddress)) {
            return &record->diFilters[input];
        }
    }
    NErrorLogger::logError(
        "Warning: CQv3SetupDidoDeviceFilter::getDiFilterStruct filter not found. Using default");
    // The result is never null; a caller cannot tell from the pointer that the default was used.
    return &m_defaultDiFilter;
}

uint16_t CQv3SetupDidoDeviceFilter::getDoPulseLength(uint32_t linkAddress, uint32_t output) const
{
    if (output <= 3) {
        if (const SDidoDeviceFilter* record = find(linkAddress)) {
            // The offset counts from the start of the record, not of tail: output 3 is read at 196
            // + 2 * 3 = 202.
            return static_cast<uint16_t>(Gateway::Setup::Layout::Get(
                Gateway::Setup::Layout::Element(DidoLayout::doPulseLength, output, 2),
                reinterpret_cast<const uint8_t*>(record)));
        }
    }
    NErrorLogger::logError(
        "Warning: CQv3SetupDidoDeviceFilter::getDoPulseLength filter not found. Using default");
    return kDefaultDoPulseLength;
}
