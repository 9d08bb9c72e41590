#include "compute/formula/CFormulaData.h"

#include <algorithm>
#include <cstring>

#include <log4cxx/logger.h>

namespace {

log4cxx::LoggerPtr& Logger()
{
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Formula");
    return logger;
}

void Warn(const char* text)
{
    LOG4CXX_WARN(Logger(), text);
}

bool IsObjectType(uint32_t type)
{
    return type <= CFormulaData::RESULT_COUNTER;
}

} // namespace

// ---- SValue ----

float CFormulaData::SValue::asFloat() const
{
    float v;
    std::memcpy(&v, &value, sizeof v);
    return v;
}

void CFormulaData::SValue::setFloat(float v)
{
    std::memcpy(&value, &v, sizeof v);
}

// ---- SFormula ----

CFormulaData::SFormula::SFormula(CFormulaData& owner, uint32_t index, uint32_t resultIndex_, EResultType resultType_,
                                 bool hasDo_, uint32_t commandIndex_, uint32_t delayMs_, uint32_t executionCount_,
                                 bool hasAo_, bool firstControlDisabled_)
    : resultIndex(resultIndex_), resultType(resultType_), delayMs(delayMs_), delayTimer(delayMs_),
      executionCount(executionCount_), hasDo(hasDo_), hasAo(hasAo_), commandIndex(commandIndex_),
      repeatTimer(CommandRepeatMs), firstControlDisabled(firstControlDisabled_), m_owner(owner), m_index(index)
{
}

bool CFormulaData::SFormula::isActive() const
{
    return pending || ((hasDo || hasAo) && sentCount < executionCount && result != nullptr);
}

void CFormulaData::SFormula::updateActive()
{
    m_owner.setActive(m_index, isActive());
}

CFormulaData::ERecalculate CFormulaData::SFormula::isCalculate()
{
    if (!pending)
        return RECALC_NO;
    // A zero delay is due at once, not only once the clock has moved on
    // past the operand's arrival.
    if (delayMs == 0)
        return RECALC_NOW;
    return delayTimer.IsExpired() ? RECALC_NOW : RECALC_DELAYED;
}

bool CFormulaData::SFormula::isDoCommandReady()
{
    return hasDo && result != nullptr && !result->NT && !result->INV && (result->value == 1 || result->value == 2)
           && sentCount < executionCount && repeatTimer.IsExpired();
}

bool CFormulaData::SFormula::isAoCommandReady()
{
    return hasAo && result != nullptr && !result->NT && !result->INV && sentCount < executionCount
           && repeatTimer.IsExpired();
}

void CFormulaData::SFormula::disableCommands()
{
    sentCount = executionCount;
    updateActive();
}

void CFormulaData::SFormula::ResetCommands()
{
    sentCount = 0;
    updateActive();
}

void CFormulaData::SFormula::commandSent()
{
    repeatTimer.Restart();
    ++sentCount;
    updateActive();
}

void CFormulaData::SFormula::recalculated()
{
    pending = false;
    changedSources.clear();
    updateActive();
}

void CFormulaData::SFormula::forceRecalculation()
{
    pending = true;
    updateActive();
}

void CFormulaData::SFormula::addChangedSource(SSource* source)
{
    if (!isSourceChanged(source))
        changedSources.push_back(source);
}

bool CFormulaData::SFormula::isSourceChanged(const SSource* source) const
{
    return std::find(changedSources.begin(), changedSources.end(), source) != changedSources.end();
}

void CFormulaData::SFormula::removeChangedSource(const SSource* source)
{
    auto it = std::find(changedSources.begin(), changedSources.end(), source);
    if (it != changedSources.end())
        changedSources.erase(it);
}

void CFormulaData::SFormula::restartDelay()
{
    if (delayMs != 0)
        delayTimer.Restart();
}

// ---- CFormulaData ----

CFormulaData::CFormulaData() = default;

CFormulaData::~CFormulaData()
{
    for (auto& list : m_sources)
        list.clear();
    m_formulas.clear();
    m_constants.clear();
}

