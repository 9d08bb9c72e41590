/*
 * Reads and writes setup values through handles that share the XML elements. The Find and Search
 * lookups answer an empty node or null; the throwing lookups call them and turn that answer into
 * an exception. ChildText picks one child and hands it to Text, which converts the text, keeps the
 * caller's value on failure and logs the outcome. Setters in the header format a value first and
 * pass the finished text to the private writers here.
 */
#include "object/setup/SetupNode.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/date_time/posix_time/time_parsers.hpp>
#include <log4cxx/logger.h>

SetupNode::SetupNode(const std::string& name) : XMLNode(XMLNode::createXMLTopNode(name.c_str(), false)) {}

SetupNode SetupNode::GetChild(const char* name, int* pos) const
{
    // The exception carries the name looked for, so a caller can tell which element was absent
    // through GetName.
    SetupNode child(FindChild(name, pos));
    if (child.isEmpty())
        throw EmptyNodeException(name);
    return child;
}

SetupNode SetupNode::GetChild(const char* name, int index) const
{
    SetupNode child(FindChild(name, index));
    if (child.isEmpty())
        throw EmptyNodeException(name);
    return child;
}

SetupNode SetupNode::FindChild(const char* name, int* pos) const
{
    return SetupNode(getChildNode(name, pos));
}

SetupNode SetupNode::FindChild(const char* name, int index) const
{
    return SetupNode(getChildNode(name, index));
}

const char* SetupNode::GetAttribute(const char* name) const
{
    const char* value = FindAttribute(name);
    if (value == nullptr)
        throw AttributeNotFound(name);
    return value;
}

const char* SetupNode::FindAttribute(const char* name) const
{
    return getAttribute(name, 0);
}

const char* SetupNode::GetText() const
{
    return getText(0);
}

namespace {

bool HasAttributeValue(const XMLNode& node, const char* attrName, const std::string& value)
{
    const char* found = node.getAttribute(attrName, 0);
    // The null test must come first, since comparing a std::string with a null pointer is
    // undefined.
    return found != nullptr && value == found;
}

} // namespace

SetupNode SetupNode::FindByAttribute(const char* attrName, const std::string& value, int depth) const
{
    SetupNode found(SearchByAttribute(attrName, value, depth));
    if (found.isEmpty())
        throw std::runtime_error("element not found");
    return found;
}

// Tests a node before its children. With depth 1 the root is taken with left 1 and pushes its
// children with left 0; these are still tested, but their own children are not pushed.
SetupNode SetupNode::SearchByAttribute(const char* attrName, const std::string& value, int depth) const
{
    // Pre-order, depth first, with an explicit stack so a deeply nested
    // document cannot exhaust the call stack. Each entry carries the depth
    // still allowed below it; a negative depth never reaches 0.
    std::vector<std::pair<XMLNode, int>> pending;
    pending.emplace_back(*this, depth);
    while (!pending.empty()) {
        // Moves the entry into locals before pop_back destroys it; node stays a valid handle for
        // the pushes below.
        auto [node, left] = std::move(pending.back());
        pending.pop_back();
        if (HasAttributeValue(node, attrName, value))
            return SetupNode(node);
        if (left == 0)
            continue;
        const int count = node.nChildNode();
        // Pushes the last child first so that the first child is popped next: children A, B go on
        // as B, A and are visited as A, B, which keeps document order.
        for (int i = count - 1; i >= 0; --i)
            pending.emplace_back(node.getChildNode(i), left - 1);
    }
    return SetupNode();
}

SetupNode SetupNode::FindById(const std::string& id) const
{
    return FindByAttribute("id", id, -1);
}

bool SetupNode::StringToBool(const char* text)
{
    return text != nullptr && (std::strcmp(text, "1") == 0 || std::strcmp(text, "true") == 0);
}

const char* SetupNode::BoolToString(bool value)
{
    return value ? "yes" : "no";
}

boost::posix_time::time_duration SetupNode::StringToDuration(const char* text)
{
    // Checked here because duration_from_string takes a std::string, which must not be built from
    // null.
    if (text == nullptr)
        throw Helper::ConversionError("type conversion failed");
    return boost::posix_time::duration_from_string(text);
}

namespace {

// Prints a value read from the setup into a log line, masking secrets.
template <class T>
std::string LogLine(const char* name, bool secret, const T& value, const char* suffix)
{
    std::ostringstream line;
    line << (name ? name : "") << ": ";
    if (secret)
        line << Helper::kMaskedValue;
    else
        line << value;
    line << suffix;
    return line.str();
}

} // namespace

// The value passed in doubles as the default, so callers set it before the call. Returns this same
// node, which allows calls to be chained.
template <class T>
const SetupNode& SetupNode::Text(T& value, const log4cxx::LoggerPtr& logger, const char* name) const
{
    const char* tag = getTagName();
    // Either name is enough to mask: an element "Key" logged under the label "port" is still shown
    // as "***".
    const bool secret = (name && Helper::IsSecretName(name)) || (tag && Helper::IsSecretName(tag));
    try {
        // Thrown only to reach the first handler below, which logs at debug. That handler must
        // stay ahead of the std::exception one, which would otherwise catch this type too and log
        // an error.
        if (isEmpty())
            throw EmptyNodeException("");
        // The assignment happens only after the conversion succeeded, so text "abc" read as
        // uint32_t throws and leaves value as it was.
        value = GetText<T>();
        LOG4CXX_INFO(logger, LogLine(name, secret, value, ""));
    } catch (const EmptyNodeException&) {
        // A setting left out takes its default: nothing an operator needs.
        LOG4CXX_DEBUG(logger, LogLine(name, secret, value, " (default)"));
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger, LogLine(name, secret, value, (std::string(" (default, ") + e.what() + ")").c_str()));
    }
    return *this;
}

template <class T>
void SetupNode::ChildText(const char* childName, T& value, const log4cxx::LoggerPtr& logger, const char* label) const
{
    // An absent child gives an empty node rather than an exception, and Text then treats it as a
    // setting left out.
    SetupNode child(getChildNode(childName, 0));
    child.Text(value, logger, label ? label : childName);
}

// The bodies of Text and ChildText are visible only in this source, so a further value type needs
// an instantiation of both here.
template const SetupNode& SetupNode::Text<uint32_t>(uint32_t&, const log4cxx::LoggerPtr&, const char*) const;
template const SetupNode& SetupNode::Text<std::string>(std::string&, const log4cxx::LoggerPtr&, const char*) const;
template const SetupNode& SetupNode::Text<char>(char&, const log4cxx::LoggerPtr&, const char*) const;
template void SetupNode::ChildText<uint32_t>(const char*, uint32_t&, const log4cxx::LoggerPtr&, const char*) const;
template void SetupNode::ChildText<std::string>(const char*, std::string&, const log4cxx::LoggerPtr&,
                                                const char*) const;
template void SetupNode::ChildText<char>(const char*, char&, const log4cxx::LoggerPtr&, const char*) const;

SetupNode SetupNode::AddChild(const std::string& name)
{
    return SetupNode(addChild(name.c_str(), false, -1));
}

SetupNode SetupNode::AppendChild(const SetupNode& child)
{
    return SetupNode(addChildNode(child, -1));
}

// Receives text already formatted by SetAttribute; it goes on as a C string, so an embedded zero
// byte would end it.
void SetupNode::SetAttributeText(const char* name, const std::string& text)
{
    updateAttribute(text.c_str(), nullptr, name);
}

void SetupNode::SetFirstText(const std::string& text)
{
    updateText(text.c_str(), 0);
}
