/*
 * Gives a placeholder port a setup that carries no line parameters and writes and prints fixed
 * text.
 */
#include "port/setup/NoPortSetup.h"

#include <ostream>

#include "object/model/TypeCode.h"

namespace Gateway::Port {

int32_t NoPortSetup::GetType() const { return Gateway::Object::TypeCode::NoPortSetup; }

void NoPortSetup::ToXml(SetupNode& node) { node.SetAttribute("class", std::string("NoPort")); }

void NoPortSetup::Print(std::ostream& out) const { out << "No setup"; }

} // namespace Gateway::Port
