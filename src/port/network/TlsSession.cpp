#include "port/network/TlsSession.h"

#include "port/network/SecretFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <vector>

#include "port/network/GnutlsLibrary.h"
#include "system/time/Clock.h"

namespace Gateway::Port::Network {

namespace {

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Hex digits only, lower case: "AB:cd:01" and "abcd01" compare equal.
std::string HexDigits(const std::string& text)
{
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return digits;
}

// A distinguished name's parts ("CN=x", "O=y"), blanks around the
// separators dropped; an escaped comma stays inside its part.
std::vector<std::string> NameParts(const std::string& name)
{
    std::vector<std::string> parts;
    std::string part;
    auto trim = [](std::string text) {
        const auto first = text.find_first_not_of(' ');
        if (first == std::string::npos)
            return std::string();
        text = text.substr(first, text.find_last_not_of(' ') - first + 1);
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            std::string key = text.substr(0, equals), value = text.substr(equals + 1);
            key.erase(key.find_last_not_of(' ') + 1);
            value.erase(0, value.find_first_not_of(' '));
            text = key + "=" + value;
        }
        return text;
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 1 < name.size()) {
            part += name[i];
            part += name[++i];
        } else if (name[i] == ',') {
            parts.push_back(trim(part));
            part.clear();
        } else {
            part += name[i];
        }
    }
    parts.push_back(trim(part));
    return parts;
}

// The same name, its parts in the written order or the reverse (openssl
// prints the most significant part first, RFC 4514 last).
bool SameName(const std::string& written, const std::string& subject)
{
    const std::vector<std::string> a = NameParts(written), b = NameParts(subject);
    return a.size() > 1 && (a == b || std::equal(a.begin(), a.end(), b.rbegin(), b.rend()));
}

std::string Datum(const gnutls_datum_t& datum)
{
    return std::string(reinterpret_cast<const char*>(datum.data), datum.size);
}

std::time_t WallNow() { return Gateway::System::Now().tv_sec; }

// Seconds of the monotonic clock: the rekey interval, which no step of the
// wall clock may shorten or stretch.
std::time_t MonotonicSeconds() { return Gateway::System::MonotonicTv().tv_sec; }

// GnuTLS reads the time through the process clock, as everything else
// does: the validity of certificates and revocation lists and the lifetime
// of sessions follow it.
time_t ClockTime(time_t* when)
{
    const time_t now = WallNow();
    if (when != nullptr)
        *when = now;
    return now;
}

struct Certificate {
    const GnutlsLibrary& tls;
    gnutls_x509_crt_t crt = nullptr;
    explicit Certificate(const GnutlsLibrary& library) : tls(library) { tls.gnutls_x509_crt_init(&crt); }
    ~Certificate() { tls.gnutls_x509_crt_deinit(crt); }
    bool Import(const gnutls_datum_t& der) { return tls.gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER) == 0; }
    std::string Subject() const
    {
        gnutls_datum_t dn{};
        if (tls.gnutls_x509_crt_get_dn3(crt, &dn, 0) != 0)
            return {};
        std::string text = Datum(dn);
        tls.gnutls_free(dn.data);
        return text;
    }
    std::string CommonName() const
    {
        char name[256] = {};
        size_t size = sizeof name - 1;
        if (tls.gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, name, &size) != 0)
            return {};
        return std::string(name, size);
    }
};

// The TLS library, loaded by the first context; a port whose library
// cannot be loaded is refused as any other fault of its TLS setup.
const GnutlsLibrary& TlsLibrary()
{
    try {
        return Gnutls();
    } catch (const std::runtime_error& e) {
        throw TlsSetupError(e.what());
    }
}

} // namespace

// --- Context ---

struct TlsContext::Impl {
    const GnutlsLibrary& tls = TlsLibrary();
    TlsSetup setup;
    bool server = false;
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_priority_t priority = nullptr;
    gnutls_datum_t ticketKey{};
    std::time_t ownExpiry = 0;
    std::time_t lastExpiryWarning = 0;
    bool expiryWarned = false;
    // A client's last session, offered to the server for resumption.
    std::mutex lastSessionLock;
    std::vector<uint8_t> lastSession;

