#pragma once
// A concrete setup object for tests of the file operations: the board
// operations do nothing but keep a port count, and the protected parts are
// open to the test.
#include <memory>

#include "setup/reader/CQv3Setup.h"

namespace kavex::test {

class TestSetup : public CQv3Setup {
public:
    explicit TestSetup(uint32_t portCount = 5) : m_portCount(portCount) {}

    void fillGatewaySetupStructures() override {}
    CSetupChannel* getModuleChannel() override { return nullptr; }
    void setPortCount(uint32_t portCount) override { m_portCount = portCount; }
    std::unique_ptr<CSetupProtocol> createModuleProtocol() override { return nullptr; }
    CSetupChannel* createModuleChannel() override { return nullptr; }
    uint32_t getPortCount() const override { return m_portCount; }

    using CQv3Setup::addChannel;
    using CQv3Setup::m_interfaces;
    using CQv3Setup::m_setupObjects;
    using CQv3Setup::m_setupPorts;
    using CQv3Setup::m_setupSubdevice;

private:
    uint32_t m_portCount;
};

} // namespace kavex::test
