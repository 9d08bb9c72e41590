#pragma once
// libmicrohttpd, loaded when the web server first starts rather than when
// the program starts: a plant without a web page never maps it, nor GnuTLS
// and the libraries that come with it. <microhttpd.h> still gives the types
// and constants; the functions are resolved by name, once.
#include <sys/socket.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include <microhttpd.h>

namespace Gateway::Web {

// Every libmicrohttpd function the web server calls.
#define KAVEX_MICROHTTPD_FUNCTIONS(X)                                                                          \
    X(MHD_add_response_header) X(MHD_basic_auth_get_username_password) X(MHD_create_response_from_buffer)     \
    X(MHD_create_response_from_buffer_with_free_callback) X(MHD_create_response_from_fd)                      \
    X(MHD_destroy_response) X(MHD_free) X(MHD_get_connection_info) X(MHD_get_connection_values)               \
    X(MHD_lookup_connection_value) X(MHD_queue_response) X(MHD_resume_connection) X(MHD_start_daemon)         \
    X(MHD_stop_daemon) X(MHD_suspend_connection)

struct MicrohttpdLibrary {
#define KAVEX_MICROHTTPD_MEMBER(name) decltype(&::name) name = nullptr;
    KAVEX_MICROHTTPD_FUNCTIONS(KAVEX_MICROHTTPD_MEMBER)
#undef KAVEX_MICROHTTPD_MEMBER
};

// The shared object Debian's libmicrohttpd12 installs under its soname.
inline constexpr const char* kMicrohttpdFile = "libmicrohttpd.so.12";

// Opens the shared object `file` and resolves every member of
// MicrohttpdLibrary. Throws std::runtime_error saying what could not be
// loaded.
MicrohttpdLibrary LoadMicrohttpd(const std::string& file);

// The library the web server uses: loaded by the first call, once, from
// whatever thread; a failed load is not tried again and every later call
// throws its error again.
const MicrohttpdLibrary& Microhttpd();

// Test seam: the file Microhttpd() loads (kMicrohttpdFile unless a test
// names another); returns the file named before.
std::string SetMicrohttpdFile(std::string file);

} // namespace Gateway::Web
