#include "core/ReceivedSetup.h"

#include "setup/reader/CQv3Setup.h"

namespace Gateway::Core {

ReceivedSetup::Result ReceivedSetup::Add(uint32_t offset, const uint8_t* bytes, std::size_t count)
{
    const std::size_t base = offset == 0 ? 0 : m_image.size();
    if (offset != 0 && offset != m_image.size())
        return Result::OutOfOrder;
    if (count > kMaxBytes - base)
        return Result::TooLarge;
    if (offset == 0)
        m_image.clear();
    m_image.insert(m_image.end(), bytes, bytes + count);
    return Result::Taken;
}

bool ReceivedSetup::IsComplete() const
{
    if (m_image.size() < 4 || m_image.size() % 2 != 0)
        return false;
    const std::size_t words = m_image.size() / 2;
    if (static_cast<std::size_t>(m_image[0] | m_image[1] << 8) != words)
        return false;
    return CQv3Setup::VerifyChecksum(m_image.data(), m_image.size());
}

} // namespace Gateway::Core
