// The RTU board setup: its module channel, the model its fill builds from a
// binary setup file, the module blocks, and the fill after a fall-back to the
// default setup.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "port/network/TcpIpServerSetup.h"
#include "port/serial/SerialPortConfTemplate.h"
#include "setup/boards/CQv3SetupMdx.h"
#include "setup/build/BuildFixture.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupStatusDi.h"
#include "setup/model/VirtualDeviceObjectSetup.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace rtu_board_setup_test {

using namespace buildtest;
using kavex::test::FormulaMember;

namespace {

// Opens two lookups for the tests: a setup object by the index of its object record, and the first
// protocol of the module channel. Expectations can then compare pointers, which proves that a link
// refers to the very object built from that record and not to an equal one.
class RtuSetup : public CQv3SetupMdx {
public:
    CSetupObjectBase* Object(uint32_t record) const { return getRecordObject(record); }
    CSetupProtocol* ModuleProtocol() { return getModuleChannel()->getProtocol(0); }
};

// Collects the comments in channel order, so one vector comparison checks the number of channels,
// their names and their positions together. The tests rely on these positions when they index
// getChannel.
std::vector<std::string> ChannelComments(const CSetupBase& setup)
{
    std::vector<std::string> comments;
    for (uint32_t c = 0; c < setup.getChannelCount(); ++c)
        comments.push_back(setup.getChannel(c)->getComment());
    return comments;
}

} // namespace

// Works on a setup that has read no file and run no fill, so the module channel and its protocol
// must be available before either step.
TEST(RtuBoardSetup, ModuleChannelLeadsToTheCoProcessorAndThePortCountIsFixed)
{
    RtuSetup setup;
    CSetupChannel* module = setup.getModuleChannel();
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->getComment(), "GwModule");
    EXPECT_EQ(module->getTimeoutRemoveCount(), 3u);
    EXPECT_EQ(module->getTimeoutRemoveTime(), 5u);
    EXPECT_TRUE(module->isPriorityChannel());
    EXPECT_EQ(module->GetRedundancyGroup(), -1);
    EXPECT_FALSE(module->isReplaceTime());
    // The cast gives null for any other port class, so the assertion has to come before the first
    // read through the pointer.
    auto* port = dynamic_cast<libcpp::Configuration::SerialPortConfTemplate<Gateway::Port::TermiosSerialPortSetup>*>(
        module->getPortSetup());
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->GetName(), 5u);
    EXPECT_EQ(port->GetBaudRate(), 230400u);
    EXPECT_EQ(port->GetDataBits(), 8);
    EXPECT_EQ(port->GetStopBits(), 1);
    EXPECT_EQ(port->GetParity(), Gateway::Port::SerialPortSetup::ParityNone);
    EXPECT_EQ(port->GetFlowControl(), Gateway::Port::SerialPortSetup::FlowControlNone);
    EXPECT_FALSE(port->GetSuppressEcho());

    ASSERT_EQ(module->getProtocolCount(), 1u);
    CSetupProtocol* protocol = module->getProtocol(0);
    EXPECT_EQ(protocol->getType(), CSetupProtocol::GW_MODULE);
    EXPECT_TRUE(protocol->isMaster());
    EXPECT_EQ(protocol->getComment(), "DSP");
    const auto& general = getSetup<CSetupGeneralConf>(protocol);
    EXPECT_EQ(general.getLinkAddress(), 1u);
    EXPECT_TRUE(general.isTimeSyncEnabled());
    EXPECT_EQ(general.getPollingTimeout(), 1000u);

    // The call is accepted without effect: 14 is requested and the count stays 5. The default
    // setup at the end of this file shows the same five as channel0 to channel4.
    setup.setPortCount(14);
    EXPECT_EQ(setup.getPortCount(), 5u);
    EXPECT_EQ(setup.getAuxiliaryChannel(), nullptr);
}

