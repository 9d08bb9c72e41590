/*
 * Puts plain functions on an opaque handle in front of one heap-allocated engine: the formula
 * data, the evaluator that works on it and a message queue for each direction. Configuration
 * records are checked and copied into the data; messages from the core enter the input queue, a
 * step runs the evaluator, and messages for the core are fetched from the output queue one at a
 * time. A formula record must come before its operation and range records, since those apply to
 * the formula added last. The handle is not checked: it must come from formula_create and not have
 * been destroyed.
 */
#include "compute/formula/FormulaEngine.h"

#include <cstring>
#include <memory>

#include "compute/formula/CFormula.h"
#include "compute/formula/CFormulaData.h"
#include "compute/formula/FormulaEventQueue.h"
#include "object/log/NErrorLogger.h"

namespace {

// What the handle points to.
struct Engine {
    // The formula works on the addresses of its sibling members, so they are declared before it:
    // they exist when it is constructed and outlive it on destruction. An Engine must therefore
    // stay where it was created.
    explicit Engine(CProtocol* owner) : formula(&data, &input, &output, owner) {}

    CFormulaData data;
    Gateway::Compute::FormulaEventQueue input;
    Gateway::Compute::FormulaEventQueue output;
    CFormula formula;
    // A formula record was refused: its operation records are dropped too,
    // so they never join the formula before it.
    bool dropOperations = false;
};

Engine* EngineOf(void* handle)
{
    return static_cast<Engine*>(handle);
}

void ConfigureFormula(Engine& engine, const void* record, uint32_t size)
{
    if (size != sizeof(SFormulaConfiguration) || record == nullptr) {
        NErrorLogger::logError("Warning: formula_configure wrong formula configuration structure size");
        engine.dropOperations = true;
        return;
    }
    SFormulaConfiguration conf;
    std::memcpy(&conf, record, sizeof conf);
    if (conf.hasDo != 0 && conf.hasAo != 0) {
        // One command index cannot name a digital and an analog output at once.
        NErrorLogger::logError("Warning: formula_configure formula with both DO and AO target refused");
        engine.dropOperations = true;
        return;
    }
    uint32_t resultType = conf.resultType;
    // An unknown type does not cost the formula: 7, say, is logged and becomes a digital result,
    // and the operations that follow still join it.
    if (resultType > CFormulaData::RESULT_COUNTER) {
        NErrorLogger::logError("Warning: formula_configure illegal result type");
        resultType = CFormulaData::RESULT_DIGITAL;
    }
    engine.data.addFormula(conf.resultIndex, static_cast<CFormulaData::EResultType>(resultType), conf.hasDo != 0,
                           conf.commandIndex, conf.delayMs, conf.executionCount, conf.hasAo != 0,
                           conf.firstControlDisabled != 0);
    engine.dropOperations = false;
}

void ConfigureOperation(Engine& engine, const void* record, uint32_t size)
{
    if (size != sizeof(SOperationConfiguration) || record == nullptr) {
        NErrorLogger::logError("Warning: formula_configure wrong formula operand configuration structure size");
        return;
    }
    if (engine.dropOperations) {
        NErrorLogger::logError("Warning: formula_configure operand of a refused formula dropped");
        return;
    }
    SOperationConfiguration conf;
    std::memcpy(&conf, record, sizeof conf);
    uint32_t code = conf.operation;
    // An unlisted code such as 25 becomes a copy instead of being dropped, so the operation keeps
    // its place and operations that refer to others by index still count right.
    if (!IsConfigurableOperation(code)) {
        NErrorLogger::logError("Warning: formula_configure invalid operation code");
        code = CFormulaData::OP_COPY;
    }
    uint32_t sourceType = conf.sourceType;
    // Comes after the code check on purpose: set earlier, OP_TIME_OF_DAY would itself be rejected
    // there as not configurable and turned into a copy.
    if (sourceType == CFormulaData::SOURCE_TIME) {
        code = CFormulaData::OP_TIME_OF_DAY;
    } else if (sourceType > CFormulaData::SOURCE_TIME) {
        NErrorLogger::logError("Warning: formula_configure invalid source type");
        sourceType = CFormulaData::SOURCE_CONSTANT;
    }
    engine.data.addOperation(static_cast<CFormulaData::EOperationType>(code),
                             static_cast<CFormulaData::ESourceType>(sourceType), conf.id, conf.scaleMax, conf.scaleMin);
}

void ConfigureResultRange(Engine& engine, const void* record, uint32_t size)
{
    if (size != sizeof(SResultRangeConfiguration) || record == nullptr) {
        NErrorLogger::logError("Warning: formula_configure wrong result range structure size");
        return;
    }
    // Without the first test a refused formula's range would overwrite that of the formula before
    // it; without the second, the index below would be 0 - 1.
    if (engine.dropOperations || engine.data.getFormulaCount() == 0)
        return;
    SResultRangeConfiguration conf;
    std::memcpy(&conf, record, sizeof conf);
    CFormulaData::SFormula& formula = *engine.data.getFormula(engine.data.getFormulaCount() - 1);
    formula.resultMin = conf.min;
    formula.resultMax = conf.max;
}

} // namespace

