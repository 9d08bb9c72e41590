#pragma once
// The revisions of the product's PXA270 board. Each exposes logical pins 1-8
// through a fixed table of GPIO numbers; a pin without a GPIO is refused.
#include "system/hardware/HalBase.h"

namespace libcpp::Hardware::KavexQv7Lin {

// Rev.1: inputs and outputs both active low.
class Rev1 : public HalBase {
public:
    Rev1();
    ~Rev1() override;
    const char* GetName() const override;
    const char* GetRevision() const override { return "Rev.1"; }
    int MapPin(int logicalPin) const override;
    IoBase* CreateIo(int kind, int pin) override;
};

// Rev.2: inputs active high, outputs active low.
class Rev2 : public HalBase {
public:
    Rev2();
    ~Rev2() override;
    const char* GetName() const override;
    const char* GetRevision() const override { return "Rev.2"; }
    int MapPin(int logicalPin) const override;
    IoBase* CreateIo(int kind, int pin) override;
};

// Rev.4a: inputs active high except GPIO 1, outputs active low.
class Rev4a : public HalBase {
public:
    Rev4a();
    ~Rev4a() override;
    const char* GetName() const override;
    const char* GetRevision() const override { return "Rev.4a"; }
    int MapPin(int logicalPin) const override;
    IoBase* CreateIo(int kind, int pin) override;
};

} // namespace libcpp::Hardware::KavexQv7Lin
