/*
 * Checks the links that tie setup objects to protocol addresses, for the master side and for the
 * slave side. The tests put objects into a table, add links for them to a container and read the
 * links back by position, by the object's index or by address. A master link holds a pointer to
 * its object; a slave link holds just the object's index within its kind, so a slave container is
 * built over the table that turns the index back into an object. The table owns the objects and is
 * declared before the container that refers to them. The closing tests write links into a setup
 * node and compare the XML text.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "object/setup/SetupNode.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupSlaveObjects.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace object_links_test {

namespace {

// Two objects of every kind; the second of each has index 1.
struct Objects {
    // Owns every object; the accessors below lend plain pointers that stay good only while this
    // struct lives.
    CSetupObjects list;
    // The kinds are added in rotation, so an index within a kind is not the place in the table:
    // the second analog input has index 1 among its kind but insertion index 6.
    Objects()
    {
        for (int i = 0; i < 2; ++i) {
            list.addObject(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0));
            list.addObject(std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 1.0f, false, 0, 0.0f, 0.0f, 0.0f));
            list.addObject(std::make_unique<CSetupObjectCounterInput>(0.0f, 0.0f, 1.0f, false));
            list.addObject(std::make_unique<CSetupObjectDigitalOutput>(false));
            list.addObject(std::make_unique<CSetupObjectAnalogOutput>(0, 0.0f, 1.0f));
        }
    }
    // The accessors answer the base type, so a test can hand an object of the wrong kind to an add
    // method and still compile. With two objects of each kind, n may be 0 or 1; the table's
    // getters throw beyond that.
    CSetupObjectBase* di(uint32_t n) { return list.getDigitalInput(n); }
    CSetupObjectBase* ai(uint32_t n) { return list.getAnalogInput(n); }
    CSetupObjectBase* cn(uint32_t n) { return list.getCounterInput(n); }
    CSetupObjectBase* dout(uint32_t n) { return list.getDigitalOutput(n); }
    CSetupObjectBase* ao(uint32_t n) { return list.getAnalogOutput(n); }
};

// Runs the call and requires a std::runtime_error with this exact text. Catching the base class
// lets one helper serve master and slave finders; an exception of another type is not caught here
// and fails the test in the framework.
template <class Call>
void ExpectNotFound(Call call, const char* what)
{
    try {
        call();
        // Not fatal, so the checks that follow in the calling test still run.
        ADD_FAILURE() << what << ": no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Object not found") << what;
    }
}

TEST(CSetupMasterObjects, LinksKeepTheirFieldsAndGettersHandOutCopies)
{
    Objects objects;
    CSetupMasterObjects master;
    // The address 16777215 is 2^24 - 1 and the index 255 is 2^8 - 1, so both come back only if no
    // bit above 16 or 7 is dropped. The range ends differ from one another, which makes a swapped
    // pair of arguments show up.
    master.addAnalogOutput(objects.ao(0), 16777215, 255, -5.0f, 5.0f, 0.0f, 100.0f, true, 3, "ref/AO1");
    // The two flags have opposite values, so isDouble and isSelectCommand cannot be exchanged
    // unnoticed.
    master.addDigitalOutput(objects.dout(0), 20, 1, true, false, "");

    EXPECT_EQ(master.getType(), CSetupProtocolConfBase::MasterObjects);
    CSetupMasterObjects::SAnalogOutputLink ao = master.getAnalogOutput(0);
    EXPECT_EQ(ao.object, objects.ao(0));
    EXPECT_EQ(ao.masterAddress, 16777215u);
    EXPECT_EQ(ao.masterAddressIndex, 255u);
    EXPECT_FLOAT_EQ(ao.rawMin, -5.0f);
    EXPECT_FLOAT_EQ(ao.rawMax, 5.0f);
    EXPECT_FLOAT_EQ(ao.scaleMax, 100.0f);
    EXPECT_EQ(ao.slaveSubType, 3u) << "the sub-type comes after the select flag in the arguments";
    EXPECT_TRUE(ao.isSelectCommand);
    EXPECT_EQ(ao.comment, "ref/AO1");
    // The local link is a value of its own; changing its comment must leave the one stored in the
    // container as it was.
    ao.comment = "changed";
    EXPECT_EQ(master.getAnalogOutput(0).comment, "ref/AO1");

    CSetupMasterObjects::SDigitalOutputLink output = master.getDigitalOutput(0);
    EXPECT_TRUE(output.isDouble);
    EXPECT_FALSE(output.isSelectCommand);
}

TEST(CSetupMasterObjects, FindersAnswerTheFirstStoredMatch)
{
    Objects objects;
    CSetupMasterObjects master;
    // Both links name the object with index 1, so a search by index has two candidates and the
    // order of adding decides.
    master.addDigitalInput(objects.di(1), 10, 0, "first");
    master.addDigitalInput(objects.di(1), 11, 0, "second");
    // Two different objects share address 300. The search by address stops at the first link, with
    // address index 1, while the search by object index 1 passes it over and reaches the second,
    // with address index 2.
    master.addAnalogOutput(objects.ao(0), 300, 1, 0, 0, 0, 0, false, 0, "");
    master.addAnalogOutput(objects.ao(1), 300, 2, 0, 0, 0, 0, false, 0, "");

    EXPECT_EQ(master.findDigitalInput(1).comment, "first");
    EXPECT_EQ(master.findAnalogOutputByAddress(300).masterAddressIndex, 1u);
    EXPECT_EQ(master.findAnalogOutput(1).masterAddressIndex, 2u);
    // The finder answers a reference, so this write lands in the container and the getter then
    // sees 99.
    master.findDigitalInput(1).masterAddress = 99;
    EXPECT_EQ(master.getDigitalInput(0).masterAddress, 99u) << "finders answer the stored link";

    // The object with index 0 exists in the table but has no link here; finders search the links,
    // not the objects.
    ExpectNotFound([&] { master.findDigitalInput(0); }, "DI index 0");
    ExpectNotFound([&] { master.findAnalogOutputByAddress(301); }, "AO address 301");
    // The unary plus turns each captureless lambda into a plain function pointer. Without it the
    // three would have three different types, and no common list type could be deduced for the
    // loop. No link of these kinds was added, so each search runs over an empty list.
    for (auto find : {+[](CSetupMasterObjects& m) { m.findAnalogInput(0); },
                      +[](CSetupMasterObjects& m) { m.findCounterInput(0); },
                      +[](CSetupMasterObjects& m) { m.findDigitalOutput(0); }})
        EXPECT_THROW(find(master), CSetupMasterObjects::ObjectNotFound);
}

TEST(CSetupMasterObjects, RemoveErasesOneLinkAndMovesTheLaterOnesUp)
{
    Objects objects;
    CSetupMasterObjects master;
    // All three links name the same object and are told apart by their address alone.
    for (uint32_t address : {1u, 2u, 3u})
        master.addCounterInput(objects.cn(0), address, 0, "");
    // Removal goes by position, not by address: position 1 holds address 2, and address 3 then
    // moves from position 2 to position 1.
    master.removeCounterInput(1);
    master.removeCounterInput(7);  // beyond the end: nothing
    // Fatal on purpose, because the next lines read positions 0 and 1.
    ASSERT_EQ(master.getCounterInputCount(), 2u);
    EXPECT_EQ(master.getCounterInput(0).masterAddress, 1u);
    EXPECT_EQ(master.getCounterInput(1).masterAddress, 3u);

    // One link of each remaining kind, so every remove method is tried on a list that becomes
    // empty.
    master.addDigitalInput(objects.di(0), 1, 0, "");
    master.addAnalogInput(objects.ai(0), 1, 0, 0, 0, "");
    master.addDigitalOutput(objects.dout(0), 1, 0, false, false, "");
    master.addAnalogOutput(objects.ao(0), 1, 0, 0, 0, 0, 0, false, 0, "");
    master.removeDigitalInput(0);
    master.removeAnalogInput(0);
    master.removeDigitalOutput(0);
    master.removeAnalogOutput(0);
    // The counts are small and unsigned and cannot cancel out, so a zero sum means that all four
    // lists are empty.
    EXPECT_EQ(master.getDigitalInputCount() + master.getAnalogInputCount() + master.getDigitalOutputCount() +
                  master.getAnalogOutputCount(),
              0u);
}

TEST(CSetupSlaveObjects, FindersSearchEachKindInItsOwnListAndTakeTheFirstMatch)
{
    Objects objects;
    CSetupSlaveObjects slave{&objects.list};
    // The links are stored in the opposite order to their objects. Address 4001 therefore answers
    // the link of object 1, with sub-type 1, whereas index 0 answers the second link, with
    // sub-type 2.
    slave.addDigitalInput(objects.di(1), 4001, 1);
    slave.addDigitalInput(objects.di(0), 4001, 2);
    slave.addAnalogInput(objects.ai(0), 5001, 2, -1.0f, 1.0f);
    slave.addDigitalOutput(objects.dout(1), 6001, 1, true);
    slave.addAnalogOutput(objects.ao(0), 7001, 0.0f, 10.0f, false);
    slave.addCounterInput(objects.cn(0), 8001);

    EXPECT_EQ(slave.getType(), CSetupProtocolConfBase::SlaveObjects);
    EXPECT_EQ(slave.findDigitalInputByAddress(4001).slaveSubType, 1u);
    EXPECT_EQ(slave.findDigitalInput(0).slaveSubType, 2u);
    // Comparing addresses rather than fields shows that the finder and the getter hand out the
    // same stored link, not equal copies.
    EXPECT_EQ(&slave.findDigitalOutputByAddress(6001), slave.getDigitalOutput(0));
    EXPECT_EQ(&slave.findAnalogOutputByAddress(7001), slave.getAnalogOutput(0));
    EXPECT_EQ(slave.findAnalogInput(0).scaleMin, -1.0f);
    EXPECT_EQ(slave.findCounterInput(0).slaveAddress, 8001u);
    EXPECT_EQ(slave.findAnalogOutput(0).rawMax, 10.0f);

    const CSetupSlaveObjects::SDigitalOutputLink* output = slave.getDigitalOutput(0);
    EXPECT_EQ(output->isDouble, 1u);
    EXPECT_TRUE(output->isSelectCommand);
    EXPECT_EQ(slave.findDigitalOutput(1).slaveAddress, 6001u);

    // Database index 1 is carried by DI and DO links only.
    ExpectNotFound([&] { slave.findCounterInput(1); }, "CN index 1");
    ExpectNotFound([&] { slave.findAnalogInput(1); }, "AI index 1");
    ExpectNotFound([&] { slave.findAnalogOutput(1); }, "AO index 1");
    // Both addresses are present in the container, 5001 on an analog input and 4001 on two digital
    // inputs, so a search that mixed the kinds would find them.
    ExpectNotFound([&] { slave.findDigitalInputByAddress(5001); }, "DI address 5001");
    EXPECT_THROW(slave.findDigitalOutputByAddress(4001), CSetupSlaveObjects::ObjectNotFound);
}

// An object of kind T made in place in the table or handed over to it.
template <class T, class... Args>
CSetupObjectBase* Make(CSetupObjects& table, bool inPlace, Args... args)
{
    // The table builds the object itself and answers a reference to it, whose address serves as
    // the object's identity in the test.
    if (inPlace)
        return &table.emplaceObject<T>(args...);
    // addObject answers an insertion index and takes the ownership, so the pointer is fetched back
    // from the table by that index.
    return table.getObjectByInsertionIndex(table.addObject(std::make_unique<T>(args...)));
}

// Three objects of each kind, kinds interleaved and made in place and
// handed over in turn, so no object's index within its kind is its place
// among all objects. Every kind is linked last object first, then once
// without an object: each link gives back the very object it was made with,
// the finder by index finds each object's link, and the link without one
// answers no object and is found by no index (not even the one it keeps).
TEST(CSetupSlaveObjects, ALinkFindsItsOwnObjectThroughTheTable)
{
    CSetupObjects table;
    // Position n of each vector is the object with index n within its kind, which the checks below
    // rely on.
    std::vector<CSetupObjectBase*> di, ai, cn, dout, ao;
    for (uint8_t i = 0; i < 3; ++i) {
        // True for the first and third pass, false for the second. Analog inputs and digital
        // outputs take the inverse, so both ways of adding occur in every pass and in every kind.
        const bool inPlace = i != 1;
        di.push_back(Make<CSetupObjectDigitalInput>(table, inPlace, false, false, i, 0, 0, false, 0, 0));
        ai.push_back(Make<CSetupObjectAnalogInput>(table, !inPlace, 0.0f, 0.0f, 1.0f, false, i, 0.0f, 0.0f, 0.0f));
        cn.push_back(Make<CSetupObjectCounterInput>(table, inPlace, 0.0f, 0.0f, 1.0f, false));
        dout.push_back(Make<CSetupObjectDigitalOutput>(table, !inPlace, false));
        ao.push_back(Make<CSetupObjectAnalogOutput>(table, inPlace, i, 0.0f, 1.0f));
    }
    CSetupSlaveObjects slave{&table};
    // The test comes before the decrement, so the body sees 2, 1, 0 and the unsigned counter never
    // enters it wrapped around.
    for (uint32_t n = 3; n-- > 0;) {
        // Each address is the kind's base plus the object's index, which ties a link to its
        // object: 102 belongs to digital input 2 and is stored at position 0.
        slave.addDigitalInput(di[n], 100 + n, 0);
        slave.addAnalogInput(ai[n], 200 + n, 0, 0.0f, 1.0f);
        slave.addCounterInput(cn[n], 300 + n);
        slave.addDigitalOutput(dout[n], 400 + n, 0, false);
        slave.addAnalogOutput(ao[n], 500 + n, 0.0f, 1.0f, false);
    }
    // These become position 3 of each list. Their addresses lie outside the three used for the
    // kind, so a finder that answered one of them would be noticed.
    slave.addDigitalInput(nullptr, 190, 0);
    slave.addAnalogInput(nullptr, 290, 0, 0.0f, 1.0f);
    slave.addCounterInput(nullptr, 390);
    slave.addDigitalOutput(nullptr, 490, 0, false);
    slave.addAnalogOutput(nullptr, 590, 0.0f, 1.0f, false);

    // The getter and the finder come in as generic callables because each kind has its own link
    // type. The argument first is the kind's base address, which the links count up from.
    auto check = [&](const char* kind, const std::vector<CSetupObjectBase*>& made, uint32_t first, auto linkAt,
                     auto find) {
        for (uint32_t n = 0; n < 3; ++n) {
            // The links were added last object first, so object n sits at position 2 - n: object 0
            // at position 2, object 2 at position 0.
            const auto* link = linkAt(2 - n);
            // A fatal failure leaves just this lambda, so the kinds after it are still checked.
            ASSERT_NE(link, nullptr) << kind << n;
            EXPECT_TRUE(link->hasObject()) << kind << n;
            // Pointer identity matters here: an object of equal content but another place in the
            // table would be the wrong one.
            EXPECT_EQ(static_cast<const CSetupObjectBase*>(slave.object(*link)), made[n]) << kind << n;
            EXPECT_EQ(link->objectIndex, made[n]->getIndex()) << kind << n;
            EXPECT_EQ(find(made[n]->getIndex()).slaveAddress, first + n) << kind << n;
        }
        const auto* none = linkAt(3);
        EXPECT_FALSE(none->hasObject()) << kind;
        EXPECT_EQ(slave.object(*none), nullptr) << kind;
        // The index kept in a link without an object may equal that of a real object or not;
        // either way it must not produce a match. Index 3, tried next, is one past the last object
        // of every kind.
        ExpectNotFound([&] { find(none->objectIndex); }, kind);
        ExpectNotFound([&] { find(3); }, kind);
    };
    check("DI", di, 100, [&](uint32_t n) { return slave.getDigitalInput(n); },
          [&](uint32_t i) { return slave.findDigitalInput(i); });
    check("AI", ai, 200, [&](uint32_t n) { return slave.getAnalogInput(n); },
          [&](uint32_t i) { return slave.findAnalogInput(i); });
    check("CN", cn, 300, [&](uint32_t n) { return slave.getCounterInput(n); },
          [&](uint32_t i) { return slave.findCounterInput(i); });
    check("DO", dout, 400, [&](uint32_t n) { return slave.getDigitalOutput(n); },
          [&](uint32_t i) { return slave.findDigitalOutput(i); });
    check("AO", ao, 500, [&](uint32_t n) { return slave.getAnalogOutput(n); },
          [&](uint32_t i) { return slave.findAnalogOutput(i); });
}

// An input's address and sub-type share one word: each comes back exactly
// at the edges of its width, beside the other at its own edge, through the
// getters and the finder by address; one bit more is refused, never cut.
TEST(CSetupSlaveObjects, AnInputsAddressAndSubTypeComeBackWholeAtTheirEdges)
{
    Objects objects;
    // An address has 24 bits and a sub-type 8. The pairs set each field to all zeros or all ones
    // beside the other, and the last one sets just the top bit of both, 2^23 and 2^7, where a
    // wrong shift or a sign extension would show.
    const struct {
        uint32_t address, subType;
    } kept[] = {{0, 0}, {0, 255}, {16777215, 0}, {16777215, 255}, {65536, 2}, {8388608, 128}};
    CSetupSlaveObjects slave{&objects.list};
    for (const auto& c : kept) {
        // Digital inputs use object 0 and analog inputs object 1, so the index checks below would
        // also catch bits that spill over into the object index.
        slave.addDigitalInput(objects.di(0), c.address, c.subType);
        slave.addAnalogInput(objects.ai(1), c.address, c.subType, -2.0f, 3.0f);
    }
    for (uint32_t n = 0; n < std::size(kept); ++n) {
        const auto* di = slave.getDigitalInput(n);
        const auto* ai = slave.getAnalogInput(n);
        EXPECT_EQ(di->slaveAddress, kept[n].address) << n;
        EXPECT_EQ(di->slaveSubType, kept[n].subType) << n;
        EXPECT_EQ(di->objectIndex, 0u) << n;
        EXPECT_EQ(ai->slaveAddress, kept[n].address) << n;
        EXPECT_EQ(ai->slaveSubType, kept[n].subType) << n;
        EXPECT_EQ(ai->objectIndex, 1u) << n;
        EXPECT_EQ(ai->scaleMax, 3.0f) << n;
    }
    // Two links carry this address, with sub-types 0 and 255; the first stored one wins, so the
    // packed sub-type takes no part in the comparison.
    EXPECT_EQ(slave.findDigitalInputByAddress(16777215).slaveSubType, 0u);
    EXPECT_EQ(slave.findDigitalInputByAddress(8388608).slaveSubType, 128u);
    // Cut to 24 bits, 16777216 would become 0 and match the first link, so the searched address
    // has to be compared whole.
    ExpectNotFound([&] { slave.findDigitalInputByAddress(16777216); }, "DI address 2^24");

    // Cut instead of refused, 16777216 and 256 would both turn into 0 and be stored as
    // valid-looking values.
    EXPECT_THROW(slave.addDigitalInput(objects.di(0), 16777216, 0), std::out_of_range);
    EXPECT_THROW(slave.addDigitalInput(objects.di(0), 1, 256), std::out_of_range);
    EXPECT_THROW(slave.addAnalogInput(objects.ai(0), 0xFFFFFFFF, 0, 0.0f, 1.0f), std::out_of_range);
    EXPECT_THROW(slave.addAnalogInput(objects.ai(0), 1, 256, 0.0f, 1.0f), std::out_of_range);
    // A refused link leaves nothing behind: both lists still hold the six links entered above.
    EXPECT_EQ(slave.getDigitalInputCount(), std::size(kept));
    EXPECT_EQ(slave.getAnalogInputCount(), std::size(kept));
}

// A link could not find again an object its table does not hold at the
// object's index within the link's kind: another kind's object, another
// table's, or any object where there is no table, are refused; links of
// two tables are never shared, however alike.
TEST(CSetupSlaveObjects, AnObjectTheTableCannotGiveBackIsRefused)
{
    Objects objects, others;
    CSetupSlaveObjects slave{&objects.list};
    CSetupSlaveObjects tableless{nullptr};
    // The table does have a digital input with index 0, the same index as this analog input, so
    // comparing the index alone would accept the wrong object.
    EXPECT_THROW(slave.addDigitalInput(objects.ai(0), 1, 0), std::logic_error);
    EXPECT_THROW(slave.addAnalogOutput(objects.dout(1), 1, 0.0f, 1.0f, false), std::logic_error);
    // This counter input has the right kind and index but lives in the other table; only comparing
    // the object itself tells them apart.
    EXPECT_THROW(slave.addCounterInput(others.cn(0), 1), std::logic_error);
    EXPECT_THROW(tableless.addDigitalOutput(objects.dout(0), 1, 0, false), std::logic_error);
    EXPECT_EQ(slave.getDigitalInputCount() + slave.getAnalogOutputCount() + slave.getCounterInputCount(), 0u);
    // A link without an object needs no table to find it again, so it is accepted even here.
    tableless.addDigitalOutput(nullptr, 1, 0, false);
    EXPECT_EQ(tableless.object(*tableless.getDigitalOutput(0)), nullptr);

    CSetupSlaveObjects mine{&objects.list}, same{&objects.list}, theirs{&others.list};
    // All three containers get the same link, so the table is the only thing in which theirs
    // differs from mine.
    for (auto* links : {&mine, &same, &theirs})
        links->addDigitalInput(nullptr, 7, 0);
    EXPECT_FALSE(theirs.shareIfEqual(mine));
    EXPECT_TRUE(same.shareIfEqual(mine));
}

// Turns a node into text through its stream operator, so the tests compare complete XML, including
// the order of the elements and the absence of white space.
std::string Xml(const SetupNode& node)
{
    std::ostringstream text;
    text << node;
    return text.str();
}

TEST(CSetupMasterObjects, AddressNodeWritesTheAddressElementsOfTheProtocolType)
{
    Objects objects;
    // Channel number and sub-type belong to the object, not to the link. Of the cases below, only
    // type 7 without a comment writes them.
    objects.di(0)->setObjectAddress(12);
    objects.di(0)->setSubType(73);  // 'I'
    CSetupMasterObjects::SDigitalInputLink plain{objects.di(0), 1001, 2, ""};
    CSetupMasterObjects::SDigitalInputLink commented{objects.di(0), 1001, 2, "LD0/GGIO1.Ind1"};

    // In these cases types 0, 1 and 9 write the address index as an attribute, types 5 and 10
    // write the address alone, and type 7 adds two elements from the object. A link comment takes
    // the place of the numeric address and also drops the attribute and the extra elements.
    const struct {
        uint32_t protocolType;
        const CSetupMasterObjects::SDigitalInputLink* link;
        const char* xml;
    } cases[] = {
        {1, &plain, "<Object><Address index=\"2\">1001</Address></Object>"},
        {0, &plain, "<Object><Address index=\"2\">1001</Address></Object>"},
        {9, &plain, "<Object><Address index=\"2\">1001</Address></Object>"},
        {7, &plain, "<Object><Address>1001</Address><ChannelNumber>12</ChannelNumber><SubType>I</SubType></Object>"},
        {5, &plain, "<Object><Address>1001</Address></Object>"},
        {10, &plain, "<Object><Address>1001</Address></Object>"},
        {5, &commented, "<Object><Address>LD0/GGIO1.Ind1</Address></Object>"},
        {7, &commented, "<Object><Address>LD0/GGIO1.Ind1</Address></Object>"},
        {1, &commented, "<Object><Address>LD0/GGIO1.Ind1</Address></Object>"},
    };
    for (const auto& c : cases) {
        // A fresh node for every case, since AddressNode adds to the node it is given.
        SetupNode object("Object");
        CSetupMasterObjects::AddressNode(c.protocolType, *c.link, object);
        EXPECT_EQ(Xml(object), c.xml) << "type " << c.protocolType;
    }

    // Every kind of link is written alike.
    SetupNode object("Object");
    // The four calls share one node, so the expected text also shows that elements are added in
    // the order of the calls. Type 2 writes the index 8 as an attribute, while the type 5 calls
    // write none.
    CSetupMasterObjects::AddressNode(2, CSetupMasterObjects::SAnalogOutputLink{objects.ao(0), 7, 8, 0, 0, 0, 0, 0, false, ""}, object);
    CSetupMasterObjects::AddressNode(5, CSetupMasterObjects::SAnalogInputLink{objects.ai(0), 9, 0, 0, 0, ""}, object);
    CSetupMasterObjects::AddressNode(5, CSetupMasterObjects::SCounterInputLink{objects.cn(0), 10, 0, ""}, object);
    CSetupMasterObjects::AddressNode(5, CSetupMasterObjects::SDigitalOutputLink{objects.dout(0), 11, 0, false, false, ""}, object);
    EXPECT_EQ(Xml(object), "<Object><Address index=\"8\">7</Address><Address>9</Address><Address>10</Address>"
                           "<Address>11</Address></Object>");
}

TEST(CSetupSlaveObjects, AddressNodeWritesTheSlaveAddressForEveryType)
{
    Objects objects;
    for (uint32_t type : {0u, 4u, 5u, 7u, 11u, 400u}) {
        SetupNode object("Object");
        // The first value is an object index, not a pointer. The sub-type 2 must not appear in the
        // text, whatever the type.
        CSetupSlaveObjects::AddressNode(type, CSetupSlaveObjects::SAnalogInputLink{0, 4001, 2, 0, 1},
                                        object);
        EXPECT_EQ(Xml(object), "<Object><Address>4001</Address></Object>") << type;
    }
    SetupNode object("Object");
    // The members left out of the braces are value-initialized or take their defaults; the
    // expected text depends on the address alone.
    CSetupSlaveObjects::AddressNode(0, CSetupSlaveObjects::SDigitalInputLink{0, 1}, object);
    CSetupSlaveObjects::AddressNode(0, CSetupSlaveObjects::SCounterInputLink{0, 2}, object);
    CSetupSlaveObjects::AddressNode(0, CSetupSlaveObjects::SDigitalOutputLink{0, 3}, object);
    // The largest address that fits 24 bits is written with all its digits.
    CSetupSlaveObjects::AddressNode(0, CSetupSlaveObjects::SAnalogOutputLink{0, 16777215}, object);
    EXPECT_EQ(Xml(object), "<Object><Address>1</Address><Address>2</Address><Address>3</Address>"
                           "<Address>16777215</Address></Object>");
}

} // namespace

} // namespace object_links_test
