// Process objects, slave and master links, object comments and the virtual
// device built from the object records.
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "BuildFixture.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "setup/model/ClearLedsCommands.h"
#include "setup/model/VirtualDeviceObjectSetup.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace object_build_test {

using namespace buildtest;

namespace {

// A file whose object records belong to one master device on port 0, with a
// comment per object record.
SetupFileBuilder DeviceFile(const std::vector<ObjectRecord>& objects, const std::vector<std::string>& comments = {})
{
    // Two ports are written although the device sits on port 0 only. The device's count is cast to
    // 16 bits, so a list longer than 65535 records would not be fully claimed.
    SetupFileBuilder file;
    file.ports = {PortRecord(), PortRecord()};
    file.subdevices = {Device(0, static_cast<uint16_t>(objects.size()))};
    file.objects = objects;
    std::map<uint32_t, std::string> objectComments;
    // Comments are keyed by record number, so the two lists run in parallel and a shorter comment
    // list leaves the later records without one.
    for (uint32_t k = 0; k < comments.size(); ++k)
        objectComments[k] = comments[k];
    // With no comments the file gets no comment text at all, rather than an empty one.
    if (!objectComments.empty())
        file.SetCommentText(file.CommentText(objectComments, {}, {}));
    return file;
}

CSetupProtocol MakeProtocol(CSetupProtocol::EProtocol type = CSetupProtocol::IEC101_UB_SLAVE)
{
    return CSetupProtocol(type, 0, false, 0);
}

} // namespace

TEST(ObjectBuild, ObjectsAreNumberedWithinTheirKindAndKeyedBySlaveAddress)
{
    BuildSetup setup;
    // The last record has another DO type code and slave address 0. It checks that both DO codes
    // share one numbering and that 0 does not become a key.
    setup.Load(DeviceFile({ObjectRecord::Di(11), ObjectRecord::Di(12), ObjectRecord::Ao(13), ObjectRecord::Do(14),
                           ObjectRecord(kavex::test::kDO2).SlaveAddress(0)}));

    // The index counts within a kind and the insertion index across all kinds. The DO of record 3
    // is DO 0, and the kDO2 record after it is DO 1, while their insertion indexes are 3 and 4.
    const uint32_t indexes[] = {0, 1, 0, 0, 1};
    const CSetupObjectBase::EObjectType kinds[] = {CSetupObjectBase::DIGITAL_INPUT, CSetupObjectBase::DIGITAL_INPUT,
                                                   CSetupObjectBase::ANALOG_OUTPUT, CSetupObjectBase::DIGITAL_OUTPUT,
                                                   CSetupObjectBase::DIGITAL_OUTPUT};
    for (uint32_t k = 0; k < 5; ++k) {
        ASSERT_NE(setup.Object(k), nullptr) << k;
        EXPECT_EQ(setup.Object(k)->getType(), kinds[k]) << k;
        EXPECT_EQ(setup.Object(k)->getIndex(), indexes[k]) << k;
        EXPECT_EQ(setup.getObjects()->getObjectByInsertionIndex(k), setup.Object(k)) << k;
    }
    // Slave addresses 11 to 14 were given to records 0 to 3 in order, so the insertion index is
    // the key less 11.
    for (uint32_t key = 11; key <= 14; ++key)
        EXPECT_EQ(setup.getObjectInsertionIndex(key), key - 11);
    // The fifth object exists and is reachable by record, but address 0 means no key, so a lookup
    // by address must not find it.
    EXPECT_FALSE(setup.hasObjectInsertionIndex(0));
}

