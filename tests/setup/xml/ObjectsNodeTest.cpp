// The "Objects" elements of protocols written into a generated document
// (formula results, status DI, master and slave objects with their buffers
// and filter chains), the object-record limit, and counting and merging
// objects that stand at one address.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TempDir.h"
#include "XmlTestSetup.h"

using namespace xmltest;

namespace {

// Channel 0: an IEC 60870-5-101 master with a status DI and one link of each
// kind; channel 1: an IEC 60870-5-104 slave publishing the same objects;
// channel 2: the internal channel with a formula whose result is a DI.
class ObjectsModel {
public:
    // Objects go into the setup first because links, slave objects and operands refer to them by
    // pointer. The order of the Add() calls also fixes the indexes that become element ids: the
    // breaker is the second input added and is looked up later as DI_1. Inserting an object before
    // it would shift those ids and break both that lookup and the golden text.
    ObjectsModel()
    {
        auto* status = setup.Add(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0));
        auto* breaker = setup.Add(std::make_unique<CSetupObjectDigitalInput>(true, false, 1, 0, 0, false, 0, 0));
        auto* fallback = setup.Add(std::make_unique<CSetupObjectDigitalInput>(false, true, 0, 0, 0, true, 0, 0));
        auto* result = setup.Add(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0));
        auto* current = setup.Add(std::make_unique<CSetupObjectAnalogInput>(0.5f, 0, 0, false, 0, 0, 0, 0));
        // The sub-type has to be set before the document is written, since it takes part in
        // choosing the data type of the written object.
        current->setSubType(1);
        auto* counter = setup.Add(std::make_unique<CSetupObjectCounterInput>(0.0f, 0, 0, false));
        auto* trip = setup.Add(std::make_unique<CSetupObjectDigitalOutput>(false));
        auto* setpoint = setup.Add(std::make_unique<CSetupObjectAnalogOutput>(1, 0.0f, 100.0f));

        auto masterChannel = Channel("field");
        auto master = Protocol(CSetupProtocol::IEC101_UB_MASTER, true, "relay");
        master->addSetup(std::make_unique<CSetupStatusDi>(status));
        auto links = std::make_unique<CSetupMasterObjects>();
        links->addDigitalInput(breaker, 1001, 2, "");
        links->addDigitalInput(fallback, 1002, 0, "");
        links->addAnalogInput(current, 2001, 0, 0.0f, 4095.0f, "");
        links->addCounterInput(counter, 3001, 0, "");
        links->addDigitalOutput(trip, 4001, 0, false, true, "");
        links->addAnalogOutput(setpoint, 5001, 0, 0.0f, 4095.0f, 0.0f, 100.0f, false, 1, "");
        master->addSetup(std::move(links));
        // The angle brackets are characters that XML reserves, so wherever this text is written
        // they must come out escaped, or xmllint would refuse the document.
        master->getObjectComments().add(breaker->getIndex(), 0, ObjectComment("1001", "1", "Breaker <Q1>"));
        master->getObjectComments().add(trip->getIndex(), 100, ObjectComment("4001", "4", "Trip"));
        // addProtocol() takes the ownership and hands back a plain pointer. The pointer stays good
        // when the channel is moved into the setup in the next step, because the move passes on
        // the owning pointer and leaves the protocol where it is in memory.
        masterProtocol = masterChannel->addProtocol(std::move(master));
        setup.AddChannel(std::move(masterChannel));

        auto slaveChannel = Channel("control centre");
        auto slave = Protocol(CSetupProtocol::IEC104_SLAVE, false, "scada");
        // The slave block gets the object list itself, and that list is made by the first Add().
        // Building this block before the objects would pass a null list.
        auto published = std::make_unique<CSetupSlaveObjects>(setup.getObjects());
        published->addDigitalInput(breaker, 1, 1);
        published->addAnalogInput(current, 2, 0, -10.0f, 10.0f);
        published->addCounterInput(counter, 3);
        published->addDigitalOutput(trip, 4, 0, true);
        published->addAnalogOutput(setpoint, 5, 0.0f, 4095.0f, false);
        slave->addSetup(std::move(published));
        slave->getObjectComments().add(current->getIndex(), 1, ObjectComment("2001", "2", "Current"));
        slaveProtocol = slaveChannel->addProtocol(std::move(slave));
        setup.AddChannel(std::move(slaveChannel));

