// The hub board setups (PcSetup, VoipacQv7Setup): their module and
// auxiliary channels and where their fill differs from the RTU board's.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "port/serial/SerialPortConfTemplate.h"
#include "setup/boards/PcSetup.h"
#include "setup/boards/VoipacQv7Setup.h"
#include "setup/build/BuildFixture.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupStatusDi.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace hub_board_setup_test {

using namespace buildtest;
using kavex::test::FormulaMember;

namespace {

class HubSetup : public PcSetup {
public:
    CSetupObjectBase* Object(uint32_t record) const { return getRecordObject(record); }
    // A short file's comment block has no line for a port comment (its
    // layout assumes the RTU main board's objects), so tests set it here.
    void SetPortComment(uint32_t port, const std::string& comment) { m_setupPorts.setComment(port, comment); }
};

const libcpp::Configuration::SerialPortConf& SerialOf(const CSetupChannel& channel)
{
    auto* port = dynamic_cast<const libcpp::Configuration::SerialPortConf*>(channel.getPortSetup());
    if (port == nullptr)
        throw std::logic_error("not a serial port setup");
    return *port;
}

// Port 0 a master port, port 1 a slave port without one; an
// IEC 60870-5-104 master on port 0 whose first object is its status DI; one
// subdevice each on the module ports 100 and 101; the formula device.
SetupFileBuilder HubFile()
{
    SetupFileBuilder file;
    PortRecord master = MasterPort(1);
    master.protocolRemoveCount = 5;
    file.ports = {master, PortRecord()};
    SubdeviceRecord iec104 = Device(0, 2);
    iec104.iecSubVersion = 3;
    file.subdevices = {iec104, Device(kavex::test::kDidoModulePort, 1), Device(kavex::test::kMainModulePort, 1),
                       Device(kavex::test::kFormulaDevicePort, 1)};
    file.objects = {ObjectRecord::Di(1), ObjectRecord::Ai(2, 2),  // the 104 master
                    ObjectRecord::Di(3, 1), ObjectRecord::Do(4, 1),  // module ports: ignored here
                    ObjectRecord::Ai(5)};                              // the formula result
    file.formulaMembers = {FormulaMember::Object(0, 0, 1)};
    file.SetCommentText(file.CommentText({{0, "status"}}, {}, {}));
    return file;
}

} // namespace

TEST(HubBoardSetup, ModuleChannelLeadsToTheTimeModuleAndThePortCountComesFromTheHardware)
{
    HubSetup setup;
    CSetupChannel* module = setup.getModuleChannel();
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->getComment(), "Rtc");
    EXPECT_EQ(module->getTimeoutRemoveCount(), 3u);
    EXPECT_EQ(module->getTimeoutRemoveTime(), 5u);
    EXPECT_TRUE(module->isPriorityChannel());
    const auto& port = SerialOf(*module);
    EXPECT_EQ(port.GetName(), 14u);
    EXPECT_EQ(port.GetBaudRate(), 115200u);
    EXPECT_EQ(port.GetDataBits(), 8);
    EXPECT_EQ(port.GetStopBits(), 1);
    EXPECT_EQ(port.GetFlowControl(), Gateway::Port::SerialPortSetup::FlowControlHardware);
    EXPECT_FALSE(port.GetSuppressEcho());
    ASSERT_EQ(module->getProtocolCount(), 1u);
    CSetupProtocol* protocol = module->getProtocol(0);
    EXPECT_EQ(protocol->getType(), CSetupProtocol::RTC_MODULE);
    EXPECT_TRUE(protocol->isMaster());
    EXPECT_EQ(protocol->getComment(), "RtcMaster");
    EXPECT_FALSE(getSetup<CSetupGeneralConf>(protocol).isTimeSyncEnabled());
    EXPECT_EQ(getSetup<CSetupGeneralConf>(protocol).getPollingTimeout(), 500u);

    EXPECT_EQ(setup.getPortCount(), 14u);
    setup.setPortCount(4);
    EXPECT_EQ(setup.getPortCount(), 4u);
    EXPECT_EQ(setup.getAuxiliaryChannel(), nullptr);

    VoipacQv7Setup other;
    ASSERT_NE(other.getModuleChannel(), nullptr);
    EXPECT_EQ(other.getModuleChannel()->getComment(), "Rtc");
}

