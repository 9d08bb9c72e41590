#pragma once
// Shared by the tests of the setup model building and of the board setups: a
// setup object whose board operations do nothing (so the building operations
// can be called one by one), reading a file written by SetupFileBuilder into
// any setup object, and small record makers.
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "setup/reader/CQv3Setup.h"
#include "setup/support/SetupFileBuilder.h"

namespace buildtest {

using kavex::test::ObjectRecord;
using kavex::test::PortRecord;
using kavex::test::SetupFileBuilder;
using kavex::test::SubdeviceRecord;
using kavex::test::TcpIpRecord;

// The file's sections read into setup, as the core's configuration pass does.
inline void Read(CQv3Setup& setup, const SetupFileBuilder& file)
{
    const kavex::test::Bytes bytes = file.Build();
    setup.ReadSetupFromMemory(bytes.data(), bytes.size());
}

// A setup object without a board: the building operations are called one by
// one. Keeps the object list of configureObject alive, as the fill does.
class BuildSetup : public CQv3Setup {
public:
    void fillGatewaySetupStructures() override {}
    CSetupChannel* getModuleChannel() override { return nullptr; }
    void setPortCount(uint32_t) override {}
    std::unique_ptr<CSetupProtocol> createModuleProtocol() override { return nullptr; }
    CSetupChannel* createModuleChannel() override { return nullptr; }
    uint32_t getPortCount() const override { return 1; }

    // Reads the file and builds its objects.
    void Load(const SetupFileBuilder& file)
    {
        Read(*this, file);
        setObjects(configureObject());
    }
    CSetupObjectBase* Object(uint32_t record) const { return getRecordObject(record); }
};

// A master port running the given protocol code.
inline PortRecord MasterPort(uint16_t protocolCode = 1)
{
    PortRecord port;
    port.protocolCode = protocolCode;
    return port;
}

// A device in use with count object records on port.
inline SubdeviceRecord Device(uint16_t port, uint16_t count)
{
    SubdeviceRecord device;
    device.portIndex = port;
    device.objectCount = count;
    device.deviceInUse = true;
    return device;
}

} // namespace buildtest
