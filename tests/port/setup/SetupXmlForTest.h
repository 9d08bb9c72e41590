#pragma once
// Builds setup elements from XML text and reads back what a setup wrote or
// printed, for the port setup tests.
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "object/model/Streamable.h"
#include "object/setup/SetupNode.h"

namespace kavex::test {

// The element named firstTag of the text.
inline SetupNode ParseSetup(const std::string& text, const char* firstTag)
{
    return SetupNode(XMLNode::parseString(text.c_str(), firstTag));
}

// (name, first text) of each child element, in document order.
inline std::vector<std::pair<std::string, std::string>> ChildTexts(const SetupNode& node)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < node.nChildNode(); ++i) {
        const XMLNode child = node.getChildNode(i);
        const char* text = child.getText();
        out.emplace_back(child.getTagName(), text ? text : "");
    }
    return out;
}

// What the object prints on a stream.
inline std::string Printed(const Gateway::Object::Streamable& object)
{
    std::ostringstream out;
    out << object;
    return out.str();
}

} // namespace kavex::test
