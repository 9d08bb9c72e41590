/*
 * Fills a table of libmosquitto function pointers and initialises the library through it;
 * g_mosquitto holds the table that sessions share.
 */
#include "sparkplug/MosquittoLibrary.h"

#include <stdexcept>

#include "system/SharedLibrary.h"

namespace Gateway::Sparkplug {

namespace {

System::LoadedOnce<MosquittoLibrary> g_mosquitto(&LoadMosquitto, kMosquittoFile);

} // namespace

MosquittoLibrary LoadMosquitto(const std::string& file)
{
    const System::SharedLibrary shared(file, "the MQTT library", "libmosquitto1");
    MosquittoLibrary library;
// The list that declares the members also drives their lookup, so a function added to
// KAVEX_MOSQUITTO_FUNCTIONS needs no second entry here.
#define KAVEX_MOSQUITTO_RESOLVE(name) shared.Resolve(library.name, #name);
    KAVEX_MOSQUITTO_FUNCTIONS(KAVEX_MOSQUITTO_RESOLVE)
#undef KAVEX_MOSQUITTO_RESOLVE
    const int rc = library.mosquitto_lib_init();
    if (rc != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("cannot initialise the MQTT library " + file + ": " + library.mosquitto_strerror(rc));
    return library;
}

const MosquittoLibrary& Mosquitto() { return g_mosquitto.Get(); }

std::string SetMosquittoFile(std::string file) { return g_mosquitto.SetFile(std::move(file)); }

} // namespace Gateway::Sparkplug