void* formula_create(const void* configuration, uint32_t /*size*/)
{
    CProtocol* owner = nullptr;
    // The argument points to the caller's pointer variable; only the pointer's value is taken, so
    // the variable need not outlive the call.
    if (configuration != nullptr)
        std::memcpy(&owner, configuration, sizeof owner);
    return new Engine(owner);
}

void formula_destroy(void* handle)
{
    delete EngineOf(handle);
}

int formula_process(void* handle)
{
    EngineOf(handle)->formula.process();
    return 0;
}

int formula_nextDueMs(void* handle)
{
    Engine* engine = EngineOf(handle);
    // Waiting output outranks the evaluator's timing: with a message queued and 500 ms left on a
    // delay, the answer is still 0.
    if (!engine->output.Empty())
        return 0;
    return engine->formula.NextDueMs();
}

void formula_putEvent(void* handle, int code, const uint8_t* data, uint32_t size)
{
    EngineOf(handle)->input.Insert(static_cast<uint32_t>(code), data, size);
}

int formula_getEvent(void* handle, uint8_t* buffer, int* size, int maxSize)
{
    Gateway::Compute::FormulaEventQueue& output = EngineOf(handle)->output;
    const Gateway::Compute::FormulaEventQueue::Event* event = output.First();
    if (event == nullptr)
        return 0;
    const uint32_t code = event->code;
    // The sign is tested first because -1 cast to unsigned becomes 4294967295 and would admit
    // every length. Truncated() is needed besides the size test: a 60-byte message fits a 100-byte
    // buffer, but its slot kept none of the bytes.
    if (maxSize < 0 || event->length > static_cast<uint32_t>(maxSize) || event->Truncated()) {
        NErrorLogger::logError("Warning: CEventQueue::CEvent::getEventData buffer size too small (event code "
                               + std::to_string(code) + ")");
        NErrorLogger::logError("Warning: iec_getEvent Event data buffer too small");
        // Removed although undelivered, so that it does not block the messages behind it; buffer
        // and *size stay untouched.
        output.DeleteFirst();
        return 0;
    }
    if (event->length == 12)
        std::memcpy(buffer, event->Data(), 12);
    else if (event->length == 16)
        std::memcpy(buffer, event->Data(), 16);
    else if (event->length > 0)
        std::memcpy(buffer, event->Data(), event->length);
    *size = static_cast<int>(event->length);
    output.DeleteFirst();
    return static_cast<int>(code);
}

void formula_configure(void* handle, uint32_t kind, const void* record, uint32_t size)
{
    Engine& engine = *EngineOf(handle);
    switch (kind) {
    case FORMULA_CONFIGURATION:
        ConfigureFormula(engine, record, size);
        break;
    case OPERATION_CONFIGURATION:
        ConfigureOperation(engine, record, size);
        break;
    case RESULT_RANGE_CONFIGURATION:
        ConfigureResultRange(engine, record, size);
        break;
    default:
        NErrorLogger::logError("Warning: formula_configure unknown configuration");
        break;
    }
}
