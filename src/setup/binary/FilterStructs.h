#pragma once
// The filter structures of the I/O modules of the RTU board, as the binary
// setup file holds them (in the DI/DO device filter records and the main-board
// filter block). Their values are passed on unchanged to the module setup;
// the I/O co-processor interprets them.
#include <cstdint>

#include "setup/binary/CQv3SetupRecord.h"

// The input filter of one digital input (12 bytes). The six values go, in
// this order, to the module's digital-input entry.
struct SDiFilterStruct : CQv3SetupRecord<Gateway::Setup::Layout::DiFilter::kSize> {
    uint8_t getFilterValue1() const { return static_cast<uint8_t>(get<Gateway::Setup::Layout::DiFilter::diFilterValue1>()); }
    uint16_t getFilterValue2() const { return static_cast<uint16_t>(get<Gateway::Setup::Layout::DiFilter::diFilterValue2>()); }
    uint16_t getFilterValue3() const { return static_cast<uint16_t>(get<Gateway::Setup::Layout::DiFilter::diFilterValue3>()); }
    uint8_t getFilterValue4() const { return static_cast<uint8_t>(get<Gateway::Setup::Layout::DiFilter::diFilterValue4>()); }
    uint8_t getFilterValue5() const { return static_cast<uint8_t>(get<Gateway::Setup::Layout::DiFilter::diFilterValue5>()); }
    uint16_t getFilterValue6() const { return static_cast<uint16_t>(get<Gateway::Setup::Layout::DiFilter::diFilterValue6>()); }

    // 5, 5, 50, 5, 5, 1: the filter of an input that the setup has none for.
    static SDiFilterStruct makeDefault();
};

// The filter of one analog input (4 bytes). The module setup calls the byte
// at 2 (the table's aiFilterValue2) its filter value 1 and the word at 0
// (aiFilterValue1) its filter value 2.
struct SAiFilterStruct : CQv3SetupRecord<Gateway::Setup::Layout::AiFilter::kSize> {
    uint8_t getFilterValue1() const { return static_cast<uint8_t>(get<Gateway::Setup::Layout::AiFilter::aiFilterValue2>()); }
    uint16_t getFilterValue2() const { return static_cast<uint16_t>(get<Gateway::Setup::Layout::AiFilter::aiFilterValue1>()); }

    // Value 1 = 2, value 2 = 500.
    static SAiFilterStruct makeDefault();
};

static_assert(sizeof(SDiFilterStruct) == 12, "DI filter structure is 12 bytes");
static_assert(sizeof(SAiFilterStruct) == 4, "AI filter structure is 4 bytes");

// The pulse length given to a digital output that the setup has none for.
constexpr uint16_t kDefaultDoPulseLength = Gateway::Setup::Layout::MainBoardFilter::doPulseLength.defaultValue;
