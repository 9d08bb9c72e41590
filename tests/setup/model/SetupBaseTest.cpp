/*
 * Checks the root of the setup model and the channels below it: how channels and protocols are
 * added and found, how object keys map to insertion indexes, and what clearing or destroying the
 * model takes with it. Ownership passes down the tree through unique pointers, while the tests
 * keep the plain pointers answered by the add methods. Object keys are entered, may be compacted
 * at any time and are finally released; from then on lookups throw until the model is cleared. The
 * clear-LEDs commands are reached through a free function instead of the model, yet clearing the
 * model empties them too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "ModelFixtures.h"
#include "setup/model/CSetupBase.h"
#include "setup/model/CSetupChannel.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/ClearLedsCommands.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace setup_base_test {

using model_test::CountedBlock;
using model_test::CountedPortSetup;
using model_test::Deaths;
using model_test::TestSetup;

namespace {

// The numbers are arbitrary for the tests that use this helper; channels are told apart by
// pointer, and the comment is a label.
std::unique_ptr<CSetupChannel> Channel(const std::string& comment)
{
    auto channel = std::make_unique<CSetupChannel>(3, 20, 10, false, -1, false);
    channel->setComment(comment);
    return channel;
}

// The device number has no influence on the searches tested here; they go by type and position.
std::unique_ptr<CSetupProtocol> Protocol(CSetupProtocol::EProtocol type, int32_t deviceNumber, bool isMaster = true)
{
    return std::make_unique<CSetupProtocol>(type, deviceNumber, isMaster, 0);
}

// Channels and protocols are appended and answered; a null one is neither
// appended nor answered.
TEST(CSetupBase, NullChannelsAndProtocolsAreNotAppended)
{
    TestSetup setup;
    // The null answer lets a caller test the result of the add call itself, before it uses the
    // channel.
    EXPECT_EQ(setup.addChannel(nullptr), nullptr);
    EXPECT_EQ(setup.getChannelCount(), 0u);
    CSetupChannel* channel = setup.addChannel(Channel("first"));
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(setup.getChannelCount(), 1u);
    // The channel was moved into the model, but the pointer answered by addChannel still names the
    // same object.
    EXPECT_EQ(setup.getChannel(0), channel);

    EXPECT_EQ(channel->addProtocol(nullptr), nullptr);
    EXPECT_EQ(channel->getProtocolCount(), 0u);
    CSetupProtocol* protocol = channel->addProtocol(Protocol(CSetupProtocol::MODBUS_MASTER, 1));
    ASSERT_NE(protocol, nullptr);
    EXPECT_EQ(channel->getProtocolCount(), 1u);
    EXPECT_EQ(channel->getProtocol(0), protocol);
}

TEST(CSetupBase, GetChannelBeyondTheEndWarnsOnceAndAnswersTheFirstChannel)
{
    TestSetup setup;
    kavex::test::LogCapture capture("NErrorLogger");
    EXPECT_EQ(setup.getChannel(0), nullptr) << "an empty model has no channel to fall back to";

    CSetupChannel* first = setup.addChannel(Channel("channel0"));
    CSetupChannel* second = setup.addChannel(Channel("channel1"));
    // Drops whatever the lookup in the empty model has logged, so that only the calls below count.
    capture.Clear();

    EXPECT_EQ(setup.getChannelCount(), 2u);
    EXPECT_EQ(setup.getChannel(1), second);
    EXPECT_TRUE(capture.Messages().empty());
    // With two channels, index 2 is the first one out of range: the answer is the first channel,
    // not null, and exactly one warning is logged.
    EXPECT_EQ(setup.getChannel(2), first);
    EXPECT_EQ(capture.Messages(),
              std::vector<std::string>{"Warning: CSetupBase::getChannel index >= m_hChannels.size()"});
}

TEST(CSetupBase, FindProtocolByTypeTakesTheLowestChannelThenTheLowestProtocol)
{
    TestSetup setup;
    CSetupChannel* first = setup.addChannel(Channel("a"));
    CSetupChannel* second = setup.addChannel(Channel("b"));
    first->addProtocol(Protocol(CSetupProtocol::IEC101_UB_MASTER, 1));
    // Three protocols have this type: positions 1 and 2 of the first channel and position 0 of the
    // second. The expected one shows that the channel order decides before the position within a
    // channel.
    CSetupProtocol* formulaInFirst = first->addProtocol(Protocol(CSetupProtocol::FORMULA, 2));
    first->addProtocol(Protocol(CSetupProtocol::FORMULA, 3));
    second->addProtocol(Protocol(CSetupProtocol::FORMULA, 4));
    CSetupProtocol* modbus = second->addProtocol(Protocol(CSetupProtocol::MODBUS_MASTER, 5));

    EXPECT_EQ(setup.findProtocolByType(CSetupProtocol::FORMULA), formulaInFirst);
    // The first channel has no protocol of this type, so the search must go on to the next
    // channel.
    EXPECT_EQ(setup.findProtocolByType(CSetupProtocol::MODBUS_MASTER), modbus);
    EXPECT_EQ(setup.findProtocolByType(CSetupProtocol::WEB_SERVER), nullptr);
}

TEST(CSetupBase, ObjectKeysAnswerTheirInsertionIndexAndTellEnteredKeysApart)
{
    TestSetup setup;
    setup.setObjectInsertionIndex(4001, 7);

    // An unknown key also answers 0, which is a valid insertion index too. A caller that has to
    // tell the two apart must ask hasObjectInsertionIndex.
    EXPECT_EQ(setup.getObjectInsertionIndex(4001), 7u);
    EXPECT_TRUE(setup.hasObjectInsertionIndex(4001));
    // An unknown key answers 0, also the second time, and a lookup does not
    // make it a key that names an object.
    EXPECT_EQ(setup.getObjectInsertionIndex(55), 0u);
    EXPECT_EQ(setup.getObjectInsertionIndex(55), 0u);
    EXPECT_FALSE(setup.hasObjectInsertionIndex(55));
}

TEST(CSetupBase, ObjectKeysAnswerTheSameAfterTheyAreCompacted)
{
    // Keys entered out of order and once more with a new index, compacted
    // in between and at the end: every lookup answers as the hash table did
    // (the last index entered wins), before and after each compaction.
    TestSetup setup;
    // Key 17 comes twice and must answer 4, not 1. Key 900 has index 0, the same answer an unknown
    // key gives, so only the has check proves that it was entered.
    const std::vector<std::pair<uint32_t, uint32_t>> first = {{900, 0}, {17, 1}, {65535, 2}, {300, 3}, {17, 4}};
    // Keys 300 and 900 replace entries that are already compacted, while 1 and 0xFFFFFFFF sort
    // before and after everything entered so far.
    const std::vector<std::pair<uint32_t, uint32_t>> second = {{300, 5}, {1, 6}, {900, 7}, {0xFFFFFFFFu, 8}};
    // A plain map serves as the reference: assigning by key keeps the last index, as the model has
    // to.
    std::map<uint32_t, uint32_t> expected;
    const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const auto& [key, index] : expected) {
            EXPECT_TRUE(setup.hasObjectInsertionIndex(key)) << key;
            EXPECT_EQ(setup.getObjectInsertionIndex(key), index) << key;
        }
        // Direct neighbours of entered keys, such as 899 and 901 around 900, would expose a search
        // that settles for the nearest entry.
        for (uint32_t unknown : {2u, 18u, 899u, 901u, 65534u, 0xFFFFFFFEu}) {
            EXPECT_FALSE(setup.hasObjectInsertionIndex(unknown)) << unknown;
            EXPECT_EQ(setup.getObjectInsertionIndex(unknown), 0u) << unknown;
        }
    };
    for (const auto& [key, index] : first) {
        setup.setObjectInsertionIndex(key, index);
        expected[key] = index;
    }
    check("entered");
    setup.compactObjectKeys();
    check("compacted");
    for (const auto& [key, index] : second) {
        setup.setObjectInsertionIndex(key, index);
        expected[key] = index;
    }
    check("entered again over a compacted array");
    setup.compactObjectKeys();
    // A second compaction with nothing new entered must change no answer.
    setup.compactObjectKeys();
    check("compacted twice");
    setup.clearModel();
    expected.clear();
    // The reference is empty now, so this run tries only the unknown keys; the check after it asks
    // for a key that used to exist.
    check("cleared");
    EXPECT_FALSE(setup.hasObjectInsertionIndex(900));
}

// Released once the model is built: a lookup after that is a fault of the
// caller and says so, never a silent "no such key"; a model cleared for
// another build enters and finds keys again.
TEST(CSetupBase, ReleasedObjectKeysRefuseLookupsUntilTheModelIsCleared)
{
    TestSetup setup;
    setup.setObjectInsertionIndex(4001, 7);
    setup.compactObjectKeys();
    setup.releaseObjectKeys();
    // Each lookup is wrapped so that both go through the same check; either of them has to throw
    // on its own.
    for (const auto& lookup : std::vector<std::function<void()>>{
             [&] { setup.getObjectInsertionIndex(4001); }, [&] { setup.hasObjectInsertionIndex(4001); }}) {
        try {
            lookup();
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& error) {
            EXPECT_STREQ(error.what(), "object keys released");
        }
    }
    setup.clearModel();
    EXPECT_FALSE(setup.hasObjectInsertionIndex(4001));
    // Entered with 3 where it was 7 before, so a value left over from the first build would show.
    setup.setObjectInsertionIndex(4001, 3);
    EXPECT_EQ(setup.getObjectInsertionIndex(4001), 3u);
}

TEST(CSetupBase, ManyObjectKeysAnswerTheLastIndexEnteredWhileTheyAreEntered)
{
    // A large plant's keys, in no order, some entered twice far apart: the
    // array merges its unsorted entries while they are entered, and every
    // lookup in between answers the index entered last.
    TestSetup setup;
    std::map<uint32_t, uint32_t> expected;
    const uint32_t count = 5000;
    for (uint32_t i = 0; i < count; ++i) {
        // The multiplier and 4001 share no factor, so the first 4001 steps visit every key from 1
        // to 4001 once. After that the sequence repeats: step 0 and step 4001 both give key 1, and
        // the later index has to win.
        const uint32_t key = 1 + (i * 7919u) % 4001u;  // 4,001 keys, 999 of them twice
        setup.setObjectInsertionIndex(key, i);
        expected[key] = i;
        // Looks up the key just entered and a second one that may not have been entered yet, for
        // which 0 is expected. Asking now and then, not at every step, leaves runs of new entries
        // between the lookups.
        if (i % 97 == 0) {
            for (uint32_t probe : {key, 1 + (i * 31u) % 4001u})
                ASSERT_EQ(setup.getObjectInsertionIndex(probe), expected.count(probe) ? expected[probe] : 0u)
                    << "after " << i << " keys, key " << probe;
        }
    }
    setup.compactObjectKeys();
    for (const auto& [key, index] : expected)
        ASSERT_EQ(setup.getObjectInsertionIndex(key), index) << key;
    // The values 0 and 4002 lie just outside the range of the keys.
    EXPECT_FALSE(setup.hasObjectInsertionIndex(0));
    EXPECT_FALSE(setup.hasObjectInsertionIndex(4002));
}

TEST(CSetupBase, StartsEmptyAndNotDefault)
{
    TestSetup setup;
    EXPECT_EQ(setup.getChannelCount(), 0u);
    EXPECT_EQ(setup.getObjects(), nullptr);
    EXPECT_FALSE(setup.isDefaultSetup());
    EXPECT_TRUE(setup.getMessageText().empty());
    // The getter answers a reference to the stored text, so appending to it changes the model.
    setup.getMessageText() += "Bad configuration file checksum";
    EXPECT_EQ(setup.getMessageText(), "Bad configuration file checksum");
}

// Builds one channel with a port setup and a protocol with a block over an
// object list, the shape every model has.
void BuildSmallModel(TestSetup& setup, Deaths& deaths, const std::string& tag)
{
    // The digital input gets insertion index 0 and the digital output 1, so key 100 below names
    // the output.
    auto objects = std::make_unique<CSetupObjects>();
    objects->addObject(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0));
    objects->addObject(std::make_unique<CSetupObjectDigitalOutput>(false));
    setup.setObjectInsertionIndex(100, 1);
    // Has to come before the master link is added, which fetches its object through
    // setup.getObjects(). The local pointer is empty after the move.
    setup.setObjects(std::move(objects));

    CSetupChannel* channel = setup.addChannel(Channel("channel0"));
    channel->setPortSetup(std::make_unique<CountedPortSetup>(deaths, tag + "port"));
    CSetupProtocol* protocol = channel->addProtocol(Protocol(CSetupProtocol::IEC101_UB_MASTER, 1));
    protocol->addSetup(std::make_unique<CountedBlock>(deaths, tag + "block"));
    // addSetup takes the ownership and answers the block it was given, so the link can be added in
    // the same statement.
    protocol->addSetup(std::make_unique<CSetupMasterObjects>())
        ->addDigitalInput(setup.getObjects()->getDigitalInput(0), 1, 0, "");
    // Stored outside the model; the rebuild test uses it to see that clearModel reaches this list
    // as well.
    getClearLedsCommands().add(0xC1EA);
}

TEST(CSetupBase, ARebuiltModelStartsEmptyAndNumbersItsObjectsFromZero)
{
    // Declared before the model, so it is destroyed after it and can still count the parts that
    // die with the model.
    Deaths deaths;
    TestSetup setup;
    BuildSmallModel(setup, deaths, "first ");

    setup.clearModel();
    EXPECT_EQ(deaths.Of("first port"), 1);
    EXPECT_EQ(deaths.Of("first block"), 1);
    EXPECT_EQ(setup.getChannelCount(), 0u);
    EXPECT_EQ(setup.getObjects(), nullptr);
    EXPECT_FALSE(setup.hasObjectInsertionIndex(100));
    EXPECT_FALSE(getClearLedsCommands().contains(0xC1EA));

    // Another tag keeps the deaths of the second build apart from those of the first.
    BuildSmallModel(setup, deaths, "second ");
    // Numbering that continued from the first build would give 1 here.
    EXPECT_EQ(setup.getObjects()->getDigitalInput(0)->getIndex(), 0u);
    EXPECT_EQ(setup.getObjects()->getDigitalOutput(0)->getIndex(), 0u);
    EXPECT_EQ(deaths.Of("second port"), 0);
}

TEST(CSetupBase, DestroyingTheRootDeletesEveryChannelPortSetupAndBlockOnce)
{
    Deaths deaths;
    {
        // The inner block ends the model's life while the counter lives on and can be read.
        TestSetup setup;
        BuildSmallModel(setup, deaths, "");
    }
    // Exactly 1 rules out both a part that is never deleted and one that is deleted twice.
    EXPECT_EQ(deaths.Of("port"), 1);
    EXPECT_EQ(deaths.Of("block"), 1);
}

TEST(CSetupChannel, KeepsItsConstructorValues)
{
    // The values include the largest 32-bit number and negative groups, so a narrower field or a
    // lost sign would show.
    struct Case {
        uint32_t removeCount, removeTime, initTimeout;
        bool priority;
        int32_t group;
        bool replaceTime;
    } cases[] = {
        {5, 20, 30, false, -1, false},
        {1, 1, 0, true, 2, true},
        {0xFFFFFFFF, 0, 0xFFFFFFFF, false, -7, true},
    };
    for (const Case& c : cases) {
        CSetupChannel channel(c.removeCount, c.removeTime, c.initTimeout, c.priority, c.group, c.replaceTime);
        EXPECT_EQ(channel.getTimeoutRemoveCount(), c.removeCount);
        EXPECT_EQ(channel.getTimeoutRemoveTime(), c.removeTime);
        EXPECT_EQ(channel.getInitializationTimeout(), c.initTimeout);
        EXPECT_EQ(channel.isPriorityChannel(), c.priority);
        EXPECT_EQ(channel.GetRedundancyGroup(), c.group);
        EXPECT_EQ(channel.isReplaceTime(), c.replaceTime);
        // From here on the values are not set by the constructor arguments and must have their
        // defaults in every case.
        EXPECT_EQ(channel.getTimeSyncCorrectionMs(), 0);
        EXPECT_EQ(channel.getPortSetup(), nullptr);
        EXPECT_EQ(channel.getProtocolCount(), 0u);
        EXPECT_TRUE(channel.getComment().empty());
    }
}

TEST(CSetupChannel, ASecondPortSetupReplacesAndDeletesTheFirst)
{
    Deaths deaths;
    CSetupChannel channel(1, 1, 0, false, -1, false);
    channel.setPortSetup(std::make_unique<CountedPortSetup>(deaths, "first"));
    auto second = std::make_unique<CountedPortSetup>(deaths, "second");
    // Taken before the move, because the unique pointer is empty afterwards.
    Gateway::Port::PortSetup* secondRaw = second.get();
    channel.setPortSetup(std::move(second));

    EXPECT_EQ(deaths.Of("first"), 1);
    EXPECT_EQ(deaths.Of("second"), 0);
    EXPECT_EQ(channel.getPortSetup(), secondRaw);
}

TEST(CSetupChannel, IsMasterFollowsProtocolZeroAndNeedsAProtocol)
{
    CSetupChannel channel(1, 1, 0, false, -1, false);
    try {
        channel.isMaster();
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no protocols");
    }

    // The slave is added first and a master second, so the answer false shows that a later
    // protocol does not change the result.
    CSetupProtocol* slave = channel.addProtocol(Protocol(CSetupProtocol::IEC101_UB_SLAVE, 0, false));
    channel.addProtocol(Protocol(CSetupProtocol::IEC101_UB_MASTER, 1, true));
    EXPECT_FALSE(channel.isMaster());
    EXPECT_EQ(channel.getProtocol(0), slave);
    // Beyond the end a channel answers null, unlike the model's getChannel, which falls back to
    // the first channel.
    EXPECT_EQ(channel.getProtocol(2), nullptr);
}

} // namespace

} // namespace setup_base_test
