/*
 * Links formulas, operations and operands by raw pointers and tracks which formulas have work
 * waiting. A new object value enters through setSourceValue, which scales it, marks the formulas
 * reading it as pending and sets their bits in m_active; NextDueMs then visits just the set bits.
 * A change to pending, sentCount or result has to be followed by updateActive or setActive, or the
 * formula is missed or visited for nothing. Building needs addFormula before that formula's
 * addOperation calls, and Finalize after them.
 */
#include "compute/formula/CFormulaData.h"

#include <algorithm>
#include <cstring>

#include <log4cxx/logger.h>

namespace {

log4cxx::LoggerPtr& FormulaDataLogger()
{
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Formula");
    return logger;
}

void Warn(const char* text)
{
    LOG4CXX_WARN(FormulaDataLogger(), text);
}

// The object types 0 to 2 are direct subscripts into three-element arrays such as m_sources, so
// this test has to pass before a type is used as an index.
bool IsObjectType(uint32_t type)
{
    return type <= CFormulaData::RESULT_COUNTER;
}

} // namespace

// ---- SFormula ----

CFormulaData::SFormula::SFormula(CFormulaData& owner, uint32_t index, uint32_t resultIndex_, EResultType resultType_,
                                 bool hasDo_, uint32_t commandIndex_, uint32_t delayMs_, uint32_t executionCount_,
                                 bool hasAo_, bool firstControlDisabled_)
    : resultIndex(resultIndex_), resultType(resultType_), hasDo(hasDo_), hasAo(hasAo_),
      firstControlDisabled(firstControlDisabled_), delayMs(delayMs_), executionCount(executionCount_),
      commandIndex(commandIndex_), delayTimer(delayMs_), repeatTimer(CommandRepeatMs), m_owner(owner), m_index(index)
{
}

// With a target, a result and executionCount 3, a formula stays active at sentCount 0, 1 and 2 and
// drops out at 3 unless it is pending.
bool CFormulaData::SFormula::isActive() const
{
    return pending || ((hasDo || hasAo) && sentCount < executionCount && result != nullptr);
}

void CFormulaData::SFormula::updateActive()
{
    m_owner.setActive(m_index, isActive());
}

// Takes the minimum of the recalculation delays and command repeat times. The command conditions
// mirror isDoCommandReady and isAoCommandReady and must change with them, or the caller sleeps
// past a command or wakes with none to send.
int CFormulaData::NextDueMs()
{
    int due = -1;
    auto earlier = [&due](int ms) { due = due < 0 || ms < due ? ms : due; };
    forEachActiveFormula([&earlier](SFormula& formula) {
        if (formula.pending)
            earlier(formula.delayMs == 0 ? 0 : formula.delayTimer.GetRemaining());
        const SValue* result = formula.result;
        if (result == nullptr || formula.sentCount >= formula.executionCount || result->NT || result->INV)
            return;
        // A digital command needs state 1 or 2. With 0 or 3 waiting does not help, so no repeat
        // time is added unless there is an analog target too.
        const bool digitalReady = formula.hasDo && (result->value == 1 || result->value == 2);
        if (digitalReady || formula.hasAo)
            earlier(formula.repeatTimer.GetRemaining());
    });
    return due;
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

// Uses the count as the switch: with sentCount at executionCount the ready tests fail until
// ResetCommands sets it to 0. A pending recalculation is unaffected.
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

// Restarting the timer spaces the next command by CommandRepeatMs, and the last allowed command
// takes the formula out of the active set unless it is pending.
void CFormulaData::SFormula::commandSent()
{
    repeatTimer.Restart();
    ++sentCount;
    updateActive();
}

// Empties changedSources, so whoever needs that list must read it first.
void CFormulaData::SFormula::recalculated()
{
    pending = false;
    changedSources.clear();
    updateActive();
}

// Sets the flag without touching the timer, so a formula with a nonzero delay can still report
// RECALC_DELAYED.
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
        changedSources.erase(static_cast<std::size_t>(it - changedSources.begin()));
}

