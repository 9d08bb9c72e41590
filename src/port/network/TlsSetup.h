#pragma once
// What a TCP port that carries its bytes over TLS needs: the trusted
// certificate authorities, the port's own certificate and key, revocation
// lists, the peers it admits, the protocol versions and the interval after
// which the session keys are renewed. Plain settings: the files are read
// when the port starts (TlsContext), not here.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "object/setup/SetupNode.h"

namespace Gateway::Port::Network {

struct TlsSetup {
    // A PEM file of trusted certificate authorities, or a folder of them.
    std::string ca;
    // The port's own certificate (PEM, the chain after it) and its key.
    std::string certificate;
    std::string key;
    // A PEM file of certificate revocation lists; empty: none.
    std::string crl;
    // Peers admitted after their certificate verified: a subject's
    // distinguished name, its common name, a DNS name of its alternative
    // names, or "SHA256:<hex>" of the whole certificate. Empty: every peer
    // whose certificate chains to the trusted authorities.
    std::vector<std::string> peerNames;
    // Versions allowed: "1.2" and/or "1.3".
    bool tls12 = true;
    bool tls13 = true;
    // The session keys are renewed after this many minutes: a TLS 1.3 key
    // update of both directions, a TLS 1.2 (safe) renegotiation, which a
    // server port asks of its client and a client port starts; a peer that
    // refuses or fails it is disconnected. 0: never.
    uint32_t rekeyMinutes = DefaultRekeyMinutes;

    static constexpr uint32_t DefaultRekeyMinutes = 60;

    // The optional "Tls" child of a TCP "Port" element: children "Ca",
    // "Certificate" and "Key" (required), "Crl", "PeerName" (repeated),
    // "Versions" ("1.2 1.3", "1.3" ...) and "RekeyMinutes". No "Tls"
    // child: null. A missing or malformed value throws PortSetupError.
    static std::shared_ptr<const TlsSetup> FromXml(const SetupNode& portNode);
    // Appends the "Tls" child to a port element.
    void ToXml(SetupNode& portNode) const;
    // "1.2 1.3", "1.3" or "1.2".
    std::string VersionsText() const;
    // Reads a versions text; false when it names none or something else.
    static bool ParseVersions(const std::string& text, bool& tls12, bool& tls13);
};

} // namespace Gateway::Port::Network