TEST(ObjectBuild, ObjectsTakeTheValuesOfTheirRecords)
{
    BuildSetup setup;
    setup.Load(DeviceFile({
        ObjectRecord::Di(1).Inverted(true).SubType(1).SlaveSubTypeCode(1).ObjectAddress(0x0507).InitWithoutFlags(true)
            .LedBlinking(true).ValueA(3).ValueB(4),
        ObjectRecord::Ai(2).Deadband(150).Deadband2(7).ScaleMin(-10).ScaleMax(10).SubType(2).ObjectAddress(77),
        ObjectRecord::Cn(3).Deadband(150).RawMin(1).RawMax(99),
        ObjectRecord::Ao(4).SubType(0x04).ScaleMin(0).ScaleMax(5),
        ObjectRecord::Do(5).Inverted(true),
    }));

    // dynamic_cast gives null when the object has another class. The ASSERT then ends the test
    // before the pointer is used, and the same pattern repeats for each kind below.
    auto* di = dynamic_cast<CSetupObjectDigitalInput*>(setup.Object(0));
    ASSERT_NE(di, nullptr);
    EXPECT_TRUE(di->isInverted());
    EXPECT_TRUE(di->isForceFallback());
    EXPECT_EQ(di->getSlaveSubType(), 1);  // double point
    // The object address 0x0507 is also read as two bytes: the low byte 0x07 is the alarm number
    // and the high byte 0x05 the indicator. The whole value is still kept as the object address.
    EXPECT_EQ(di->getAlarmNumber(), 0x07);
    EXPECT_EQ(di->getIndicatorId(), 0x05);
    EXPECT_TRUE(di->isInitWithoutFlags());
    EXPECT_TRUE(di->isLedBlinking());
    EXPECT_EQ(di->getObjectAddress(), 0x0507u);
    EXPECT_EQ(di->getSubType(), 1);

    auto* ai = dynamic_cast<CSetupObjectAnalogInput*>(setup.Object(1));
    ASSERT_NE(ai, nullptr);
    // An analog input's deadbands are stored in hundredths: 150 becomes 1.5 and 7 becomes 0.07.
    EXPECT_FLOAT_EQ(ai->getDeadband(), 1.5f);
    EXPECT_FLOAT_EQ(ai->getDeadband2(), 0.07f);
    EXPECT_FLOAT_EQ(ai->getScaleMin(), -10.0f);
    EXPECT_FLOAT_EQ(ai->getScaleMax(), 10.0f);
    EXPECT_FALSE(ai->isInitWithoutFlags());
    EXPECT_EQ(ai->getObjectAddress(), 77u);
    EXPECT_EQ(ai->getSubType(), 2);

    auto* cn = dynamic_cast<CSetupObjectCounterInput*>(setup.Object(2));
    ASSERT_NE(cn, nullptr);
    // The counter has the same record value of 150 as the analog input but takes it unscaled.
    EXPECT_FLOAT_EQ(cn->getDeadband(), 150.0f);
    EXPECT_FLOAT_EQ(cn->getRawMin(), 1.0f);
    EXPECT_FLOAT_EQ(cn->getRawMax(), 99.0f);

    auto* ao = dynamic_cast<CSetupObjectAnalogOutput*>(setup.Object(3));
    ASSERT_NE(ao, nullptr);
    // Sub type 0x04 gives slave sub type 2. In the master link test 0x06 gives 2 as well, because
    // its bit 0x02 is the select flag and does not count towards this value.
    EXPECT_EQ(ao->getSlaveSubType(), 2);
    EXPECT_FLOAT_EQ(ao->getScaleMax(), 5.0f);

    auto* dout = dynamic_cast<CSetupObjectDigitalOutput*>(setup.Object(4));
    ASSERT_NE(dout, nullptr);
    EXPECT_TRUE(dout->isInverted());
}

