#pragma once
// The formula engine behind six plain functions on an opaque handle, in the
// manner of the IEC 60870-5 stack: the formula protocol creates the engine,
// hands it every formula as binary configuration records (a formula record,
// then that formula's operation records), runs its step and moves messages
// between the engine and its channel.
#include <cstdint>

// Configuration kind 0: one formula, 32 bytes, native byte order.
struct SFormulaConfiguration {
    uint32_t resultIndex;     // database index of the result object within its kind
    uint32_t resultType;      // 0 digital, 1 analog, 2 counter input
    uint32_t hasDo;           // non-zero: the formula commands a digital output
    uint32_t hasAo;           // non-zero: the formula commands an analog output
    uint32_t commandIndex;    // database index of the output (0 without)
    uint32_t executionCount;  // commands per result change
    uint32_t delayMs;         // quiet time of the operands before a recalculation
    uint8_t firstControlDisabled;
    uint8_t reserved[3];
};
static_assert(sizeof(SFormulaConfiguration) == 32, "the formula record is 32 bytes");

// Configuration kind 1: one operation of the formula sent last, 20 bytes.
struct SOperationConfiguration {
    uint32_t operation;   // CFormulaData::EOperationType
    uint32_t sourceType;  // CFormulaData::ESourceType, 0-5
    uint32_t id;          // object index, operation index, constant bits or 0
    float scaleMin;       // analog input sources only
    float scaleMax;
};
static_assert(sizeof(SOperationConfiguration) == 20, "the operation record is 20 bytes");

// Configuration kind 2: the range of the formula sent last's analog result
// (its object's scale), 8 bytes. A result of a range commands its output's
// set-point as the fraction of that range it is; without one (min not below
// max), as its value itself.
struct SResultRangeConfiguration {
    float min;
    float max;
};
static_assert(sizeof(SResultRangeConfiguration) == 8, "the result range record is 8 bytes");

// The operation codes a setup may give: 0, 10-20 and 100-108 (the time of
// day, 1, only comes with a current-time operand).
inline bool IsConfigurableOperation(uint32_t code)
{
    return code == 0 || (code >= 10 && code <= 20) || (code >= 100 && code <= 108);
}

enum EFormulaConfigurationKind : uint32_t {
    FORMULA_CONFIGURATION = 0,
    OPERATION_CONFIGURATION = 1,
    RESULT_RANGE_CONFIGURATION = 2,
};

// configuration: the address of a variable holding the owning CProtocol*
// (may hold null); size is not checked. Answers the handle.
void* formula_create(const void* configuration, uint32_t size);
void formula_destroy(void* handle);
// One engine step; answers 0.
int formula_process(void* handle);
// Milliseconds until a step has more to do than ask the core for events (0
// while messages for the core wait; see CFormula::NextDueMs); -1 when
// nothing waits for time.
int formula_nextDueMs(void* handle);
// Queues a message from the core by its priority.
void formula_putEvent(void* handle, int code, const uint8_t* data, uint32_t size);
// The next message for the core: its code with its bytes in buffer and their
// count in *size; 0 when there is none. A message longer than maxSize is
// logged and dropped, and 0 is answered.
int formula_getEvent(void* handle, uint8_t* buffer, int* size, int maxSize);
// kind 0 a formula record, kind 1 an operation record, kind 2 a result range.
void formula_configure(void* handle, uint32_t kind, const void* record, uint32_t size);
