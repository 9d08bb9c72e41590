/*
 * Refuses a secret file whose mode gives group or others any access, and reads the first line of
 * one that passes. ReadSecretLine asks SecretFileFault before it opens the file.
 */
#include "port/network/SecretFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace Gateway::Port::Network {

std::string SecretFileFault(const std::string& path, const std::string& what)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return what + " " + path + ": " + std::strerror(errno);
    // One bit is enough to refuse: 0600 and 0400 pass, 0640 does not.
    if ((status.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return what + " " + path + " is accessible by group or others (mode " + mode +
               "), allow its owner only (chmod 600)";
    }
    return {};
}

std::string ReadSecretLine(const std::string& path, const std::string& what)
{
    const std::string fault = SecretFileFault(path, what);
    if (!fault.empty())
        throw std::runtime_error(fault);
    std::ifstream file(path, std::ios::binary);
    std::string line;
    // A file without a single byte fails here; one that starts with a line end gets as far as the
    // empty-line error.
    if (!file || !std::getline(file, line))
        throw std::runtime_error(what + " " + path + ": cannot be read");
    // getline removes only the '\n', so a CRLF file would leave '\r' in the secret.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty())
        throw std::runtime_error(what + " " + path + ": empty first line");
    return line;
}

} // namespace Gateway::Port::Network
