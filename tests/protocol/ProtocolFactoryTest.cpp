// The protocol factory: index maps from merged master links, the creator
// table, the types that create nothing, and the refusals.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ProtocolTestSupport.h"
#include "SettingsOverride.h"
#include "TempDir.h"
#include "protocol/Channel2.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupFormulas.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupOperands.h"
#include "setup/model/CSetupProtocol.h"

using namespace kavex::test;

namespace {

FakeCore::Sizes FactorySizes()
{
    FakeCore::Sizes sizes;
    sizes.ai = 12;
    sizes.di = 12;
    return sizes;
}

class Factory : public ::testing::Test {
protected:
    Factory()
    {
        factory.Register(CSetupProtocol::IEC101_UB_MASTER, ProtocolFactory::Io::Bytes, ByteCreator());
        factory.Register(CSetupProtocol::MODBUS_MASTER, ProtocolFactory::Io::Own,
                         [this](CChannel* c, CSetupProtocol* s, const SetupNode& n) -> CProtocol* {
                             ++ownCreated;
                             lastSubType = s->getProtocolSubType();
                             return Keep(std::make_unique<ScriptedChannel2Protocol>(c, s, n));
                         });
    }

    ProtocolFactory::Creator ByteCreator()
    {
        return [this](CChannel* c, CSetupProtocol* s, const SetupNode& n) -> CProtocol* {
            return Keep(std::make_unique<ScriptedProtocol>(c, s, n));
        };
    }
    CProtocol* Keep(std::unique_ptr<CProtocol> protocol)
    {
        made.push_back(std::move(protocol));
        return made.back().get();
    }
    CSetupObjectBase* Ai(uint32_t n, uint32_t objectAddress)
    {
        CSetupObjectBase* object = core.objects.getAnalogInput(n);
        object->setObjectAddress(objectAddress);
        return object;
    }

    FakeCore core{FactorySizes()};
    ProtocolFactory factory;
    CChannel channel{&core, nullptr, SetupNode()};
    Channel2 own{&core, nullptr, SetupNode()};
    int ownCreated = 0;
    int32_t lastSubType = -1;
    // Last: the protocols go before the channels they sit on.
    std::vector<std::unique_ptr<CProtocol>> made;
};

} // namespace

// Links with the same master address, address index and object address
// merge into the key of the first; the later links leave the setup; links
// differing in the address index stay apart; a lone link lists itself.
TEST_F(Factory, MergesEqualMasterLinks)
{
    CSetupProtocol setup(CSetupProtocol::IEC101_UB_MASTER, 1, true, 0);
    auto* links = setup.addSetup(std::make_unique<CSetupMasterObjects>());
    links->addAnalogInput(Ai(3, 40), 5, 0, 0, 1, "");
    links->addAnalogInput(Ai(7, 40), 5, 0, 0, 1, "");
    links->addAnalogInput(Ai(9, 40), 5, 0, 0, 1, "");
    links->addAnalogInput(Ai(4, 40), 5, 1, 0, 1, "");  // other address index
    links->addAnalogInput(Ai(5, 41), 6, 0, 0, 1, "");  // lone
    links->addAnalogInput(Ai(10, 40), 5, 0, 0, 1, ""); // joins key 3 from further down

    ASSERT_NE(factory.Create(&channel, &setup, SetupNode()), nullptr);
    const CChannel::IndexMap expected = {{3, {3, 7, 9, 10}}, {4, {4}}, {5, {5}}};
    EXPECT_EQ(channel.GetAiIndexMap(), expected);
    ASSERT_EQ(links->getAnalogInputCount(), 3u);
    EXPECT_EQ(links->getAnalogInput(0).object->getIndex(), 3u);
    EXPECT_EQ(links->getAnalogInput(1).object->getIndex(), 4u);
    EXPECT_EQ(links->getAnalogInput(2).object->getIndex(), 5u);
}

// A type without a creator logs "Invalid protocol type - " with the type as
// an unsigned number and goes to the fallback creator; without a fallback
// nothing is created.
TEST_F(Factory, InvalidTypeGoesToTheFallback)
{
    LogCapture log("Gateway.ProtocolFactory");
    CSetupProtocol minusOne(static_cast<CSetupProtocol::EProtocol>(-1), 1, true, 0);
    EXPECT_EQ(factory.Create(&channel, &minusOne, SetupNode()), nullptr);
    EXPECT_TRUE(log.Contains("Invalid protocol type - 4294967295"));

    factory.RegisterFallback(ProtocolFactory::Io::Bytes, ByteCreator());
    CSetupProtocol eight(CSetupProtocol::IEC61850, 1, true, 0);
    log.Clear();
    CProtocol* created = factory.Create(&channel, &eight, SetupNode());
    EXPECT_NE(created, nullptr);
    EXPECT_TRUE(log.Contains("Invalid protocol type - 8"));
    EXPECT_TRUE(log.Contains("Create protocol"));
}

// Types 6, 15, 401 and 402 create nothing and log nothing; 310 creates
// nothing after the closing line; none of them can be registered.
TEST_F(Factory, TypesThatCreateNothing)
{
    factory.RegisterFallback(ProtocolFactory::Io::Bytes, ByteCreator());
    for (uint32_t type : {6u, 15u, 401u, 402u, 310u}) {
        SCOPED_TRACE(type);
        LogCapture log("Gateway.ProtocolFactory");
        CSetupProtocol setup(static_cast<CSetupProtocol::EProtocol>(type), 1, true, 0);
        EXPECT_EQ(factory.Create(&channel, &setup, SetupNode()), nullptr);
        EXPECT_EQ(log.Messages().size(), type == 310 ? 1u : 0u);
        EXPECT_THROW(factory.Register(type, ProtocolFactory::Io::Own, ByteCreator()), std::logic_error);
    }
    EXPECT_EQ(channel.getProtocolCount(), 0u);
}

