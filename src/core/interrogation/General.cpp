#include "core/interrogation/General.h"

#include <ostream>

#include "core/CoreSupport.h"

namespace Gateway::Interrogation {

General::General() = default;

General::~General() = default;

std::shared_ptr<Worker> General::AddSubdevice()
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    auto subdevice = std::make_shared<Worker>();
    subdevice->Start(GetStartTime());
    m_subdevices.push_back(subdevice);
    // A subdevice in progress again: the next time none is, the General completes.
    m_completedBySubdevices = false;
    Signal::slot_type slot([this](std::shared_ptr<StateBase>&) { OnSubdeviceFinished(); });
    // Held by a shared pointer, the General is also kept alive while its slot
    // runs; the scoped connection cuts the slot when the General goes.
    const std::weak_ptr<General> self = weak_from_this();
    if (!self.expired())
        slot.track_foreign(self);
    m_subdeviceConnections.emplace_back(subdevice->Connect(slot));
    return subdevice;
}

std::shared_ptr<Worker> General::CreateFollower()
{
    std::shared_ptr<Worker> follower;
    {
        std::lock_guard<std::recursive_mutex> g(m_mutex);
        // The follower works on this General's own record.
        follower = std::make_shared<Worker>(SharedState());
    }
    Worker* const raw = follower.get();
    Signal::slot_type slot([raw](std::shared_ptr<StateBase>& state) { raw->Notify(state); });
    // The slot lives only as long as the follower: a destroyed follower is
    // never called.
    slot.track_foreign(std::weak_ptr<Worker>(follower));
    Connect(slot);
    return follower;
}

void General::OnSubdeviceFinished()
{
    {
        std::lock_guard<std::recursive_mutex> g(m_mutex);
        // One given up already (its bound passed) stays so.
        if (m_completedBySubdevices || GetStatus() != InProgress)
            return;
        for (const auto& subdevice : m_subdevices)
            if (subdevice->GetStatus() == InProgress)
                return;
        m_completedBySubdevices = true;
    }
    Complete(Gateway::Core::NowUtc());
}

void General::ToStream(std::ostream& out) const
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    Worker::ToStream(out);
    out << ", subdevices: " << m_subdevices.size();
    for (const auto& subdevice : m_subdevices)
        out << "[ " << *subdevice << " ]";
}

} // namespace Gateway::Interrogation