TEST(HubBoardSetup, FillUsesPortCommentsAddsTheUsbChannelAndDiffersInDevicesAndFormulas)
{
    HubSetup setup;
    Read(setup, HubFile());
    setup.SetPortComment(0, "feeder");
    setup.fillGatewaySetupStructures();

    ASSERT_EQ(setup.getChannelCount(), 3u);
    EXPECT_EQ(setup.getChannel(0)->getComment(), "feeder");
    EXPECT_EQ(setup.getChannel(1)->getComment(), "channel1");
    EXPECT_EQ(setup.getChannel(2)->getComment(), "Formula");

    // The 104 master: its channel takes protocols out of polling after one
    // timeout, and its status DI is named for it.
    CSetupChannel* channel0 = setup.getChannel(0);
    EXPECT_EQ(channel0->getTimeoutRemoveCount(), 1u);
    ASSERT_EQ(channel0->getProtocolCount(), 1u);
    CSetupProtocol* master = channel0->getProtocol(0);
    EXPECT_EQ(master->getType(), CSetupProtocol::IEC104_MASTER);
    EXPECT_EQ(getSetup<CSetupStatusDi>(master).getStatusObject(), setup.Object(0));
    EXPECT_EQ(master->getObjectComments().find(0, 0).getComment(), "status");
    EXPECT_EQ(getSetup<CSetupMasterObjects>(master).getAnalogInputCount(), 1u);

    // The formula protocol: device number 0, formulas and slave links.
    CSetupProtocol* formula = setup.getChannel(2)->getProtocol(0);
    EXPECT_EQ(formula->getType(), CSetupProtocol::FORMULA);
    EXPECT_EQ(formula->getDeviceNumber(), 0);
    EXPECT_EQ(getSetup<CSetupFormulas>(formula).getFormulaCount(), 1u);
    EXPECT_EQ(getSetup<CSetupSlaveObjects>(formula).getAnalogInputCount(), 2u);

    // The module ports make nothing on this board.
    for (uint32_t c = 0; c < setup.getChannelCount(); ++c) {
        for (uint32_t p = 0; p < setup.getChannel(c)->getProtocolCount(); ++p) {
            const CSetupProtocol* protocol = setup.getChannel(c)->getProtocol(p);
            EXPECT_EQ(protocol->getSetupByType(CSetupProtocolConfBase::DidoModule), nullptr);
            EXPECT_EQ(protocol->getSetupByType(CSetupProtocolConfBase::MainModule), nullptr);
        }
    }
    EXPECT_EQ(setup.getModuleChannel()->getProtocol(0)->countSetupsByType(CSetupProtocolConfBase::DidoModule), 0u);

    // The USB gadget channel: outside the channel list.
    CSetupChannel* usb = setup.getAuxiliaryChannel();
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(usb->getComment(), "Usb");
    EXPECT_FALSE(usb->isPriorityChannel());
    EXPECT_EQ(usb->getTimeoutRemoveCount(), 3u);
    const auto& port = SerialOf(*usb);
    EXPECT_EQ(port.GetName(), 15u);
    EXPECT_EQ(port.GetBaudRate(), 921600u);
    EXPECT_EQ(port.GetFlowControl(), Gateway::Port::SerialPortSetup::FlowControlNone);
    ASSERT_EQ(usb->getProtocolCount(), 1u);
    CSetupProtocol* slave = usb->getProtocol(0);
    EXPECT_EQ(slave->getType(), CSetupProtocol::IEC101_UB_SLAVE);
    EXPECT_FALSE(slave->isMaster());
    EXPECT_EQ(slave->getComment(), "101S");
    const auto& general = getSetup<CSetupGeneralConf>(slave);
    EXPECT_EQ(general.getLinkAddress(), 1u);
    EXPECT_EQ(general.getAsduAddressLength(), 2u);
    EXPECT_EQ(general.getAsduAddress(), 1u);
    EXPECT_EQ(general.getObjectAddressLength(), 2u);
    EXPECT_EQ(general.getPollingTimeout(), 500u);
    EXPECT_EQ(slave->getSetupByType(CSetupProtocolConfBase::SlaveObjects), nullptr);
}

TEST(HubBoardSetup, FillAfterAFailedFillAndAResetBuildsTheDefaultSetup)
{
    // The default setup's TCP/IP record is for the last port too.
    SetupFileBuilder file = HubFile();
    file.ports.push_back(PortRecord());
    TcpIpRecord tcpIp;
    tcpIp.portIndex = 2;
    tcpIp.ownAddress = {10, 0, 0, 7};
    file.tcpIp = {tcpIp};
    file.formulaMembers.push_back(FormulaMember::Object(0, 0, 99));  // no record 99
    HubSetup setup;
    setup.setPortCount(3);
    Read(setup, file);
    try {
        setup.fillGatewaySetupStructures();
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Formula setup error");
    }
    CSetupChannel* firstUsb = setup.getAuxiliaryChannel();
    ASSERT_NE(firstUsb, nullptr);

    setup.ResetToDefault();
    ASSERT_NO_THROW(setup.fillGatewaySetupStructures());
    ASSERT_EQ(setup.getChannelCount(), 4u);  // three ports and the internal channel
    EXPECT_EQ(setup.getChannel(0)->getComment(), "channel0");
    EXPECT_EQ(setup.getChannel(3)->getComment(), "internalChannel");
    EXPECT_EQ(setup.getObjects()->getObjectCount(), 0u);
    ASSERT_EQ(setup.getInterfaces().size(), 1u);
    EXPECT_NE(setup.getAuxiliaryChannel(), nullptr);
    EXPECT_EQ(setup.getAuxiliaryChannel()->getComment(), "Usb");
}

} // namespace hub_board_setup_test
