/*
 * Forms a tree in which events travel down and logger lookups travel up. By default an event
 * passes through a child Core's whole subtree before the next child gets it, and GetLogger climbs
 * owner by owner to the root. The setup, id and children share one recursive lock, held while
 * events run, so a handler may call back into its owner on the same thread.
 */
#include "object/model/Core.h"

#include <boost/ptr_container/exception.hpp>
#include <log4cxx/logger.h>

namespace Gateway::Object {

Core::Core() = default;

Core::Core(Core* owner) : BaseObject(owner) {}

Core::~Core()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    while (!m_children.empty()) {
        // The child leaves the deque before it is deleted, so a destructor that asks this owner
        // for its children does not meet a half-deleted entry.
        std::unique_ptr<BaseObject> child = std::move(m_children.front());
        m_children.pop_front();
        child.reset();
    }
}

void Core::HandleEvent(const int32_t& event)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // By index: a child may add children to this owner while it handles the event.
    for (std::size_t i = 0; i < m_children.size(); ++i)
        m_children[i]->SendEvent(event);
}

const SetupNode& Core::GetSetup() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_setup;
}

namespace {

log4cxx::LoggerPtr& OwnerlessLogger()
{
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Object");
    return logger;
}

} // namespace

log4cxx::LoggerPtr& Core::GetLogger()
{
    return GetParent() ? GetParent()->GetLogger() : OwnerlessLogger();
}

const log4cxx::LoggerPtr& Core::GetLogger() const
{
    // GetParent answers a non-const pointer even here; the cast selects the const overload.
    return GetParent() ? static_cast<const Core*>(GetParent())->GetLogger() : OwnerlessLogger();
}

void Core::AddChild(BaseObject* child)
{
    if (child == nullptr)
        throw boost::bad_pointer();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_children.emplace_back(child);
}

void Core::SetSetup(const SetupNode& node)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_setup = node;
    // After an element with id "A", one without an id leaves m_id at "A".
    if (const char* id = m_setup.getAttribute("id", 0))
        m_id = id;
    SendEvent(SetupLoadedEvent);
}

const char* Core::GetId() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_id ? m_id->c_str() : nullptr;
}

std::size_t Core::GetChildCount() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_children.size();
}

} // namespace Gateway::Object
