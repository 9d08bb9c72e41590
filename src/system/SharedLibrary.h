#pragma once
// Shared objects loaded when the plant first needs them rather than when the
// program starts: a gateway that serves no web page, no TLS port and no edge
// node never maps the web server's library, GnuTLS and the libraries they
// bring, nor MQTT. Each library is a table of function pointers, one member
// a function, named and typed as the library's own header declares it; the
// header still gives the types and constants.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace Gateway::System {

// A shared object opened with dlopen. It stays loaded for the rest of the
// process: the function pointers taken from it are kept in tables.
class SharedLibrary {
public:
    // Opens `file` (a soname the loader looks up, or a path). `what` names
    // it in errors ("the MQTT library"), with the Debian package that
    // installs it. Throws std::runtime_error
    // "cannot load <what> <file> (package <package>): <reason>".
    SharedLibrary(std::string file, std::string what, std::string package);

    // The function `name` into `function`; throws as the constructor does
    // when the object has no such symbol.
    template <typename Function>
    void Resolve(Function& function, const char* name) const
    {
        function = reinterpret_cast<Function>(Symbol(name));
    }

private:
    void* Symbol(const char* name) const;
    std::string Failure() const;

    void* m_handle = nullptr;
    std::string m_file, m_what, m_package;
};

// A library table loaded by the first Get, once per file, from whatever
// thread. A load that failed is not tried again: every later Get throws its
// error again (a plant whose library is missing stays without the feature
// rather than retrying). SetFile is a test seam: the file the next Get
// loads, to see a missing or wrong library refused.
template <typename Library>
class LoadedOnce {
public:
    using Loader = Library (*)(const std::string& file);

    LoadedOnce(Loader loader, std::string file) : m_loader(loader), m_file(std::move(file)) {}

    const Library& Get()
    {
        // A loaded library is taken without the lock: its table never
        // changes once it is made.
        if (const Library* ready = m_ready.load(std::memory_order_acquire))
            return *ready;
        std::lock_guard<std::mutex> hold(m_lock);
        auto [entry, fresh] = m_loaded.try_emplace(m_file);
        Loaded& loaded = entry->second;
        if (fresh) {
            try {
                loaded.library = m_loader(m_file);
            } catch (const std::exception& e) {
                loaded.error = e.what();
            }
        }
        if (!loaded.library)
            throw std::runtime_error(loaded.error);
        m_ready.store(&*loaded.library, std::memory_order_release);
        return *loaded.library;
    }

    // Returns the file named before.
    std::string SetFile(std::string file)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        std::swap(m_file, file);
        m_ready.store(nullptr, std::memory_order_release);
        return file;
    }

private:
    struct Loaded {
        std::optional<Library> library;
        std::string error;
    };
    const Loader m_loader;
    std::mutex m_lock;
    std::string m_file;
    std::map<std::string, Loaded> m_loaded;  // nodes stay put: m_ready points into one
    std::atomic<const Library*> m_ready{nullptr};  // the current file's, once loaded
};

} // namespace Gateway::System