TEST(RtuBoardSetup, FillBuildsPortVirtualAndInternalChannelsWithTheirProtocols)
{
    RtuSetup setup;
    // Reading has to come before the fill, because the fill builds its objects and channels from
    // the records that were read.
    Read(setup, SetupFileBuilder::Example());
    setup.fillGatewaySetupStructures();

    // Port channels come first in port order, then the virtual device's channel, then the internal
    // one. Virtual2 carries the subdevice record index. The internal channel is called Formula
    // because a formula protocol was built; without one it is named internalChannel.
    EXPECT_EQ(ChannelComments(setup),
              (std::vector<std::string>{"channel0", "channel1", "channel2", "Virtual2", "Formula"}));
    // Ten records (0 to 9) precede the first DI/DO module input. The module's 1 + 1 objects and
    // the main board's 64 + 6 + 1 bring that to 83, which leaves two more for the total of 85.
    EXPECT_EQ(setup.getObjects()->getObjectCount(), 85u);

    // Port 0: the IEC 60870-5-101 slave with its links.
    CSetupChannel* channel0 = setup.getChannel(0);
    ASSERT_EQ(channel0->getProtocolCount(), 1u);
    EXPECT_EQ(channel0->getProtocol(0)->getType(), CSetupProtocol::IEC101_UB_SLAVE);
    EXPECT_NE(channel0->getProtocol(0)->getSetupByType(CSetupProtocolConfBase::SlaveObjects), nullptr);
    EXPECT_NE(channel0->getPortSetup(), nullptr);

    // Port 1: the two field devices in device order.
    CSetupChannel* channel1 = setup.getChannel(1);
    ASSERT_EQ(channel1->getProtocolCount(), 2u);
    CSetupProtocol* device0 = channel1->getProtocol(0);
    CSetupProtocol* device1 = channel1->getProtocol(1);
    EXPECT_EQ(device0->getType(), CSetupProtocol::IEC101_UB_MASTER);
    EXPECT_EQ(device0->getComment(), "device 0");
    EXPECT_EQ(device0->getDeviceIndex(), 0);
    EXPECT_EQ(device0->getDeviceNumber(), 1);
    // The first object record of device 0 is a DI and becomes its status object, so its links
    // start at record 1. Device 1 follows the same rule and starts at record 6, because object
    // records are dealt out to the subdevices in order.
    EXPECT_EQ(getSetup<CSetupStatusDi>(device0).getStatusObject(), setup.Object(0));
    const auto& links0 = getSetup<CSetupMasterObjects>(device0);
    EXPECT_EQ(links0.getDigitalInputCount(), 1u);  // the status DI is no link
    EXPECT_EQ(links0.getDigitalInput(0).object, setup.Object(1));
    EXPECT_EQ(links0.getAnalogOutputCount(), 1u);
    EXPECT_THROW(device0->getObjectComments().find(0, 0), std::runtime_error);  // status DI not named here
    EXPECT_EQ(device1->getType(), CSetupProtocol::IEC103_MASTER);
    EXPECT_EQ(device1->getDeviceIndex(), 1);
    EXPECT_EQ(getSetup<CSetupStatusDi>(device1).getStatusObject(), setup.Object(6));

    // Port 2: the IEC 60870-5-104 slave on its TCP/IP setup.
    CSetupChannel* channel2 = setup.getChannel(2);
    EXPECT_EQ(channel2->getProtocol(0)->getType(), CSetupProtocol::IEC104_SLAVE);
    auto* server = dynamic_cast<Gateway::Port::Network::TcpIpServerSetup*>(channel2->getPortSetup());
    ASSERT_NE(server, nullptr);
    // Pointer equality shows that the port uses the registered interface itself. The alias number
    // is the port index, here 2.
    EXPECT_EQ(server->GetInterface(), &setup.getInterface("eth0:2"));

    // The virtual device: its first DI is its status DI, its AI mirrors the
    // AI of record 2.
    CSetupChannel* virtualChannel = setup.getChannel(3);
    EXPECT_EQ(virtualChannel->getTimeoutRemoveCount(), 1u);
    EXPECT_EQ(virtualChannel->getTimeoutRemoveTime(), 10u);
    CSetupProtocol* virtualDevice = virtualChannel->getProtocol(0);
    EXPECT_EQ(virtualDevice->getType(), CSetupProtocol::VIRTUAL);
    EXPECT_EQ(virtualDevice->getComment(), "device 2");
    const auto& mirror = getSetup<VirtualDeviceObjectSetup>(virtualDevice);
    // A count of exactly one is required before begin is dereferenced below.
    ASSERT_EQ(std::distance(mirror.analogInputsBegin(), mirror.analogInputsEnd()), 1);
    // objectIndex is the virtual device's own AI and sourceIndex the AI it mirrors. Both are
    // object indexes, so they are compared with getIndex and not with the record numbers 9 and 2.
    EXPECT_EQ(mirror.analogInputsBegin()->objectIndex, setup.Object(9)->getIndex());
    EXPECT_EQ(mirror.analogInputsBegin()->sourceIndex, setup.Object(2)->getIndex());

    // The formula protocol on the internal channel, numbered by its device.
    CSetupChannel* internal = setup.getChannel(4);
    ASSERT_EQ(internal->getProtocolCount(), 1u);
    CSetupProtocol* formula = internal->getProtocol(0);
    EXPECT_EQ(formula->getType(), CSetupProtocol::FORMULA);
    EXPECT_EQ(formula->getDeviceNumber(), 5);
    EXPECT_EQ(formula->getComment(), "Formula");
    EXPECT_EQ(getSetup<CSetupFormulas>(formula).getFormulaCount(), 2u);
    EXPECT_EQ(formula->getSetupByType(CSetupProtocolConfBase::SlaveObjects), nullptr);

    // The module blocks on the module protocol.
    CSetupProtocol* module = setup.ModuleProtocol();
    // A cast of a null pointer stays null, so the one assertion below covers both a missing block
    // and a block of the wrong class.
    auto* dido = dynamic_cast<CSetupDidoModule*>(module->getSetupByType(CSetupProtocolConfBase::DidoModule));
    ASSERT_NE(dido, nullptr);
    EXPECT_FALSE(dido->isAlternateModuleType());
    ASSERT_EQ(dido->getDigitalInputCount(), 1);
    const CSetupDidoModule::SDigitalInput input = dido->getDigitalInput(0);
    EXPECT_EQ(input.object, setup.Object(10));
    EXPECT_EQ(input.filter1, 7u);
    EXPECT_EQ(input.filter2, 8u);
    EXPECT_EQ(input.filter3, 90u);
    EXPECT_EQ(input.filter4, 10u);
    EXPECT_EQ(input.filter5, 11u);
    EXPECT_EQ(input.filter6, 2u);
    ASSERT_EQ(dido->getDigitalOutputCount(), 1);
    EXPECT_EQ(dido->getDigitalOutput(0).pulseLength, 250u);
    auto* board = dynamic_cast<CSetupMainModule*>(module->getSetupByType(CSetupProtocolConfBase::MainModule));
    ASSERT_NE(board, nullptr);
    EXPECT_TRUE(board->isAlternateModuleType());
    EXPECT_EQ(board->getDigitalInputCount(), 64);
    EXPECT_EQ(board->getAnalogInputCount(), 6);
    EXPECT_EQ(board->getDigitalOutputCount(), 1);
    // Without a filter entry the input gets the pair 500 and 2. A filter from the file replaces
    // both halves, as the module builder test shows with 1200 and 9.
    EXPECT_EQ(board->getAnalogInput(0).scaleMode, 0u);
    EXPECT_FLOAT_EQ(board->getAnalogInput(0).filterValue, 2.0f);  // default AI filter
    EXPECT_EQ(board->getAnalogInput(0).filterWord, 500u);
    EXPECT_EQ(board->getDigitalOutput(0).pulseLength, 1500u);
}

