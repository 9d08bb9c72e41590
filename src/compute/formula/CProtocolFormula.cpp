/*
 * Connects the formula engine to the protocol framework. The constructor creates the engine and
 * feeds it the setup model as flat records; the other methods pass steps, deadlines and events
 * through to it. The order of records matters: a formula goes first, then the range of an analog
 * result, then its operations in operand order. The engine handle is kept through setEngine and
 * getEngine, and the runtime methods check it for null before use.
 */
#include "compute/formula/CProtocolFormula.h"

#include <climits>
#include <cstring>

#include "compute/formula/CFormulaData.h"
#include "compute/formula/FormulaEngine.h"
#include "object/log/NErrorLogger.h"
#include "protocol/StepSchedule.h"
#include "setup/model/CSetupFormulas.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupOperands.h"
#include "setup/model/CSetupProtocol.h"

CProtocolFormula::CProtocolFormula(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode)
    : CProtocol(channel, setup, deviceNode)
{
    ProtocolIdString("Formula");
    CProtocol* self = this;
    // The creation record is the CProtocol pointer itself, so the conversion to the base type has
    // to happen before its address is taken.
    setEngine(formula_create(&self, sizeof self));
    // When a constructor throws, the destructor of its own class does not run, so the engine has
    // to be destroyed here or it would leak.
    try {
        configureFormulas();
    } catch (...) {
        formula_destroy(getEngine());
        setEngine(nullptr);
        throw;
    }
}

CProtocolFormula::~CProtocolFormula()
{
    if (getEngine() != nullptr)
        formula_destroy(getEngine());
    setEngine(nullptr);
}

void CProtocolFormula::configureFormulas()
{
    CSetupProtocol* setup = getSetup();
    auto* formulas = setup ? dynamic_cast<CSetupFormulas*>(setup->getSetupByType(CSetupFormulas::kSetupType)) : nullptr;
    if (formulas == nullptr)
        return;
    for (uint32_t i = 0; i < formulas->getFormulaCount(); ++i) {
        const CSetupObjectBase* result = formulas->getResultObject(i);
        const CSetupObjectBase* doTarget = formulas->getDoObject(i);
        const CSetupObjectBase* aoTarget = formulas->getAoObject(i);
        const CSetupOperands* operands = formulas->getOperands(i);
        SFormulaConfiguration record{};
        record.hasDo = doTarget != nullptr ? 1 : 0;
        record.commandIndex = doTarget != nullptr ? doTarget->getIndex() : 0;
        record.hasAo = aoTarget != nullptr ? 1 : 0;
        // Both targets share one commandIndex: with digital index 7 and analog index 12 the record
        // carries 12.
        if (aoTarget != nullptr)
            record.commandIndex = aoTarget->getIndex();
        record.delayMs = formulas->getFormulaDelay(i);
        record.executionCount = formulas->getExecutionCount(i);
        record.firstControlDisabled = formulas->IsFirstControlDisabled(i) ? 1 : 0;
        const uint32_t kind = result != nullptr ? result->getType() : UINT32_MAX;
        // A missing result has kind UINT32_MAX and fails here too. The skip comes before any
        // record is sent, because CFormulaData attaches operations to the formula added last and
        // these would extend the previous one.
        if (kind > CSetupObjectBase::COUNTER_INPUT) {
            NErrorLogger::logError("Warning: CProtocolFormula::CProtocolFormula unknown result type");
            continue;
        }
        record.resultIndex = result->getIndex();
        record.resultType = kind;
        formula_configure(getEngine(), FORMULA_CONFIGURATION, &record, sizeof record);
        if (const auto* analog = dynamic_cast<const CSetupObjectAnalogInput*>(result)) {
            const SResultRangeConfiguration range{analog->getScaleMin(), analog->getScaleMax()};
            formula_configure(getEngine(), RESULT_RANGE_CONFIGURATION, &range, sizeof range);
        }
        if (operands != nullptr)
            configureFormulaOperands(*operands);
    }
}

