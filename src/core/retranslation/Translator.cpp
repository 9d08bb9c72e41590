/*
 * Passes messages between endpoints through one queue per target, with a single mutex guarding the
 * queues and the logger. Push hands ownership to the queue and wakes the step schedule; Pop hands
 * it on to the caller. Pop never waits, so consumers ask HasData first or handle the exception.
 */
#include "core/retranslation/Translator.h"

#include <stdexcept>

#include <log4cxx/logger.h>

#include "protocol/StepSchedule.h"

namespace Retranslation2 {

Translator::Translator() = default;
Translator::~Translator() = default;

void Translator::SetLogger(const log4cxx::LoggerPtr& logger)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_logger = logger;
}

log4cxx::LoggerPtr Translator::GetLogger() const
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_logger;
}

void Translator::Push(Target target, std::unique_ptr<Data> message)
{
    if (!message)
        throw std::invalid_argument("no retranslation message to push");
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // Logged before the move below, after which message is null.
    if (m_logger && m_logger->isDebugEnabled())
        LOG4CXX_DEBUG(m_logger, "From " << message->GetSource() << " to " << target << ", " << *message);
    auto& queue = m_queues[target];
    // With 256 waiting, the next message is dropped and the older ones keep their places.
    if (queue.size() >= MaxQueueLength) {
        if (m_logger)
            LOG4CXX_WARN(m_logger, "Queue of " << target << " full, dropped: " << *message);
        return;
    }
    queue.push_back(std::move(message));
    // The target's channel may sleep until its next deadline: it takes the
    // message at its next step.
    StepSchedule::DueNow();
}

std::unique_ptr<Data> Translator::Pop(Target target)
{
    // The lock is not held between HasData and Pop, so a second consumer of the same target could
    // empty the queue in between.
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const auto found = m_queues.find(target);
    if (found == m_queues.end())
        throw std::runtime_error("target not found");
    auto& queue = found->second;
    if (queue.empty())
        throw std::runtime_error("no translatable data");
    std::unique_ptr<Data> message = std::move(queue.front());
    queue.pop_front();
    return message;
}

bool Translator::HasData(Target target) const
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const auto found = m_queues.find(target);
    return found != m_queues.end() && !found->second.empty();
}

} // namespace Retranslation2
