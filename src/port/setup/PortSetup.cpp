/*
 * Holds the setup node shared by the port setup kinds; reading and replacing it are plain
 * accessors.
 */
#include "port/setup/PortSetup.h"

namespace Gateway::Port {

PortSetup::PortSetup() = default;

PortSetup::~PortSetup() = default;

SetupNode& PortSetup::GetSetup() { return m_setup; }

const SetupNode& PortSetup::GetSetup() const { return m_setup; }

void PortSetup::SetSetup(const SetupNode& node) { m_setup = node; }

} // namespace Gateway::Port
