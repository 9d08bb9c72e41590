/*
 * Decides whether an address must stay reachable and, as a separate step, inserts the packet
 * filter rule that blocks one. Owners register plant addresses in a process-wide list;
 * KeptAddressReason parses the address it is given and tests it against the fixed kinds, then that
 * list, then the box's own addresses, and answers the first match. Comparisons work on 16-byte
 * forms rather than text, so spelling does not matter. BlockInPacketFilter does not consult the
 * list itself, so the reason has to be asked for before it is called.
 */
#include "system/grants/KeptAddresses.h"

#include <array>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "system/SysCall.h"
#include "system/grants/MachineGrants.h"

namespace Gateway::System {
namespace {

// An address as 16 bytes: IPv4 as its IPv4-mapped IPv6 form, so both
// spellings of one address compare equal.
using AddressBytes = std::array<uint8_t, 16>;

std::optional<AddressBytes> ParseAddressBytes(const std::string& text)
{
    AddressBytes bytes{};
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(&bytes[12], &v4, 4);
        return bytes;
    }
    // A scoped address ("fe80::1%eth0") is its address.
    const std::string plain = text.substr(0, text.find('%'));
    in6_addr v6{};
    if (inet_pton(AF_INET6, plain.c_str(), &v6) == 1) {
        std::memcpy(bytes.data(), &v6, 16);
        return bytes;
    }
    return std::nullopt;
}

bool IsMappedV4Bytes(const AddressBytes& b)
{
    for (int i = 0; i < 10; ++i)
        if (b[i] != 0)
            return false;
    return b[10] == 0xff && b[11] == 0xff;
}

// IPv4 loopback is the whole 127 block, so its first octet decides; IPv6 has the single address
// ::1.
bool IsLoopbackBytes(const AddressBytes& b)
{
    if (IsMappedV4Bytes(b))
        return b[12] == 127;
    for (int i = 0; i < 15; ++i)
        if (b[i] != 0)
            return false;
    return b[15] == 1;
}

bool IsUnspecifiedBytes(const AddressBytes& b)
{
    if (IsMappedV4Bytes(b))
        return b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0;
    for (uint8_t byte : b)
        if (byte != 0)
            return false;
    return true;
}

// A client mask admits an IPv4 address equal in every octet up to its
// trailing zero octets (the server ports' rule); an IPv6 address only
// itself.
bool MaskAdmitsBytes(const AddressBytes& mask, const AddressBytes& address)
{
    if (IsMappedV4Bytes(mask) != IsMappedV4Bytes(address))
        return false;
    if (!IsMappedV4Bytes(mask))
        return mask == address;
    int significant = 4;
    while (significant > 0 && mask[12 + significant - 1] == 0)
        --significant;
    for (int i = 0; i < significant; ++i)
        if (mask[12 + i] != address[12 + i])
            return false;
    return true;
}

std::vector<std::string> KernelOwnAddresses()
{
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return found;
    // Interfaces may be listed without an address, and entries of families other than IPv4 and
    // IPv6 are passed over.
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET &&
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text))
            found.emplace_back(text);
        else if (entry->ifa_addr->sa_family == AF_INET6 &&
                 inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text,
                           sizeof text))
            found.emplace_back(text);
    }
    freeifaddrs(list);
    return found;
}

// The owner pointer is only compared, never followed; it serves as the key by which entries are
// forgotten or ignored.
struct NamedAddress {
    const void* owner;
    AddressBytes mask;
    std::string what;
};

// Guards both the list of named addresses and the reader in OwnReaderSlot.
std::mutex g_keptMutex;
std::vector<NamedAddress> g_keptNamed;

OwnAddressReader& OwnReaderSlot()
{
    static OwnAddressReader reader = KernelOwnAddresses;
    return reader;
}

} // namespace

OwnAddressReader SetOwnAddressReader(OwnAddressReader reader)
{
    std::lock_guard<std::mutex> hold(g_keptMutex);
    OwnAddressReader before = OwnReaderSlot();
    OwnReaderSlot() = reader ? std::move(reader) : OwnAddressReader(KernelOwnAddresses);
    return before;
}

void NamePlantAddress(const void* owner, const std::string& address, const std::string& what)
{
    // An unspecified mask has no significant octets and would match all IPv4 addresses, so it must
    // not enter the list.
    const std::optional<AddressBytes> mask = ParseAddressBytes(address);
    if (!mask || IsUnspecifiedBytes(*mask))
        return;
    std::lock_guard<std::mutex> hold(g_keptMutex);
    // An owner that names its address again (a port registered anew) keeps
    // one entry.
    for (const NamedAddress& named : g_keptNamed)
        if (named.owner == owner && named.mask == *mask)
            return;
    g_keptNamed.push_back({owner, *mask, what});
}

// Two owners may name the same address with an entry each, so forgetting one leaves the address
// kept for the other.
void ForgetPlantAddresses(const void* owner)
{
    std::lock_guard<std::mutex> hold(g_keptMutex);
    std::vector<NamedAddress> kept;
    for (NamedAddress& named : g_keptNamed)
        if (named.owner != owner)
            kept.push_back(std::move(named));
    g_keptNamed.swap(kept);
}

std::optional<std::string> KeptAddressReason(const std::string& address, const void* ignoredOwner)
{
    const std::optional<AddressBytes> bytes = ParseAddressBytes(address);
    // What cannot be read is no address the packet filter could take.
    if (!bytes)
        return std::string("not an address");
    if (IsLoopbackBytes(*bytes))
        return std::string("a loopback address");
    if (IsUnspecifiedBytes(*bytes))
        return std::string("the unspecified address");
    // The reader is copied under the lock but called after it is released, so a slow reader does
    // not hold up other threads, and one that calls back into these functions does not deadlock.
    OwnAddressReader reader;
    {
        std::lock_guard<std::mutex> hold(g_keptMutex);
        for (const NamedAddress& named : g_keptNamed)
            if (named.owner != ignoredOwner && MaskAdmitsBytes(named.mask, *bytes))
                return named.what;
        reader = OwnReaderSlot();
    }
    // Both sides are compared as parsed bytes; an entry that cannot be parsed yields nothing and
    // so never equals the address, which was parsed above.
    for (const std::string& own : reader())
        if (ParseAddressBytes(own) == bytes)
            return std::string("one of this box's own addresses");
    return std::nullopt;
}

// An empty answer means the grant was refused and nothing ran, whereas -1 comes from the program
// runner, when iptables could not be started or was ended by a signal.
std::optional<int> BlockInPacketFilter(const std::string& address)
{
    if (!RequireGrant(MachineAction::Network, "Blocking " + address + " in the packet filter"))
        return std::nullopt;
    return libcpp::RunProgram(
        {{"/usr/sbin/iptables", "-t", "filter", "-I", "INPUT", "1", "-s", address, "-j", "DROP"}});
}

} // namespace Gateway::System
