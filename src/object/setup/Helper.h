#pragma once
// Conversion of setup texts to values by stream extraction, and the rule that
// tells which setup names hold secrets.
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Helper {

class ConversionError : public std::runtime_error {
public:
    explicit ConversionError(const std::string& text) : std::runtime_error(text) {}
};

// Reads one T from text with the standard extraction operator: leading blanks
// are skipped and what follows the value is ignored ("12abc" is 12); a
// std::string gets the first word, a char the first non-blank byte. A text
// that gives no value, or no text at all (null), throws ConversionError
// "type conversion failed".
template <class T>
T FromString(const char* text)
{
    if (text == nullptr)
        throw ConversionError("type conversion failed");
    std::stringstream stream(text, std::ios::in | std::ios::out);
    T value{};
    stream >> value;
    if (stream.fail())
        throw ConversionError("type conversion failed");
    return value;
}

// True when a setup name denotes a secret whose value must never reach a log.
// Letter case aside, the name contains "passw" (password, passwd),
// "passphrase", "pwd" or "secret", is "pass" or "psk", or ends with "key"
// (Key, PrivateKey, psk-key). Names such as "Passive" or "Bypass" are not
// secrets.
bool IsSecretName(std::string_view name);

// The text logged in place of a secret's value.
constexpr const char* kMaskedValue = "***";

} // namespace Helper
