/*
 * Reduces the calling thread to the capabilities its grants call for and reports the outcome.
 * DropCapabilities takes the wanted set from NeededCapabilities, keeps what the thread already
 * holds of it, and works in a fixed order: bounding set, then effective, permitted and inheritable
 * sets, then ambient set. The first step needs CAP_SETPCAP, which the second gives up, and the
 * third builds on the sets the second installed. Failing to read, prepare or apply the sets ends
 * the work early, while a bounding or ambient failure is only recorded.
 */
#include "system/grants/Capabilities.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <sys/capability.h>

namespace Gateway::System {
namespace {

struct CapFree {
    void operator()(void* p) const { cap_free(p); }
};
using CapPtr = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

// A capability number that cap_get_flag rejects counts as not held.
bool Has(cap_t caps, cap_value_t cap, cap_flag_t set)
{
    cap_flag_value_t value = CAP_CLEAR;
    return cap_get_flag(caps, cap, set, &value) == 0 && value == CAP_SET;
}

// Reads errno, so it has to run straight after the call that failed.
std::string Failed(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// The capability each machine action needs, read by what is kept and by
// what is found lacking alike.
constexpr std::pair<MachineAction, cap_value_t> kActionCapabilities[] = {
    {MachineAction::Clock, CAP_SYS_TIME},
    {MachineAction::Network, CAP_NET_ADMIN},
    {MachineAction::Reboot, CAP_SYS_BOOT},
};

} // namespace

// With only the clock granted this gives CAP_SYS_TIME and CAP_NET_BIND_SERVICE; in log-only mode
// just the latter.
std::vector<int> NeededCapabilities(const MachineGrants& grants, bool logOnly)
{
    std::vector<int> needed;
    if (!logOnly)
        for (const auto& [action, cap] : kActionCapabilities)
            if (grants.Has(action))
                needed.push_back(cap);
    needed.push_back(CAP_NET_BIND_SERVICE);
    return needed;
}

CapabilityDrop DropCapabilities(const MachineGrants& grants, bool logOnly)
{
    CapabilityDrop result;
    const CapPtr current(cap_get_proc());
    if (!current) {
        result.error = Failed("reading the capabilities");
        return result;
    }
    // The kernel refuses a whole cap_set_proc that asks for a permitted capability the thread
    // lacks, so needed ones it does not hold are left out here.
    std::vector<cap_value_t> keep;
    for (const int cap : NeededCapabilities(grants, logOnly))
        if (Has(current.get(), cap, CAP_PERMITTED))
            keep.push_back(cap);
    if (!logOnly)
        for (const auto& [action, cap] : kActionCapabilities)
            if (grants.Has(action) && !Has(current.get(), cap, CAP_PERMITTED)) {
                char* name = cap_to_name(cap);
                result.lacking.emplace_back(action, name != nullptr ? name : std::to_string(cap));
                cap_free(name);
            }
    const auto kept = [&keep](cap_value_t cap) { return std::find(keep.begin(), keep.end(), cap) != keep.end(); };

    // The bounding set first, while CAP_SETPCAP may still be raised.
    if (Has(current.get(), CAP_SETPCAP, CAP_PERMITTED)) {
        const CapPtr raise(cap_dup(current.get()));
        const cap_value_t setpcap[] = {CAP_SETPCAP};
        if (raise && cap_set_flag(raise.get(), CAP_EFFECTIVE, 1, setpcap, CAP_SET) == 0 &&
            cap_set_proc(raise.get()) == 0) {
            result.boundingNarrowed = true;
            // One failed drop clears boundingNarrowed, yet the loop goes on and narrows the set as
            // far as it can.
            for (cap_value_t cap = 0; cap < cap_max_bits(); ++cap)
                if (!kept(cap) && CAP_IS_SUPPORTED(cap) && cap_drop_bound(cap) != 0) {
                    result.boundingNarrowed = false;
                    result.error = Failed("narrowing the bounding set");
                }
        }
    }

    // cap_init starts with all flags clear, so whatever is not in keep goes, the CAP_SETPCAP
    // raised above included.
    const CapPtr next(cap_init());
    if (!next) {
        result.error = Failed("preparing the capabilities");
        return result;
    }
    if (!keep.empty())
        for (const cap_flag_t set : {CAP_EFFECTIVE, CAP_PERMITTED, CAP_INHERITABLE})
            cap_set_flag(next.get(), set, static_cast<int>(keep.size()), keep.data(), CAP_SET);
    if (cap_set_proc(next.get()) != 0) {
        result.error = Failed("dropping the capabilities");
        return result;
    }
    // Ambient capabilities pass to the programs the gateway runs: only the
    // kept ones. Kernels without ambient capabilities have nothing to clear.
    if (CAP_AMBIENT_SUPPORTED()) {
        if (cap_reset_ambient() != 0)
            result.error = Failed("clearing the ambient capabilities");
        // An ambient capability must already be both permitted and inheritable, which is why this
        // comes after cap_set_proc.
        for (const cap_value_t cap : keep)
            if (cap_set_ambient(cap, CAP_SET) != 0)
                result.error = Failed("keeping an ambient capability");
    }
    for (const cap_value_t cap : keep) {
        char* name = cap_to_name(cap);
        result.kept.push_back(name != nullptr ? name : std::to_string(cap));
        cap_free(name);
    }
    return result;
}

} // namespace Gateway::System