void CFormulaData::setActive(uint32_t index, bool active)
{
    const std::size_t word = index / 64;
    if (word >= m_active.size())
        m_active.resize(word + 1, 0);
    const uint64_t bit = uint64_t(1) << (index % 64);
    if (active)
        m_active[word] |= bit;
    else
        m_active[word] &= ~bit;
}

void CFormulaData::addFormula(uint32_t resultIndex, EResultType resultType, bool hasDo, uint32_t commandIndex,
                              uint32_t delayMs, uint32_t executionCount, bool hasAo, bool firstControlDisabled)
{
    const auto index = static_cast<uint32_t>(m_formulas.size());
    m_formulas.push_back(std::make_unique<SFormula>(*this, index, resultIndex, resultType, hasDo, commandIndex, delayMs,
                                                    executionCount, hasAo, firstControlDisabled));
    setActive(index, false);
}

void CFormulaData::addOperation(EOperationType code, ESourceType sourceType, uint32_t id, float max, float min)
{
    if (m_formulas.empty()) {
        Warn("Warning: CFormulaData::addOperation m_formulas.size() == 0");
        return;
    }
    SFormula& formula = *m_formulas.back();
    const auto k = static_cast<uint32_t>(m_formulas.size() - 1);
    SOperation operation;
    operation.code = code;
    switch (sourceType) {
    case SOURCE_DIGITAL:
    case SOURCE_ANALOG:
    case SOURCE_COUNTER:
        operation.source = addSource(static_cast<EResultType>(sourceType), id, k, max, min);
        break;
    case SOURCE_OPERATION:
        if (id < formula.operations.size()) {
            operation.source = &formula.operations[id].value;
        } else {
            Warn("Warning: CFormulaData::addOperation illegal operand index");
            operation.source = addConstant(0.0f);
        }
        break;
    case SOURCE_TIME:
        operation.source = nullptr;
        formula.pending = true;
        break;
    default:
        Warn("Warning: CFormulaData::addOperation illegal source type");
        [[fallthrough]];
    case SOURCE_CONSTANT: {
        float constant;
        std::memcpy(&constant, &id, sizeof constant);
        operation.source = addConstant(constant);
        formula.constantsInUse = true;
        break;
    }
    }
    operation.value.type = RESULT_DIGITAL;
    operation.value.value = 0;
    operation.value.NT = true;
    operation.value.INV = true;
    formula.operations.push_back(operation);
    formula.result = &formula.operations.back().value;
    formula.updateActive();
}

CFormulaData::SValue* CFormulaData::addSource(EResultType type, uint32_t objectId, uint32_t formulaIndex, float max,
                                              float min)
{
    if (!IsObjectType(type)) {
        Warn("Warning: CFormulaData::addSource illegal source type");
        return addConstant(0.0f);
    }
    auto& list = m_sources[type];
    // The list is sorted by objectId: a bisection finds what a linear scan would.
    auto it = std::lower_bound(list.begin(), list.end(), objectId,
                               [](const std::unique_ptr<SSource>& s, uint32_t id) { return s->objectId < id; });
    if (it == list.end() || (*it)->objectId != objectId) {
        auto source = std::make_unique<SSource>();
        source->value.type = type;
        source->value.normalised = false;
        source->value.value = 0;
        source->value.NT = true;
        source->value.INV = true;
        source->objectId = objectId;
        source->scaleMax = max;
        source->scaleMin = min;
        it = list.insert(it, std::move(source));
    }
    (*it)->formulas.push_back(formulaIndex);
    return &(*it)->value;
}

CFormulaData::SValue* CFormulaData::addConstant(float value)
{
    SValue constant;
    constant.type = RESULT_ANALOG;
    constant.normalised = false;
    constant.setFloat(value);
    constant.NT = false;
    constant.INV = false;
    m_constants.push_back(constant);
    return &m_constants.back();
}

void CFormulaData::Finalize()
{
    for (auto& formula : m_formulas) {
        if (!formula->constantsInUse)
            continue;
        LOG4CXX_DEBUG(Logger(), static_cast<const void*>(formula.get())
                                    << " constants in use, operation count: " << formula->operations.size());
        if (formula->operations.size() == 1 && formula->operations.front().code == OP_COPY) {
            LOG4CXX_DEBUG(Logger(), static_cast<const void*>(formula.get())
                                        << " ForceRecalculation " << formula->operations.size());
            formula->forceRecalculation();
        }
    }
}