// A fresh value starts the wait over: with a 500 ms delay and values 200 ms apart, the formula
// stays delayed until 500 ms after the last one. With a zero delay isCalculate and NextDueMs do
// not read the timer.
void CFormulaData::SFormula::restartDelay()
{
    if (delayMs != 0)
        delayTimer.Restart();
}

// ---- CFormulaData ----

CFormulaData::CFormulaData() : m_debug(FormulaDataLogger()->isDebugEnabled()) {}

CFormulaData::~CFormulaData()
{
    for (auto& list : m_sources)
        list.clear();
    for (auto& ids : m_sourceIds)
        ids.clear();
    for (auto& direct : m_direct)
        direct.clear();
    m_sourceStore.clear();
    m_sourceValues.clear();
    m_formulas.clear();
    m_constants.clear();
}

// One bit per formula: index 70 is bit 6 of word 1. forEachActiveFormula works on a copy of the
// current word, so a bit set in that word during a visit is seen on the next pass.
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
    // The position is also the bit number in m_active and the number that sources store, so
    // formulas must not be reordered.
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
        // References go backwards only, as the new operation is not in the vector yet: with two
        // operations present, ids 0 and 1 pass and 2 becomes the constant 0.0.
        if (id < formula.operations.size()) {
            operation.source = &formula.operations[id].value;
            operation.earlier = static_cast<int32_t>(id);
        } else {
            Warn("Warning: CFormulaData::addOperation illegal operand index");
            operation.source = addConstant(0.0f);
        }
        break;
    case SOURCE_TIME:
        operation.source = nullptr;
        // The time has no source whose new value could mark the formula, so its first calculation
        // is requested here.
        formula.pending = true;
        break;
    default:
        Warn("Warning: CFormulaData::addOperation illegal source type");
        [[fallthrough]];
    case SOURCE_CONSTANT: {
        float constant;
        // Copies the bits instead of converting the number: 0x3F800000 becomes 1.0. The id of an
        // unknown source type is read the same way.
        std::memcpy(&constant, &id, sizeof constant);
        operation.source = addConstant(constant);
        formula.constantsInUse = true;
        break;
    }
    }
    operation.value.type = RESULT_DIGITAL;
    operation.value.value = 0;
    // Starting with NT and INV set keeps the ready tests from sending a command on a result not
    // yet calculated.
    operation.value.NT = true;
    operation.value.INV = true;
    const SOperation* before = formula.operations.data();
    formula.operations.push_back(operation);
    // Growth moves the operations, so pointers into the old buffer dangle, including the one just
    // taken for the new operation. They are set again from the index in earlier; other operands
    // have -1 there and stay as they are.
    if (formula.operations.data() != before) {
        for (SOperation& moved : formula.operations)
            if (moved.earlier >= 0)
                moved.source = &formula.operations[static_cast<std::size_t>(moved.earlier)].value;
    }
    formula.result = &formula.operations.back().value;
    formula.updateActive();
}

