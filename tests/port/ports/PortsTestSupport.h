#pragma once
// Shared pieces of the port tests: setup elements from XML text, printed
// forms, and a buffer pair of thread-safe rings that a test owns.
#include <memory>
#include <sstream>
#include <string>

#include "object/model/Streamable.h"
#include "object/setup/SetupNode.h"
#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/ThreadSafeBuffer.h"
#include "port/setup/SetupXmlForTest.h"  // Printed

namespace kavex::test {

inline SetupNode Xml(const std::string& text, const char* firstTag)
{
    return SetupNode(XMLNode::parseString(text.c_str(), firstTag));
}

// Two small thread-safe rings and the pair over them.
struct OwnedPair {
    libcpp::Communication::ThreadSafeBuffer in{new Gateway::Port::CircularBufferTemplate<64>};
    libcpp::Communication::ThreadSafeBuffer out{new Gateway::Port::CircularBufferTemplate<64>};
    Gateway::Port::IoBufferImpl pair{&in, &out};
};

// The bytes of a buffer, front first.
inline std::string Contents(const Gateway::Port::Buffer& buffer)
{
    std::string bytes;
    for (uint32_t i = 0; i < buffer.Size(); ++i)
        bytes.push_back(static_cast<char>(buffer.at(i)));
    return bytes;
}

} // namespace kavex::test
