#pragma once
// The queues of retranslation messages: one first-in-first-out queue per
// target, created by the first push to that target and kept for the life of
// the translator. Push, Pop and HasData may be called from any thread.
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "core/retranslation/Data.h"
#include "object/model/LoggerFwd.h"

namespace Retranslation2 {

class Translator {
public:
    // Messages one target may have waiting. A target that never pops (a
    // protocol that takes no part in retranslation, or a source that stopped
    // asking) and a peer that sends faster than the core answers cannot grow
    // a queue beyond this; further messages are dropped with a warning.
    static constexpr std::size_t MaxQueueLength = 256;

    Translator();
    ~Translator();
    Translator(const Translator&) = delete;
    Translator& operator=(const Translator&) = delete;

    void SetLogger(const log4cxx::LoggerPtr& logger);
    log4cxx::LoggerPtr GetLogger() const;

    // Appends the message to the target's queue and takes it over. A null
    // message throws std::invalid_argument and queues nothing; a message for a
    // full queue is destroyed with a warning line.
    void Push(Target target, std::unique_ptr<Data> message);
    // Removes and answers the oldest message of the target. Throws
    // std::runtime_error "target not found" when nothing was ever pushed to
    // the target, "no translatable data" when its queue is empty.
    std::unique_ptr<Data> Pop(Target target);
    // True when the target has a queue holding at least one message.
    bool HasData(Target target) const;

private:
    mutable std::recursive_mutex m_lock;
    std::map<Target, std::deque<std::unique_ptr<Data>>> m_queues;
    log4cxx::LoggerPtr m_logger;
};

} // namespace Retranslation2
