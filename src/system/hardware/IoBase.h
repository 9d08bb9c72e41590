#pragma once
// The I/O objects a board hands out: one per hardware pin, owned by the board.
#include <iosfwd>

namespace libcpp::Hardware {

class IoBase {
public:
    explicit IoBase(int pin) : m_pin(pin) {}
    virtual ~IoBase();
    IoBase(const IoBase&) = delete;
    IoBase& operator=(const IoBase&) = delete;

    // A fixed text naming the driver.
    virtual const char* GetName() const = 0;
    // The hardware pin, fixed at construction.
    int GetPin() const { return m_pin; }

private:
    const int m_pin;
};

// Orders I/O objects by hardware pin, compared as unsigned numbers.
bool operator<(const IoBase& a, const IoBase& b);
// Writes the driver name.
std::ostream& operator<<(std::ostream& out, const IoBase& io);

class DigitalInput : public IoBase {
public:
    // The kind code a board creates this type for.
    static constexpr int kIoKind = 1;

    using IoBase::IoBase;
    // The input's logical state.
    virtual bool Get() const = 0;
};

class DigitalOutput : public IoBase {
public:
    static constexpr int kIoKind = 2;

    using IoBase::IoBase;
    // Drives the output to its active state.
    virtual void Set() = 0;
    // Drives the output to its inactive state.
    virtual void Clear() = 0;
    // The output's state as read back.
    virtual bool Get() const = 0;
};

} // namespace libcpp::Hardware
