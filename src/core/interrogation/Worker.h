#pragma once
// A record holder that works on a shared progress record and tells its
// listeners when the record is finished (completed or given up).
#include <memory>
#include <mutex>

#include <boost/signals2/signal.hpp>

#include "core/interrogation/State.h"

namespace Gateway::Interrogation {

class Worker : public StateBase {
public:
    using Signal = boost::signals2::signal<void(std::shared_ptr<StateBase>&)>;

    // A Worker on a new record of its own (Uninitialized).
    Worker();
    // A Worker on a record it shares with others.
    explicit Worker(std::shared_ptr<StateBase> state);
    ~Worker() override;

    int GetStatus() const override;
    boost::posix_time::ptime GetStartTime() const override;
    boost::posix_time::ptime GetFinishTime() const override;
    void Start(const boost::posix_time::ptime& t) override;
    // Completes the record, then tells the listeners.
    void Complete(const boost::posix_time::ptime& t) override;
    void SetStatus(int status) override;
    // Writes the record.
    void ToStream(std::ostream& out) const override;

    // Status Timeout (the finish time stays), then tells the listeners.
    void MarkTimeout();
    // Adds a listener at the back of the completion signal.
    template <class Slot>
    boost::signals2::connection Connect(const Slot& slot)
    {
        return m_finished.connect(slot);
    }
    // Tells this Worker's listeners about another record (a follower repeats
    // the signal of the Worker it follows).
    void Notify(std::shared_ptr<StateBase>& state);

protected:
    // Listeners are told after this Worker's lock is released, so a listener
    // may take the locks of other records in any order without deadlock.
    void EmitFinished();
    // The record this Worker works on.
    std::shared_ptr<StateBase> SharedState() const { return m_state; }
    mutable std::recursive_mutex m_mutex;

private:
    std::shared_ptr<StateBase> m_state;
    Signal m_finished;
};

} // namespace Gateway::Interrogation
