#pragma once
// The mutex of the support library. One class plays two roles:
//  - an owner, made with Lock() or Lock(bool recursive), creates and owns a
//    POSIX mutex;
//  - a holder, made from another Lock, locks that Lock's mutex for its own
//    lifetime and unlocks it in its destructor.
// The usual pattern is a local holder made from the object's lock member as
// the first statement of a member function:
//     libcpp::Lock hold(m_lock);
#include <pthread.h>
#include <stdexcept>
#include <string>

namespace libcpp {

class Lock {
public:
    // Raised for every failed POSIX call of a constructor; the Lock is then
    // not constructed and nothing stays locked.
    class LockFail : public std::runtime_error {
    public:
        explicit LockFail(const std::string& text) : std::runtime_error(text) {}
    };

    // Owner of a plain (non-recursive) mutex with default attributes.
    Lock();
    // Owner; true gives a recursive mutex (the same thread may lock it again
    // and must unlock it as often), false the same as Lock().
    explicit Lock(bool recursive);
    // Holders: lock the other Lock's mutex (waiting until it is free) and
    // keep it locked until this object is destroyed. Never a copy.
    Lock(Lock& other);
    Lock(const Lock& other);
    ~Lock();

    Lock& operator=(const Lock&) = delete;

    // The POSIX mutex this Lock works on (its own for an owner, the held
    // one for a holder), for waiting on a condition variable with it.
    pthread_mutex_t* NativeHandle() const { return m_mutex; }

private:
    enum Kind : int { Owner = 12, Holder = 13, TryHold = 14 };

    void Hold(pthread_mutex_t* mutex);

    int m_kind;
    pthread_mutex_t* m_mutex;
    pthread_mutex_t m_ownMutex;
};

} // namespace libcpp
