#pragma once
// The 212-byte filter records of the DI/DO extension modules of the RTU
// board: per record the module's link address (byte 0 bits 0-3), the input
// filters of its 16 digital inputs and the pulse lengths of its 4 digital
// outputs. A lookup takes the first record of a link address; a module,
// input or output the records do not cover gets the defaults, with a warning.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "setup/binary/CQv3SetupBase.h"
#include "setup/binary/CQv3SetupRecordSection.h"
#include "setup/binary/FilterStructs.h"

// One DIDO filter record.
struct SDidoDeviceFilter {
    CQv3SetupRecord<4> head;        // byte 0 bits 0-3: link address
    SDiFilterStruct diFilters[16];  // input k at 4 + 12k
    CQv3SetupRecord<16> tail;       // output k's pulse length at 196 + 2k
};
static_assert(sizeof(SDidoDeviceFilter) == Gateway::Setup::Layout::kDidoFilterSize,
              "DIDO filter record is 212 bytes");
static_assert(offsetof(SDidoDeviceFilter, diFilters) == Gateway::Setup::Layout::DidoFilter::kDiFilters
                  && offsetof(SDidoDeviceFilter, tail) == Gateway::Setup::Layout::DidoFilter::kDoPulseLengths,
              "DIDO filter record as the record table lays it out");

class CQv3SetupDidoDeviceFilter : public CQv3SetupRecordSection<SDidoDeviceFilter> {
public:
    CQv3SetupDidoDeviceFilter();
    ~CQv3SetupDidoDeviceFilter() override;

    uint32_t getRecordCount() const;

    // The filter of input (0 to 15) of the module with linkAddress, or the
    // default filter. Points into this object; valid until it is read again.
    const SDiFilterStruct* getDiFilterStruct(uint32_t linkAddress, uint32_t input) const;
    // The pulse length of output (0 to 3) of the module, or 1500.
    uint16_t getDoPulseLength(uint32_t linkAddress, uint32_t output) const;

private:
    const SDidoDeviceFilter* find(uint32_t linkAddress) const;

    SDiFilterStruct m_defaultDiFilter;
};