        auto internal = Channel("internalChannel");
        auto formula = Protocol(CSetupProtocol::FORMULA, true, "Formula");
        auto operands = std::make_unique<CSetupOperands>();
        // The operands cover three kinds of source: a setup object, a constant and another
        // operand. The object source appears twice, once with a digital and once with an analog
        // input.
        operands->addOperand(10, std::make_unique<CSetupOperandSourceObject>(breaker));
        operands->addOperand(11, std::make_unique<CSetupOperandSourceConstant>(1.0f));
        operands->addOperand(12, std::make_unique<CSetupOperandSourceOperand>(0));
        operands->addOperand(13, std::make_unique<CSetupOperandSourceObject>(current));
        auto formulas = std::make_unique<CSetupFormulas>();
        formulas->addDoFormula(result, nullptr, std::move(operands), 0, 1, false);
        formula->addSetup(std::move(formulas));
        formulaProtocol = internal->addProtocol(std::move(formula));
        setup.AddChannel(std::move(internal));
    }

    // The document with the objects of the master, the formula protocol and
    // the slave (number 3), in that order.
    SetupNode& WriteAll()
    {
        // The first GetNode() call builds the document and later calls return the same one, so the
        // whole model must be in place by now. The objects are not part of that build; the
        // ObjectsNode() calls below add them to protocol elements that already exist, and
        // FindById() throws if such an element is not there.
        SetupNode& root = setup.GetNode();
        SetupNode masterNode = root.FindById("prot_0_0");
        setup.ObjectsNode(masterNode, masterProtocol, 0);
        // The internal channel (index 2) has the element one number on,
        // where the core looks for it.
        SetupNode formulaNode = root.FindById("prot_3_0");
        setup.ObjectsNode(formulaNode, formulaProtocol, 1);
        SetupNode slaveNode = root.FindById("prot_1_0");
        // The slave comes last because it publishes objects of the master. Filter chains are hung
        // under the element registered for an object, so the elements that define the objects have
        // to be written before something refers to them.
        setup.ObjectsNode(slaveNode, slaveProtocol, 3);
        return root;
    }

    // Owns the channels, protocols, objects and the document. The three pointers below borrow from
    // it and are valid as long as the model lives.
    XmlTestSetup setup;
    CSetupProtocol* masterProtocol = nullptr;
    CSetupProtocol* slaveProtocol = nullptr;
    CSetupProtocol* formulaProtocol = nullptr;
};

TEST(ObjectsNode, MasterFormulaAndSlaveObjectsMatchGoldenAndAreWellFormed)
{
    kavex::test::TempDir tmp;
    ObjectsModel model;
    // The text is taken before the second ObjectsNode() call further down, which changes the same
    // document and would no longer match the golden file.
    const std::string text = Compact(model.WriteAll());
    EXPECT_EQ(text, Golden("objects.xml")) << text;
    std::string message;
    EXPECT_EQ(Xmllint(tmp, text, &message), 0) << message;

    // A second call for the master appends a second set; lookups by id keep
    // finding the first one.
    SetupNode masterNode = model.setup.GetNode().FindById("prot_0_0");
    // This is a handle on the shared element and not a copy. The count taken through it after the
    // second call therefore includes the newly appended objects.
    const SetupNode objects = masterNode.GetChild("Objects");
    const int before = objects.nChildNode("Object");
    model.setup.ObjectsNode(masterNode, model.masterProtocol, 0);
    EXPECT_EQ(masterNode.nChildNode("Objects"), 1);
    EXPECT_EQ(objects.nChildNode("Object"), 2 * before);
    // Child positions count from zero: the status input is at 0 and the breaker at 1. After the
    // second call DI_1 stands in the list twice, at 1 and at before + 1, and the lookup must still
    // give the earlier one.
    EXPECT_EQ(model.setup.FindNode("DI_1").record(), objects.getChildNode("Object", 1).record());
}

