#pragma once
// The board that runs anywhere: every logical pin is its own hardware pin,
// inputs always read active and outputs remember what they were last told.
// No device is touched.
#include <atomic>

#include "system/hardware/HalBase.h"

namespace libcpp::Hardware::FakeIo {

class FakeDi : public DigitalInput {
public:
    FakeDi(int pin, bool level) : DigitalInput(pin), m_level(level) {}
    const char* GetName() const override { return "Fake Digital Input"; }
    bool Get() const override { return m_level; }

private:
    const bool m_level;
};

class FakeDo : public DigitalOutput {
public:
    explicit FakeDo(int pin) : DigitalOutput(pin) {}
    const char* GetName() const override { return "Fake Digital Output"; }
    void Set() override { m_state = true; }
    void Clear() override { m_state = false; }
    bool Get() const override { return m_state; }

private:
    // Holders may drive one output from several threads: each sees the last write.
    std::atomic<bool> m_state{false};
};

class Hal : public HalBase {
public:
    const char* GetName() const override { return "Fake I/O ( Linux )"; }
    const char* GetRevision() const override { return "Rev.0"; }
    int MapPin(int logicalPin) const override { return logicalPin; }
    IoBase* CreateIo(int kind, int pin) override;
};

} // namespace libcpp::Hardware::FakeIo