    ~Impl()
    {
        if (ticketKey.data != nullptr) {
            tls.gnutls_memset(ticketKey.data, 0, ticketKey.size);
            tls.gnutls_free(ticketKey.data);
        }
        if (priority != nullptr)
            tls.gnutls_priority_deinit(priority);
        if (credentials != nullptr)
            tls.gnutls_certificate_free_credentials(credentials);
    }
};

struct TlsSession::Impl {
    explicit Impl(TlsContext::Impl* owner) : context(owner), tls(owner->tls) {}

    // Not owned: the socket manager ends a port's sessions before its context.
    TlsContext::Impl* const context;
    const GnutlsLibrary& tls;
    gnutls_session_t session = nullptr;
    std::string failReason;
    bool verified = false;
    bool established = false;
    // The last send returned Again: the same bytes come again, so no key
    // change may come between.
    bool sendAgain = false;
    std::time_t lastKeyChange = 0;
    // A TLS 1.2 renegotiation runs: our bytes wait until it is done.
    bool renegotiating = false;
    // The session ended because the peer refused or failed a renegotiation.
    bool renegotiationFailed = false;
    // The renegotiation waits for the socket to take its bytes.
    bool handshakeWantsWrite = false;

    ~Impl()
    {
        if (session == nullptr)
            return;
        if (!context->server && established) {
            gnutls_datum_t data{};
            if (tls.gnutls_session_get_data2(session, &data) == 0) {
                std::lock_guard<std::mutex> hold(context->lastSessionLock);
                context->lastSession.assign(data.data, data.data + data.size);
                tls.gnutls_free(data.data);
            }
        }
        tls.gnutls_deinit(session);
    }

    // The peer's certificate chain was verified against the authorities
    // and revocation lists; admits it by the allowed names, if any.
    int Verify()
    {
        unsigned int status = 0;
        const int result = tls.gnutls_certificate_verify_peers2(session, &status);
        if (result < 0) {
            failReason = std::string("certificate not verified: ") + tls.gnutls_strerror(result);
            return -1;
        }
        unsigned int count = 0;
        const gnutls_datum_t* chain = tls.gnutls_certificate_get_peers(session, &count);
        Certificate peer(tls);
        if (chain == nullptr || count == 0 || !peer.Import(chain[0])) {
            failReason = "no certificate";
            return -1;
        }
        const std::string subject = peer.Subject();
        if (status != 0) {
            gnutls_datum_t text{};
            std::string why = "not trusted";
            if (tls.gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
                why = Datum(text);
                tls.gnutls_free(text.data);
            }
            failReason = "certificate of " + subject + " refused: " + why;
            return -1;
        }
        const std::vector<std::string>& names = context->setup.peerNames;
        if (!names.empty() && !Admitted(peer, chain[0], subject)) {
            failReason = "certificate of " + subject + " is not one of the allowed peers";
            return -1;
        }
        verified = true;
        return 0;
    }

    bool Admitted(const Certificate& peer, const gnutls_datum_t& der, const std::string& subject) const
    {
        uint8_t digest[32];
        size_t size = sizeof digest;
        std::string fingerprint;
        if (tls.gnutls_fingerprint(GNUTLS_DIG_SHA256, &der, digest, &size) == 0) {
            static const char hex[] = "0123456789abcdef";
            for (size_t i = 0; i < size; ++i) {
                fingerprint += hex[digest[i] >> 4];
                fingerprint += hex[digest[i] & 0x0F];
            }
        }
        const std::string commonName = peer.CommonName();
        for (const std::string& name : context->setup.peerNames) {
            if (Lower(name.substr(0, 7)) == "sha256:") {
                if (!fingerprint.empty() && HexDigits(name.substr(7)) == fingerprint)
                    return true;
                continue;
            }
            if (name == subject || SameName(name, subject) || (!commonName.empty() && name == commonName))
                return true;
            if (tls.gnutls_x509_crt_check_hostname2(peer.crt, name.c_str(), GNUTLS_VERIFY_DO_NOT_ALLOW_WILDCARDS) != 0)
                return true;
        }
        return false;
    }

