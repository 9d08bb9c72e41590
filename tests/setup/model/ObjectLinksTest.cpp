#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "object/setup/SetupNode.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupSlaveObjects.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace object_links_test {

namespace {

// Two objects of every kind; the second of each has index 1.
struct Objects {
    CSetupObjects list;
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
    CSetupObjectBase* di(uint32_t n) { return list.getDigitalInput(n); }
    CSetupObjectBase* ai(uint32_t n) { return list.getAnalogInput(n); }
    CSetupObjectBase* cn(uint32_t n) { return list.getCounterInput(n); }
    CSetupObjectBase* dout(uint32_t n) { return list.getDigitalOutput(n); }
    CSetupObjectBase* ao(uint32_t n) { return list.getAnalogOutput(n); }
};

template <class Call>
void ExpectNotFound(Call call, const char* what)
{
    try {
        call();
        ADD_FAILURE() << what << ": no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Object not found") << what;
    }
}

TEST(CSetupMasterObjects, LinksKeepTheirFieldsAndGettersHandOutCopies)
{
    Objects objects;
    CSetupMasterObjects master;
    master.addAnalogOutput(objects.ao(0), 16777215, 255, -5.0f, 5.0f, 0.0f, 100.0f, true, 3, "ref/AO1");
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
    master.addDigitalInput(objects.di(1), 10, 0, "first");
    master.addDigitalInput(objects.di(1), 11, 0, "second");
    master.addAnalogOutput(objects.ao(0), 300, 1, 0, 0, 0, 0, false, 0, "");
    master.addAnalogOutput(objects.ao(1), 300, 2, 0, 0, 0, 0, false, 0, "");

    EXPECT_EQ(master.findDigitalInput(1).comment, "first");
    EXPECT_EQ(master.findAnalogOutputByAddress(300).masterAddressIndex, 1u);
    EXPECT_EQ(master.findAnalogOutput(1).masterAddressIndex, 2u);
    master.findDigitalInput(1).masterAddress = 99;
    EXPECT_EQ(master.getDigitalInput(0).masterAddress, 99u) << "finders answer the stored link";

    ExpectNotFound([&] { master.findDigitalInput(0); }, "DI index 0");
    ExpectNotFound([&] { master.findAnalogOutputByAddress(301); }, "AO address 301");
    for (auto find : {+[](CSetupMasterObjects& m) { m.findAnalogInput(0); },
                      +[](CSetupMasterObjects& m) { m.findCounterInput(0); },
                      +[](CSetupMasterObjects& m) { m.findDigitalOutput(0); }})
        EXPECT_THROW(find(master), CSetupMasterObjects::ObjectNotFound);
}

TEST(CSetupMasterObjects, RemoveErasesOneLinkAndMovesTheLaterOnesUp)
{
    Objects objects;
    CSetupMasterObjects master;
    for (uint32_t address : {1u, 2u, 3u})
        master.addCounterInput(objects.cn(0), address, 0, "");
    master.removeCounterInput(1);
    master.removeCounterInput(7);  // beyond the end: nothing
    ASSERT_EQ(master.getCounterInputCount(), 2u);
    EXPECT_EQ(master.getCounterInput(0).masterAddress, 1u);
    EXPECT_EQ(master.getCounterInput(1).masterAddress, 3u);

    master.addDigitalInput(objects.di(0), 1, 0, "");
    master.addAnalogInput(objects.ai(0), 1, 0, 0, 0, "");
    master.addDigitalOutput(objects.dout(0), 1, 0, false, false, "");
    master.addAnalogOutput(objects.ao(0), 1, 0, 0, 0, 0, 0, false, 0, "");
    master.removeDigitalInput(0);
    master.removeAnalogInput(0);
    master.removeDigitalOutput(0);
    master.removeAnalogOutput(0);
    EXPECT_EQ(master.getDigitalInputCount() + master.getAnalogInputCount() + master.getDigitalOutputCount() +
                  master.getAnalogOutputCount(),
              0u);
}

TEST(CSetupSlaveObjects, FindersSearchEachKindInItsOwnListAndTakeTheFirstMatch)
{
    Objects objects;
    CSetupSlaveObjects slave;
    slave.addDigitalInput(objects.di(1), 4001, 1);
    slave.addDigitalInput(objects.di(0), 4001, 2);
    slave.addAnalogInput(objects.ai(0), 5001, 2, -1.0f, 1.0f);
    slave.addDigitalOutput(objects.dout(1), 6001, 1, true);
    slave.addAnalogOutput(objects.ao(0), 7001, 0.0f, 10.0f, false);
    slave.addCounterInput(objects.cn(0), 8001);

    EXPECT_EQ(slave.getType(), CSetupProtocolConfBase::SlaveObjects);
    EXPECT_EQ(slave.findDigitalInputByAddress(4001).slaveSubType, 1u);
    EXPECT_EQ(slave.findDigitalInput(0).slaveSubType, 2u);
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
    ExpectNotFound([&] { slave.findDigitalInputByAddress(5001); }, "DI address 5001");
    EXPECT_THROW(slave.findDigitalOutputByAddress(4001), CSetupSlaveObjects::ObjectNotFound);
}

std::string Xml(const SetupNode& node)
{
    std::ostringstream text;
    text << node;
    return text.str();
}

TEST(CSetupMasterObjects, AddressNodeWritesTheAddressElementsOfTheProtocolType)
{
    Objects objects;
    objects.di(0)->setObjectAddress(12);
    objects.di(0)->setSubType(73);  // 'I'
    CSetupMasterObjects::SDigitalInputLink plain{objects.di(0), 1001, 2, ""};
    CSetupMasterObjects::SDigitalInputLink commented{objects.di(0), 1001, 2, "LD0/GGIO1.Ind1"};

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
        SetupNode object("Object");
        CSetupMasterObjects::AddressNode(c.protocolType, *c.link, object);
        EXPECT_EQ(Xml(object), c.xml) << "type " << c.protocolType;
    }

    // Every kind of link is written alike.
    SetupNode object("Object");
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
        CSetupSlaveObjects::AddressNode(type, CSetupSlaveObjects::SAnalogInputLink{objects.ai(0), 4001, 2, 0, 1},
                                        object);
        EXPECT_EQ(Xml(object), "<Object><Address>4001</Address></Object>") << type;
    }
    SetupNode object("Object");
    CSetupSlaveObjects::AddressNode(0, CSetupSlaveObjects::SDigitalInputLink{objects.di(0), 1}, object);
    CSetupSlaveObjects::AddressNode(0, CSetupSlaveObjects::SCounterInputLink{objects.cn(0), 2}, object);
    CSetupSlaveObjects::AddressNode(0, CSetupSlaveObjects::SDigitalOutputLink{objects.dout(0), 3}, object);
    CSetupSlaveObjects::AddressNode(0, CSetupSlaveObjects::SAnalogOutputLink{objects.ao(0), 16777215}, object);
    EXPECT_EQ(Xml(object), "<Object><Address>1</Address><Address>2</Address><Address>3</Address>"
                           "<Address>16777215</Address></Object>");
}

} // namespace

} // namespace object_links_test
