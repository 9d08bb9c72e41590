#pragma once
// The setup of a virtual port: a port that borrows another port's buffers.
// Made by the port factory from a "Port" element of class "VirtualPort"
// (wrapping nothing), or by the binary setup reader around the serial setup
// of a port that the board's hardware description marks as virtual.
#include <memory>

#include "port/setup/PortSetup.h"

namespace Gateway::Port {

class VirtualPortSetup : public PortSetup {
public:
    // Takes ownership of the wrapped setup (may be null).
    explicit VirtualPortSetup(PortSetup* wrapped);
    // Wraps nothing and keeps the node as its own setup.
    explicit VirtualPortSetup(const SetupNode& node);
    ~VirtualPortSetup() override;

    int32_t GetType() const override;
    // What the wrapped setup writes; a wrapper without a wrapped setup writes
    // the attribute "class" = "VirtualPort", the form the factory reads.
    void ToXml(SetupNode& node) override;
    // The wrapped setup's text; nothing when it wraps nothing.
    void Print(std::ostream& out) const override;

private:
    std::unique_ptr<PortSetup> m_wrapped;
};

} // namespace Gateway::Port
