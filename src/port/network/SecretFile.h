#pragma once
// Files that hold a secret of the gateway (a TLS key, the web password): a
// file that group or others may access is no longer a secret, so it is
// refused, with the same words wherever one is read.
#include <string>

namespace Gateway::Port::Network {

// "" when the file at path is its owner's alone; otherwise the fault, as
// "<what> <path>: <reason>" or "<what> <path> is accessible by group or
// others (mode 0644), allow its owner only (chmod 600)".
std::string SecretFileFault(const std::string& path, const std::string& what);

// The first line of a secret file (without its line end); throws
// std::runtime_error with SecretFileFault's text, or when it cannot be read
// or the line is empty.
std::string ReadSecretLine(const std::string& path, const std::string& what);

} // namespace Gateway::Port::Network
