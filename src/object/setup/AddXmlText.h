#pragma once
// Small writers of the XML export: a value written through a string stream
// (integers in decimal, char as the character, bool as 1 or 0) becomes an
// element's text or an attribute's value.
#include <sstream>

#include "object/xml/XMLNode.h"

// Makes the value node's first text (replacing it, or appending when the node
// has none) and answers node.
template <class T>
XMLNode AddXmlText(XMLNode node, const T& value)
{
    std::stringstream stream(std::ios::in | std::ios::out);
    stream << value;
    node.updateText(stream.str().c_str(), 0);
    return node;
}

// Sets the value as node's attribute name (added when absent) and answers node.
template <class T>
XMLNode AddXmlAttribute(XMLNode node, const char* name, const T& value)
{
    std::stringstream stream(std::ios::in | std::ios::out);
    stream << value;
    node.updateAttribute(stream.str().c_str(), nullptr, name);
    return node;
}