TEST(ObjectBuild, DigitalInputReportsTheStateOfAnEarlierDigitalOutputOnly)
{
    BuildSetup setup;
    // The order of these records is the point of the test: a status link is made only to a DO that
    // comes before the DI naming it. Moving a record changes the expected links.
    setup.Load(DeviceFile({
        ObjectRecord::Do(50),
        ObjectRecord::Di(51),
        ObjectRecord::Di(52).StatusOfDo(50),  // DI index 1 reports DO 0
        ObjectRecord::Di(53).StatusOfDo(54),  // DO made later: no link
        ObjectRecord::Do(54),
        ObjectRecord::Di(55).StatusOfDo(51),  // a DI is no output
    }));
    auto* first = dynamic_cast<CSetupObjectDigitalOutput*>(setup.Object(0));
    auto* later = dynamic_cast<CSetupObjectDigitalOutput*>(setup.Object(4));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(later, nullptr);
    EXPECT_TRUE(first->hasStatusDi());
    // The link holds the DI's index within its kind. DI 51 is index 0 and DI 52 index 1, so DO 50
    // answers 1 and not the record number 2.
    EXPECT_EQ(first->getStatusDiIndex(), 1u);
    // DI 53 names this output, but its record comes first, and the link is not added afterwards.
    EXPECT_FALSE(later->hasStatusDi());
}

TEST(ObjectBuild, ReleasedRecordsLeaveTheModelWholeAndRefuseAWriteBack)
{
    kavex::test::TempDir tmp;
    BuildSetup setup;
    setup.Load(DeviceFile({ObjectRecord::Do(60), ObjectRecord::Di(61).StatusOfDo(60), ObjectRecord::Ai(62)}));
    const std::string before = tmp / "before.bin";
    // Writing works before the release, so the refusal further down can only come from the release
    // and not from the setup itself.
    ASSERT_TRUE(setup.WriteSetupToBinaryFile(before.c_str()));

    setup.releaseBuildRecords();
    // The model and its links are what the running gateway reads; the
    // object keys, which only the build looks up, are gone with the records.
    ASSERT_NE(setup.getObjects(), nullptr);
    EXPECT_EQ(setup.getObjects()->getObjectCount(), 3u);
    EXPECT_EQ(setup.getObjects()->getDigitalOutput(0)->getStatusDiIndex(), 0u);
    EXPECT_TRUE(setup.getObjects()->getDigitalOutput(0)->hasStatusDi());
    // Key 62 belongs to the analog input and was valid until the release. Asking for it now
    // throws, so a late caller is not told that the object does not exist.
    EXPECT_THROW(setup.getObjectInsertionIndex(62), std::logic_error);
    EXPECT_EQ(setup.getObjectSection().getObjectCount(), 0u);
    // Only an edge node looks an object up by its record once the model is
    // built (its metric names, when its protocol starts): a plant without
    // one keeps no map from record to object either.
    EXPECT_EQ(setup.Object(2), nullptr);
    // A file written now would lack its objects: refused, nothing written.
    const std::string after = tmp / "after.bin";
    EXPECT_FALSE(setup.WriteSetupToBinaryFile(after.c_str()));
    EXPECT_FALSE(kavex::test::TempDir::Exists(after));
    // Clearing the setup makes the default setup's own records, which are
    // written again.
    setup.ResetToDefault();
    // The same path is used as for the refused write, so this also shows that the refusal lasts
    // only as long as the records are gone.
    EXPECT_TRUE(setup.WriteSetupToBinaryFile(after.c_str()));
}

