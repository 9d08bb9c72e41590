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

    // The value of a source, a constant or an operation.
    struct SValue {
        uint32_t type = RESULT_DIGITAL;
        bool normalised = false;  // analog only: a fraction of the object's scale
        uint32_t value = 0;       // state, float bits or count, by type
        bool NT = false;
        bool INV = false;
        boost::posix_time::ptime time;  // not-a-date-time: no time tag

        void setTime(const boost::posix_time::ptime& t) { time = t; }
        const boost::posix_time::ptime& getTime() const { return time; }
        bool hasTime() const { return !time.is_special(); }
        float asFloat() const;
        void setFloat(float v);
    };

    struct SFormula;

    // One process object used as an operand.
    struct SSource {
        SValue value;
        uint32_t objectId = 0;
        std::vector<uint32_t> formulas;  // once per operation that reads it
        float scaleMax = 0.0f;
        float scaleMin = 0.0f;
    };

    // One step of a formula.
    struct SOperation {
        uint32_t code = OP_COPY;
        SValue* source = nullptr;  // none for the current time
        SValue value;              // the running value after this step
    };

    struct SFormula {
        SFormula(CFormulaData& owner, uint32_t index, uint32_t resultIndex, EResultType resultType, bool hasDo,
                 uint32_t commandIndex, uint32_t delayMs, uint32_t executionCount, bool hasAo,
                 bool firstControlDisabled);
        SFormula(const SFormula&) = delete;
        SFormula& operator=(const SFormula&) = delete;

        ERecalculate isCalculate();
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

        uint32_t resultIndex;
        EResultType resultType;
        SValue* result = nullptr;  // the last operation's value; none without operations
        std::deque<SOperation> operations;
        uint32_t delayMs;
        libcpp::Timer delayTimer;
        uint32_t executionCount;
        bool pending = false;
        bool constantsInUse = false;
        bool hasDo;
        bool hasAo;
        uint32_t commandIndex;
        uint32_t sentCount = 0;
        libcpp::Timer repeatTimer;
        bool firstControlDisabled;
        std::vector<SSource*> changedSources;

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
    bool setSourceValue(uint32_t objectId, const SValue& value);
    ERecalculate isCalculateFormula(uint32_t formulaIndex);
    void formulaRecalculated(uint32_t formulaIndex);
    void forceFormulaRecalculation(uint32_t formulaIndex);
    void forceAllFormulaRecalculation();
    uint32_t getFormulaCount() const { return static_cast<uint32_t>(m_formulas.size()); }
    SFormula* getFormula(uint32_t index);
    uint32_t getSourceCount(EResultType type);
    uint32_t getSourceId(EResultType type, uint32_t index);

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

    std::vector<std::unique_ptr<SFormula>> m_formulas;
    std::deque<SValue> m_constants;
    // Per source type, sorted by ascending objectId, no id twice.
    std::vector<std::unique_ptr<SSource>> m_sources[3];
    std::vector<uint64_t> m_active;
};
