#pragma once
// A port setup describes one port: which kind of line it is and the line's
// parameters. Every port keeps a pointer to the setup it was made from.
#include <cstdint>

#include "object/model/BaseObject.h"
#include "object/model/Streamable.h"
#include "object/setup/SetupNode.h"

namespace Gateway::Port {

class PortSetup : public Gateway::Object::BaseObject, public Gateway::Object::Streamable {
public:
    // Built without an owner and with an empty setup node.
    PortSetup();
    ~PortSetup() override;

    PortSetup(const PortSetup&) = delete;
    PortSetup& operator=(const PortSetup&) = delete;

    // Writes the setup into a node that the caller has named "Port".
    virtual void ToXml(SetupNode& node) = 0;
    // The "Port" element the setup was read from; empty until SetSetup.
    virtual SetupNode& GetSetup();
    virtual const SetupNode& GetSetup() const;
    // Keeps the node; the stored handle shares the element.
    virtual void SetSetup(const SetupNode& node);

private:
    SetupNode m_setup;
};

} // namespace Gateway::Port
