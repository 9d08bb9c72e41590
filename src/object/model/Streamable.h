#pragma once
// Printable-object interface: log lines and texts print objects through the
// stream operator, which calls ToStream, which by default calls Print.
#include <iosfwd>

namespace Gateway::Object {

class Streamable {
public:
    virtual ~Streamable();
    // Writes the object; by default calls Print. A class that needs the whole
    // printing in its own hands overrides this instead of Print.
    virtual void ToStream(std::ostream& out) const;
    // Writes the object's text; writes nothing unless a class overrides it.
    virtual void Print(std::ostream& out) const;
};

// Writes the object through its ToStream and answers the stream.
std::ostream& operator<<(std::ostream& out, const Streamable& object);

} // namespace Gateway::Object
