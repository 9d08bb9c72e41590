#pragma once
// TLS for the socket manager's connections, on GnuTLS. A TlsContext holds
// what one port's connections share (credentials, the allowed versions and
// cipher suites, the session ticket key of a server, the last session of a
// client for resumption); a TlsSession is one connection's TLS state over
// its non-blocking socket. Nothing here blocks: every call does what the
// socket allows now and says whether it must be called again when the
// socket is readable or writable. GnuTLS stays inside the .cpp.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "port/network/TlsSetup.h"

namespace Gateway::Port::Network {

class TlsSession;

// A TLS setup that cannot be used (a file missing or unreadable, a key
// readable by others, a certificate that does not match its key).
class TlsSetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TlsContext {
public:
    // The GnuTLS priority string of every session: TLS 1.2 and 1.3 only,
    // AES-GCM with ephemeral (EC)DH key exchange, safe renegotiation.
    static std::string PriorityString(bool tls12, bool tls13);

    // Reads and checks every file of the setup; throws TlsSetupError.
    TlsContext(const TlsSetup& setup, bool server);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // A session over the connected socket (not owned).
    std::unique_ptr<TlsSession> NewSession(int descriptor);
    // A warning text when the own certificate has expired or expires within
    // 30 days and no warning was given in the last 24 hours at now.
    std::optional<std::string> ExpiryWarning(std::time_t now);
    const TlsSetup& GetSetup() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

class TlsSession {
public:
    enum class Progress { Done, WantRead, WantWrite, Failed };
    // What Receive and Send answer besides a byte count.
    static constexpr long Again = -1;
    static constexpr long Closed = 0;
    static constexpr long Error = -2;

    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Drives the handshake as far as the socket allows; on Done the peer's
    // certificate has been verified and admitted. Failed: FailReason().
    Progress Handshake();
    const std::string& FailReason() const;
    // Up to size plain bytes: a count, Closed when the peer closed the
    // session, Again when nothing is there yet, Error (FailReason()).
    long Receive(uint8_t* bytes, std::size_t size);
    // Encrypts and sends up to size bytes: a count, Again (call again with
    // the same bytes), Error. Renews the keys when the interval has passed:
    // a TLS 1.3 key update, a TLS 1.2 renegotiation. Size 0 only drives a
    // running renegotiation.
    long Send(const uint8_t* bytes, std::size_t size);
    // Decrypted bytes wait inside the session (the socket may be empty).
    bool HasPending() const;
    // The session waits for the socket to take its bytes.
    bool WantsWrite() const;
    // "TLS1.3, AES-256-GCM, resumed" for the log.
    std::string Describe() const;
    // Sends the closing alert, without waiting for the socket.
    void Bye();
    // The moment (wall clock) of the last key change, for the rekey timer;
    // while a renegotiation runs, the moment it began.
    std::time_t LastKeyChange() const;
    // A TLS 1.2 renegotiation runs: the session wants the socket readable,
    // and writable when WantsWrite(); Send drives it and answers Again.
    bool Renegotiating() const;
    // The last Error came from a renegotiation the peer refused or failed.
    bool RenegotiationFailed() const;

    struct Impl;
    explicit TlsSession(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace Gateway::Port::Network
