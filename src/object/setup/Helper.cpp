/*
 * Decides from a name alone whether its value must be masked, by substring, whole-name and suffix
 * tests on a lower-cased copy.
 */
#include "object/setup/Helper.h"

#include <algorithm>
#include <cctype>

namespace Helper {

bool IsSecretName(std::string_view name)
{
    std::string lower(name);
    // The unsigned char parameter matters: std::tolower is undefined for negative char values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto contains = [&](const char* part) { return lower.find(part) != std::string::npos; };
    auto endsWith = [&](std::string_view tail) {
        return lower.size() >= tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
    };
    return contains("passw") || contains("passphrase") || contains("pwd") || contains("secret") ||
           lower == "pass" || lower == "psk" || endsWith("key");
}

} // namespace Helper