TEST(ObjectsNode, MasterAnalogInputTakesItsDataTypeAndNormalisationFromTheProtocolType)
{
    struct Case {
        CSetupProtocol::EProtocol type;
        int32_t subType;
        float rawMin, rawMax;
        bool initWithoutFlags;
        const char* dataType;
        const char* to;  // the Normalization filter's range; null: no filter
    };
    // Equal raw limits do not drop the filter for Modbus: the first row has 100 and 100 and still
    // expects "0...1". The rows with type "normalized" expect no filter, even with a real range
    // such as 0 to 4095. For Modbus, sub-types 0 and 7 both end as int16 while 2 gives int32. In
    // the balanced rows the sub-type also changes the target range, "-1...1" for 1 and "0...1" for
    // 2.
    const Case cases[] = {
        {CSetupProtocol::MODBUS_MASTER, 0, 100.0f, 100.0f, false, "int16", "0...1"},
        {CSetupProtocol::MODBUS_MASTER, 7, 0.0f, 4095.0f, false, "int16", "0...1"},
        {CSetupProtocol::MODBUS_MASTER, 2, 0.0f, 4095.0f, false, "int32", "0...1"},
        {CSetupProtocol::IEC101_UB_SLAVE, 0, 100.0f, 100.0f, false, "normalized", nullptr},
        {CSetupProtocol::IEC101_BALANCED, 1, 0.0f, 4095.0f, false, "scaled", "-1...1"},
        {CSetupProtocol::IEC101_BALANCED, 2, 10.0f, 4095.0f, true, "step", "0...1"},
        {CSetupProtocol::SPABUS_MASTER, 0, 0.0f, 4095.0f, false, "normalized", nullptr},
        {CSetupProtocol::IEC62056_MASTER, 0, 0.0f, 4095.0f, false, "normalized", nullptr},
        {CSetupProtocol::VIRTUAL, 0, 5.0f, 5.0f, false, "normalized", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " sub-type " + std::to_string(c.subType));
        XmlTestSetup setup;
        auto* ai = setup.Add(std::make_unique<CSetupObjectAnalogInput>(0.0f, 0, 0, c.initWithoutFlags, 0, 0, 0, 0));
        ai->setSubType(c.subType);
        auto channel = Channel("field");
        auto protocol = Protocol(c.type, true, "device");
        auto links = std::make_unique<CSetupMasterObjects>();
        links->addAnalogInput(ai, 2001, 0, c.rawMin, c.rawMax, "");
        protocol->addSetup(std::move(links));
        CSetupProtocol* written = channel->addProtocol(std::move(protocol));
        setup.AddChannel(std::move(channel));

        // The channel must have been added before this line, because the document is generated on
        // this first GetNode() call and is not built again.
        SetupNode protocolNode = setup.GetNode().FindById("prot_0_0");
        setup.ObjectsNode(protocolNode, written, 0);
        const XMLNode object = protocolNode.GetChild("Objects").getChildNode("Object");
        // ASSERT is used because the checks below read children of this element. A failure ends
        // the whole test, so later rows are not run.
        ASSERT_FALSE(object.isEmpty());
        EXPECT_STREQ(object.getChildNode("SubType").getText(), c.dataType);
        const XMLNode value = object.getChildNode("MxValue");
        // The two sides are equal when the mask is missing for an input initialised without flags
        // and present otherwise. The "step" row is the one that expects it missing.
        EXPECT_EQ(value.getChildNode("BitMask").isEmpty(), c.initWithoutFlags);
        // A missing attribute comes back as null, and a std::string must not be made from null, so
        // it is turned into an empty string first. Just the VIRTUAL row expects "true".
        const char* preserve = value.getAttribute("preserve");
        EXPECT_EQ(preserve ? std::string(preserve) : std::string(),
                  c.type == CSetupProtocol::VIRTUAL ? "true" : "");
        const XMLNode filter = object.getChildNodeWithAttribute("Filter", "class", "Normalization");
        if (c.to == nullptr) {
            EXPECT_TRUE(filter.isEmpty());
        } else {
            ASSERT_FALSE(filter.isEmpty());
            EXPECT_STREQ(filter.getChildNode("To").getText(), c.to);
        }
    }
}