// A device's index counts the devices with objects on its port, including those not in use, while
// its number is the record index plus one. On port 0, records 0, 2 and 3 take indexes 0, 1 and 2;
// record 2 gets no protocol, so record 3 ends up second on the channel with index 2 and number 4.
TEST(RtuBoardSetup, SubdevicesAreBuiltOnlyWhenInUseOnAMasterPortAndAlwaysCounted)
{
    SetupFileBuilder file;
    file.ports = {MasterPort(), PortRecord(), MasterPort()};
    // Such a device still claims one object record. The records behind it therefore keep their
    // positions although no protocol is built for it.
    auto notInUse = [](uint16_t port) {
        SubdeviceRecord device = Device(port, 1);
        device.deviceInUse = false;
        return device;
    };
    // The address is looked up among the object addresses and kept as an index: address 5 belongs
    // to record 4, so 4 is expected below. That record is claimed by a different subdevice, which
    // does not matter for the lookup.
    SubdeviceRecord first = Device(0, 1);
    first.signalBlockAddress = 5;  // the object of record 4
    // An address without a match must turn into -1 and must not stop the fill.
    SubdeviceRecord second = Device(0, 1);
    second.signalBlockAddress = 999;  // names no object
    file.subdevices = {
        first,                               // 0: port 0, device index 0
        Device(0, 0),                        // 1: no objects: not counted
        notInUse(0),                         // 2: counted only
        second,                              // 3: port 0, device index 2
        Device(1, 1),                        // 4: slave port: nothing
        Device(7, 1),                        // 5: no such channel: nothing
        notInUse(kavex::test::kFormulaDevicePort),  // 6: no formula protocol
        Device(kavex::test::kVirtualDevicePort, 1),  // 7
        Device(kavex::test::kVirtualDevicePort, 1),  // 8
        Device(2, 1),                        // 9: a lone status DI
    };
    // One object record per subdevice with objects, the last a DI.
    for (uint16_t k = 0; k < 8; ++k)
        file.objects.push_back(ObjectRecord::Ai(k + 1));
    // Nine records serve the nine subdevices that have objects. Subdevice 0 takes record 0,
    // subdevice 1 takes none, and subdevices 2 to 9 take records 1 to 8, so each of these sits one
    // below its subdevice number.
    file.objects.push_back(ObjectRecord::Di(9));
    RtuSetup setup;
    Read(setup, file);
    setup.fillGatewaySetupStructures();

    EXPECT_EQ(ChannelComments(setup), (std::vector<std::string>{"channel0", "channel1", "channel2", "Virtual7",
                                                                "Virtual8", "internalChannel"}));
    CSetupChannel* channel0 = setup.getChannel(0);
    ASSERT_EQ(channel0->getProtocolCount(), 2u);
    EXPECT_EQ(channel0->getProtocol(0)->getComment(), "protocol0");
    EXPECT_EQ(channel0->getProtocol(0)->getDeviceIndex(), 0);
    EXPECT_EQ(channel0->getProtocol(0)->getDeviceNumber(), 1);
    EXPECT_EQ(channel0->getProtocol(0)->getSignalBlockingAddress(), 4);
    EXPECT_EQ(channel0->getProtocol(1)->getComment(), "protocol3");
    EXPECT_EQ(channel0->getProtocol(1)->getDeviceIndex(), 2);
    EXPECT_EQ(channel0->getProtocol(1)->getDeviceNumber(), 4);
    EXPECT_EQ(channel0->getProtocol(1)->getSignalBlockingAddress(), -1);
    // Subdevice 3 must get record 2. A fill that did not step over the record of the unused
    // subdevice 2 would link record 1 here.
    EXPECT_EQ(getSetup<CSetupMasterObjects>(channel0->getProtocol(1)).getAnalogInput(0).object, setup.Object(2));

    // A slave port has one protocol of its own, and subdevice 4, which names this port, must not
    // add a second.
    ASSERT_EQ(setup.getChannel(1)->getProtocolCount(), 1u);
    EXPECT_FALSE(setup.getChannel(1)->isMaster());
    // The two virtual devices sit on separate channels but share one run of device indexes, 0 and
    // 1.
    EXPECT_EQ(setup.getChannel(3)->getProtocol(0)->getDeviceIndex(), 0);
    EXPECT_EQ(setup.getChannel(4)->getProtocol(0)->getDeviceIndex(), 1);
    // The internal channel is created even when there is no formula protocol to put on it.
    EXPECT_EQ(setup.getChannel(5)->getProtocolCount(), 0u);

    // The device's only DI is used up as the status object, so the master link block exists but is
    // empty.
    CSetupProtocol* lone = setup.getChannel(2)->getProtocol(0);
    EXPECT_EQ(getSetup<CSetupStatusDi>(lone).getStatusObject(), setup.Object(8));
    EXPECT_EQ(getSetup<CSetupMasterObjects>(lone).getDigitalInputCount(), 0u);
}

