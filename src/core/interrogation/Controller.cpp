/*
 * Keeps one current General under a mutex and hands it out as a shared pointer, so a caller's
 * record outlives its replacement by Start.
 */
#include "core/interrogation/Controller.h"

#include <ostream>

#include "core/CoreSupport.h"
#include "core/interrogation/General.h"

namespace Gateway::Interrogation {

Controller::Controller() : m_current(std::make_shared<General>()) {}

Controller::~Controller() = default;

std::shared_ptr<General> Controller::Start()
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    // Check and replacement share one lock, so simultaneous callers cannot each start an
    // interrogation.
    if (m_current->GetStatus() != InProgress) {
        m_current = std::make_shared<General>();
        m_current->Start(Gateway::Core::NowUtc());
    }
    return m_current;
}

std::shared_ptr<General> Controller::GetCurrent() const
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    return m_current;
}

void Controller::ToStream(std::ostream& out) const
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    out << *m_current;
}

} // namespace Gateway::Interrogation
