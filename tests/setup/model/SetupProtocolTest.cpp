/*
 * Exercises the protocol object as an owning, ordered list of setup blocks, each carrying a type
 * code. Blocks go in through addSetup, which takes ownership and hands back a plain pointer, and
 * come out by code and ordinal or through the typed helpers getSetup and findSetup. The helpers
 * differ only in how they report a block that is absent or of another class: getSetup throws,
 * findSetup answers null. The last test follows lifetimes: blocks die with the protocol, while the
 * setup objects they refer to belong to somebody else.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "LogCapture.h"
#include "ModelFixtures.h"
#include "setup/model/CSetupFormulas.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/CSetupSlaveObjects.h"
#include "setup/model/CSetupStatusDi.h"

using model_test::CountedBlock;
using model_test::Deaths;

namespace {

using Type = CSetupProtocolConfBase::ESetupType;

TEST(CSetupProtocol, StartsWithItsConstructorValuesAndNoBlocks)
{
    CSetupProtocol protocol(CSetupProtocol::MODBUS_MASTER, 7, true, 13);
    EXPECT_EQ(protocol.getType(), CSetupProtocol::MODBUS_MASTER);
    EXPECT_EQ(protocol.getDeviceNumber(), 7);
    EXPECT_TRUE(protocol.isMaster());
    EXPECT_EQ(protocol.getProtocolSubType(), 13);
    EXPECT_EQ(protocol.getSignalBlockingAddress(), -1);
    EXPECT_EQ(protocol.getDeviceIndex(), 0);
    EXPECT_FALSE(protocol.isMinuteTimeSync());
    EXPECT_FALSE(protocol.isConfigurationProtocol());
    EXPECT_TRUE(protocol.getComment().empty());
    EXPECT_EQ(protocol.getSetupByType(CSetupProtocolConfBase::GeneralConf), nullptr);
    // With no comment stored, a lookup in the object comments throws instead of giving an empty
    // result, so callers must be ready for that.
    EXPECT_THROW(protocol.getObjectComments().find(0, 0), std::runtime_error);
}

TEST(CSetupProtocol, BlocksAreFoundByCodeAndOrdinalInInsertionOrder)
{
    // Declared before the protocol because locals are destroyed in reverse order: the blocks
    // report their destruction here while the protocol goes away.
    Deaths deaths;
    CSetupProtocol protocol(CSetupProtocol::IEC101_UB_MASTER, 1, true, 0);
    // The repeated code sits at positions 1 and 3, with another code between them. Ordinal 0 must
    // therefore give added[1] and ordinal 1 added[3], which shows that ordinals count only blocks
    // of the requested code.
    const Type codes[] = {CSetupProtocolConfBase::MasterObjects, CSetupProtocolConfBase::DidoModule,
                          CSetupProtocolConfBase::GeneralConf, CSetupProtocolConfBase::DidoModule};
    CSetupProtocolConfBase* added[4];
    for (int i = 0; i < 4; ++i)
        added[i] = protocol.addSetup(std::make_unique<CountedBlock>(deaths, "block" + std::to_string(i), codes[i]));

    kavex::test::LogCapture capture("NErrorLogger");
    EXPECT_EQ(protocol.getSetupByType(CSetupProtocolConfBase::DidoModule), added[1]);
    EXPECT_EQ(protocol.getNthSetupByType(1, CSetupProtocolConfBase::DidoModule), added[3]);
    // Two blocks have this code, so ordinal 2 is the first one past the end; it gives null and
    // does not throw.
    EXPECT_EQ(protocol.getNthSetupByType(2, CSetupProtocolConfBase::DidoModule), nullptr);
    EXPECT_EQ(protocol.countSetupsByType(CSetupProtocolConfBase::DidoModule), 2u);
    EXPECT_EQ(protocol.countSetupsByType(CSetupProtocolConfBase::Formulas), 0u);
    EXPECT_EQ(protocol.getSetupByType(CSetupProtocolConfBase::GeneralConf), added[2]);
    EXPECT_TRUE(capture.Messages().empty()) << "lookups by code never log";
}

TEST(GetSetup, AnswersTheTypedBlockOrThrows)
{
    CSetupProtocol protocol(CSetupProtocol::IEC104_SLAVE, 0, false, 0);
    protocol.addSetup(std::make_unique<CSetupGeneralConf>(1, 2, 3, 3, false, true, 50, true, 1000));
    protocol.addSetup(std::make_unique<CSetupSlaveObjects>(nullptr));

    const CSetupGeneralConf& general = getSetup<CSetupGeneralConf>(&protocol);
    EXPECT_EQ(general.getLinkAddress(), 1u);
    EXPECT_EQ(general.getAsduAddressLength(), 2u);
    EXPECT_EQ(general.getAsduAddress(), 3u);
    EXPECT_EQ(general.getObjectAddressLength(), 3u);
    EXPECT_FALSE(general.isTimeSyncEnabled());
    EXPECT_TRUE(general.getLinkOption());
    EXPECT_EQ(general.getCommunicationDelay(), 50u);
    EXPECT_TRUE(general.isTimeSyncReceivingDisabled());
    EXPECT_EQ(general.getPollingTimeout(), 1000u);
    EXPECT_EQ(&getSetup<CSetupSlaveObjects>(protocol), protocol.getSetupByType(CSetupProtocolConfBase::SlaveObjects));

    // The unary plus turns each captureless lambda into a plain function pointer, giving the
    // braced list one element type. The last entry ignores its argument and passes null, which
    // must fail just like an absent block.
    for (auto missing : {+[](const CSetupProtocol* p) { getSetup<CSetupFormulas>(p); },
                         +[](const CSetupProtocol* p) { getSetup<CSetupMasterObjects>(p); },
                         +[](const CSetupProtocol* p) { getSetup<CSetupStatusDi>(p); },
                         +[](const CSetupProtocol*) { getSetup<CSetupGeneralConf>(nullptr); }}) {
        try {
            missing(&protocol);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "requested setup doesn't exist");
        }
    }

    // The lookup for callers that do without the block: the same block, or
    // null where getSetup throws.
    EXPECT_EQ(findSetup<CSetupGeneralConf>(&protocol), &general);
    EXPECT_EQ(findSetup<CSetupSlaveObjects>(&protocol),
              protocol.getSetupByType(CSetupProtocolConfBase::SlaveObjects));
    EXPECT_EQ(findSetup<CSetupFormulas>(&protocol), nullptr);
    EXPECT_EQ(findSetup<CSetupMasterObjects>(&protocol), nullptr);
    EXPECT_EQ(findSetup<CSetupStatusDi>(&protocol), nullptr);
    EXPECT_EQ(findSetup<CSetupGeneralConf>(nullptr), nullptr);
}

// The code alone does not settle the class. The impostor is found under the Formulas code but is
// no CSetupFormulas, so getSetup throws std::bad_cast, which a handler for std::runtime_error does
// not catch. findSetup folds this case into null.
TEST(GetSetup, ABlockOfTheCodeButAnotherClassIsABadCast)
{
    Deaths deaths;
    CSetupProtocol protocol(CSetupProtocol::FORMULA, 0, true, 0);
    protocol.addSetup(std::make_unique<CountedBlock>(deaths, "impostor", CSetupProtocolConfBase::Formulas));
    EXPECT_THROW(getSetup<CSetupFormulas>(protocol), std::bad_cast);
    EXPECT_EQ(findSetup<CSetupFormulas>(&protocol), nullptr);
}

TEST(CSetupProtocol, DeletingItDeletesItsBlocksButNotTheObjectsTheyPointTo)
{
    Deaths deaths;
    CSetupObjects objects;
    objects.addObject(std::make_unique<CSetupObjectDigitalInput>(true, false, 0, 0, 0, false, 0, 0));
    // A borrowed pointer: the object list keeps ownership, so it has to be declared outside the
    // scope that ends the protocol.
    CSetupObjectDigitalInput* di = objects.getDigitalInput(0);
    {
        CSetupProtocol protocol(CSetupProtocol::IEC101_UB_MASTER, 1, true, 0);
        protocol.addSetup(std::make_unique<CSetupStatusDi>(di));
        // addSetup returns the pointer with the block's own type, which is what allows
        // addDigitalInput to be called on it directly.
        protocol.addSetup(std::make_unique<CSetupMasterObjects>())->addDigitalInput(di, 10, 0, "");
        protocol.addSetup(std::make_unique<CountedBlock>(deaths, "a"));
        protocol.addSetup(std::make_unique<CountedBlock>(deaths, "b"));
        // An empty pointer is accepted and answered with null.
        EXPECT_EQ(protocol.addSetup(std::unique_ptr<CSetupProtocolConfBase>()), nullptr);
    }
    // Exactly one: 0 would mean a leaked block.
    EXPECT_EQ(deaths.Of("a"), 1);
    EXPECT_EQ(deaths.Of("b"), 1);
    EXPECT_TRUE(di->isInverted()) << "the object outlives the blocks that pointed to it";
}

} // namespace
