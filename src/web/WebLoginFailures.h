#pragma once
// Failed web logins, told in the journal once per client address and minute:
// an address's first failure is warned of at once; those that follow it are
// counted, and told with their count once the minute is over, which starts
// the next minute. An address that stays quiet for a minute is forgotten,
// so one that keeps failing writes one line a minute and a single mistake
// one line. The time is given in seconds by the caller (its clock).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Gateway::Web {

class WebLoginFailures {
public:
    static constexpr int64_t kIntervalSeconds = 60;
    // Addresses followed at once; failures from further addresses are
    // counted together under kOtherAddresses.
    static constexpr std::size_t kMaxAddresses = 1024;
    static constexpr const char* kOtherAddresses = "other addresses";

    // A failed login from address at now: the line to warn with now, or
    // nothing when the address's minute is still running.
    std::optional<std::string> Failed(const std::string& address, int64_t now);
    // The lines of the addresses whose minute is over with failures not yet
    // told (call before Failed, and from the server's step).
    std::vector<std::string> Due(int64_t now);
    // The second the next line of Due is due, if any.
    std::optional<int64_t> NextDue() const;

private:
    struct Address {
        int64_t since = 0;     // the minute's start: the last line about the address
        unsigned counted = 0;  // failures since then, not yet told
    };
    std::map<std::string, Address> m_addresses;
};

} // namespace Gateway::Web