TEST(ObjectBuild, SlaveLinksSkipForbiddenPortsButEveryRecordIsCommented)
{
    BuildSetup setup;
    // Bit n of the forbidden ports bars port n: the value 2 has bit 1 set and keeps the analog
    // input off port 1 only. The counter, DO and AO set no bits and are linked everywhere.
    setup.Load(DeviceFile(
        {
            ObjectRecord::Di(1, 100).ForbiddenPorts(0x8000),  // on no port at all
            ObjectRecord::Ai(2, 101).ForbiddenPorts(2).SlaveSubTypeCode(2).ScaleMin(-1).ScaleMax(1),  // not port 1
            ObjectRecord::Cn(3, 102),
            ObjectRecord::Do(4, 103).SubType(0x02),  // select
            ObjectRecord::Ao(5, 0).RawMin(4).RawMax(20),
        },
        {"di", "ai", "cn", "do", "ao"}));

    CSetupProtocol port0 = MakeProtocol();
    CSetupProtocol port1 = MakeProtocol();
    CSetupProtocol formula = MakeProtocol(CSetupProtocol::FORMULA);
    std::unique_ptr<CSetupSlaveObjects> links0 = setup.configureSlaveObjectLinks(&port0, 0);
    std::unique_ptr<CSetupSlaveObjects> links1 = setup.configureSlaveObjectLinks(&port1, 1);
    // The formula protocol is built with port number 65535. It still gets the analog input barred
    // from port 1, but not the digital input that is barred from every port.
    std::unique_ptr<CSetupSlaveObjects> linksF = setup.configureSlaveObjectLinks(&formula, 65535);

    EXPECT_EQ(links0->getDigitalInputCount(), 0u);
    EXPECT_EQ(links1->getDigitalInputCount(), 0u);
    EXPECT_EQ(linksF->getDigitalInputCount(), 0u);
    EXPECT_EQ(links0->getAnalogInputCount(), 1u);
    EXPECT_EQ(links1->getAnalogInputCount(), 0u);
    EXPECT_EQ(linksF->getAnalogInputCount(), 1u);
    // These three kinds have no forbidden ports, so all three link lists must agree on them.
    for (const CSetupSlaveObjects* links : {links0.get(), links1.get(), linksF.get()}) {
        EXPECT_EQ(links->getCounterInputCount(), 1u);
        EXPECT_EQ(links->getDigitalOutputCount(), 1u);
        EXPECT_EQ(links->getAnalogOutputCount(), 1u);
    }

    const CSetupSlaveObjects::SAnalogInputLink* ai = links0->getAnalogInput(0);
    // A slave link is turned into its object by the list that holds it. Master links differ: their
    // entries carry the object pointer themselves.
    EXPECT_EQ(links0->object(*ai), setup.Object(1));
    EXPECT_EQ(ai->slaveAddress, 2u);
    EXPECT_EQ(ai->slaveSubType, 2u);
    EXPECT_FLOAT_EQ(ai->scaleMin, -1.0f);
    const CSetupSlaveObjects::SDigitalOutputLink* dout = links0->getDigitalOutput(0);
    EXPECT_EQ(dout->slaveAddress, 4u);
    // Sub type 0x02 sets select alone. The value 0x07 in the master link test sets double and
    // select together, so the two flags are independent bits.
    EXPECT_EQ(dout->isDouble, 0u);
    EXPECT_TRUE(dout->isSelectCommand);
    const CSetupSlaveObjects::SAnalogOutputLink* ao = links0->getAnalogOutput(0);
    EXPECT_FLOAT_EQ(ao->rawMin, 4.0f);
    EXPECT_FLOAT_EQ(ao->rawMax, 20.0f);
    // The AO record sets no sub type, so the select flag stays off even though its raw range is
    // filled in.
    EXPECT_FALSE(ao->isSelectCommand);

    // Every protocol names every object, forbidden or not, under the record
    // type code and the object's index.
    for (const CSetupProtocol* protocol : {&port0, &port1, &formula}) {
        // The second key is the kind's type code plus the index within the kind. The codes seen
        // here are 0 for DI, 1 for AI, 2 for counter, 100 for DO and 101 for AO.
        const ObjectCommentRegistry& comments = protocol->getObjectComments();
        EXPECT_EQ(comments.find(0, 0).getComment(), "di");
        // For this DI the lower address is the 100 given as the record's second number and the
        // upper address its slave address 1, both kept as text.
        EXPECT_EQ(comments.find(0, 0).getLowerAddress(), "100");
        EXPECT_EQ(comments.find(0, 0).getUpperAddress(), "1");
        EXPECT_EQ(comments.find(0, 1).getComment(), "ai");
        EXPECT_EQ(comments.find(0, 2).getComment(), "cn");
        EXPECT_EQ(comments.find(0, 100).getComment(), "do");
        EXPECT_EQ(comments.find(0, 101).getComment(), "ao");
        // A missing address is still written as the text 0, not as an empty string.
        EXPECT_EQ(comments.find(0, 101).getLowerAddress(), "0");
        // Type code 3 was never added. An unknown key throws instead of answering an empty
        // comment.
        EXPECT_THROW(comments.find(0, 3), std::runtime_error);
    }

    // Protocols whose links and names are alike may keep them once; what
    // is added to one protocol afterwards is its own.
    linksF->addCounterInput(setup.Object(2), 9);
    formula.getObjectComments().add(7, 2, ObjectComment("70", "7", "added"));
    EXPECT_EQ(linksF->getCounterInputCount(), 2u);
    // std::as_const makes this read go through the const getter, the one the loops use, whereas
    // the add above went through a non-const protocol.
    EXPECT_EQ(std::as_const(formula).getObjectComments().find(7, 2).getComment(), "added");
    for (const CSetupProtocol* protocol : {&port0, &port1})
        EXPECT_THROW(protocol->getObjectComments().find(7, 2), std::runtime_error);
    for (const CSetupSlaveObjects* links : {links0.get(), links1.get()})
        EXPECT_EQ(links->getCounterInputCount(), 1u);
}

