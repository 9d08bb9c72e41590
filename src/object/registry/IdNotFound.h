#pragma once
// Failures of registry lookups.
#include <exception>
#include <string>

namespace Gateway {

// No entry is registered under the key.
class IdNotFound : public std::exception {
public:
    explicit IdNotFound(const std::string& key) : m_key(key) {}
    const char* what() const noexcept override;
    const std::string& GetKey() const { return m_key; }

private:
    std::string m_key;
};

// An entry exists under the key but names an object of another class than the
// one asked for. Derived from IdNotFound so callers that treat a failed lookup
// as "not there" handle it the same way.
class IdTypeMismatch : public IdNotFound {
public:
    IdTypeMismatch(const std::string& key, std::string registered, std::string requested);
    const char* what() const noexcept override;
    const std::string& GetRegisteredType() const { return m_registered; }
    const std::string& GetRequestedType() const { return m_requested; }

private:
    std::string m_registered;
    std::string m_requested;
};

} // namespace Gateway