// An object kind that a module does not take is logged and skipped, and the fill goes on with the
// next record. Of three records each, the DI/DO module keeps the DI, and the main board keeps the
// AI and the DO.
TEST(RtuBoardSetup, ModuleBuildersKeepOnlyTheKindsTheModuleHas)
{
    SetupFileBuilder file;
    SubdeviceRecord dido = Device(kavex::test::kDidoModulePort, 3);
    dido.linkAddress = 4;
    // The two modules get different values here, 1 for this one and 0 for the main board, and the
    // alternate type flags expected below are true and false to match.
    dido.asduAddress = 1;
    SubdeviceRecord board = Device(kavex::test::kMainModulePort, 3);
    board.asduAddress = 0;
    file.subdevices = {dido, board};
    file.objects = {ObjectRecord::Di(1, 1), ObjectRecord(kavex::test::kDO2).SlaveAddress(2).MasterAddress(1),
                    ObjectRecord::Ai(3, 1),  // the DI/DO module
                    ObjectRecord::Ai(4, 2).SubType(2).Deadband(250), ObjectRecord::Cn(5, 1),
                    ObjectRecord::Do(6, 2)};  // the main board
    kavex::test::MainBoardFilter filters;
    // Slot 1 is filled, yet the AI that receives these values is the first one in its block. The
    // slot therefore does not follow from the position in the block.
    filters.ai[1] = kavex::test::AiFilter{1200, 9};
    file.mainBoardFilter = filters;
    RtuSetup setup;
    Read(setup, file);

    // The capture has to exist before the fill, because the warnings are logged while the modules
    // are built.
    kavex::test::LogCapture warnings("NErrorLogger");
    setup.fillGatewaySetupStructures();
    CSetupProtocol* module = setup.ModuleProtocol();
    auto* didoBlock = dynamic_cast<CSetupDidoModule*>(module->getSetupByType(CSetupProtocolConfBase::DidoModule));
    ASSERT_NE(didoBlock, nullptr);
    EXPECT_TRUE(didoBlock->isAlternateModuleType());
    EXPECT_EQ(didoBlock->getDigitalInputCount(), 1);
    EXPECT_EQ(didoBlock->getDigitalOutputCount(), 0);
    EXPECT_TRUE(warnings.Contains("Warning: CQv3SetupMdx::configureDiDoModule illegal object type"));

    auto* boardBlock = dynamic_cast<CSetupMainModule*>(module->getSetupByType(CSetupProtocolConfBase::MainModule));
    ASSERT_NE(boardBlock, nullptr);
    EXPECT_FALSE(boardBlock->isAlternateModuleType());
    ASSERT_EQ(boardBlock->getAnalogInputCount(), 1);
    const CSetupMainModule::SAnalogInput ai = boardBlock->getAnalogInput(0);
    EXPECT_EQ(ai.object, setup.Object(3));
    EXPECT_EQ(ai.scaleMode, 2u);
    EXPECT_FLOAT_EQ(ai.filterValue, 9.0f);
    EXPECT_EQ(ai.filterWord, 1200u);
    // The record holds the deadband in hundredths: 250 becomes 2.5.
    EXPECT_FLOAT_EQ(ai.deadband, 2.5f);
    EXPECT_EQ(boardBlock->getDigitalOutputCount(), 1);
    EXPECT_TRUE(warnings.Contains("Warning: CQv3SetupMdx::configureMainModule illegal object type"));

    // Both modules name their objects for the module protocol.
    EXPECT_EQ(module->getObjectComments().find(0, 0).getUpperAddress(), "1");
}

