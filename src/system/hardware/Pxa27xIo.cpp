/*
 * Sets up GPIO pins through the mapped register page and drives outputs with a check of the
 * result. Each driver keeps a pointer to the page, so the page must stay mapped while the driver
 * is in use.
 */
#include "system/hardware/Pxa27xIo.h"

#include "system/hardware/HalException.h"

namespace libcpp::Hardware::Pxa27x {

namespace {

// The page for a new driver; HalNotInitialized when none is mapped.
RegisterPage& PageForDriver()
{
    RegisterPage* page = MappedPage();
    if (page == nullptr)
        throw HalNotInitialized();
    return *page;
}

} // namespace

PxaDigitalInput::PxaDigitalInput(int pin)
    : DigitalInput(pin), m_page(&PageForDriver())
{
    const PinRegisters r = RegistersOf(pin);
    m_mask = r.mask;
    m_gplr = r.gplr;
    SetAlternateFunction(pin, 0);
    m_page->Store(r.gpdr, m_page->Load(r.gpdr) & ~m_mask);
}

PxaDigitalOutput::PxaDigitalOutput(int pin)
    : DigitalOutput(pin), m_page(&PageForDriver())
{
    const PinRegisters r = RegistersOf(pin);
    m_mask = r.mask;
    m_gpsr = r.gpsr;
    m_gpcr = r.gpcr;
    m_gplr = r.gplr;
    SetAlternateFunction(pin, 0);
    m_page->Store(r.gpdr, m_page->Load(r.gpdr) | m_mask);
}

void PxaDigitalOutput::Drive(std::uint32_t reg, bool expected, const char* failure)
{
    // Zero bits have no effect in these registers, so other pins need no preserving. Get is
    // virtual: an inverted Set drives low and still expects true.
    m_page->Store(reg, m_mask);
    if (Get() != expected)
        throw DigitalOutputFailed(failure);
}

} // namespace libcpp::Hardware::Pxa27x