// The filter chains hung under an object's element, each built twice for
// two buffers: the chain is made once and its last filter gets both targets.
TEST(FilterChains, DigitalInputChainFollowsInversionAndFallback)
{
    struct Case {
        bool inverted, forceFallback;
        const char* chain;  // below the element, up to the "AddToBuffer" filter's targets
    };
    // Nesting shows the order in which a value passes the filters: inversion, then fallback, then
    // the update of the stored value. With both flags set, Inversion is therefore the outer
    // element. The first row also spells out the value target and the Change filter; the other
    // rows stop at UpdateLatest.
    const Case cases[] = {
        {false, false, "<Filter class=\"UpdateLatest\"><Target ref=\"DI_0_value\"/><Filter class=\"Change\">"},
        {true, false, "<Filter class=\"Inversion\"><Filter class=\"UpdateLatest\">"},
        {false, true, "<Filter class=\"Fallback\"><Value>1</Value><Filter class=\"UpdateLatest\">"},
        {true, true, "<Filter class=\"Inversion\"><Filter class=\"Fallback\"><Value>1</Value>"
                     "<Filter class=\"UpdateLatest\">"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.inverted ? "inverted" : "") + (c.forceFallback ? " fallback" : ""));
        XmlTestSetup setup;
        auto* di =
            setup.Add(std::make_unique<CSetupObjectDigitalInput>(c.inverted, c.forceFallback, 0, 0, 0, false, 0, 0));
        SetupNode element(XMLNode::createXMLTopNode("Object"));
        // The filter calls receive the object and a buffer name but no element. They find the
        // element through this registered id, so registration has to come first.
        setup.RegisterNode("DI_" + std::to_string(di->getIndex()), element);
        setup.AddDigitalInputFilters(di, "a_buf");
        setup.AddDigitalInputFilters(di, "b_buf");
        const std::string text = Compact(element);
        // rfind() with position 0 tests whether the text starts with the expected chain, so
        // whatever follows the prefix is left to the next check.
        EXPECT_EQ(text.rfind("<Object>" + std::string(c.chain), 0), 0u) << text;
        EXPECT_NE(text.find("<Filter class=\"AddToBuffer\"><Target ref=\"a_buf\"/><Target ref=\"b_buf\"/></Filter>"),
                  std::string::npos)
            << text;
        // A second call that built a new chain instead of extending the old one would leave two
        // filters here.
        EXPECT_EQ(element.nChildNode("Filter"), 1);
    }
}

TEST(FilterChains, AnalogInputChainFollowsNormalisationScalingAndDeadband)
{
    struct Case {
        bool normalized;
        float scaleMin, scaleMax, deadband;
        const char* chain;  // the element's compact text up to the "AddToBuffer" filter
    };
    // A limit of zero is not written as an element. Limits 0 and 10 give "-Max...+Max" with Max
    // alone, -10 and 10 give "Min...Max" with both, and 5 and 0 give "Min...Max" with Min alone.
    // If both are zero there is no Scaling filter. The comparison is on text, so the order Max,
    // To, Min counts too.
    const Case cases[] = {
        {false, 0.0f, 0.0f, 0.0f,
         "<Object><Filter class=\"UpdateLatest\"><Target ref=\"AI_0_value\"/><Filter class=\"Deadband\">"},
        {false, 0.0f, 10.0f, 1.5f,
         "<Object><Filter class=\"Scaling\"><Max>10</Max><To>-Max...+Max</To><Filter class=\"UpdateLatest\">"
         "<Target ref=\"AI_0_value\"/><Filter class=\"Deadband\"><Deadband>1.5</Deadband>"},
        {false, -10.0f, 10.0f, 0.0f,
         "<Object><Filter class=\"Scaling\"><Max>10</Max><To>Min...Max</To><Min>-10</Min>"},
        {false, 5.0f, 0.0f, 0.0f, "<Object><Filter class=\"Scaling\"><To>Min...Max</To><Min>5</Min>"},
        {true, 0.0f, 0.0f, 0.0f,
         "<Object><Filter class=\"Normalization\"><Filter class=\"UpdateLatest\">"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chain);
        XmlTestSetup setup;
        auto* ai = setup.Add(std::make_unique<CSetupObjectAnalogInput>(c.deadband, 0, 0, false, 0, 0, 0, 0));
        SetupNode element(XMLNode::createXMLTopNode("Object"));
        // Puts the element in the state ObjectsNode() leaves for types such as Modbus. The chain
        // must continue inside this filter; hung beside it, the element would have two filters and
        // fail the count at the end.
        if (c.normalized)
            element.AddChild("Filter").SetAttribute("class", "Normalization");
        setup.RegisterNode("AI_" + std::to_string(ai->getIndex()), element);
        setup.AddAnalogInputFilters(ai, "a_buf", c.scaleMin, c.scaleMax);
        setup.AddAnalogInputFilters(ai, "b_buf", c.scaleMin, c.scaleMax);
        const std::string text = Compact(element);
        EXPECT_EQ(text.rfind(c.chain, 0), 0u) << text;
        EXPECT_NE(text.find("<Filter class=\"AddToBuffer\"><Target ref=\"a_buf\"/><Target ref=\"b_buf\"/></Filter>"),
                  std::string::npos)
            << text;
        EXPECT_EQ(element.nChildNode("Filter"), 1);
    }
}