CFormulaData::SSource* CFormulaData::searchSource(EResultType type, uint32_t objectId)
{
    if (!IsObjectType(type)) {
        Warn("Warning: CFormulaData::searchSource unknown type");
        return nullptr;
    }
    auto& list = m_sources[type];
    auto it = std::lower_bound(list.begin(), list.end(), objectId,
                               [](const std::unique_ptr<SSource>& s, uint32_t id) { return s->objectId < id; });
    if (it == list.end() || (*it)->objectId != objectId)
        return nullptr;
    return it->get();
}

bool CFormulaData::setSourceValue(uint32_t objectId, const SValue& value)
{
    SSource* source = searchSource(static_cast<EResultType>(value.type), objectId);
    if (source == nullptr)
        return false;
    SValue& v = source->value;
    v = value;
    if (v.type == RESULT_ANALOG && source->scaleMin < source->scaleMax) {
        const float max = source->scaleMax;
        const float min = source->scaleMin;
        float x = v.asFloat();
        if (v.normalised) {
            x = min + (max - min) * x;
            v.normalised = false;
        } else {
            if (x > max) {
                x = max;
                v.INV = true;
            }
            if (min == 0.0f) {
                if (x < -max) {
                    x = -max;
                    v.INV = true;
                }
                x = x / max;
            } else {
                if (x < min) {
                    x = min;
                    v.INV = true;
                }
                x = (x - min) / (max - min);
            }
            v.normalised = true;
        }
        v.setFloat(x);
    }
    for (uint32_t index : source->formulas) {
        if (index >= m_formulas.size()) {
            Warn("Warning: CFormulaData::setSourceValue sformulaIndex >= m_formulas.size()");
            continue;
        }
        SFormula& formula = *m_formulas[index];
        LOG4CXX_DEBUG(Logger(), static_cast<const void*>(&formula) << ": operand changed, reset timer ");
        formula.pending = true;
        formula.restartDelay();
        formula.addChangedSource(source);
        setActive(index, true);
    }
    return true;
}

CFormulaData::ERecalculate CFormulaData::isCalculateFormula(uint32_t formulaIndex)
{
    if (formulaIndex >= m_formulas.size()) {
        Warn("Warning: CFormulaData::isCalculateFormula formulaIndex >= m_formulas.size()");
        return RECALC_NO;
    }
    return m_formulas[formulaIndex]->isCalculate();
}

void CFormulaData::formulaRecalculated(uint32_t formulaIndex)
{
    if (formulaIndex >= m_formulas.size()) {
        Warn("Warning: CFormulaData::formulaRecalculated formulaIndex >= m_formulas.size()");
        return;
    }
    m_formulas[formulaIndex]->recalculated();
}

void CFormulaData::forceFormulaRecalculation(uint32_t formulaIndex)
{
    if (formulaIndex >= m_formulas.size()) {
        Warn("Warning: CFormulaData::forceFormulaRecalculation formulaIndex >= m_formulas.size()");
        return;
    }
    m_formulas[formulaIndex]->forceRecalculation();
}

void CFormulaData::forceAllFormulaRecalculation()
{
    for (auto& formula : m_formulas)
        formula->forceRecalculation();
}

CFormulaData::SFormula* CFormulaData::getFormula(uint32_t index)
{
    if (index >= m_formulas.size()) {
        Warn("Warning: CFormulaData::getFormula index >= m_formulas.size()");
        return m_formulas.empty() ? nullptr : m_formulas.front().get();
    }
    return m_formulas[index].get();
}

uint32_t CFormulaData::getSourceCount(EResultType type)
{
    if (!IsObjectType(type)) {
        Warn("Warning: CFormulaData::getSourceCount illegal type");
        return 0;
    }
    return static_cast<uint32_t>(m_sources[type].size());
}

uint32_t CFormulaData::getSourceId(EResultType type, uint32_t index)
{
    if (index >= getSourceCount(type)) {
        Warn("Warning: CFormulaData::getSourceId index >= getSourceCount(type)");
        return 0;
    }
    return m_sources[type][index]->objectId;
}
