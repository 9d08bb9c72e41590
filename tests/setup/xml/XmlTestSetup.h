#pragma once
// A concrete setup object for the XML generation tests: the board operations
// do nothing, and the tests put the model together by hand (channels, port
// setups, protocols with their blocks, interfaces, objects), add an XML setup
// as if the comment block had carried it, and set the general block's flag
// that marks such a setup complete.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupStatusDi.h"
#include "setup/reader/CQv3Setup.h"

namespace xmltest {

class XmlTestSetup : public CQv3Setup {
public:
    void fillGatewaySetupStructures() override {}
    CSetupChannel* getModuleChannel() override { return m_module.get(); }
    void setPortCount(uint32_t) override {}
    std::unique_ptr<CSetupProtocol> createModuleProtocol() override
    {
        return std::make_unique<CSetupProtocol>(CSetupProtocol::GW_MODULE, 0, true, 0);
    }
    CSetupChannel* createModuleChannel() override
    {
        m_module = std::make_unique<CSetupChannel>(1, 10, 20, false, -1, false);
        m_module->setComment("module");
        m_module->setPortSetup(SerialPort(9));
        m_module->addProtocol(createModuleProtocol());
        return m_module.get();
    }
    uint32_t getPortCount() const override { return 0; }

    CSetupChannel* AddChannel(std::unique_ptr<CSetupChannel> channel) { return addChannel(std::move(channel)); }

    Gateway::Port::Network::InterfaceSetup* AddInterface(const std::string& name, const std::string& address,
                                                         uint32_t prefix, const std::string& gateway)
    {
        using Gateway::Port::Network::IpAddress;
        m_interfaces.push_back(std::make_unique<Gateway::Port::Network::InterfaceSetup>(
            name, IpAddress(address), prefix, IpAddress(gateway)));
        return m_interfaces.back().get();
    }

    // The XML setup as if the comment block had carried it.
    void SetSuppliedXml(const std::string& text)
    {
        XMLResults results;
        m_xmlFromFile = XMLNode::parseString(text.c_str(), "Setup", &results);
        ASSERT_EQ(results.error, eXMLErrorNone) << text;
    }

    // The general block's flag that marks the supplied XML setup complete.
    void SetUseSuppliedXmlOnly(bool only)
    {
        CQv3SetupGeneral::SGeneral block = m_setupGeneral.getData();
        block.bytes[44] = static_cast<uint8_t>(only ? (block.bytes[44] | 0x02) : (block.bytes[44] & ~0x02));
        ASSERT_TRUE(m_setupGeneral.readFromBuffer(block.bytes, sizeof block.bytes));
    }

    // Makes the object section hold count (empty) records.
    void SetObjectRecordCount(uint32_t count)
    {
        m_setupObjects = CQv3SetupObject();
        if (count == 0)
            return;
        std::vector<uint8_t> bytes(36u * count, 0);
        FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(m_setupObjects.readFromFile(file, count));
        std::fclose(file);
    }

    // The objects list, made on first use.
    CSetupObjects& Objects()
    {
        if (!getObjects())
            setObjects(std::make_unique<CSetupObjects>());
        return *getObjects();
    }
    template <class T>
    T* Add(std::unique_ptr<T> object)
    {
        T* raw = object.get();
        Objects().addObject(std::move(object));
        return raw;
    }

    // A serial port setup whose "Name" is physicalId + 1.
    static std::unique_ptr<Gateway::Port::PortSetup> SerialPort(uint16_t physicalId)
    {
        auto record = std::make_shared<CQv3SetupPort::SPortSetup>();
        record->set<Gateway::Setup::Layout::Port::physicalPortId>(physicalId);
        return std::make_unique<CQv3SetupPort::SerialPortSetupBin>(record);
    }

private:
    std::unique_ptr<CSetupChannel> m_module;
};

inline std::unique_ptr<CSetupGeneralConf> General(uint32_t link, bool timeSync)
{
    return std::make_unique<CSetupGeneralConf>(link, 2, 7, 3, timeSync, false, 10, false, 500);
}

inline std::unique_ptr<CSetupProtocol> Protocol(CSetupProtocol::EProtocol type, bool master, const std::string& comment)
{
    auto protocol = std::make_unique<CSetupProtocol>(type, 1, master, 0);
    protocol->setComment(comment);
    return protocol;
}

inline std::unique_ptr<CSetupChannel> Channel(const std::string& comment, int32_t group = -1)
{
    auto channel = std::make_unique<CSetupChannel>(3, 20, 20, false, group, false);
    channel->setComment(comment);
    return channel;
}

// Compact text of an element.
inline std::string Compact(const XMLNode& node)
{
    int size = 0;
    char* text = node.createXMLString(0, &size);
    std::string out = text ? std::string(text, size) : std::string();
    freeXMLString(text);
    return out;
}

// Runs /usr/bin/xmllint --noout on the text written to a file of dir (no
// shell); answers its exit status and puts what it said into *message.
int Xmllint(const kavex::test::TempDir& dir, const std::string& text, std::string* message);

// The golden file tests/setup/xml/golden/<name> below the source root given
// by KAVEX_TEST_SOURCE_DIR, without a trailing line end.
std::string Golden(const std::string& name);

} // namespace xmltest
