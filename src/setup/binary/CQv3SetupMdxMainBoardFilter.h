#pragma once
// The 52-byte filter block of the RTU main board: the input filters of its two
// digital inputs, the pulse length of its digital output and the filters of
// its six analog inputs. The block is in the file only when the general block
// says so; until it is read it holds the defaults, so a lookup on a board
// without the block gets the same values as a lookup out of range.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "setup/binary/CQv3SetupRecordSection.h"
#include "setup/binary/FilterStructs.h"

// The filter block.
struct SMainBoardFilter {
    SDiFilterStruct diFilters[2];  // at 0 and 12
    CQv3SetupRecord<4> doPulse;    // at 24: output 0's pulse length
    SAiFilterStruct aiFilters[6];  // input k at 28 + 4k
};
static_assert(sizeof(SMainBoardFilter) == Gateway::Setup::Layout::kMainBoardFilterSize,
              "main-board filter block is 52 bytes");
static_assert(offsetof(SMainBoardFilter, diFilters) == Gateway::Setup::Layout::MainBoardFilter::kDiFilters
                  && offsetof(SMainBoardFilter, doPulse) == Gateway::Setup::Layout::MainBoardFilter::doPulseLength.offset
                  && offsetof(SMainBoardFilter, aiFilters) == Gateway::Setup::Layout::MainBoardFilter::kAiFilters,
              "main-board filter block as the record table lays it out");

class CQv3SetupMdxMainBoardFilter : public CQv3SetupBlockSection<SMainBoardFilter> {
public:
    CQv3SetupMdxMainBoardFilter();
    ~CQv3SetupMdxMainBoardFilter() override;

    static uint32_t getSize() { return sizeof(SMainBoardFilter); }

    // Inputs 0 and 1; any other logs a warning and answers the default
    // filter. The pointers point into this object.
    const SDiFilterStruct* getDiFilterStruct(uint32_t input) const;
    // Output 0; any other logs a warning and answers 1500.
    uint16_t getDoPulseLength(uint32_t output) const;
    // Inputs 0 to 5; any other logs a warning and answers the default filter.
    const SAiFilterStruct* getAiFilterStruct(uint32_t input) const;

private:
    SDiFilterStruct m_defaultDiFilter;
    SAiFilterStruct m_defaultAiFilter;
};