// Finds or creates the source and registers the formula as a reader. The scale comes from the
// first call for an object; later calls do not change it. A formula that reads the object twice is
// registered twice, which addChangedSource evens out.
CFormulaData::SValue* CFormulaData::addSource(EResultType type, uint32_t objectId, uint32_t formulaIndex, float max,
                                              float min)
{
    if (!IsObjectType(type)) {
        Warn("Warning: CFormulaData::addSource illegal source type");
        return addConstant(0.0f);
    }
    auto& list = m_sources[type];
    // The list is sorted by objectId: a bisection finds what a linear scan would.
    const std::size_t at = lowerBound(type, objectId);
    auto it = list.begin() + static_cast<std::ptrdiff_t>(at);
    if (it == list.end() || (*it)->objectId != objectId) {
        // The value comes first because the source binds a reference to it. Appending to a deque
        // leaves existing elements in place, so such references and pointers hold.
        m_sourceValues.emplace_back();
        m_sourceStore.emplace_back(m_sourceValues.back());
        SSource* source = &m_sourceStore.back();
        source->value.type = type;
        source->value.normalised = false;
        source->value.value = 0;
        source->value.NT = true;
        source->value.INV = true;
        source->objectId = objectId;
        source->scaleMax = max;
        source->scaleMin = min;
        it = list.insert(it, source);
        // Ids and pointers must share positions, since a search finds the position in one array
        // and uses it in the other.
        m_sourceIds[type].insert(m_sourceIds[type].begin() + static_cast<std::ptrdiff_t>(at), objectId);
        m_directStale[type] = true;
    }
    SSource& found = **it;
    if (found.formulaCount++ == 0)
        found.firstFormula = formulaIndex;
    else
        found.moreFormulas.push_back(formulaIndex);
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
        LOG4CXX_DEBUG(FormulaDataLogger(), static_cast<const void*>(formula.get())
                                    << " constants in use, operation count: " << formula->operations.size());
        // A lone copy of a constant has no source to mark it pending, so it would stay
        // uncalculated until a caller forced it.
        if (formula->operations.size() == 1 && formula->operations.front().code == OP_COPY) {
            LOG4CXX_DEBUG(FormulaDataLogger(), static_cast<const void*>(formula.get())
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
    if (m_directStale[type])
        rebuildDirect(type);
    // A filled table decides alone: an id past its end or with a null entry has no source. An
    // empty one means no sources or sparse ids.
    if (!m_direct[type].empty()) {
        return objectId < m_direct[type].size() ? m_direct[type][objectId] : nullptr;
    }
    const std::size_t at = lowerBound(type, objectId);
    if (at == m_sourceIds[type].size() || m_sourceIds[type][at] != objectId)
        return nullptr;
    return m_sources[type][at];
}

void CFormulaData::rebuildDirect(uint32_t type)
{
    // Cleared even if no table gets built, or sparse ids would repeat this attempt on each search.
    m_directStale[type] = false;
    const std::vector<uint32_t>& ids = m_sourceIds[type];
    m_direct[type].clear();
    // A table of at most four entries per source (and 64 Ki entries in any
    // case); sparser ids keep the bisection.
    if (ids.empty() || ids.back() >= std::max<std::size_t>(4 * ids.size(), 65536))
        return;
    m_direct[type].assign(ids.back() + 1, nullptr);
    for (std::size_t n = 0; n < ids.size(); ++n)
        m_direct[type][ids[n]] = m_sources[type][n];
}

// Returns the list size when no id is large enough, so callers check for the end before comparing.
std::size_t CFormulaData::lowerBound(uint32_t type, uint32_t objectId) const
{
    const std::vector<uint32_t>& ids = m_sourceIds[type];
    return static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), objectId) - ids.begin());
}

// Returns false when no formula reads the object. The stored value is replaced whole, flags and
// time included, and the readers are marked, not calculated.
bool CFormulaData::setSourceValue(uint32_t objectId, const SValue& value)
{
    SSource* source = searchSource(static_cast<EResultType>(value.type), objectId);
    if (source == nullptr)
        return false;
    SValue& v = source->value;
    v = value;
    // Scaling flips the representation: on a scale of 4 to 20 the fraction 0.5 becomes 12, and 12
    // becomes 0.5. Without a range the value stays as delivered.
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
            // A minimum of 0 stands for a symmetric range: on 0 to 200, -50 gives -0.25 and is not
            // flagged, while -250 is clamped to -1.0 with INV set.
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
    for (uint32_t n = 0; n < source->formulaCount; ++n) {
        const uint32_t index = n == 0 ? source->firstFormula : source->moreFormulas[n - 1];
        if (index >= m_formulas.size()) {
            Warn("Warning: CFormulaData::setSourceValue sformulaIndex >= m_formulas.size()");
            continue;
        }
        SFormula& formula = *m_formulas[index];
        if (m_debug)
            LOG4CXX_DEBUG(FormulaDataLogger(), static_cast<const void*>(&formula) << ": operand changed, reset timer ");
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

// An index out of range yields the first formula, or null if there are none, so a non-null result
// does not prove the index valid.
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

// An illegal type has count 0, so this test also guards the subscript below. The 0 returned on
// failure can equal a real id.
uint32_t CFormulaData::getSourceId(EResultType type, uint32_t index)
{
    if (index >= getSourceCount(type)) {
        Warn("Warning: CFormulaData::getSourceId index >= getSourceCount(type)");
        return 0;
    }
    return m_sources[type][index]->objectId;
}
