/*
 * Routes stream output through two virtual calls, ToStream and then Print, so a class that
 * overrides neither prints nothing.
 */
#include "object/model/Streamable.h"

#include <ostream>

namespace Gateway::Object {

Streamable::~Streamable() = default;

void Streamable::ToStream(std::ostream& out) const
{
    Print(out);
}

void Streamable::Print(std::ostream&) const {}

std::ostream& operator<<(std::ostream& out, const Streamable& object)
{
    object.ToStream(out);
    return out;
}

} // namespace Gateway::Object
