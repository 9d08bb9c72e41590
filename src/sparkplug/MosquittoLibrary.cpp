#include "sparkplug/MosquittoLibrary.h"

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <dlfcn.h>

namespace Gateway::Sparkplug {

namespace {

std::string MosquittoLoadError(const std::string& file)
{
    const char* reason = ::dlerror();
    return "cannot load the MQTT library " + file + " (package libmosquitto1): " +
           (reason != nullptr ? reason : "unknown error");
}

struct LoadedMosquitto {
    std::optional<MosquittoLibrary> library;
    std::string error;
};

// The file the sessions load and every load made so far (one per file,
// whether it worked or not), under one lock.
std::mutex g_mosquittoLock;
std::string g_mosquittoFile = kMosquittoFile;
std::map<std::string, LoadedMosquitto> g_mosquittoLoaded;

} // namespace

MosquittoLibrary LoadMosquitto(const std::string& file)
{
    ::dlerror();
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        throw std::runtime_error(MosquittoLoadError(file));
    MosquittoLibrary library;
    // A symbol is looked up by its name in <mosquitto.h>; its type is the
    // declaration's.
#define KAVEX_MOSQUITTO_RESOLVE(name)                                                    \
    library.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));          \
    if (library.name == nullptr) {                                                       \
        const std::string error = MosquittoLoadError(file);                                       \
        ::dlclose(handle);                                                               \
        throw std::runtime_error(error);                                                 \
    }
    KAVEX_MOSQUITTO_FUNCTIONS(KAVEX_MOSQUITTO_RESOLVE)
#undef KAVEX_MOSQUITTO_RESOLVE
    const int rc = library.mosquitto_lib_init();
    if (rc != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("cannot initialise the MQTT library " + file + ": " + library.mosquitto_strerror(rc));
    return library;
}

const MosquittoLibrary& Mosquitto()
{
    std::lock_guard<std::mutex> hold(g_mosquittoLock);
    auto [entry, fresh] = g_mosquittoLoaded.try_emplace(g_mosquittoFile);
    LoadedMosquitto& loaded = entry->second;
    if (fresh) {
        try {
            loaded.library = LoadMosquitto(g_mosquittoFile);
        } catch (const std::exception& e) {
            loaded.error = e.what();
        }
    }
    if (!loaded.library)
        throw std::runtime_error(loaded.error);
    return *loaded.library;
}

std::string SetMosquittoFile(std::string file)
{
    std::lock_guard<std::mutex> hold(g_mosquittoLock);
    std::swap(g_mosquittoFile, file);
    return file;
}

} // namespace Gateway::Sparkplug
