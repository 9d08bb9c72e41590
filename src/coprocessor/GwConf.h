#pragma once
// Configuration records of the co-processor link, built from the setup when
// the gateway is configured: one per formula LED, module input, module output
// and analog input. Plain values kept in insertion order.
#include <cstdint>

// One LED driven by the result input of a formula.
struct FormulaConf {
    uint32_t mFormulaId = 0;    // database index of the formula's result digital input
    uint32_t mIndicatorId = 0;  // LED number within its group, 0-based
    uint8_t mLedGroup = 0;      // LED group 0, 1 or 2
    bool mIsLedBlinking = false;  // latched LED

    // Index into the LED state table.
    uint32_t GetLedIndex() const { return static_cast<uint32_t>(mLedGroup) * 16u + mIndicatorId; }
};

// One digital input of a module.
struct DiConf {
    uint32_t mIndex = 0;    // database index
    uint32_t mModule = 0;   // 0: main board (and the first I/O module), n: n-th I/O module
    uint8_t mChannel = 0;   // channel on the module
    uint8_t mFlags = 0;     // bit 0 always set, bit 1 double point
    uint16_t mFilter2 = 0;
    uint8_t mFilter1 = 0;
    uint8_t mFilter5 = 0;
    uint16_t mFilter3 = 0;
    uint16_t mFilter4 = 0;
};

// One digital output of a module.
struct DoConf {
    uint32_t mIndex = 0;
    uint32_t mModule = 0;
    uint8_t mChannel = 0;
    uint8_t mFlags = 0;
    uint16_t mPulseLength = 0;  // milliseconds
};

// One analog input of the main board.
struct AiConf {
    uint32_t mIndex = 0;
    uint32_t mModule = 0;
    uint32_t mChannel = 0;
    uint32_t mScaleMode = 0;
    uint32_t mFilterValue = 0;
};