TEST(ObjectsNode, MoreThanThreeHundredObjectRecordsWriteNoObjects)
{
    struct Case {
        uint32_t records;
        bool written;
    };
    // The two rows sit on either side of the limit: 300 records are still accepted and 301 are
    // refused.
    for (const Case c : {Case{300, true}, Case{301, false}}) {
        SCOPED_TRACE(c.records);
        ObjectsModel model;
        // This changes the number of records in the object section and leaves the model's own
        // eight objects as they are. The limit is thus tested on the record count, not on how many
        // objects the protocols link.
        model.setup.SetObjectRecordCount(c.records);
        // The capture must exist before WriteAll(), or the message would be logged unseen.
        kavex::test::LogCapture log("Gateway.Setup.Node.Objects");
        SetupNode& root = model.WriteAll();
        const SetupNode objects = root.FindById("prot_0_0").GetChild("Objects");
        EXPECT_EQ(objects.nChildNode() > 0, c.written);
        EXPECT_EQ(log.Contains("CQv3Setup::ObjectsNode() too many objects, not generating element."), !c.written);
    }
}

TEST(ObjectsNode, CountEqualObjectsComparesWhatBothElementsHave)
{
    const XMLNode objects = XMLNode::parseString(
        "<Objects>"
        "<Object><Address index=\"1\">7</Address><ChannelNumber>2</ChannelNumber></Object>"
        "<Object><Address>7</Address><ChannelNumber>2</ChannelNumber></Object>"
        "<Object><Address index=\"1\">7</Address></Object>"
        "<Object><Address index=\"2\">7</Address><ChannelNumber>2</ChannelNumber></Object>"
        "<Object><Address>8</Address></Object>"
        "<Object><SubType>A</SubType></Object>"
        "</Objects>",
        "Objects");
    // Each count includes the object itself, and a part missing on one side does not make a
    // difference. Object 0 matches 0, 1, 2 and 5, which gives 4; object 3 differs from 0 and 2 by
    // its index and matches 1, 3 and 5, which gives 3. Object 5 shares no compared part with the
    // others and so matches all 6. The relation is not transitive: 1 equals both 0 and 3, yet 0
    // and 3 differ.
    const uint32_t expected[] = {4, 5, 4, 3, 2, 6};
    for (int i = 0; i < objects.nChildNode(); ++i)
        EXPECT_EQ(CQv3Setup::CountEqualObjects(objects.getChildNode(i)), expected[i]) << "object " << i;
}

