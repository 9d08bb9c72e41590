#pragma once
// The board's hardware layer: translates logical pin numbers into hardware
// pins and hands out digital inputs and outputs, each hardware pin at most
// once. The board owns every object it hands out until it is destroyed.
#include <deque>
#include <memory>

#include "system/hardware/HalException.h"
#include "system/hardware/IoBase.h"

namespace libcpp::Hardware {

class HalBase {
public:
    HalBase() = default;
    // Destroys the handed-out objects, first handed out first.
    virtual ~HalBase();
    HalBase(const HalBase&) = delete;
    HalBase& operator=(const HalBase&) = delete;

    virtual const char* GetName() const = 0;
    virtual const char* GetRevision() const = 0;
    // The hardware pin of a logical pin; PinNotAvailable when the board has none.
    virtual int MapPin(int logicalPin) const = 0;
    // A new I/O object of the kind (1 input, 2 output) on the hardware pin,
    // owned by the caller; IoTypeNotAvailable for any other kind.
    virtual IoBase* CreateIo(int kind, int pin) = 0;

    // Hands out the input (T = DigitalInput) or output (T = DigitalOutput) of a
    // logical pin. The object stays owned by the board. Throws PinNotAvailable,
    // PinInUse (whatever kind the pin was taken as), IoTypeNotAvailable, or
    // HalException when the board made an object of another type; the board is
    // unchanged when it throws.
    template <class T>
    T* GetIo(int logicalPin)
    {
        const int pin = MapPin(logicalPin);
        CheckPinFree(pin);
        std::unique_ptr<IoBase> io(CreateIo(T::kIoKind, pin));
        T* typed = dynamic_cast<T*>(io.get());
        if (typed == nullptr)
            throw HalException("Failed to cast, check template parameter");
        Adopt(std::move(io));
        return typed;
    }

    // The handed-out objects in hand-out order.
    const std::deque<std::unique_ptr<IoBase>>& GetIoList() const { return m_io; }

private:
    void CheckPinFree(int pin) const;
    void Adopt(std::unique_ptr<IoBase> io);

    std::deque<std::unique_ptr<IoBase>> m_io;
};

} // namespace libcpp::Hardware
