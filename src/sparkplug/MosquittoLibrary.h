#pragma once
// libmosquitto, loaded when the first MQTT session is made rather than when
// the program starts: a gateway without an edge node never maps it, nor the
// TLS libraries it brings with it. <mosquitto.h> still gives the types and
// constants; the functions the session calls are resolved by name, once.
#include <string>

#include <mosquitto.h>

namespace Gateway::Sparkplug {

// Every libmosquitto function the MQTT session calls.
#define KAVEX_MOSQUITTO_FUNCTIONS(X)                                                                         \
    X(mosquitto_lib_init) X(mosquitto_new) X(mosquitto_reinitialise) X(mosquitto_destroy)                    \
    X(mosquitto_int_option) X(mosquitto_connect_callback_set) X(mosquitto_disconnect_callback_set)           \
    X(mosquitto_message_callback_set) X(mosquitto_publish_callback_set) X(mosquitto_username_pw_set)         \
    X(mosquitto_tls_set) X(mosquitto_will_set) X(mosquitto_connect_async) X(mosquitto_disconnect)            \
    X(mosquitto_socket) X(mosquitto_want_write) X(mosquitto_loop_read) X(mosquitto_loop_write)               \
    X(mosquitto_loop_misc) X(mosquitto_publish) X(mosquitto_subscribe) X(mosquitto_strerror)                 \
    X(mosquitto_connack_string) X(mosquitto_disconnect_v5) X(mosquitto_log_callback_set)

struct MosquittoLibrary {
#define KAVEX_MOSQUITTO_MEMBER(name) decltype(&::name) name = nullptr;
    KAVEX_MOSQUITTO_FUNCTIONS(KAVEX_MOSQUITTO_MEMBER)
#undef KAVEX_MOSQUITTO_MEMBER
};

// The shared object Debian's libmosquitto1 installs under its soname.
inline constexpr const char* kMosquittoFile = "libmosquitto.so.1";

// Opens the shared object `file` (a soname the loader looks up, or a path),
// resolves every function of MosquittoLibrary and initialises the library.
// Throws std::runtime_error saying what could not be loaded. A library
// loaded stays loaded for the rest of the process.
MosquittoLibrary LoadMosquitto(const std::string& file);

// The library the MQTT sessions use: loaded by the first call, once, from
// whatever thread; a load that failed is not tried again, and every later
// call throws its error again.
const MosquittoLibrary& Mosquitto();

// Test seam: the file Mosquitto() loads (kMosquittoFile unless a test names
// another, a missing one to see a session fail). Each file is loaded at
// most once; returns the file named before.
std::string SetMosquittoFile(std::string file);

} // namespace Gateway::Sparkplug
