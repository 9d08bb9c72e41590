#pragma once
// The store of the formula engine: the formulas of one formula protocol with
// their ordered operations, the constants they use and the process objects
// they read (the sources), and the bookkeeping that says when a formula is to
// be recalculated and when it may send an output command.
//
// The configuration fills it (one formula, then that formula's operations);
// the evaluator (CFormula) stores object values into the sources, asks which
// formulas are due and runs their operations. Nothing is removed before the
// store is destroyed, so the value pointers that operations hold stay valid
// for its whole life.
//
// Besides the per-formula state the store keeps the set of "active"
// formulas: those that are pending or may still send a command. The
// evaluator visits only these, in index order, so a step over idle formulas
// costs next to nothing.
//
// Diagnostics go to the logger "Gateway.Formula" at WARN (DEBUG where noted).
// Not thread-safe: the formula protocol's constructor and polling step use it.
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "system/time/Timer.h"

class CFormulaData {
public:
    enum EResultType : uint32_t {
        RESULT_DIGITAL = 0,  // double-point state 0-3
        RESULT_ANALOG = 1,   // 32-bit float
        RESULT_COUNTER = 2,  // unsigned 32-bit count
    };

    enum ESourceType : uint32_t {
        SOURCE_DIGITAL = 0,
        SOURCE_ANALOG = 1,
        SOURCE_COUNTER = 2,
        SOURCE_OPERATION = 3,  // the running value of an earlier operation
        SOURCE_CONSTANT = 4,   // the id holds the float's bit pattern
        SOURCE_TIME = 5,       // the current time (local time of day)
    };

    enum EOperationType : uint32_t {
        OP_COPY = 0,
        OP_TIME_OF_DAY = 1,
        OP_ADD = 10,
        OP_SUBTRACT = 11,
        OP_MULTIPLY = 12,
        OP_DIVIDE = 13,
        OP_POWER = 14,
        OP_AND = 15,
        OP_OR = 16,
        OP_XOR = 17,
        OP_LESS = 18,
        OP_GREATER = 19,
        OP_TWO_TO_DOUBLE_POINT = 20,
        OP_NOT = 100,
        OP_SQUARE = 101,
        OP_SQRT = 102,
        OP_SIN = 103,
        OP_COS = 104,
        OP_TAN = 105,
        OP_ASIN = 106,
        OP_ACOS = 107,
        OP_ATAN = 108,
    };

    enum ERecalculate : uint32_t {
        RECALC_NO = 0,       // not pending
        RECALC_DELAYED = 1,  // pending, its delay has not run out
        RECALC_NOW = 2,      // pending and its delay has run out
    };

    // Not-a-date-time, built once (the date library's constructor is not
    // inlined, and values are made on every step).
    static const boost::posix_time::ptime& NoTime()
    {
        static const boost::posix_time::ptime none;
        return none;
    }

    // The value of a source, a constant or an operation.
    struct SValue {
        // An EResultType (or any value a caller stored, read as a counter),
        // kept in a byte so a value takes 16 bytes.
        uint8_t type = RESULT_DIGITAL;
        bool normalised = false;  // analog only: a fraction of the object's scale
        bool NT = false;
        bool INV = false;
        uint32_t value = 0;             // state, float bits or count, by type
        boost::posix_time::ptime time = NoTime();  // not-a-date-time: no time tag

        void setTime(const boost::posix_time::ptime& t) { time = t; }
        const boost::posix_time::ptime& getTime() const { return time; }
        bool hasTime() const { return !time.is_special(); }
        float asFloat() const
        {
            float v;
            std::memcpy(&v, &value, sizeof v);
            return v;
        }
        void setFloat(float v) { std::memcpy(&value, &v, sizeof v); }
    };

    struct SFormula;
    struct SSource;

    // The changed sources of a formula: arrival order, no repetition. The
    // first eight live inside the formula, so marking a formula touches no
    // further memory.
    class SourceList {
    public:
        SSource* const* begin() const { return m_spill.empty() ? m_inline : m_spill.data(); }
        SSource* const* end() const { return begin() + m_size; }
        std::size_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }
        void push_back(SSource* source)
        {
            if (m_spill.empty() && m_size < Inline) {
                m_inline[m_size++] = source;
                return;
            }
            if (m_spill.empty())
                m_spill.assign(m_inline, m_inline + m_size);
            m_spill.push_back(source);
            ++m_size;
        }
        // Removes the entry at the position (from begin()).
        void erase(std::size_t position)
        {
            SSource** data = m_spill.empty() ? m_inline : m_spill.data();
            for (std::size_t n = position + 1; n < m_size; ++n)
                data[n - 1] = data[n];
            --m_size;
            if (!m_spill.empty())
                m_spill.pop_back();
        }
        void clear()
        {
            m_size = 0;
            m_spill.clear();
        }

