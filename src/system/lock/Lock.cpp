#include "system/lock/Lock.h"

#include <cstring>
#include <log4cxx/logger.h>

namespace libcpp {
namespace {

// Fetched once and kept for the life of the process.
const log4cxx::LoggerPtr& LockLogger()
{
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("libcpp::Lock");
    return logger;
}

// "<text><code> <system text of code>", the code being the POSIX call's result.
std::string FailText(const char* text, int code)
{
    return std::string(text) + std::to_string(code) + " " + std::strerror(code);
}

} // namespace

Lock::Lock() : Lock(false) {}

Lock::Lock(bool recursive) : m_kind(Owner), m_mutex(&m_ownMutex)
{
    int rc = 0;
    if (recursive) {
        pthread_mutexattr_t attr;
        rc = pthread_mutexattr_init(&attr);
        if (rc != 0)
            throw LockFail(FailText("Failed to initialize mutex", rc));
        rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        if (rc != 0) {
            pthread_mutexattr_destroy(&attr);
            throw LockFail(FailText("Failed to initialize mutex", rc));
        }
        rc = pthread_mutex_init(&m_ownMutex, &attr);
        pthread_mutexattr_destroy(&attr);
    } else {
        rc = pthread_mutex_init(&m_ownMutex, nullptr);
    }
    if (rc != 0)
        throw LockFail(FailText("Failed to initialize mutex", rc));
}

Lock::Lock(Lock& other) : m_kind(Holder), m_mutex(other.m_mutex) { Hold(m_mutex); }

Lock::Lock(const Lock& other) : m_kind(Holder), m_mutex(other.m_mutex) { Hold(m_mutex); }

void Lock::Hold(pthread_mutex_t* mutex)
{
    const int rc = pthread_mutex_lock(mutex);
    if (rc != 0)
        throw LockFail(FailText("Failed to lock mutex", rc));
}

Lock::~Lock()
{
    switch (m_kind) {
    case Holder:
        pthread_mutex_unlock(m_mutex);
        break;
    case Owner:
        pthread_mutex_destroy(&m_ownMutex);
        break;
    case TryHold:
        break;
    default:
        LOG4CXX_ERROR(LockLogger(), "~Lock() default");
        break;
    }
}

} // namespace libcpp
