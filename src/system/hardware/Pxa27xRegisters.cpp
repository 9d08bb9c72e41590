/*
 * Computes where each pin's bits lie and gives access to them through a page supplied by a
 * replaceable mapper. Drivers obtain the page with MappedPage after MapRegisters has succeeded.
 * The free functions all go through Mapper, so they act on the mapper currently installed.
 */
#include "system/hardware/Pxa27xRegisters.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

#include "system/hardware/HalException.h"

namespace libcpp::Hardware::Pxa27x {

PinRegisters RegistersOf(int pin)
{
    const unsigned p = static_cast<unsigned>(pin) & 0x7F;
    PinRegisters r{};
    r.mask = 1u << (p & 0x1F);
    if (p < 96) {
        // Bits 5 and 6 of the pin number select the bank, and the shift turns them into a byte
        // offset. Pin 40 gives 0x20 >> 3 = 4, so its level register is 0x004 and its mask is bit
        // 8. Its GAFR is 0x05C with shift 16.
        const std::uint32_t bank = (p & 0x60) >> 3;
        r.gplr = GPLR0 + bank;
        r.gpdr = GPDR0 + bank;
        r.gpsr = GPSR0 + bank;
        r.gpcr = GPCR0 + bank;
    } else {
        r.gplr = GPLR3;
        r.gpdr = GPDR3;
        r.gpsr = GPSR3;
        r.gpcr = GPCR3;
    }
    // One GAFR per 16 pins: 0x054 for pins 0-15 up to 0x070 for pins 112-127.
    r.gafr = GAFR0_L + ((p & 0x70) >> 2);
    r.gafrShift = 2 * (p & 0x0F);
    return r;
}

RegisterPage::~RegisterPage() = default;
RegisterMapper::~RegisterMapper() = default;

std::uint32_t DevMemMapper::MappedPage::Load(std::uint32_t offset) const
{
    // Offsets are in bytes but the page is indexed in 32-bit words: 0x00C is word 3.
    return words[offset / 4];
}

void DevMemMapper::MappedPage::Store(std::uint32_t offset, std::uint32_t value)
{
    words[offset / 4] = value;
}

DevMemMapper::DevMemMapper(std::string device) : m_device(std::move(device)) {}

DevMemMapper::~DevMemMapper()
{
    Unmap();
    if (m_fd != -1)
        ::close(m_fd);
}

RegisterPage& DevMemMapper::Map()
{
    if (m_page.words != nullptr)
        return m_page;
    // A descriptor left open by an earlier Map is used again, even if that mapping failed.
    if (m_fd == -1) {
        m_fd = ::open(m_device.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
        if (m_fd == -1)
            throw HalFailedToInitialize("Unable to open '/dev/mem'.");
    }
    void* base = ::mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd,
                        static_cast<off_t>(kGpioPhysicalBase));
    if (base == MAP_FAILED)
        throw HalFailedToInitialize("Unable to map memory page.");
    m_page.words = static_cast<volatile std::uint32_t*>(base);
    return m_page;
}

void DevMemMapper::Unmap()
{
    if (m_page.words == nullptr)
        return;
    ::munmap(const_cast<std::uint32_t*>(m_page.words), kPageSize);
    // Null marks the page as unmapped, so a second Unmap does nothing and Map can map afresh.
    m_page.words = nullptr;
}

RegisterPage* DevMemMapper::Page()
{
    return m_page.words != nullptr ? &m_page : nullptr;
}

namespace {

RegisterMapper* g_mapper = nullptr;

RegisterMapper& Mapper()
{
    if (g_mapper != nullptr)
        return *g_mapper;
    // Constructed only when first needed with no mapper installed; the device itself is opened
    // later, in Map.
    static DevMemMapper devMem;
    return devMem;
}

} // namespace

RegisterMapper* SetRegisterMapper(RegisterMapper* mapper)
{
    RegisterMapper* old = g_mapper;
    g_mapper = mapper;
    return old;
}

void MapRegisters()
{
    Mapper().Map();
}

void UnmapRegisters()
{
    Mapper().Unmap();
}

bool RegistersMapped()
{
    return Mapper().Page() != nullptr;
}

RegisterPage* MappedPage()
{
    return Mapper().Page();
}

void SetAlternateFunction(int pin, int function)
{
    if (static_cast<unsigned>(function) > 3)
        throw std::out_of_range("Alternate function should be 0-3");
    RegisterPage* page = MappedPage();
    if (page == nullptr)
        throw HalNotInitialized();
    const PinRegisters r = RegistersOf(pin);
    std::uint32_t value = page->Load(r.gafr);
    // Both bits are cleared first, since OR alone could not turn function 3 into 1. For pin 40 and
    // function 2, this clears 0x30000 and then sets 0x20000.
    value &= ~(3u << r.gafrShift);
    value |= static_cast<std::uint32_t>(function) << r.gafrShift;
    page->Store(r.gafr, value);
}

} // namespace libcpp::Hardware::Pxa27x
