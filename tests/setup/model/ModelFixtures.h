/*
 * Lets tests drive a setup root directly and see when the objects they hand over die. A counted
 * object keeps a reference to a Deaths and, in its destructor, adds one under its own name; the
 * test then reads the tally through Of. The Deaths must therefore outlive every counted object, so
 * declare it before whatever owns them.
 */
#pragma once
// Small stand-ins shared by the setup model tests: a concrete setup root
// whose builder operations are open, and setup objects that count their
// destructions so ownership can be checked.
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "port/setup/PortSetup.h"
#include "setup/model/CSetupBase.h"
#include "setup/model/CSetupProtocolConfBase.h"

namespace model_test {

class TestSetup : public CSetupBase {
public:
    using CSetupBase::addChannel;
    using CSetupBase::clearModel;
    using CSetupBase::compactObjectKeys;
    using CSetupBase::setObjectInsertionIndex;
    using CSetupBase::setObjects;

    const InterfaceList& getInterfaces() const override { return m_interfaces; }
    Gateway::Port::Network::InterfaceSetup& getInterface(const std::string& name) const override
    {
        for (const auto& setup : m_interfaces)
            if (setup->GetName() == name)
                return *setup;
        // Nothing in this class fills m_interfaces, so the search finds no match and each lookup
        // by name ends here.
        throw std::runtime_error("interface not found");
    }
    uint8_t getGeneralField60() const override { return 2; }
    bool isGpsSyncEnabled() const override { return false; }
    bool isGeneralBit0Clear() const override { return true; }
    uint8_t getGpsPort() const override { return 0; }
    std::unique_ptr<Gateway::Port::PortSetup> createPortSetup(uint32_t) override { return nullptr; }

private:
    InterfaceList m_interfaces;
};

// Counts destructions per name in a map the test owns.
class Deaths {
public:
    void Record(const std::string& name) { ++m_counts[name]; }
    // Uses find because operator[] would insert an entry and cannot be called on a const map. A
    // name never recorded gives 0, and two destroyed objects sharing a name give 2.
    int Of(const std::string& name) const
    {
        auto entry = m_counts.find(name);
        return entry == m_counts.end() ? 0 : entry->second;
    }

private:
    std::map<std::string, int> m_counts;
};

class CountedPortSetup : public Gateway::Port::PortSetup {
public:
    CountedPortSetup(Deaths& deaths, std::string name) : m_deaths(deaths), m_name(std::move(name)) {}
    // m_name is still usable here, since members are destroyed after the destructor's body.
    ~CountedPortSetup() override { m_deaths.Record(m_name); }
    void ToXml(SetupNode&) override {}

private:
    Deaths& m_deaths;
    std::string m_name;
};

class CountedBlock : public CSetupProtocolConfBase {
public:
    // Pass a type to make the block answer getType as another kind of block.
    CountedBlock(Deaths& deaths, std::string name, ESetupType type = Formulas)
        : m_deaths(deaths), m_name(std::move(name)), m_type(type)
    {
    }
    ~CountedBlock() override { m_deaths.Record(m_name); }
    ESetupType getType() const override { return m_type; }
    const std::string& Name() const { return m_name; }

private:
    Deaths& m_deaths;
    std::string m_name;
    ESetupType m_type;
};

} // namespace model_test