    private:
        static constexpr std::size_t Inline = 8;
        SSource* m_inline[Inline] = {};
        std::size_t m_size = 0;
        std::vector<SSource*> m_spill;
    };

    // One process object used as an operand. Its value lives in the store's
    // table of source values, next to the other sources' values, so the
    // operations of many formulas read from one compact block.
    struct SSource {
        explicit SSource(SValue& v) : value(v) {}
        SValue& value;
        uint32_t objectId = 0;
        // The formulas that read it, once per operation that reads it: the
        // first one here, the others in the list.
        uint32_t firstFormula = 0;
        uint32_t formulaCount = 0;
        std::vector<uint32_t> moreFormulas;
        float scaleMax = 0.0f;
        float scaleMin = 0.0f;
    };

    // One step of a formula.
    struct SOperation {
        uint32_t code = OP_COPY;
        SValue* source = nullptr;  // none for the current time
        SValue value;              // the running value after this step
        int32_t earlier = -1;      // the operation whose value source points to, or -1
    };

    struct SFormula {
        SFormula(CFormulaData& owner, uint32_t index, uint32_t resultIndex, EResultType resultType, bool hasDo,
                 uint32_t commandIndex, uint32_t delayMs, uint32_t executionCount, bool hasAo,
                 bool firstControlDisabled);
        SFormula(const SFormula&) = delete;
        SFormula& operator=(const SFormula&) = delete;

        ERecalculate isCalculate()
        {
            if (!pending)
                return RECALC_NO;
            // A zero delay is due at once, not only once the clock has moved
            // on past the operand's arrival.
            if (delayMs == 0)
                return RECALC_NOW;
            return delayTimer.IsExpired() ? RECALC_NOW : RECALC_DELAYED;
        }
        bool isDoCommandReady();
        bool isAoCommandReady();
        void disableCommands();
        void ResetCommands();
        void commandSent();
        void recalculated();
        void forceRecalculation();
        void addChangedSource(SSource* source);
        bool isSourceChanged(const SSource* source) const;
        void removeChangedSource(const SSource* source);
        // The delay timer runs again from now (a fresh operand value).
        void restartDelay();

        // The fields a step reads come first, so a formula that is due costs
        // one cache line before its operations.
        SValue* result = nullptr;  // the last operation's value; none without operations
        uint32_t resultIndex;
        EResultType resultType;
        bool pending = false;
        bool constantsInUse = false;
        bool hasDo;
        bool hasAo;
        bool firstControlDisabled;
        uint32_t delayMs;
        uint32_t executionCount;
        uint32_t sentCount = 0;
        uint32_t commandIndex;
        // An analog result's range (its object's scale); none where min is
        // not below max.
        float resultMin = 0.0f;
        float resultMax = 0.0f;
        // In order; an operation reading an earlier one points into this
        // vector, and such pointers are set again whenever it grows.
        std::vector<SOperation> operations;
        SourceList changedSources;
        libcpp::Timer delayTimer;
        libcpp::Timer repeatTimer;

    private:
        friend class CFormulaData;
        // Pending, or a target with commands left to send.
        bool isActive() const;
        void updateActive();

        CFormulaData& m_owner;
        uint32_t m_index;
    };

    static constexpr uint32_t CommandRepeatMs = 5000;

    CFormulaData();
    ~CFormulaData();
    CFormulaData(const CFormulaData&) = delete;
    CFormulaData& operator=(const CFormulaData&) = delete;

    // ---- Building ----
    void addFormula(uint32_t resultIndex, EResultType resultType, bool hasDo, uint32_t commandIndex, uint32_t delayMs,
                    uint32_t executionCount, bool hasAo, bool firstControlDisabled);
    void addOperation(EOperationType code, ESourceType sourceType, uint32_t id, float max, float min);
    SValue* addSource(EResultType type, uint32_t objectId, uint32_t formulaIndex, float max, float min);
    SValue* addConstant(float value);
    void Finalize();

    // ---- Operation ----
    SSource* searchSource(EResultType type, uint32_t objectId);
    // Whether the per-value debug lines are wanted (the evaluator asks the
    // logger once per step).
    void setDebugLogging(bool on) { m_debug = on; }
    bool setSourceValue(uint32_t objectId, const SValue& value);
    ERecalculate isCalculateFormula(uint32_t formulaIndex);
    void formulaRecalculated(uint32_t formulaIndex);
    void forceFormulaRecalculation(uint32_t formulaIndex);
    void forceAllFormulaRecalculation();
    uint32_t getFormulaCount() const { return static_cast<uint32_t>(m_formulas.size()); }
    SFormula* getFormula(uint32_t index);
    uint32_t getSourceCount(EResultType type);
    uint32_t getSourceId(EResultType type, uint32_t index);

    // Milliseconds until a step has something to do for the active
    // formulas: a recalculation whose delay runs out, a command whose repeat
    // timer runs out (0: at once); -1 when none waits for time (a command
    // held back by its result waits for the next value).
    int NextDueMs();

    // Calls visit(formula) for every active formula in index order. A
    // formula's activity may change during its own visit.
    template <class Visit>
    void forEachActiveFormula(Visit visit)
    {
        for (std::size_t word = 0; word < m_active.size(); ++word) {
            uint64_t bits = m_active[word];
            while (bits != 0) {
                const unsigned bit = static_cast<unsigned>(__builtin_ctzll(bits));
                bits &= bits - 1;
                visit(*m_formulas[word * 64 + bit]);
            }
        }
    }

private:
    void setActive(uint32_t index, bool active);
    // The position of the first source of the type whose id is not below objectId.
    std::size_t lowerBound(uint32_t type, uint32_t objectId) const;

    std::vector<std::unique_ptr<SFormula>> m_formulas;
    std::deque<SValue> m_constants;
    // Per source type, sorted by ascending objectId, no id twice; the ids
    // again side by side, so a search touches one contiguous array.
    std::vector<SSource*> m_sources[3];
    std::vector<uint32_t> m_sourceIds[3];
    std::deque<SValue> m_sourceValues;  // stable addresses
    std::deque<SSource> m_sourceStore;
    // Where the ids are dense enough, a table from id to position in the
    // list (NoSource: none), rebuilt after sources were added; a search is
    // then one lookup instead of a bisection.
    std::vector<SSource*> m_direct[3];
    bool m_directStale[3] = {true, true, true};
    void rebuildDirect(uint32_t type);
    std::vector<uint64_t> m_active;
    bool m_debug = false;
};