// After a failed fill the core resets the setup to the default and fills
// again: the second fill starts from an empty model, and the failed one left
// nothing on the module protocol that points into its objects.
TEST(RtuBoardSetup, FillAfterAFailedFillAndAResetBuildsTheDefaultSetup)
{
    SetupFileBuilder file = SetupFileBuilder::Example();
    file.formulaMembers.push_back(FormulaMember::Object(0, 0, 500));  // no record 500
    RtuSetup setup;
    Read(setup, file);
    // FAIL returns from the test and throws nothing, so it cannot end up in the handler. An
    // exception of another type is not caught here and fails the test as well.
    try {
        setup.fillGatewaySetupStructures();
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Formula setup error");
    }
    // The module protocol outlives a fill, so a block left on it would keep pointers to objects
    // that the next fill replaces.
    EXPECT_EQ(setup.ModuleProtocol()->countSetupsByType(CSetupProtocolConfBase::DidoModule), 0u);
    EXPECT_EQ(setup.ModuleProtocol()->countSetupsByType(CSetupProtocolConfBase::MainModule), 0u);

    // The reset has to come before the second fill, since the formula member without a record
    // would otherwise still be in the setup.
    setup.ResetToDefault();
    ASSERT_NO_THROW(setup.fillGatewaySetupStructures());
    EXPECT_TRUE(setup.isDefaultSetup());
    // Five port channels and an internal channel without a formula. A leftover Virtual2 or Formula
    // channel from the failed fill would show up in this list.
    EXPECT_EQ(ChannelComments(setup), (std::vector<std::string>{"channel0", "channel1", "channel2", "channel3",
                                                                "channel4", "internalChannel"}));
    EXPECT_EQ(setup.getObjects()->getObjectCount(), 0u);
    // The example file has an alias interface for port 2, so a size of one also shows that
    // interfaces do not pile up over two fills.
    ASSERT_EQ(setup.getInterfaces().size(), 1u);
    EXPECT_NE(dynamic_cast<Gateway::Port::Network::TcpIpServerSetup*>(setup.getChannel(4)->getPortSetup()), nullptr);
    EXPECT_EQ(setup.ModuleProtocol()->countSetupsByType(CSetupProtocolConfBase::DidoModule), 0u);
}

} // namespace rtu_board_setup_test
