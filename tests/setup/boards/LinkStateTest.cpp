// A device's link state (its status DI) is the first record only when that
// record is a DI without an address at the device: a DI the device reports
// at an address is one of its points wherever it stands.
#include <gtest/gtest.h>

#include "setup/boards/CQv3SetupMdx.h"
#include "setup/build/BuildFixture.h"
#include "setup/model/CSetupStatusDi.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace link_state_test {

using namespace buildtest;

namespace {

class RtuSetup : public CQv3SetupMdx {
public:
    CSetupObjectBase* Object(uint32_t record) const { return getRecordObject(record); }
};

const CSetupStatusDi* StatusOf(const CSetupProtocol* protocol)
{
    return dynamic_cast<const CSetupStatusDi*>(protocol->getSetupByType(CSetupStatusDi::kSetupType));
}

} // namespace

TEST(LinkState, OnlyAFirstDiWithoutDeviceAddressIsTheLinkState)
{
    SetupFileBuilder file;
    file.ports = {MasterPort()};
    file.subdevices = {Device(0, 3), Device(0, 3), Device(kavex::test::kVirtualDevicePort, 2)};
    file.objects = {
        // Device 0: its points first; the first a single point at 100.
        ObjectRecord::Di(1001, 100), ObjectRecord::Di(1002, 101), ObjectRecord::Ai(1003, 200),
        // Device 1: a link state, then its points.
        ObjectRecord::Di(2001), ObjectRecord::Di(2002, 100), ObjectRecord::Ai(2003, 200),
        // The virtual device: a link state of its own (kept as it was).
        ObjectRecord::Di(3001), ObjectRecord::Ai(3002),
    };
    RtuSetup setup;
    Read(setup, file);
    setup.fillGatewaySetupStructures();

    CSetupChannel* line = setup.getChannel(0);
    ASSERT_EQ(line->getProtocolCount(), 2u);
    // Every point of device 0 is read from the device, none is its link state.
    const CSetupProtocol* points = line->getProtocol(0);
    EXPECT_EQ(StatusOf(points), nullptr);
    const auto& links = getSetup<CSetupMasterObjects>(const_cast<CSetupProtocol*>(points));
    ASSERT_EQ(links.getDigitalInputCount(), 2u);
    EXPECT_EQ(links.getDigitalInput(0).object, setup.Object(0));
    EXPECT_EQ(links.getDigitalInput(0).masterAddress, 100u);
    EXPECT_EQ(links.getDigitalInput(1).object, setup.Object(1));
    EXPECT_EQ(links.getAnalogInputCount(), 1u);

    const CSetupProtocol* declared = line->getProtocol(1);
    ASSERT_NE(StatusOf(declared), nullptr);
    EXPECT_EQ(StatusOf(declared)->getStatusObject(), setup.Object(3));
    const auto& rest = getSetup<CSetupMasterObjects>(const_cast<CSetupProtocol*>(declared));
    ASSERT_EQ(rest.getDigitalInputCount(), 1u);
    EXPECT_EQ(rest.getDigitalInput(0).object, setup.Object(4));

    const CSetupProtocol* virtualDevice = setup.getChannel(1)->getProtocol(0);
    ASSERT_NE(StatusOf(virtualDevice), nullptr);
    EXPECT_EQ(StatusOf(virtualDevice)->getStatusObject(), setup.Object(6));
}

} // namespace link_state_test