TEST(ObjectBuild, MasterLinksCarryAddressesCommandOptionsAndTheIec61850Text)
{
    // The set of LED clearing commands is shared by the whole process. It is emptied here so that
    // entries of earlier tests cannot satisfy the check below, and again at the end so that none
    // leak into later ones.
    getClearLedsCommands().clear();
    SetupFileBuilder file = DeviceFile({
        ObjectRecord::Di(10, 100).MasterAddress(100, 2),
        ObjectRecord::Ai(11, 101).RawMin(0).RawMax(4095),
        ObjectRecord::Cn(12, 102),
        ObjectRecord::Do(13, 103).SubType(0x07),  // double, select, clears the LEDs
        ObjectRecord::Ao(14, 104).SubType(0x06).RawMin(4).RawMax(20).ScaleMin(0).ScaleMax(100),
    });
    // Only one text is given, and it belongs to record 0. The other records fall back to an empty
    // link comment and their numeric address.
    file.iec61850Texts = {"LD0/GGIO1.Ind1.stVal"};
    BuildSetup setup;
    setup.Load(file);

    CSetupProtocol protocol(CSetupProtocol::IEC101_UB_MASTER, 1, true, 0);
    // The last two arguments are the first record and the number of records, here 0 to 4.
    CSetupMasterObjects* links = setup.configureMasterObjectLinks(&protocol, 0, 5);
    ASSERT_NE(links, nullptr);
    // The returned pointer is the block stored in the protocol under MasterObjects. The caller
    // does not delete it and must not use it once the protocol is gone.
    EXPECT_EQ(protocol.getSetupByType(CSetupProtocolConfBase::MasterObjects), links);

    const auto di = links->getDigitalInput(0);
    EXPECT_EQ(di.object, setup.Object(0));
    EXPECT_EQ(di.masterAddress, 100u);
    EXPECT_EQ(di.masterAddressIndex, 2u);
    EXPECT_EQ(di.comment, "LD0/GGIO1.Ind1.stVal");
    const auto ai = links->getAnalogInput(0);
    EXPECT_EQ(ai.masterAddress, 101u);
    EXPECT_FLOAT_EQ(ai.rawMax, 4095.0f);
    EXPECT_EQ(ai.comment, "");
    EXPECT_EQ(links->getCounterInput(0).masterAddress, 102u);
    const auto dout = links->getDigitalOutput(0);
    // Sub type 0x07 sets both command flags of the link. Its LED clearing bit does not appear in
    // the link but in the shared set checked below.
    EXPECT_TRUE(dout.isDouble);
    EXPECT_TRUE(dout.isSelectCommand);
    const auto ao = links->getAnalogOutput(0);
    EXPECT_FLOAT_EQ(ao.rawMin, 4.0f);
    EXPECT_FLOAT_EQ(ao.scaleMax, 100.0f);
    EXPECT_TRUE(ao.isSelectCommand);
    // Sub type 0x06 splits into bit 0x02, the select flag, and bit 0x04, which yields slave sub
    // type 2.
    EXPECT_EQ(ao.slaveSubType, 2u);

    // The set is keyed by the index within the DOs, which is 0 here, and not by record number 3.
    EXPECT_TRUE(getClearLedsCommands().contains(setup.Object(3)->getIndex()));
    // Where an IEC 61850 text exists it takes the place of the numeric master address 100. Record
    // 1 has none and shows 101.
    EXPECT_EQ(protocol.getObjectComments().find(0, 0).getLowerAddress(), "LD0/GGIO1.Ind1.stVal");
    EXPECT_EQ(protocol.getObjectComments().find(0, 1).getLowerAddress(), "101");
    getClearLedsCommands().clear();
}

