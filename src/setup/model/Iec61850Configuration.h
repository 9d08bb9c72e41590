#pragma once
// The IEC 61850 setup block of a protocol (block code 10): process objects
// by their configuration text, in the order of the texts, and one flag given
// when the block is made.
#include <cstddef>
#include <map>
#include <string>

#include "setup/model/CSetupProtocolConfBase.h"

class CSetupObjectBase;

class Iec61850Configuration : public CSetupProtocolConfBase {
public:
    static constexpr ESetupType kSetupType = Iec61850Conf;
    // Objects are not owned.
    using Map = std::map<std::string, CSetupObjectBase*>;
    using const_iterator = Map::const_iterator;

    explicit Iec61850Configuration(bool flag) : m_flag(flag) {}

    ESetupType getType() const override { return kSetupType; }
    bool getFlag() const { return m_flag; }

    // Adds the object under the text: true. A text already in the block
    // keeps its object and answers false.
    bool addObject(const std::string& text, CSetupObjectBase* object);
    // The object of the text, or null.
    CSetupObjectBase* findObject(const std::string& text) const;
    std::size_t size() const { return m_objects.size(); }
    // In ascending order of the texts.
    const_iterator begin() const { return m_objects.begin(); }
    const_iterator end() const { return m_objects.end(); }

private:
    Map m_objects;
    bool m_flag;
};
