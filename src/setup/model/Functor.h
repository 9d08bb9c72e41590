#pragma once
// A callable object without arguments and result, and its form that calls a
// member operation of an object.
namespace libcpp {

class Functor {
public:
    virtual ~Functor() = default;
    virtual void operator()() = 0;
};

// Calls (object->*method)(). Does not own the object.
template <class T>
class SpecFunctor : public Functor {
public:
    SpecFunctor(T* object, void (T::*method)()) : m_object(object), m_method(method) {}
    void operator()() override { (m_object->*m_method)(); }

private:
    T* m_object;
    void (T::*m_method)();
};

} // namespace libcpp
