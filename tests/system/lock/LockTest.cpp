#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "system/lock/Lock.h"

using libcpp::Lock;

namespace {

// Tries the mutex from another thread: EBUSY while someone holds it.
int TryFromOtherThread(const Lock& lock)
{
    return std::async(std::launch::async, [&lock] {
        pthread_mutex_t* m = lock.NativeHandle();
        const int rc = pthread_mutex_trylock(m);
        if (rc == 0)
            pthread_mutex_unlock(m);
        return rc;
    }).get();
}

} // namespace

// Lock() and Lock(false) are plain mutexes: a second lock by the holding
// thread is refused; Lock(true) lets the holder lock again.
TEST(Lock, PlainAndRecursiveOwners)
{
    Lock plain, plainFalse(false), recursive(true);
    const struct {
        const char* name;
        Lock& lock;
        int relockByHolder;
    } cases[] = {{"Lock()", plain, EBUSY}, {"Lock(false)", plainFalse, EBUSY}, {"Lock(true)", recursive, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lock hold(c.lock);
        const int rc = pthread_mutex_trylock(c.lock.NativeHandle());
        EXPECT_EQ(rc, c.relockByHolder);
        if (rc == 0)
            pthread_mutex_unlock(c.lock.NativeHandle());
    }
}

// Nested holders on a recursive owner: the mutex is free again only after
// both are gone. A holder made from a const reference holds the same mutex.
TEST(Lock, HoldersLockUntilDestroyed)
{
    Lock recursive(true);
    {
        Lock outer(recursive);
        {
            const Lock& asConst = recursive;
            Lock inner(asConst);
            EXPECT_EQ(inner.NativeHandle(), recursive.NativeHandle());
            EXPECT_EQ(TryFromOtherThread(recursive), EBUSY);
        }
        EXPECT_EQ(TryFromOtherThread(recursive), EBUSY);
    }
    EXPECT_EQ(TryFromOtherThread(recursive), 0);

    Lock plain;
    try {
        Lock hold(plain);
        throw std::runtime_error("leaving the scope");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(TryFromOtherThread(plain), 0);
}
