#pragma once
// Builds setup elements from XML text and reads back what a setup wrote, for
// the port setup tests.
#include <string>
#include <utility>
#include <vector>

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

} // namespace kavex::test
