#pragma once
// Every process object of one setup model: one list per kind and one list in
// the order the objects were added.
//
// The setup reader makes each object in place in its kind's list (a deque:
// adding at the end never moves an object), so a large plant pays no heap
// block per object. Objects handed over whole (addObject) stay where they
// were made and are owned here as well; a kind's list answers its objects in
// the order they were added, whichever way they came.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "setup/model/CSetupObjectBase.h"

class CSetupObjects {
public:
    CSetupObjects();
    CSetupObjects(const CSetupObjects&) = delete;
    CSetupObjects& operator=(const CSetupObjects&) = delete;
    // Deletes every object: those handed over first added first, then those
    // made in place.
    virtual ~CSetupObjects();

    // Takes the object, gives it its index (its position in its kind's list)
    // and answers its insertion index (its position among all objects). An
    // object of no known kind logs "Warning: CSetupObjects::addObject invalid
    // type", joins no kind list and is still owned and counted. A null object
    // is refused with the same warning and answers the current object count.
    uint32_t addObject(std::unique_ptr<CSetupObjectBase> object);

    // Makes an object of kind T (one of the five kinds) in place at the end
    // of its kind's list and of the insertion order, gives it its index, and
    // answers it; it keeps its address while the list lives. Its insertion
    // index is getObjectCount() - 1 right after.
    template <class T, class... Args>
    T& emplaceObject(Args&&... args);

    // The n-th object added; n at or beyond the count throws std::logic_error
    // "CSetupObjects::getObjectByInsertionIndex()".
    CSetupObjectBase* getObjectByInsertionIndex(uint32_t n) const;
    uint32_t getObjectCount() const { return static_cast<uint32_t>(m_all.size()); }

    uint32_t getDigitalInputCount() const { return kind<CSetupObjectDigitalInput>().count(); }
    uint32_t getAnalogInputCount() const { return kind<CSetupObjectAnalogInput>().count(); }
    uint32_t getCounterInputCount() const { return kind<CSetupObjectCounterInput>().count(); }
    uint32_t getDigitalOutputCount() const { return kind<CSetupObjectDigitalOutput>().count(); }
    uint32_t getAnalogOutputCount() const { return kind<CSetupObjectAnalogOutput>().count(); }

    // The n-th object of the kind; n at or beyond the kind's count throws
    // std::runtime_error with the getter's name, e.g.
    // "CSetupObjects::getDigitalInput()".
    CSetupObjectDigitalInput* getDigitalInput(uint32_t n) const;
    CSetupObjectAnalogInput* getAnalogInput(uint32_t n) const;
    CSetupObjectCounterInput* getCounterInput(uint32_t n) const;
    CSetupObjectDigitalOutput* getDigitalOutput(uint32_t n) const;
    CSetupObjectAnalogOutput* getAnalogOutput(uint32_t n) const;

private:
    // The objects of one kind: those made in place, and those handed over
    // with their index in the kind (ascending); an object's index counts
    // both. A list's objects are modifiable through a const list, as a list
    // of pointers would hand them out.
    template <class T>
    struct Kind {
        mutable std::deque<T> held;
        std::vector<std::pair<uint32_t, T*>> handedOver;

        uint32_t count() const { return static_cast<uint32_t>(held.size() + handedOver.size()); }
        // The n-th object of the kind; n below count().
        T* at(uint32_t n) const
        {
            if (handedOver.empty())
                return &held[n];
            const auto next = std::lower_bound(handedOver.begin(), handedOver.end(), n,
                                               [](const std::pair<uint32_t, T*>& e, uint32_t i) { return e.first < i; });
            if (next != handedOver.end() && next->first == n)
                return next->second;
            return &held[n - static_cast<uint32_t>(next - handedOver.begin())];
        }
    };

    template <class T>
    Kind<T>& kind()
    {
        return std::get<Kind<T>>(m_kinds);
    }
    template <class T>
    const Kind<T>& kind() const
    {
        return std::get<Kind<T>>(m_kinds);
    }
    template <class T>
    bool handOverToKind(CSetupObjectBase* object);
    // The n-th object of kind T; n at or beyond its count throws
    // std::runtime_error(text).
    template <class T>
    T* kindAt(uint32_t n, const char* text) const;

    std::tuple<Kind<CSetupObjectDigitalInput>, Kind<CSetupObjectAnalogInput>, Kind<CSetupObjectCounterInput>,
               Kind<CSetupObjectDigitalOutput>, Kind<CSetupObjectAnalogOutput>>
        m_kinds;
    // Every object in the order added, as its kind (the top bits) and its
    // position in its kind's list; an object of no known kind as kNoKind and
    // its position in m_handedOver. Four bytes an object, not a pointer.
    static constexpr uint32_t kKindShift = 29;
    static constexpr uint32_t kPositionMask = (1u << kKindShift) - 1;
    static constexpr uint32_t kNoKind = 7;
    static uint32_t entry(uint32_t kind, uint32_t position) { return kind << kKindShift | position; }
    std::deque<uint32_t> m_all;
    // The objects handed over by addObject, in the order added.
    std::vector<std::unique_ptr<CSetupObjectBase>> m_handedOver;
};

template <class T, class... Args>
T& CSetupObjects::emplaceObject(Args&&... args)
{
    Kind<T>& list = kind<T>();
    const uint32_t index = list.count();
    T& object = list.held.emplace_back(std::forward<Args>(args)...);
    try {
        m_all.push_back(entry(object.getType(), index));
    } catch (...) {
        list.held.pop_back();
        throw;
    }
    object.m_index = index;
    return object;
}
