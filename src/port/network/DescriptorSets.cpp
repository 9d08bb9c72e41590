// The socket manager's watch list: which descriptors its poll waits on.
#include <poll.h>

#include "port/network/SocketManagerImpl.h"

namespace Gateway::Port::Network {

using DescriptorSets = SocketManagerImpl::DescriptorSets;

void DescriptorSets::AddRead(int descriptor)
{
    if (descriptor >= 0)
        m_events[descriptor] = POLLIN;
}

void DescriptorSets::AddWrite(int descriptor)
{
    if (descriptor >= 0)
        m_events[descriptor] = POLLOUT;
}

void DescriptorSets::Remove(int descriptor) { m_events.erase(descriptor); }

bool DescriptorSets::Contains(int descriptor) const { return m_events.count(descriptor) != 0; }

int DescriptorSets::GetMax() const { return m_events.empty() ? -1 : m_events.rbegin()->first; }

} // namespace Gateway::Port::Network
