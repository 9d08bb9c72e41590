#pragma once
// The record of one whole general interrogation, with one Worker per
// subdevice; it completes itself once no subdevice is still in progress.
#include <deque>
#include <memory>
#include <vector>

#include "core/interrogation/Worker.h"

namespace Gateway::Interrogation {

class General : public Worker, public std::enable_shared_from_this<General> {
public:
    General();
    // Cuts the connections to the subdevices' signals, so a subdevice that
    // outlives this General never calls it.
    ~General() override;

    // A new subdevice record, in progress since this General's start.
    std::shared_ptr<Worker> AddSubdevice();
    // A Worker that shares this General's record and repeats its signal for
    // as long as the follower lives.
    std::shared_ptr<Worker> CreateFollower();
    // Completion check, run when a subdevice finishes: with no subdevice in
    // progress the General, while in progress, completes now. It completes at most once this way,
    // also when subdevices finish at the same moment on several threads.
    void OnSubdeviceFinished();
    // The own record, ", subdevices: " and the count, then "[ " record " ]"
    // for each subdevice.
    void ToStream(std::ostream& out) const override;

private:
    std::deque<std::shared_ptr<Worker>> m_subdevices;
    std::vector<boost::signals2::scoped_connection> m_subdeviceConnections;
    bool m_completedBySubdevices = false;
};

} // namespace Gateway::Interrogation
