#pragma once
// Digital inputs and outputs on PXA27x GPIO pins. A driver turns its pin into a
// plain GPIO of its direction when it is constructed, which needs the register
// page to be mapped; the register addresses are fixed then. Destroying a driver
// writes nothing.
#include <cstdint>

#include "system/hardware/IoBase.h"
#include "system/hardware/Pxa27xRegisters.h"

namespace libcpp::Hardware::Pxa27x {

class PxaDigitalInput : public DigitalInput {
public:
    // Throws HalNotInitialized when the registers are not mapped.
    explicit PxaDigitalInput(int pin);
    const char* GetName() const override { return "PXA27x Digital Input"; }
    // True when the level bit is 1.
    bool Get() const override { return Level(); }

protected:
    bool Level() const { return (m_page->Load(m_gplr) & m_mask) != 0; }

private:
    RegisterPage* m_page;
    std::uint32_t m_mask;
    std::uint32_t m_gplr;
};

class PxaInvertedDigitalInput : public PxaDigitalInput {
public:
    using PxaDigitalInput::PxaDigitalInput;
    const char* GetName() const override { return "PXA27x Inverted Digital Input"; }
    // True when the level bit is 0.
    bool Get() const override { return !Level(); }
};

class PxaDigitalOutput : public DigitalOutput {
public:
    // Makes the pin an output that drives what its latch holds; the level is
    // not changed. Throws HalNotInitialized when the registers are not mapped.
    explicit PxaDigitalOutput(int pin);
    const char* GetName() const override { return "PXA27x Digital Output"; }
    // Drive high (GPSR), then check the level; DigitalOutputFailed "Failed to Set().".
    void Set() override { Drive(m_gpsr, true, "Failed to Set()."); }
    // Drive low (GPCR), then check the level; DigitalOutputFailed "Failed to Clear().".
    void Clear() override { Drive(m_gpcr, false, "Failed to Clear()."); }
    // True when the level bit is 1.
    bool Get() const override { return Level(); }

protected:
    bool Level() const { return (m_page->Load(m_gplr) & m_mask) != 0; }
    // Writes the pin's mask alone to a set or clear register, then reads the
    // state back through Get and throws DigitalOutputFailed when it is not the
    // expected one. The write is not undone.
    void Drive(std::uint32_t reg, bool expected, const char* failure);

    RegisterPage* m_page;
    std::uint32_t m_mask;
    std::uint32_t m_gpsr;
    std::uint32_t m_gpcr;
    std::uint32_t m_gplr;
};

// Active low: Set drives the pin low, Clear drives it high.
class PxaInvertedDigitalOutput : public PxaDigitalOutput {
public:
    using PxaDigitalOutput::PxaDigitalOutput;
    const char* GetName() const override { return "PXA27x Inverted Digital Output"; }
    void Set() override { Drive(m_gpcr, true, "Failed to Set()."); }
    void Clear() override { Drive(m_gpsr, false, "Failed to Clear()."); }
    // True when the level bit is 0.
    bool Get() const override { return !Level(); }
};

} // namespace libcpp::Hardware::Pxa27x
