#pragma once
// The filter structures of the I/O modules of the RTU board, as the binary
// setup file holds them (in the DI/DO device filter records and the main-board
// filter block). Their values are passed on unchanged to the module setup;
// the I/O co-processor interprets them.
#include <cstdint>

#include "setup/binary/CQv3SetupRecord.h"

// The input filter of one digital input (12 bytes). The six values go, in
// this order, to the module's digital-input entry.
struct SDiFilterStruct : CQv3SetupRecord<12> {
    uint8_t getFilterValue1() const { return getByte<0>(); }
    uint16_t getFilterValue2() const { return getWord<2>(); }
    uint16_t getFilterValue3() const { return getWord<4>(); }
    uint8_t getFilterValue4() const { return getByte<6>(); }
    uint8_t getFilterValue5() const { return getByte<7>(); }
    uint16_t getFilterValue6() const { return getWord<8>(); }

    // 5, 5, 50, 5, 5, 1: the filter of an input that the setup has none for.
    static SDiFilterStruct makeDefault();
};

// The filter of one analog input (4 bytes): the word at 0 is analog filter
// value 2, byte 2 analog filter value 1.
struct SAiFilterStruct : CQv3SetupRecord<4> {
    uint8_t getFilterValue1() const { return getByte<2>(); }
    uint16_t getFilterValue2() const { return getWord<0>(); }

    // Value 1 = 2, value 2 = 500.
    static SAiFilterStruct makeDefault();
};

static_assert(sizeof(SDiFilterStruct) == 12, "DI filter structure is 12 bytes");
static_assert(sizeof(SAiFilterStruct) == 4, "AI filter structure is 4 bytes");

// The pulse length given to a digital output that the setup has none for.
constexpr uint16_t kDefaultDoPulseLength = 1500;