    TlsSession::Progress Drive()
    {
        const int result = tls.gnutls_handshake(session);
        if (result == GNUTLS_E_SUCCESS) {
            // A resumed session shows no certificate in its handshake: the
            // peer's certificate of the session it resumes is checked again
            // (a revocation or a changed list of peers since counts).
            if (!verified && tls.gnutls_session_is_resumed(session))
                Verify();
            if (!verified) {
                if (failReason.empty())
                    failReason = "no certificate";
                return Progress::Failed;
            }
            established = true;
            return Progress::Done;
        }
        if (result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED || !tls.gnutls_error_is_fatal(result))
            return tls.gnutls_record_get_direction(session) ? Progress::WantWrite : Progress::WantRead;
        if (failReason.empty()) {
            failReason = tls.gnutls_strerror(result);
            if (result == GNUTLS_E_FATAL_ALERT_RECEIVED)
                failReason += std::string(" (") +
                              tls.gnutls_alert_get_name(tls.gnutls_alert_get(session)) + ")";
        }
        return Progress::Failed;
    }

    void MaybeRekey()
    {
        const uint32_t minutes = context->setup.rekeyMinutes;
        if (minutes == 0 || sendAgain || renegotiating)
            return;
        const std::time_t now = MonotonicSeconds();
        if (now >= lastKeyChange && now - lastKeyChange < static_cast<std::time_t>(minutes) * 60)
            return;
        if (tls.gnutls_protocol_get_version(session) != GNUTLS_TLS1_3) {
            // TLS 1.2 renews its keys by a renegotiation (safe renegotiation
            // only, the priority string insists on it): a server asks the
            // peer for it, a client starts it.
            if (context->server) {
                const int result = tls.gnutls_rehandshake(session);
                if (result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED)
                    return;  // tried on the next send
                if (result < 0) {
                    renegotiationFailed = true;
                    failReason = std::string("renegotiation not started: ") + tls.gnutls_strerror(result);
                    return;
                }
            }
            StartRenegotiation();
            return;
        }
        // Our sending keys and, by the request, the peer's.
        const int result = tls.gnutls_session_key_update(session, GNUTLS_KU_PEER);
        if (result == 0)
            lastKeyChange = now;
        // Again: tried on the next send.
    }

    void StartRenegotiation()
    {
        renegotiating = true;
        // The peer's certificate is verified again in the new handshake.
        verified = false;
        lastKeyChange = MonotonicSeconds();
    }

    // What driving a renegotiation gave.
    enum class Step { Running, Done, Data, Failed };

    // Drives the renegotiation as far as the socket allows. Data: a record
    // of application data came first and waits to be read.
    Step Renegotiate()
    {
        handshakeWantsWrite = false;
        // Application data met in the handshake must be read before the
        // handshake goes on (GnuTLS fails it otherwise).
        if (tls.gnutls_record_check_pending(session) > 0)
            return Step::Data;
        const int result = tls.gnutls_handshake(session);
        if (result == GNUTLS_E_SUCCESS) {
            renegotiating = false;
            // A resumed handshake shows no certificate: the peer's
            // certificate of the session is checked again.
            if (!verified)
                Verify();
            if (!verified) {
                renegotiationFailed = true;
                failReason = "renegotiation failed: " + (failReason.empty() ? std::string("no certificate") : failReason);
                return Step::Failed;
            }
            lastKeyChange = MonotonicSeconds();
            return Step::Done;
        }
        if (result == GNUTLS_E_GOT_APPLICATION_DATA)
            return Step::Data;
        if (result == GNUTLS_E_WARNING_ALERT_RECEIVED && tls.gnutls_alert_get(session) == GNUTLS_A_NO_RENEGOTIATION) {
            renegotiationFailed = true;
            failReason = "peer refused the renegotiation (no_renegotiation)";
            return Step::Failed;
        }
        if (result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED || !tls.gnutls_error_is_fatal(result)) {
            handshakeWantsWrite = tls.gnutls_record_get_direction(session) == 1;
            return Step::Running;
        }
        renegotiationFailed = true;
        std::string why = failReason.empty() ? std::string(tls.gnutls_strerror(result)) : failReason;
        if (result == GNUTLS_E_FATAL_ALERT_RECEIVED)
            why += std::string(" (") + tls.gnutls_alert_get_name(tls.gnutls_alert_get(session)) + ")";
        failReason = "renegotiation failed: " + why;
        return Step::Failed;
    }
};