// Sends one record per operand, even for a bad one, so operand j stays operation j. If operand 1
// were dropped, a later reference to operand 2 would read the wrong value.
void CProtocolFormula::configureFormulaOperands(const CSetupOperands& operands)
{
    for (uint32_t j = 0; j < operands.getOperandCount(); ++j) {
        SOperationConfiguration record{};
        record.operation = operands.getOperation(j);
        if (!IsConfigurableOperation(record.operation)) {
            NErrorLogger::logError("Warning: CProtocolFormula::configureFormulaOperands unknown operation type");
            record.operation = CFormulaData::OP_COPY;
        }
        const CSetupOperandSourceBase* source = operands.getSource(j);
        // A null source gets a kind that matches no case and so ends in the default branch.
        const uint32_t sourceKind = source != nullptr ? source->getSourceType() : UINT32_MAX;
        switch (sourceKind) {
        case CSetupOperandSourceBase::SOURCE_OBJECT: {
            const CSetupObjectBase* object = static_cast<const CSetupOperandSourceObject*>(source)->getObject();
            const uint32_t objectKind = object != nullptr ? object->getType() : UINT32_MAX;
            if (objectKind == CSetupObjectBase::DIGITAL_INPUT || objectKind == CSetupObjectBase::COUNTER_INPUT) {
                record.sourceType = objectKind == CSetupObjectBase::DIGITAL_INPUT ? CFormulaData::SOURCE_DIGITAL
                                                                                  : CFormulaData::SOURCE_COUNTER;
                record.id = object->getIndex();
            } else if (objectKind == CSetupObjectBase::ANALOG_INPUT) {
                const auto* analog = static_cast<const CSetupObjectAnalogInput*>(object);
                record.sourceType = CFormulaData::SOURCE_ANALOG;
                record.id = object->getIndex();
                // setSourceValue uses this scale to turn the object's values into fractions; if
                // min is not below max, they stay unscaled.
                record.scaleMax = analog->getScaleMax();
                record.scaleMin = analog->getScaleMin();
            } else {
                NErrorLogger::logError("Warning: CProtocolFormula::configureFormulaOperands illegal object type");
                record.sourceType = CFormulaData::SOURCE_CONSTANT;
                // Zero is also the bit pattern of 0.0, so an unusable object still gives a defined
                // operand.
                record.id = 0;
            }
            break;
        }
        case CSetupOperandSourceBase::SOURCE_OPERAND:
            record.sourceType = CFormulaData::SOURCE_OPERATION;
            // Has to be below j: addOperation replaces a reference to the same or a later operand
            // with the constant 0.0.
            record.id = static_cast<const CSetupOperandSourceOperand*>(source)->getOperandIndex();
            break;
        case CSetupOperandSourceBase::SOURCE_CURRENT_TIME:
            record.sourceType = CFormulaData::SOURCE_TIME;
            record.id = 0;
            break;
        case CSetupOperandSourceBase::SOURCE_CONSTANT:
            record.sourceType = CFormulaData::SOURCE_CONSTANT;
            // CFormulaData reads this id as a float's bit pattern, so 1.0 has to arrive as
            // 0x3F800000 and not as the integer 1.
            record.id = static_cast<const CSetupOperandSourceConstant*>(source)->getValue();
            break;
        default:
            // No such source kind exists in the setup model; the operand
            // becomes the constant 0.0 so the later operand indexes still hold.
            NErrorLogger::logError("Warning: CProtocolFormula::configureFormulaOperands unknown source type");
            record.sourceType = CFormulaData::SOURCE_CONSTANT;
            record.id = 0;
            break;
        }
        formula_configure(getEngine(), OPERATION_CONFIGURATION, &record, sizeof record);
    }
}

// Ignores the receive data and leaves txLength at 0, so a step hands nothing to the channel for
// sending.
int CProtocolFormula::ProcessData(const uint8_t* /*rx*/, uint32_t /*rxLength*/, uint8_t* /*tx*/, uint32_t& txLength,
                                  uint32_t /*txCapacity*/)
{
    txLength = 0;
    if (getEngine() == nullptr)
        return 0;
    return formula_process(getEngine());
}

std::chrono::milliseconds CProtocolFormula::NextDeadline()
{
    if (getEngine() == nullptr)
        return StepSchedule::kNow;
    const int due = formula_nextDueMs(getEngine());
    if (due == 0)
        return StepSchedule::kNow;
    // Buffered input overrides a later or absent timer, or new values would wait for it. With due
    // at 250 the answer is now if an event is buffered and 250 ms if not; a negative due then
    // gives kNever.
    if (HasBufferedInputEvents(InputDigital) || HasBufferedInputEvents(InputAnalog) ||
        HasBufferedInputEvents(InputCounter))
        return StepSchedule::kNow;
    return due < 0 ? StepSchedule::kNever : std::chrono::milliseconds(due);
}

uint32_t CProtocolFormula::GetEvent(uint8_t* buffer, uint32_t& length, uint32_t capacity)
{
    length = 0;
    if (getEngine() == nullptr)
        return 0;
    int size = 0;
    // The engine takes the capacity as an int, so larger values are capped; a plain cast could
    // turn them negative.
    const int code = formula_getEvent(getEngine(), buffer, &size,
                                      capacity > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(capacity));
    // Zero and negative codes both reach the caller as 0 with length 0, and the size is dropped.
    if (code <= 0)
        return 0;
    length = static_cast<uint32_t>(size);
    return static_cast<uint32_t>(code);
}

void CProtocolFormula::PutEvent(uint32_t code, const void* data, uint32_t length)
{
    if (getEngine() == nullptr)
        return;
    formula_putEvent(getEngine(), static_cast<int>(code), static_cast<const uint8_t*>(data), length);
}
