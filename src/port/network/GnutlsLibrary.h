#pragma once
// GnuTLS, loaded when the first TLS port is set up or the web page first
// checks a digest, rather than when the program starts: a plant without
// TLS and without a web page never maps it, nor the eight libraries it
// brings (some 2.3 MB resident). <gnutls/gnutls.h> still gives the types
// and constants; the functions are resolved by name, once.
#include <string>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace Gateway::Port::Network {

// Every GnuTLS function the gateway calls (gnutls_transport_set_int is a
// macro over gnutls_transport_set_int2).
#define KAVEX_GNUTLS_FUNCTIONS(X)                                                                                   \
    X(gnutls_alert_get) X(gnutls_alert_get_name) X(gnutls_alert_send) X(gnutls_bye)                                \
    X(gnutls_certificate_allocate_credentials) X(gnutls_certificate_free_credentials)                              \
    X(gnutls_certificate_get_crt_raw) X(gnutls_certificate_get_peers) X(gnutls_certificate_server_set_request)     \
    X(gnutls_certificate_set_verify_function) X(gnutls_certificate_set_x509_crl_file)                              \
    X(gnutls_certificate_set_x509_key_file2) X(gnutls_certificate_set_x509_trust_dir)                              \
    X(gnutls_certificate_set_x509_trust_file) X(gnutls_certificate_verification_status_print)                      \
    X(gnutls_certificate_verify_peers2) X(gnutls_cipher_get) X(gnutls_cipher_get_name) X(gnutls_credentials_set)   \
    X(gnutls_deinit) X(gnutls_error_is_fatal) X(gnutls_fingerprint) X(gnutls_global_set_time_function)             \
    X(gnutls_handshake) X(gnutls_hash_fast) X(gnutls_hmac_fast) X(gnutls_init) X(gnutls_memset) X(gnutls_priority_deinit)              \
    X(gnutls_priority_init) X(gnutls_priority_set) X(gnutls_protocol_get_name) X(gnutls_protocol_get_version)      \
    X(gnutls_record_check_pending) X(gnutls_record_get_direction) X(gnutls_record_recv) X(gnutls_record_send)      \
    X(gnutls_rehandshake) X(gnutls_session_get_data2) X(gnutls_session_get_ptr) X(gnutls_session_is_resumed)       \
    X(gnutls_session_key_update) X(gnutls_session_set_data) X(gnutls_session_set_ptr)                              \
    X(gnutls_session_ticket_enable_server) X(gnutls_session_ticket_key_generate) X(gnutls_strerror)                \
    X(gnutls_transport_set_int2) X(gnutls_x509_crt_check_hostname2) X(gnutls_x509_crt_deinit)                      \
    X(gnutls_x509_crt_get_dn3) X(gnutls_x509_crt_get_dn_by_oid) X(gnutls_x509_crt_get_expiration_time)             \
    X(gnutls_x509_crt_import) X(gnutls_x509_crt_init)

struct GnutlsLibrary {
#define KAVEX_GNUTLS_MEMBER(name) decltype(&::name) name = nullptr;
    KAVEX_GNUTLS_FUNCTIONS(KAVEX_GNUTLS_MEMBER)
#undef KAVEX_GNUTLS_MEMBER
    // The library's deallocator, a variable of the library's rather than a
    // function: what it holds when the library is loaded.
    gnutls_free_function gnutls_free = nullptr;
};

// The shared object Debian's libgnutls30 installs under its soname.
inline constexpr const char* kGnutlsFile = "libgnutls.so.30";

// Opens the shared object `file` and resolves every member of
// GnutlsLibrary. Throws std::runtime_error saying what could not be loaded.
GnutlsLibrary LoadGnutls(const std::string& file);

// The library TLS and the web page's digests use: loaded by the first call,
// once, from whatever thread; a failed load is not tried again and every
// later call throws its error again.
const GnutlsLibrary& Gnutls();

// Test seam: the file Gnutls() loads (kGnutlsFile unless a test names
// another); returns the file named before.
std::string SetGnutlsFile(std::string file);

} // namespace Gateway::Port::Network
