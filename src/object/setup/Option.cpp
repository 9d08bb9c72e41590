/*
 * Loads an option in two tries: a child element named like the option, then the "p" elements.
 * HandleEvent calls Load, which runs the typed DoLoad under the lock. Lookups report failure by
 * exception, so each catch leads on to the next try and finally to keeping the current value.
 */
#include "object/setup/Option.h"

#include <mutex>
#include <sstream>

#include <log4cxx/logger.h>

#include "object/model/Core.h"

namespace Gateway::Setup {

Option::Option(Gateway::Object::Core* owner) : BaseObject(owner) {}

void Option::HandleEvent(const int32_t& event)
{
    if (event == Gateway::Object::SetupLoadedEvent)
        Load();
}

void Option::Load()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    DoLoad();
}

template <class T>
void TOption<T>::DoLoad()
{
    // Load already holds this mutex when it calls DoLoad, so it has to be recursive.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    Gateway::Object::Core* owner = GetParent();
    const SetupNode& setup = owner->GetSetup();
    const log4cxx::LoggerPtr& logger = owner->GetLogger();
    const std::string& name = GetName();

    try {
        // For bool, an element that is present but has no text gives false and ends the load here.
        m_value = setup.GetChild(name.c_str()).template GetText<T>();
        LOG4CXX_INFO(logger, "Option: '" << name << "' -> '" << m_value << "'");
        return;
    } catch (const std::exception&) {
    }

    try {
        int pos = 0;
        for (;;) {
            // Advances pos and throws once no "p" is left, which is how the endless loop stops.
            SetupNode p = setup.GetChild("p", &pos);
            if (name != p.GetAttribute("n"))
                continue;
            m_value = p.template GetAttribute<T>("v");
            LOG4CXX_INFO(logger, "Option: '" << name << "'' -> '" << m_value << "'");
            return;
        }
    } catch (const std::exception&) {
    }

    // An option left out takes its default: nothing an operator needs.
    LOG4CXX_DEBUG(logger, "Option: '" << name << "'' -> '" << m_value << "' (default)");
}

template class TOption<bool>;

Bool::Bool(Gateway::Object::Core* owner, const std::string& name, bool defaultValue, bool loadNow)
    : TOption<bool>(owner, name, defaultValue, loadNow)
{
}

const char* Bool::TypeName() const
{
    return "bool";
}

} // namespace Gateway::Setup
