#pragma once
// The view of the XML setup tree through which every component reads and
// writes its setup: an XMLNode handle (copies share the element) with
// throwing lookups, typed readers, logging readers that fall back to a
// default, a search by attribute and typed writers.
//
// Element and attribute names compare without regard to ASCII letter case;
// attribute values and ids compare exactly.
#include <sstream>
#include <stdexcept>
#include <string>

#include "object/model/LoggerFwd.h"
#include "object/setup/Helper.h"
#include "object/xml/XMLNode.h"

namespace boost::posix_time {
class time_duration;
}

// A lookup found no element (name: the name looked for; empty when the node
// itself was empty).
class EmptyNodeException : public std::runtime_error {
public:
    explicit EmptyNodeException(const std::string& name) : std::runtime_error("Empty node"), m_name(name) {}
    const std::string& GetName() const { return m_name; }

private:
    std::string m_name;
};

// The element has no attribute of that name, or the attribute has no value.
class AttributeNotFound : public std::runtime_error {
public:
    explicit AttributeNotFound(const std::string& name)
        : std::runtime_error("Attribute not found"), m_name(name)
    {
    }
    const std::string& GetName() const { return m_name; }

private:
    std::string m_name;
};

class SetupNode : public XMLNode {
public:
    // The empty node.
    SetupNode() = default;
    // Shares the given element.
    SetupNode(const XMLNode& node) : XMLNode(node) {}
    // A new root element with that name, attached to no tree.
    explicit SetupNode(const std::string& name);

    // --- Lookups (throwing) ---

    // The next child named name from *pos; *pos becomes its index + 1. None
    // left: throws EmptyNodeException(name), *pos unchanged.
    SetupNode GetChild(const char* name, int* pos) const;
    // The index-th child named name (0 = first, negative = last); none:
    // throws EmptyNodeException(name).
    SetupNode GetChild(const char* name, int index = 0) const;
    // The value of the first attribute of that name; throws AttributeNotFound
    // when there is none or it has no value. Points into the tree.
    const char* GetAttribute(const char* name) const;
    // The element's first text; null when it has none.
    const char* GetText() const;

    // The first element of the subtree, in pre-order, whose first attribute
    // attrName equals value exactly. Depth 0 examines this element only, 1
    // also its children, ...; a negative depth searches the whole subtree.
    // Throws std::runtime_error "element not found".
    SetupNode FindByAttribute(const char* attrName, const std::string& value, int depth) const;
    // FindByAttribute("id", id, -1).
    SetupNode FindById(const std::string& id) const;

    // --- Lookups that answer "none" (for settings that may be left out) ---

    // The next child named name from *pos (*pos becomes its index + 1); the
    // empty node when none is left, *pos unchanged.
    SetupNode FindChild(const char* name, int* pos) const;
    // The index-th child named name (0 = first, negative = last); the empty
    // node when there is none.
    SetupNode FindChild(const char* name, int index = 0) const;
    // The value of the first attribute of that name; null when there is none
    // or it has no value. Points into the tree.
    const char* FindAttribute(const char* name) const;
    // As FindByAttribute; the empty node when no element matches.
    SetupNode SearchByAttribute(const char* attrName, const std::string& value, int depth) const;

    // --- Typed readers ---

    // The first text converted with Helper::FromString<T> (bool: StringToBool).
    // No text: Helper::ConversionError (bool: false).
    template <class T>
    T GetText() const
    {
        return Helper::FromString<T>(GetText());
    }
    // The attribute converted with Helper::FromString<T> (bool:
    // StringToBool); AttributeNotFound when absent.
    template <class T>
    T GetAttribute(const char* name) const
    {
        return Helper::FromString<T>(GetAttribute(name));
    }

    // True for exactly "1" and "true"; false for every other text and null.
    static bool StringToBool(const char* text);
    // "yes" or "no".
    static const char* BoolToString(bool value);
    // A duration such as "00:00:20"; a malformed text throws an exception
    // derived from std::exception (null: Helper::ConversionError).
    static boost::posix_time::time_duration StringToDuration(const char* text);

    // --- Logging readers (T = uint32_t, std::string, char) ---

    // Reads this element's text into value and logs "<name>: <value>" at info.
    // An empty node keeps value and logs "<name>: <value> (default)" at debug;
    // a text that does not convert keeps value and logs
    // "<name>: <value> (default, <reason>)" at error. Never throws a lookup
    // or conversion error. The value of a secret (Helper::IsSecretName on name
    // or on the element's name) is logged as "***".
    template <class T>
    const SetupNode& Text(T& value, const log4cxx::LoggerPtr& logger, const char* name) const;
    // Text on the first child named childName (the empty node when there is
    // none), logged under label, or under childName when label is null.
    template <class T>
    void ChildText(const char* childName, T& value, const log4cxx::LoggerPtr& logger,
                   const char* label = nullptr) const;

    // --- Editing ---

    // Appends a new child element with that name and answers it.
    SetupNode AddChild(const std::string& name);
    // Attaches child as the last child (detached from a former parent first)
    // and answers it.
    SetupNode AppendChild(const SetupNode& child);

    // The value written by the stream operator becomes the value of the first
    // attribute of that name, or of a new one appended.
    template <class T>
    SetupNode& SetAttribute(const char* name, const T& value)
    {
        std::stringstream stream(std::ios::in | std::ios::out);
        stream << value;
        SetAttributeText(name, stream.str());
        return *this;
    }
    // The value written by the stream operator replaces the first text, or
    // becomes the first text when there is none. Integers in decimal, bool as
    // 1/0, float with six significant digits, Streamable objects printed.
    template <class T>
    SetupNode& SetText(const T& value)
    {
        std::stringstream stream(std::ios::in | std::ios::out);
        stream << value;
        SetFirstText(stream.str());
        return *this;
    }

private:
    void SetAttributeText(const char* name, const std::string& text);
    void SetFirstText(const std::string& text);
};

template <>
inline bool SetupNode::GetText<bool>() const
{
    return StringToBool(GetText());
}

template <>
inline bool SetupNode::GetAttribute<bool>(const char* name) const
{
    return StringToBool(GetAttribute(name));
}