// A record of unknown type makes no object; the records after it must still
// meet their own objects, comments and links.
TEST(ObjectBuild, RecordOfUnknownTypeShiftsNoLaterRecordOntoAnotherObject)
{
    // The capture has to exist before Load, since the first warning is already logged while the
    // objects are made.
    kavex::test::LogCapture warnings("NErrorLogger");
    BuildSetup setup;
    setup.Load(DeviceFile({ObjectRecord::Di(1, 11), ObjectRecord(50).SlaveAddress(2).MasterAddress(12),
                           ObjectRecord::Ai(3, 13), ObjectRecord::Do(4, 14)},
                          {"first", "unknown", "analog", "output"}));
    EXPECT_TRUE(warnings.Contains("Warning: CQv3Setup::configureObject unknown object type"));
    // Four records give three objects. From the gap on, record numbers and insertion indexes
    // differ: record 2 is the second object made. Code that used one number for the other would
    // pair the AI record with the DO.
    EXPECT_EQ(setup.getObjects()->getObjectCount(), 3u);
    EXPECT_EQ(setup.Object(1), nullptr);

    CSetupProtocol master(CSetupProtocol::IEC101_UB_MASTER, 1, true, 0);
    CSetupMasterObjects* links = nullptr;
    ASSERT_NO_THROW(links = setup.configureMasterObjectLinks(&master, 0, 4));
    EXPECT_TRUE(warnings.Contains("Warning: CQv3Setup::configureMasterObjectLinks unknown object type"));
    ASSERT_EQ(links->getAnalogInputCount(), 1u);
    EXPECT_EQ(links->getAnalogInput(0).object, setup.Object(2));
    EXPECT_EQ(links->getAnalogInput(0).masterAddress, 13u);
    ASSERT_EQ(links->getDigitalOutputCount(), 1u);
    EXPECT_EQ(links->getDigitalOutput(0).object, setup.Object(3));
    // This text would show that the analog record had met an object of another kind, which is the
    // shift this test guards against.
    EXPECT_FALSE(warnings.ContainsFragment("not ANALOG_INPUT"));

    CSetupProtocol slave = MakeProtocol();
    std::unique_ptr<CSetupSlaveObjects> slaveLinks = setup.configureSlaveObjectLinks(&slave, 0);
    EXPECT_TRUE(warnings.Contains("Warning: CQv3Setup::configureSlaveObjectLinks unknown object type"));
    ASSERT_EQ(slaveLinks->getAnalogInputCount(), 1u);
    EXPECT_EQ(slaveLinks->object(*slaveLinks->getAnalogInput(0)), setup.Object(2));
    // Address 3 comes from record 2 and the object was checked just above, so record and object
    // are shown to belong together.
    EXPECT_EQ(slaveLinks->getAnalogInput(0)->slaveAddress, 3u);
    EXPECT_EQ(slaveLinks->getDigitalOutputCount(), 1u);
    // The skipped record uses up no index: the analog input is still index 0 of its kind, giving
    // key 1, and the output gives key 100.
    EXPECT_EQ(slave.getObjectComments().find(0, 1).getComment(), "analog");
    EXPECT_EQ(slave.getObjectComments().find(0, 100).getComment(), "output");
    EXPECT_EQ(master.getObjectComments().find(0, 0).getComment(), "first");
}

