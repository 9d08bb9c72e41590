#pragma once
// The reference parser (see ReferenceXMLParser.cpp), for the differential
// test of the parser.
#include <cstddef>

#include "object/xml/XMLNode.h"

namespace reference {

// Parses like XMLNode::parseString(text, length, firstTag, results).
XMLNode parse(const char* text, std::size_t length, const char* firstTag, XMLResults* results);

} // namespace reference