// The creator decides by the sub-type (the Modbus VIP variant is sub-type 13).
TEST_F(Factory, CreatorSeesTheSetup)
{
    CSetupProtocol vip(CSetupProtocol::MODBUS_MASTER, 1, true, 13);
    ASSERT_NE(factory.Create(&own, &vip, SetupNode()), nullptr);
    EXPECT_EQ(lastSubType, 13);
    EXPECT_EQ(own.getProtocolCount(), 1u);
}

// A byte-level protocol is refused on a Channel2 with a clear line, and
// nothing of it reaches the channel; a protocol of its own I/O is accepted.
TEST_F(Factory, ByteLevelProtocolIsRefusedOnAChannel2)
{
    factory.RegisterFallback(ProtocolFactory::Io::Bytes, ByteCreator());
    CSetupProtocol sms(CSetupProtocol::SMS, 1, true, 0);
    sms.addSetup(std::make_unique<CSetupMasterObjects>())->addDigitalInput(core.objects.getDigitalInput(2), 1, 0, "");
    LogCapture log("Gateway.ProtocolFactory");
    EXPECT_EQ(factory.Create(&own, &sms, SetupNode()), nullptr);
    EXPECT_TRUE(log.ContainsFragment("Protocol type 14 exchanges bytes through its channel"));
    EXPECT_EQ(own.getProtocolCount(), 0u);
    EXPECT_TRUE(own.GetDiIndexMap().empty());

    CSetupProtocol modbus(CSetupProtocol::MODBUS_MASTER, 1, true, 0);
    EXPECT_NE(factory.Create(&own, &modbus, SetupNode()), nullptr);
    EXPECT_EQ(ownCreated, 1);
}

// A GPRS modem setup creates nothing while the CDMA chat file exists.
TEST_F(Factory, GprsModemSkippedWhenTheCdmaChatFileExists)
{
    factory.Register(CSetupProtocol::GPRS_MODEM, ProtocolFactory::Io::Own,
                     [this](CChannel* c, CSetupProtocol* s, const SetupNode& n) -> CProtocol* {
                         return Keep(std::make_unique<ScriptedChannel2Protocol>(c, s, n));
                     });
    TempDir root;
    SettingsOverride settings;
    settings.SetPath("path.root", root.Path());
    CSetupProtocol modem(CSetupProtocol::GPRS_MODEM, 1, true, 0);
    EXPECT_NE(factory.Create(&own, &modem, SetupNode()), nullptr);

    root.Write("etc/ppp/peers/cdma_chat", "");
    LogCapture log("ProtocolTest");
    EXPECT_EQ(factory.Create(&own, &modem, SetupNode()), nullptr);
    EXPECT_TRUE(log.Contains("CDMA chat file found"));
}

// After a formula protocol is built, its DI, AI and counter results are
// added to the index maps; output results add nothing.
TEST_F(Factory, FormulaResultsJoinTheIndexMaps)
{
    factory.Register(CSetupProtocol::FORMULA, ProtocolFactory::Io::Bytes, ByteCreator());
    CSetupProtocol setup(CSetupProtocol::FORMULA, 1, true, 0);
    auto* formulas = setup.addSetup(std::make_unique<CSetupFormulas>());
    formulas->addDoFormula(core.objects.getDigitalInput(6), core.objects.getDigitalOutput(1),
                           std::make_unique<CSetupOperands>(), 0, 0, false);
    formulas->addAoFormula(core.objects.getAnalogInput(2), nullptr, std::make_unique<CSetupOperands>(), 0, 0, false);
    formulas->addFormula(core.objects.getCounterInput(1), std::make_unique<CSetupOperands>(), 0);
    formulas->addFormula(core.objects.getDigitalOutput(3), std::make_unique<CSetupOperands>(), 0);
    ASSERT_NE(factory.Create(&channel, &setup, SetupNode()), nullptr);
    EXPECT_EQ(channel.GetDiIndexMap(), (CChannel::IndexMap{{6, {6}}}));
    EXPECT_EQ(channel.GetAiIndexMap(), (CChannel::IndexMap{{2, {2}}}));
    EXPECT_EQ(channel.GetCnIndexMap(), (CChannel::IndexMap{{1, {1}}}));
    EXPECT_TRUE(channel.GetDoIndexMap().empty());
}

namespace {

struct FailingProtocol : ScriptedProtocol {
    FailingProtocol(CChannel* c, CSetupProtocol* s, const SetupNode& n) : ScriptedProtocol(c, s, n)
    {
        throw std::runtime_error("device element unreadable");
    }
};

} // namespace

// A protocol constructor that throws leaves the factory with its exception,
// and the half-built protocol leaves no entry in the channel behind.
TEST_F(Factory, ThrowingConstructorLeavesNothingInTheChannel)
{
    factory.Register(CSetupProtocol::IEC101_UB_SLAVE, ProtocolFactory::Io::Bytes,
                     [](CChannel* c, CSetupProtocol* s, const SetupNode& n) -> CProtocol* {
                         return new FailingProtocol(c, s, n);
                     });
    CSetupProtocol setup(CSetupProtocol::IEC101_UB_SLAVE, 1, false, 0);
    EXPECT_THROW(factory.Create(&channel, &setup, SetupNode()), std::runtime_error);
    EXPECT_EQ(channel.getProtocolCount(), 0u);
    EXPECT_NO_THROW(channel.channelMain());
}
