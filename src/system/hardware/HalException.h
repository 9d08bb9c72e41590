#pragma once
// Errors of the hardware layer. Nothing in the layer logs: every failure is
// thrown to the caller of GetIo<T> or of the I/O object's operation.
#include <stdexcept>
#include <string>

namespace libcpp::Hardware {

class HalException : public std::runtime_error {
public:
    explicit HalException(const std::string& message) : std::runtime_error(message) {}
};

// A hardware pin that was handed out before.
class PinInUse : public HalException {
public:
    explicit PinInUse(int pin) : HalException("Pin already in use."), m_pin(pin) {}
    int GetPin() const { return m_pin; }

private:
    int m_pin;
};

// A logical pin that the board does not map.
class PinNotAvailable : public HalException {
public:
    PinNotAvailable() : HalException("Desired pin is not available") {}
};

// A kind code the board cannot create (1 = digital input, 2 = digital output).
class IoTypeNotAvailable : public HalException {
public:
    explicit IoTypeNotAvailable(int kind)
        : HalException("Specified I/O type not available."), m_kind(kind)
    {
    }
    int GetKind() const { return m_kind; }

private:
    int m_kind;
};

// The register page of a board could not be opened or mapped.
class HalFailedToInitialize : public HalException {
public:
    explicit HalFailedToInitialize(const std::string& message) : HalException(message) {}
};

// A driver was constructed while no register page was mapped.
class HalNotInitialized : public HalException {
public:
    HalNotInitialized() : HalException("Forgot to map PXA27x registers?") {}
};

// The level read back after driving an output disagrees with the request.
class DigitalOutputFailed : public HalException {
public:
    explicit DigitalOutputFailed(const std::string& message) : HalException(message) {}
};

} // namespace libcpp::Hardware