TEST(ObjectBuild, MasterLinksBeyondTheRecordsStopTheBuild)
{
    BuildSetup setup;
    setup.Load(DeviceFile({ObjectRecord::Di(1), ObjectRecord::Ai(2)}));
    CSetupProtocol protocol(CSetupProtocol::IEC101_UB_MASTER, 1, true, 0);
    // Starting at record 1 with a count of 2 asks for records 1 and 2, but the file ends at record
    // 1. The range is refused with an exception and is not cut to what exists.
    EXPECT_THROW(setup.configureMasterObjectLinks(&protocol, 1, 2), std::logic_error);
}

TEST(ObjectBuild, VirtualDeviceMirrorsTheObjectsKeyedByItsLinksMasterAddresses)
{
    BuildSetup setup;
    setup.Load(DeviceFile({
        ObjectRecord::Ai(10), ObjectRecord::Ai(11), ObjectRecord::Di(12),
        // the virtual device's records, from 3 on
        ObjectRecord::Ai(20, 11), ObjectRecord::Ai(21, 10), ObjectRecord::Di(22, 12), ObjectRecord::Di(23, 99),
        ObjectRecord::Di(24, 0),
    }));
    CSetupProtocol protocol(CSetupProtocol::VIRTUAL, 0, true, 0);
    // First record 3 and count 5 cover records 3 to 7. Records 0 to 2 stay outside the links and
    // serve as the sources.
    CSetupMasterObjects* links = setup.configureMasterObjectLinks(&protocol, 3, 5);
    // Each link's master address is looked up among the slave addresses of the objects. Record 3
    // has master address 11, which is the slave address of record 1.
    std::unique_ptr<VirtualDeviceObjectSetup> mirror = setup.createVirtualDeviceObjectSetup(links);

    std::vector<VirtualDeviceObjectSetup::SObject> ai(mirror->analogInputsBegin(), mirror->analogInputsEnd());
    ASSERT_EQ(ai.size(), 2u);
    // Both numbers are indexes within the kind. Records 0, 1, 3 and 4 are AIs 0 to 3, so record 3
    // is AI 2 and its source, record 1, is AI 1. Record 4 is AI 3 and mirrors AI 0 through key 10.
    EXPECT_EQ(ai[0].objectIndex, 2u);  // the AI of record 3 ...
    EXPECT_EQ(ai[0].sourceIndex, 1u);  // ... mirrors the AI keyed 11
    EXPECT_EQ(ai[1].objectIndex, 3u);
    EXPECT_EQ(ai[1].sourceIndex, 0u);
    EXPECT_FALSE(ai[0].flag);
    // None of the records above sets these fields, so they are the values a fresh mirror entry
    // starts with.
    EXPECT_EQ(ai[0].valueA, 2000u);
    EXPECT_EQ(ai[0].valueB, 0u);
    EXPECT_EQ(ai[0].stateWord, 0xFFFFu);

    // Keys 99 (no record) and 0 (no key) mirror nothing.
    std::vector<VirtualDeviceObjectSetup::SObject> di(mirror->digitalInputsBegin(), mirror->digitalInputsEnd());
    // Three digital inputs are linked and one is mirrored. Record 5 is DI 1, after the DI of
    // record 2, and its key 12 leads back to that DI 0.
    ASSERT_EQ(di.size(), 1u);
    EXPECT_EQ(di[0].objectIndex, 1u);
    EXPECT_EQ(di[0].sourceIndex, 0u);
}

} // namespace object_build_test
