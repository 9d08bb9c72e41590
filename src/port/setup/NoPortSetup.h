#pragma once
// The setup of a "Port" element whose "class" names no known kind, so that a
// placeholder port can still be made.
#include "port/setup/PortSetup.h"

namespace Gateway::Port {

class NoPortSetup : public PortSetup {
public:
    int32_t GetType() const override;
    // Only the attribute "class" = "NoPort".
    void ToXml(SetupNode& node) override;
    // "No setup"
    void Print(std::ostream& out) const override;
};

} // namespace Gateway::Port
