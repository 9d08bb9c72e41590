/*
 * Keeps the list of handed-out objects that GetIo checks for taken pins and then appends to.
 */
#include "system/hardware/HalBase.h"

#include <ostream>

namespace libcpp::Hardware {

IoBase::~IoBase() = default;

bool operator<(const IoBase& a, const IoBase& b)
{
    return static_cast<unsigned>(a.GetPin()) < static_cast<unsigned>(b.GetPin());
}

std::ostream& operator<<(std::ostream& out, const IoBase& io)
{
    return out << io.GetName();
}

HalBase::~HalBase()
{
    // Popping from the front fixes the destruction order, which the deque's own destructor leaves
    // unspecified.
    while (!m_io.empty())
        m_io.pop_front();
}

void HalBase::CheckPinFree(int pin) const
{
    for (const auto& io : m_io)
        if (io->GetPin() == pin)
            throw PinInUse(pin);
}

void HalBase::Adopt(std::unique_ptr<IoBase> io)
{
    m_io.push_back(std::move(io));
}

} // namespace libcpp::Hardware