std::string TlsContext::PriorityString(bool tls12, bool tls13)
{
    std::string text = "SECURE128:-VERS-ALL";
    if (tls13)
        text += ":+VERS-TLS1.3";
    if (tls12)
        text += ":+VERS-TLS1.2";
    // Authenticated encryption only, keys agreed with ephemeral (EC)DH so a
    // stolen key opens no recorded session; no CBC, no RSA key transport.
    text += ":-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:+DHE-RSA"
            ":-SIGN-RSA-SHA1:-SIGN-ECDSA-SHA1:-SIGN-DSA-SHA1:%SAFE_RENEGOTIATION";
    return text;
}

TlsContext::TlsContext(const TlsSetup& setup, bool server) : m_impl(std::make_unique<Impl>())
{
    static std::once_flag clockSet;
    Impl& c = *m_impl;
    const GnutlsLibrary& tls = c.tls;
    std::call_once(clockSet, [&tls] { tls.gnutls_global_set_time_function(ClockTime); });
    c.setup = setup;
    c.server = server;
    if (!setup.tls12 && !setup.tls13)
        throw TlsSetupError("no TLS version allowed");
    if (tls.gnutls_certificate_allocate_credentials(&c.credentials) != 0)
        throw TlsSetupError("no memory for TLS credentials");

    struct stat status {};
    if (::stat(setup.ca.c_str(), &status) != 0)
        throw TlsSetupError("certificate authority " + setup.ca + ": " + std::strerror(errno));
    const int authorities =
        S_ISDIR(status.st_mode)
            ? tls.gnutls_certificate_set_x509_trust_dir(c.credentials, setup.ca.c_str(), GNUTLS_X509_FMT_PEM)
            : tls.gnutls_certificate_set_x509_trust_file(c.credentials, setup.ca.c_str(), GNUTLS_X509_FMT_PEM);
    if (authorities < 0)
        throw TlsSetupError("certificate authority " + setup.ca + ": " + tls.gnutls_strerror(authorities));
    if (authorities == 0)
        throw TlsSetupError("certificate authority " + setup.ca + ": no certificate in it");

    // The key must be the owner's alone: a key others can read is no
    // longer a secret of this gateway.
    const std::string keyFault = SecretFileFault(setup.key, "key file");
    if (!keyFault.empty())
        throw TlsSetupError(keyFault);
    int result = tls.gnutls_certificate_set_x509_key_file2(c.credentials, setup.certificate.c_str(), setup.key.c_str(),
                                                       GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (result < 0)
        throw TlsSetupError("certificate " + setup.certificate + " with key " + setup.key + ": " +
                            tls.gnutls_strerror(result));
    if (!setup.crl.empty()) {
        result = tls.gnutls_certificate_set_x509_crl_file(c.credentials, setup.crl.c_str(), GNUTLS_X509_FMT_PEM);
        if (result < 0)
            throw TlsSetupError("revocation list " + setup.crl + ": " + tls.gnutls_strerror(result));
    }
    tls.gnutls_certificate_set_verify_function(c.credentials, [](gnutls_session_t session) -> int {
        auto* impl = static_cast<TlsSession::Impl*>(Gnutls().gnutls_session_get_ptr(session));
        return impl == nullptr ? -1 : impl->Verify();
    });

    gnutls_datum_t own{};
    if (tls.gnutls_certificate_get_crt_raw(c.credentials, 0, 0, &own) == 0) {
        Certificate certificate(tls);
        if (certificate.Import(own))
            c.ownExpiry = tls.gnutls_x509_crt_get_expiration_time(certificate.crt);
    }

    const std::string priority = PriorityString(setup.tls12, setup.tls13);
    const char* where = nullptr;
    result = tls.gnutls_priority_init(&c.priority, priority.c_str(), &where);
    if (result < 0)
        throw TlsSetupError(std::string("priority string: ") + tls.gnutls_strerror(result) + " at " +
                            (where ? where : "?"));
    if (server) {
        result = tls.gnutls_session_ticket_key_generate(&c.ticketKey);
        if (result < 0)
            throw TlsSetupError(std::string("session ticket key: ") + tls.gnutls_strerror(result));
    }
}

TlsContext::~TlsContext() = default;

const TlsSetup& TlsContext::GetSetup() const { return m_impl->setup; }

std::optional<std::string> TlsContext::ExpiryWarning(std::time_t now)
{
    Impl& c = *m_impl;
    if (c.ownExpiry <= 0 || c.ownExpiry - now > 30 * 86400)
        return std::nullopt;
    if (c.expiryWarned && now >= c.lastExpiryWarning && now - c.lastExpiryWarning < 86400)
        return std::nullopt;
    c.expiryWarned = true;
    c.lastExpiryWarning = now;
    if (c.ownExpiry <= now)
        return "TLS certificate " + c.setup.certificate + " has expired";
    const long days = static_cast<long>((c.ownExpiry - now) / 86400);
    return "TLS certificate " + c.setup.certificate + " expires in " + std::to_string(days) +
           (days == 1 ? " day" : " days");
}

std::unique_ptr<TlsSession> TlsContext::NewSession(int descriptor)
{
    Impl& c = *m_impl;
    const GnutlsLibrary& tls = c.tls;
    auto impl = std::make_unique<TlsSession::Impl>(m_impl.get());
    unsigned int flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL;
    // A server renews TLS 1.2 keys by renegotiation, which must be a full
    // handshake: a ticket would resume the old master secret, and this
    // GnuTLS fails a renegotiation it resumes by ticket (issuing the next
    // ticket answers "unavailable during handshake"). TLS 1.2 sessions are
    // then not resumed by ticket; TLS 1.3 ones still are.
    if (c.server && c.setup.rekeyMinutes != 0)
        flags |= GNUTLS_NO_TICKETS_TLS12;
    if (tls.gnutls_init(&impl->session, flags) != 0)
        throw TlsSetupError("no memory for a TLS session");
    tls.gnutls_priority_set(impl->session, c.priority);
    tls.gnutls_credentials_set(impl->session, GNUTLS_CRD_CERTIFICATE, c.credentials);
    if (c.server) {
        tls.gnutls_certificate_server_set_request(impl->session, GNUTLS_CERT_REQUIRE);
        tls.gnutls_session_ticket_enable_server(impl->session, &c.ticketKey);
    } else {
        std::lock_guard<std::mutex> hold(c.lastSessionLock);
        if (!c.lastSession.empty())
            tls.gnutls_session_set_data(impl->session, c.lastSession.data(), c.lastSession.size());
    }
    tls.gnutls_session_set_ptr(impl->session, impl.get());
    tls.gnutls_transport_set_int(impl->session, descriptor);
    impl->lastKeyChange = MonotonicSeconds();
    return std::make_unique<TlsSession>(std::move(impl));
}

// --- Session ---

TlsSession::TlsSession(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

TlsSession::~TlsSession() = default;

TlsSession::Progress TlsSession::Handshake() { return m_impl->Drive(); }

const std::string& TlsSession::FailReason() const { return m_impl->failReason; }

long TlsSession::Receive(uint8_t* bytes, std::size_t size)
{
    Impl& s = *m_impl;
    if (s.renegotiationFailed)
        return Error;
    if (s.renegotiating) {
        // Application data the peer sent before its part of the handshake
        // is read between the handshake's steps, in its order.
        const Impl::Step step = s.Renegotiate();
        if (step == Impl::Step::Failed)
            return Error;
        if (step == Impl::Step::Running)
            return Again;
    }
    const ssize_t result = s.tls.gnutls_record_recv(s.session, bytes, size);
    if (result > 0)
        return static_cast<long>(result);
    if (result == 0 || result == GNUTLS_E_PREMATURE_TERMINATION)
        return Closed;
    if (result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED)
        return Again;
    if (result == GNUTLS_E_REHANDSHAKE) {
        if (!s.context->server && !s.sendAgain) {
            // The server asks for new keys: a client renegotiates.
            s.StartRenegotiation();
            return s.Renegotiate() == Impl::Step::Failed ? Error : Again;
        }
        // A server renews its keys when its interval says so; a client
        // asking for a renegotiation is declined with the warning meant for
        // it, and the session goes on in its keys.
        s.tls.gnutls_alert_send(s.session, GNUTLS_AL_WARNING, GNUTLS_A_NO_RENEGOTIATION);
        return Again;
    }
    if (!s.tls.gnutls_error_is_fatal(static_cast<int>(result)))
        return Again;
    s.failReason = s.tls.gnutls_strerror(static_cast<int>(result));
    return Error;
}

long TlsSession::Send(const uint8_t* bytes, std::size_t size)
{
    Impl& s = *m_impl;
    s.MaybeRekey();
    if (s.renegotiationFailed)
        return Error;
    if (s.renegotiating) {
        // Our bytes wait for the new keys; the handshake goes on meanwhile.
        // Application data met here stays inside the session for Receive.
        const Impl::Step step = s.Renegotiate();
        if (step == Impl::Step::Failed)
            return Error;
        if (s.renegotiating)
            return Again;
    }
    if (size == 0)
        return 0;
    const ssize_t result = s.tls.gnutls_record_send(s.session, bytes, size);
    s.sendAgain = result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED;
    if (result >= 0)
        return static_cast<long>(result);
    if (s.sendAgain)
        return Again;
    s.failReason = s.tls.gnutls_strerror(static_cast<int>(result));
    return Error;
}

bool TlsSession::HasPending() const { return m_impl->tls.gnutls_record_check_pending(m_impl->session) > 0; }

bool TlsSession::WantsWrite() const
{
    if (m_impl->renegotiating)
        return m_impl->handshakeWantsWrite;
    return m_impl->tls.gnutls_record_get_direction(m_impl->session) == 1;
}

std::string TlsSession::Describe() const
{
    gnutls_session_t session = m_impl->session;
    const GnutlsLibrary& tls = m_impl->tls;
    const char* version = tls.gnutls_protocol_get_name(tls.gnutls_protocol_get_version(session));
    const char* cipher = tls.gnutls_cipher_get_name(tls.gnutls_cipher_get(session));
    std::string text = std::string(version ? version : "?") + ", " + (cipher ? cipher : "?");
    if (tls.gnutls_session_is_resumed(session))
        text += ", resumed";
    return text;
}

void TlsSession::Bye()
{
    if (m_impl->established)
        m_impl->tls.gnutls_bye(m_impl->session, GNUTLS_SHUT_WR);
}

std::time_t TlsSession::LastKeyChange() const { return m_impl->lastKeyChange; }

bool TlsSession::Renegotiating() const { return m_impl->renegotiating; }

bool TlsSession::RenegotiationFailed() const { return m_impl->renegotiationFailed; }

} // namespace Gateway::Port::Network
