/*
 * Opens a shared object and looks up its symbols, turning a loader failure into a
 * std::runtime_error that names the file and its package. No dlclose follows, so resolved pointers
 * stay valid.
 */
#include "system/SharedLibrary.h"

#include <dlfcn.h>

namespace Gateway::System {

SharedLibrary::SharedLibrary(std::string file, std::string what, std::string package)
    : m_file(std::move(file)), m_what(std::move(what)), m_package(std::move(package))
{
    ::dlerror();
    // RTLD_LOCAL: the library's symbols serve only the pointers taken here.
    m_handle = ::dlopen(m_file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr)
        throw std::runtime_error(Failure());
}

void* SharedLibrary::Symbol(const char* name) const
{
    ::dlerror();
    void* symbol = ::dlsym(m_handle, name);
    if (symbol == nullptr)
        throw std::runtime_error(Failure());
    return symbol;
}

std::string SharedLibrary::Failure() const
{
    // dlerror clears its message once it has handed it out, so it is read a single time.
    const char* reason = ::dlerror();
    return "cannot load " + m_what + " " + m_file + " (package " + m_package +
           "): " + (reason != nullptr ? reason : "unknown error");
}

} // namespace Gateway::System
