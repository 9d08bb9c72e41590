#include "setup/model/ClearLedsCommands.h"

#include <algorithm>

void ClearLedsCommands::add(uint32_t doIndex)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_doIndexes.push_back(doIndex);
}

bool ClearLedsCommands::contains(uint32_t doIndex) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::find(m_doIndexes.begin(), m_doIndexes.end(), doIndex) != m_doIndexes.end();
}

void ClearLedsCommands::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_doIndexes.clear();
}

void ClearLedsCommands::setCallback(std::shared_ptr<libcpp::Functor> callback)
{
    std::shared_ptr<libcpp::Functor> previous;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        previous.swap(m_callback);
        m_callback = std::move(callback);
    }
    // previous is released here, outside the lock; a running call holds its
    // own reference and keeps the old callback alive until it returns.
}

void ClearLedsCommands::invokeCallback()
{
    std::shared_ptr<libcpp::Functor> callback;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        callback = m_callback;
    }
    if (callback)
        (*callback)();
}

ClearLedsCommands& getClearLedsCommands()
{
    static ClearLedsCommands instance;
    return instance;
}
