#pragma once
// Progress records of a general interrogation: one record per interrogation
// and per subdevice, each with a status, a start time and a finish time.
#include <cstdint>
#include <mutex>

#include <boost/date_time/posix_time/ptime.hpp>

#include "object/model/Core.h"

namespace Gateway::Interrogation {

enum Status : int32_t {
    Uninitialized = 1,  // record made, nothing started
    InProgress = 2,
    Timeout = 3,        // given up (Worker::MarkTimeout)
    Successful = 4,     // completed
    Canceled = 5,       // only through SetStatus
};

// The operations every record offers, whether it holds the data (State) or
// forwards to a shared one (Worker).
class StateBase : public Gateway::Object::Core {
public:
    virtual int GetStatus() const = 0;
    virtual boost::posix_time::ptime GetStartTime() const = 0;
    virtual boost::posix_time::ptime GetFinishTime() const = 0;
    // Start time = t, status InProgress.
    virtual void Start(const boost::posix_time::ptime& t) = 0;
    // Finish time = t, status Successful.
    virtual void Complete(const boost::posix_time::ptime& t) = 0;
    // Status only; the times stay.
    virtual void SetStatus(int status) = 0;
};

class State : public StateBase {
public:
    State();
    explicit State(int status);

    int GetStatus() const override;
    boost::posix_time::ptime GetStartTime() const override;
    boost::posix_time::ptime GetFinishTime() const override;
    void Start(const boost::posix_time::ptime& t) override;
    void Complete(const boost::posix_time::ptime& t) override;
    void SetStatus(int status) override;
    // "Uninitialized", "In progress, started @ <start>", "Timeout, started @
    // <start> finished @ <finish>", "Successful, took <s> sec @ <finish>" or
    // "Canceled, started @ <start> finished @ <finish>"; nothing for any other
    // status.
    void ToStream(std::ostream& out) const override;

private:
    int m_status;
    boost::posix_time::ptime m_start;
    boost::posix_time::ptime m_finish;
    mutable std::recursive_mutex m_mutex;
};

} // namespace Gateway::Interrogation
