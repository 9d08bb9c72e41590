#pragma once
// A GPIO register page in memory for the PXA27x drivers, installed as the
// register mapper for the lifetime of the object so nothing maps "/dev/mem".
// It records every access and behaves like the GPIO block where the drivers
// rely on it: writing 1 bits to a set or clear register drives those pins'
// levels high or low, except on pins whose line is held ("stuck").
#include <array>
#include <cstdint>
#include <vector>

#include "system/hardware/HalException.h"
#include "system/hardware/Pxa27xRegisters.h"

namespace kavex::test {

struct RegisterAccess {
    bool store;
    std::uint32_t offset;
    std::uint32_t value;
    bool operator==(const RegisterAccess& o) const
    {
        return store == o.store && offset == o.offset && value == o.value;
    }
};

class FakeRegisterPage : public libcpp::Hardware::Pxa27x::RegisterPage,
                         public libcpp::Hardware::Pxa27x::RegisterMapper {
public:
    FakeRegisterPage() { m_previous = libcpp::Hardware::Pxa27x::SetRegisterMapper(this); }
    ~FakeRegisterPage() override { libcpp::Hardware::Pxa27x::SetRegisterMapper(m_previous); }

    // RegisterPage
    std::uint32_t Load(std::uint32_t offset) const override
    {
        m_accesses.push_back({false, offset, m_words.at(offset / 4)});
        return m_words.at(offset / 4);
    }
    void Store(std::uint32_t offset, std::uint32_t value) override
    {
        m_accesses.push_back({true, offset, value});
        using namespace libcpp::Hardware::Pxa27x;
        for (std::uint32_t bank = 0; bank < 4; ++bank) {
            const std::uint32_t level = bank < 3 ? GPLR0 + 4 * bank : GPLR3;
            const std::uint32_t set = bank < 3 ? GPSR0 + 4 * bank : GPSR3;
            const std::uint32_t clear = bank < 3 ? GPCR0 + 4 * bank : GPCR3;
            const std::uint32_t free = ~m_stuck[bank];
            if (offset == set) {
                Word(level) |= value & free;
                return;
            }
            if (offset == clear) {
                Word(level) &= ~(value & free);
                return;
            }
        }
        Word(offset) = value;
    }

    // RegisterMapper
    libcpp::Hardware::Pxa27x::RegisterPage& Map() override
    {
        if (m_failMap)
            throw libcpp::Hardware::HalFailedToInitialize("Unable to map memory page.");
        ++m_maps;
        m_mapped = true;
        return *this;
    }
    void Unmap() override { m_mapped = false; }
    libcpp::Hardware::Pxa27x::RegisterPage* Page() override { return m_mapped ? this : nullptr; }

    // Test side: direct access that is not recorded.
    std::uint32_t& Word(std::uint32_t offset) { return m_words.at(offset / 4); }
    void Stick(int pin) { m_stuck[(pin & 0x7F) / 32] |= 1u << (pin & 0x1F); }
    void FailMap(bool fail) { m_failMap = fail; }
    int Maps() const { return m_maps; }
    bool Mapped() const { return m_mapped; }
    const std::vector<RegisterAccess>& Accesses() const { return m_accesses; }
    void ClearAccesses() { m_accesses.clear(); }

private:
    std::array<std::uint32_t, libcpp::Hardware::Pxa27x::kPageSize / 4> m_words{};
    std::array<std::uint32_t, 4> m_stuck{};
    mutable std::vector<RegisterAccess> m_accesses;
    bool m_mapped = false;
    bool m_failMap = false;
    int m_maps = 0;
    libcpp::Hardware::Pxa27x::RegisterMapper* m_previous;
};

} // namespace kavex::test
