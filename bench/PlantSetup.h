#pragma once
// The plant of the setup benchmarks: a binary setup file of the RTU board
// with its five ports, field devices on the two master lines, formulas and a
// comment for every object, device and port (see bench_setup.cpp), written
// into a temporary directory, and read back as the gateway reads it.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "setup/boards/CQv3SetupMdx.h"
#include "setup/support/SetupFileBuilder.h"

namespace bench {

using kavex::test::FormulaMember;
using kavex::test::ObjectRecord;
using kavex::test::PortRecord;
using kavex::test::SetupFileBuilder;
using kavex::test::SubdeviceRecord;
using kavex::test::TcpIpRecord;

constexpr uint32_t kDeviceSize = 512;
constexpr uint32_t kFormulas = 200;

// The kind of the object at position p of a field device: the first is the
// device's status DI, then a mix of half inputs DI, a quarter AI and the rest
// counters and outputs.
inline ObjectRecord FieldObject(uint32_t p, uint32_t slaveAddress)
{
    const uint32_t masterAddress = p + 1;
    if (p == 0)
        return ObjectRecord::Di(slaveAddress, masterAddress);
    switch (p % 20) {
    case 10: case 11: case 12: case 13: case 14:
        return ObjectRecord::Ai(slaveAddress, masterAddress).RawMin(0.0f).RawMax(4095.0f).Deadband(50);
    case 15: case 16:
        return ObjectRecord::Cn(slaveAddress, masterAddress);
    case 17: case 18:
        return ObjectRecord::Do(slaveAddress, masterAddress);
    case 19:
        return ObjectRecord::Ao(slaveAddress, masterAddress).RawMax(4095.0f).ScaleMax(100.0f);
    default:
        return ObjectRecord::Di(slaveAddress, masterAddress);
    }
}

inline SetupFileBuilder PlantFile(uint32_t objectCount, uint32_t deviceSize = kDeviceSize, bool virtualDevices = false)
{
    SetupFileBuilder b;
    for (uint16_t p = 0; p < CQv3SetupMdx::kPortCount; ++p) {
        PortRecord port;
        port.physicalPortId = p;
        if (p == 1)
            port.protocolCode = 1;  // IEC 60870-5 master line
        if (p == 2)
            port.protocolCode = 3;  // Modbus master line
        if (p == 4)
            port.iecSubVersion = 3;  // IEC 60870-5-104 slave on TCP/IP
        b.ports.push_back(port);
    }
    TcpIpRecord tcp;
    tcp.portIndex = 4;
    tcp.ownAddress = {10, 0, 0, 5};
    tcp.prefixLength = 16;
    b.tcpIp.push_back(tcp);

    // Field devices, alternating between the two master lines.
    const uint32_t fieldObjects = objectCount - kFormulas;
    uint32_t record = 0;
    for (uint32_t d = 0; record < fieldObjects; ++d) {
        SubdeviceRecord device;
        device.objectCount = static_cast<uint16_t>(std::min(deviceSize, fieldObjects - record));
        device.portIndex = virtualDevices ? kavex::test::kVirtualDevicePort : (d % 2 == 0 ? 1 : 2);
        device.linkAddress = static_cast<uint8_t>(d % 250 + 1);
        device.minuteTimesyncDisabled = false;
        for (uint32_t p = 0; p < device.objectCount; ++p, ++record)
            b.objects.push_back(FieldObject(p, record + 1));
        b.subdevices.push_back(device);
    }

    // The formula device: DI results from two DIs, AI results from an AI
    // times a constant, the DIs and the AI taken from the first device.
    SubdeviceRecord formulaDevice;
    formulaDevice.objectCount = kFormulas;
    b.subdevices.push_back(formulaDevice);
    for (uint16_t f = 0; f < kFormulas; ++f, ++record) {
        const bool digital = f % 2 == 0;
        b.objects.push_back(digital ? ObjectRecord::Di(record + 1) : ObjectRecord::Ai(record + 1));
        if (digital) {
            b.formulaMembers.push_back(FormulaMember::Object(f, 10, 1));
            b.formulaMembers.push_back(FormulaMember::Object(f, 11, 2));
        } else {
            b.formulaMembers.push_back(FormulaMember::Object(f, 10, 10));
            b.formulaMembers.push_back(FormulaMember::Constant(f, 12, 2.5f));
        }
    }

    std::map<uint32_t, std::string> objectComments, deviceComments, portComments;
    for (uint32_t k = 0; k < b.objects.size(); ++k)
        objectComments[k] = "Bay " + std::to_string(k / 64) + " signal " + std::to_string(k % 64);
    for (uint32_t d = 0; d < b.subdevices.size(); ++d)
        deviceComments[d] = "Device " + std::to_string(d);
    for (uint32_t p = 0; p < b.ports.size(); ++p)
        portComments[p] = "Line " + std::to_string(p);
    b.SetCommentText(b.CommentText(objectComments, deviceComments, portComments));
    return b;
}

// The plant file, written once into a temporary directory that is removed
// at exit.
inline const std::string& PlantPath(uint32_t objectCount, uint32_t deviceSize = kDeviceSize, bool virtualDevices = false)
{
    static std::string directory;
    static std::map<std::string, std::string> paths;
    if (directory.empty()) {
        char pattern[] = "/tmp/bench_setup.XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        directory = pattern;
        std::atexit([] {
            for (const auto& entry : paths)
                std::remove(entry.second.c_str());
            rmdir(directory.c_str());
        });
    }
    const std::string name = "gwSetup" + std::to_string(objectCount) + "_" + std::to_string(deviceSize)
                             + (virtualDevices ? "v" : "") + ".bin";
    auto entry = paths.find(name);
    if (entry == paths.end()) {
        const std::string path = directory + "/" + name;
        PlantFile(objectCount, deviceSize, virtualDevices).WriteTo(path);
        entry = paths.emplace(name, path).first;
    }
    return entry->second;
}

template <typename Setup = CQv3SetupMdx>
std::unique_ptr<Setup> ReadSetup(const std::string& path)
{
    auto setup = std::make_unique<Setup>();
    setup->ReadSetupFromBinaryFile(path.c_str());
    return setup;
}

} // namespace bench