// Duplicates of a DO give their references to the first DO; duplicates of
// other kinds hang their chains under a proxy filter of the first element.
// An address of 0 never starts a merge but may join an earlier element; a
// different sub-type is no duplicate.
TEST(ObjectsNode, MergeDuplicateObjectsFoldsEachListIntoItsFirstElements)
{
    XmlTestSetup setup;
    // The second channel refers to DO_2 from outside the list being merged, which shows that
    // references are rewritten across the whole document. The CN objects cover the address rule:
    // one without an address, then three with address 0 on channel numbers 4, 5 and 5.
    const XMLNode root = XMLNode::parseString(
        "<Setup device=\"Gateway\"><Device id=\"Gateway\"><Channel id=\"chan_0\"><Device id=\"dev_0_0\"><Objects>"
        "<Object type=\"DO\"><Address index=\"0\">5</Address><MxValue id=\"DO_1_value\"/><Buffer id=\"DO_1_buf\"/>"
        "</Object>"
        "<Object type=\"DO\"><Address index=\"0\">5</Address><MxValue id=\"DO_2_value\"/><Buffer id=\"DO_2_buf\"/>"
        "</Object>"
        "<Object type=\"AI\"><Address>9</Address><SubType>scaled</SubType><MxValue id=\"AI_1_value\"/>"
        "<Filter class=\"UpdateLatest\"><Target ref=\"AI_1_value\"/></Filter></Object>"
        "<Object type=\"AI\"><Address>9</Address><SubType>scaled</SubType><MxValue id=\"AI_2_value\"/>"
        "<Filter class=\"Scaling\"/></Object>"
        "<Object type=\"AI\"><Address>9</Address><SubType>step</SubType></Object>"
        "<Object type=\"CN\"><ChannelNumber>4</ChannelNumber><MxValue id=\"CN_0_value\"/></Object>"
        "<Object type=\"CN\"><Address>0</Address><ChannelNumber>4</ChannelNumber><MxValue id=\"CN_1_value\"/></Object>"
        "<Object type=\"CN\"><Address>0</Address><ChannelNumber>5</ChannelNumber><MxValue id=\"CN_2_value\"/></Object>"
        "<Object type=\"CN\"><Address>0</Address><ChannelNumber>5</ChannelNumber><MxValue id=\"CN_3_value\"/></Object>"
        "</Objects></Device></Channel>"
        "<Channel id=\"chan_1\"><Device id=\"dev_1_0\"><Objects><Object><Filter class=\"UpdateLatest\">"
        "<Target ref=\"DO_2_buf\"/><Target ref=\"DO_2_value\"/></Filter></Object></Objects></Device></Channel>"
        "</Device></Setup>",
        "Setup");
    // The merge works on the node passed in and needs nothing from the setup model, which is empty
    // here. The const handle shares its data with the edited tree, so the result can be read from
    // root afterwards.
    setup.MergeDuplicateObjects(root);

    // DO_2 disappears with its value and buffer, and its references now name DO_1. AI_2 moves its
    // filter into the proxy and its value element to the end of the first AI, so the id AI_2_value
    // still exists. CN_1 joins CN_0, which has no address; as neither has a filter, the proxy
    // holds an empty one. CN_2 and CN_3 stay apart although they are equal, because address 0
    // starts no merge.
    EXPECT_EQ(Compact(root),
              "<Setup device=\"Gateway\"><Device id=\"Gateway\"><Channel id=\"chan_0\"><Device id=\"dev_0_0\">"
              "<Objects>"
              "<Object type=\"DO\"><Address index=\"0\">5</Address><MxValue id=\"DO_1_value\"/>"
              "<Buffer id=\"DO_1_buf\"/></Object>"
              "<Object type=\"AI\"><Address>9</Address><SubType>scaled</SubType><MxValue id=\"AI_1_value\"/>"
              "<Filter class=\"Proxy\"><Filter class=\"UpdateLatest\"><Target ref=\"AI_1_value\"/></Filter>"
              "<Filter class=\"Scaling\"/></Filter><MxValue id=\"AI_2_value\"/></Object>"
              "<Object type=\"AI\"><Address>9</Address><SubType>step</SubType></Object>"
              "<Object type=\"CN\"><ChannelNumber>4</ChannelNumber><MxValue id=\"CN_0_value\"/>"
              "<Filter class=\"Proxy\"><Filter/></Filter><MxValue id=\"CN_1_value\"/></Object>"
              "<Object type=\"CN\"><Address>0</Address><ChannelNumber>5</ChannelNumber><MxValue id=\"CN_2_value\"/>"
              "</Object>"
              "<Object type=\"CN\"><Address>0</Address><ChannelNumber>5</ChannelNumber><MxValue id=\"CN_3_value\"/>"
              "</Object>"
              "</Objects></Device></Channel>"
              "<Channel id=\"chan_1\"><Device id=\"dev_1_0\"><Objects><Object><Filter class=\"UpdateLatest\">"
              "<Target ref=\"DO_1_buf\"/><Target ref=\"DO_1_value\"/></Filter></Object></Objects></Device>"
              "</Channel></Device></Setup>");

    // A document whose root names no device ends the merge with the setup
    // node's exception.
    EXPECT_THROW(setup.MergeDuplicateObjects(XMLNode::parseString("<Setup/>", "Setup")), AttributeNotFound);
}

} // namespace
