#pragma once
// The PXA27x GPIO register block, reached through one 4096-byte page. The page
// comes from a mapper: the real one maps physical address 0x40E00000 from
// "/dev/mem"; tests install one that hands out a page in memory. The mapping
// state is process-wide, so one PXA27x board exists at a time.
#include <cstdint>
#include <string>

namespace libcpp::Hardware::Pxa27x {

// Physical address and length of the GPIO register page.
constexpr std::uint32_t kGpioPhysicalBase = 0x40E00000;
constexpr std::uint32_t kPageSize = 4096;

// Byte offsets of the registers of bank 0 (pins 0-31) and bank 3 (pins 96-127);
// banks 1 and 2 follow bank 0 at 4 and 8 bytes.
constexpr std::uint32_t GPLR0 = 0x000;   // pin level
constexpr std::uint32_t GPDR0 = 0x00C;   // direction, 1 = output
constexpr std::uint32_t GPSR0 = 0x018;   // output set, write 1 to drive high
constexpr std::uint32_t GPCR0 = 0x024;   // output clear, write 1 to drive low
constexpr std::uint32_t GAFR0_L = 0x054; // alternate functions, 2 bits per pin
constexpr std::uint32_t GPLR3 = 0x100;
constexpr std::uint32_t GPDR3 = 0x10C;
constexpr std::uint32_t GPSR3 = 0x118;
constexpr std::uint32_t GPCR3 = 0x124;

// The registers and bit positions of one hardware pin.
struct PinRegisters {
    std::uint32_t mask;   // the pin's bit in GPLR, GPDR, GPSR and GPCR
    std::uint32_t gplr;
    std::uint32_t gpdr;
    std::uint32_t gpsr;
    std::uint32_t gpcr;
    std::uint32_t gafr;
    unsigned gafrShift;   // first of the pin's two bits in its GAFR
};
// Pins are taken modulo 128.
PinRegisters RegistersOf(int pin);

// A mapped register page. Every access is a single 32-bit load or store at a
// byte offset, performed in program order.
class RegisterPage {
public:
    virtual ~RegisterPage();
    virtual std::uint32_t Load(std::uint32_t offset) const = 0;
    virtual void Store(std::uint32_t offset, std::uint32_t value) = 0;
};

// Where MapRegisters gets its page from.
class RegisterMapper {
public:
    virtual ~RegisterMapper();
    // Maps the page unless it is mapped and answers it; throws HalFailedToInitialize.
    virtual RegisterPage& Map() = 0;
    // Releases the page if one is mapped.
    virtual void Unmap() = 0;
    // The mapped page, or null.
    virtual RegisterPage* Page() = 0;
};

// The real mapping: opens a memory device ("/dev/mem" on the board) read-write
// and synchronous, and maps the GPIO page from it shared. The descriptor,
// once open, stays open until the mapper is destroyed.
class DevMemMapper : public RegisterMapper {
public:
    explicit DevMemMapper(std::string device = "/dev/mem");
    ~DevMemMapper() override;
    DevMemMapper(const DevMemMapper&) = delete;
    DevMemMapper& operator=(const DevMemMapper&) = delete;

    RegisterPage& Map() override;
    void Unmap() override;
    RegisterPage* Page() override;
    // The device descriptor, -1 when not open.
    int Descriptor() const { return m_fd; }

private:
    class MappedPage : public RegisterPage {
    public:
        std::uint32_t Load(std::uint32_t offset) const override;
        void Store(std::uint32_t offset, std::uint32_t value) override;
        volatile std::uint32_t* words = nullptr;
    };

    std::string m_device;
    int m_fd = -1;
    MappedPage m_page;
};

// Installs the mapper (not owned) that MapRegisters uses; null restores the
// process's "/dev/mem" mapper. Answers the mapper installed before.
RegisterMapper* SetRegisterMapper(RegisterMapper* mapper);

// Opens and maps the register page; throws HalFailedToInitialize.
void MapRegisters();
// Releases the page if one is mapped.
void UnmapRegisters();
bool RegistersMapped();
// The mapped page, or null.
RegisterPage* MappedPage();

// Selects one of the four functions of a pin (0 = plain GPIO) in its GAFR,
// leaving the other pins' bits as they are. std::out_of_range "Alternate
// function should be 0-3" for any other function, HalNotInitialized when no
// page is mapped; nothing is written then.
void SetAlternateFunction(int pin, int function);

} // namespace libcpp::Hardware::Pxa27x
