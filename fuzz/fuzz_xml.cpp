// libFuzzer target for the XML parser and writer: parses the input (with and
// without a first tag); what parses is written back, compact and formatted,
// and parsed again, and writing that second tree must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "object/xml/XMLNode.h"

namespace {

std::string render(const XMLNode& node, int formatted)
{
    int size = 0;
    char* text = node.createXMLString(formatted, &size);
    std::string out = text ? std::string(text, size) : std::string();
    freeXMLString(text);
    return out;
}

bool kept(const XMLResults& r)
{
    return r.error == eXMLErrorNone || r.error == eXMLWarnUnmatchedEndTag || r.error == eXMLWarnNoTagFound;
}

// True when every multi-byte lead byte is followed by its continuation
// bytes. Otherwise the parser steps over bytes the writer escapes, and a
// second round may read the text differently.
bool wholeCharacters(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size;) {
        uint8_t c = data[i];
        size_t n = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
        for (size_t k = 1; k < n; ++k)
            if (i + k >= size || (data[i + k] & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

bool isXmlName(const char* s)
{
    if (!s)
        return true;   // a nameless element
    auto start = [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? true : c == '_' || c == ':' || c >= 0x80; };
    if (!start(static_cast<unsigned char>(*s)))
        return false;
    for (++s; *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (!start(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.')
            return false;
    }
    return true;
}

// The writer does not check names, and declarations are written as
// "<?name?>" without a space, which a second parse reads as part of the
// name: trees with such names or declarations need not settle.
bool writesBackExactly(const XMLNode& node)
{
    if (node.isDeclarationNode() || !isXmlName(node.getTagName()))
        return false;
    for (int i = 0; i < node.attributeCount(); ++i)
        if (!isXmlName(node.getAttributeNameAt(i)))
            return false;
    for (int i = 0; i < node.nChildNode(); ++i)
        if (!writesBackExactly(node.getChildNode(i)))
            return false;
    return true;
}

void roundTrip(const XMLNode& node, bool checkSettles)
{
    checkSettles = checkSettles && writesBackExactly(node);
    for (int formatted : {0, 1}) {
        std::string text = render(node, formatted);
        XMLResults r;
        XMLNode again = XMLNode::parseString(text.data(), text.size(), nullptr, &r);
        if (!kept(r))
            continue;   // texts the writer cannot repeat exactly (invalid multi-byte text) may fail
        std::string second = render(again, formatted);
        XMLResults r2;
        XMLNode third = XMLNode::parseString(second.data(), second.size(), nullptr, &r2);
        if (checkSettles && kept(r2) && render(third, formatted) != second)
            std::abort();   // writing and parsing must settle
    }
    XMLNode copy = node.deepCopy();
    if (render(copy, 0) != render(node, 0))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const bool valid = wholeCharacters(data, size);
    XMLResults r;
    XMLNode whole = XMLNode::parseString(text, size, nullptr, &r);
    if (kept(r))
        roundTrip(whole, valid);
    XMLNode setup = XMLNode::parseString(text, size, "Setup", &r);
    if (kept(r)) {
        roundTrip(setup, valid);
        // Navigation and editing of a parsed tree.
        int pos = 0;
        for (XMLNode port = setup.getChildNode("Port", &pos); !port.isEmpty(); port = setup.getChildNode("Port", &pos))
            port.updateAttribute("1", nullptr, "id");
        setup.addChild("Added").insertText("x", 0);
        setup.getChildNode(0).deleteNodeContent();
        render(setup, 1);
    }
    return 0;
}
