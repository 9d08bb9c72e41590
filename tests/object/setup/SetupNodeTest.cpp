/*
 * Exercises SetupNode on small XML strings: lookup of children and attributes, typed reads, reads
 * that log and fall back to a default, search through a subtree, and writers. Many tests start
 * from Parse and compare what the node answers with literal values. Lookups come in pairs, a
 * throwing form (GetChild, GetAttribute, FindByAttribute) and a form that answers an empty node or
 * null (FindChild, FindAttribute, SearchByAttribute), and both are held to the same matching
 * rules. The logging tests share a fixture whose ExpectOnly empties the capture after a successful
 * check, so each logged read has to be checked before the next one runs.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <log4cxx/logger.h>

#include "LogCapture.h"
#include "object/model/Streamable.h"
#include "object/setup/AddXmlText.h"
#include "object/setup/SetupNode.h"

namespace {

// Uses EXPECT rather than ASSERT because it must return a node; on bad input the test goes on with
// whatever came back, and the text in the failure message tells which input it was.
SetupNode Parse(const char* text, const char* firstTag)
{
    XMLResults results{};
    SetupNode node(XMLNode::parseString(text, firstTag, &results));
    EXPECT_EQ(results.error, eXMLErrorNone) << text;
    EXPECT_FALSE(node.isEmpty()) << text;
    return node;
}

// An empty node has a null tag name, and a std::string must not be built from null, so that case
// becomes "".
std::string Tag(const SetupNode& node)
{
    const char* tag = node.getTagName();
    return tag ? tag : "";
}

const char* kPorts =
    "<Ports>"
    "<Port id='a'/><Other/><port id='b'/><PORT id='c'/>"
    "</Ports>";

TEST(SetupNode, GetChildWalksChildrenByNameWithoutRegardToCase)
{
    // The children sit at positions 0 to 3: Port a, Other, Port b, PORT c. Other is there to show
    // that a walk skips names that do not match.
    SetupNode ports = Parse(kPorts, "Ports");
    std::vector<std::string> ids;
    int pos = 0;
    try {
        // Only the exception ends this loop. The failing GetChild throws before push_back runs, so
        // ids holds just the children that were found.
        for (;;)
            ids.push_back(ports.GetChild("Port", &pos).GetAttribute("id"));
    } catch (const EmptyNodeException& e) {
        EXPECT_STREQ(e.what(), "Empty node");
        EXPECT_EQ(e.GetName(), "Port");
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
    // The position is the child index after the last match: c is child 3, which leaves 4.
    EXPECT_EQ(pos, 4);  // unchanged by the failing call

    // Without a position, the number counts only children of the given name, from 0: "Port", 1 is
    // b, although b is child 2 of the element. -1 asks for the last match, and 3 is one past the
    // end of the three matches.
    EXPECT_STREQ(ports.GetChild("port").GetAttribute("id"), "a");
    EXPECT_STREQ(ports.GetChild("Port", 1).GetAttribute("id"), "b");
    EXPECT_STREQ(ports.GetChild("Port", -1).GetAttribute("id"), "c");
    EXPECT_THROW(ports.GetChild("Port", 3), EmptyNodeException);
    EXPECT_THROW(SetupNode().GetChild("Port"), EmptyNodeException);
}

// The lookups for settings that may be left out find what the throwing ones
// find, and answer the empty node (a position left as it was) where those
// throw.
TEST(SetupNode, FindChildFindsWhatGetChildFindsAndAnswersEmptyForNone)
{
    SetupNode ports = Parse(kPorts, "Ports");
    std::vector<std::string> ids;
    int pos = 0;
    // The node is assigned inside the condition, so the walk ends on the first empty answer
    // without an exception, and pos is moved on by the lookup itself.
    for (SetupNode port; !(port = ports.FindChild("Port", &pos)).isEmpty();)
        ids.push_back(port.GetAttribute("id"));
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(pos, 4);
    EXPECT_TRUE(ports.FindChild("Port", &pos).isEmpty());
    EXPECT_EQ(pos, 4);
    // Starting at child 2 finds b at once and leaves 3. Starting in the middle shows that the
    // position counts all children, not just the matching ones.
    int fromOther = 2;
    EXPECT_STREQ(ports.FindChild("PORT", &fromOther).GetAttribute("id"), "b");
    EXPECT_EQ(fromOther, 3);

    struct Case {
        const char* name;
        int index;
        // An empty string stands for a child that exists but has no id, as with Other; null stands
        // for no child at all.
        const char* id;  // null: none
    } cases[] = {{"port", 0, "a"}, {"Port", 1, "b"}, {"Port", 2, "c"}, {"Port", -1, "c"},
                 {"Port", 3, nullptr}, {"Other", 0, ""}, {"Other", 1, nullptr}, {"Missing", 0, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.index));
        const SetupNode found = ports.FindChild(c.name, c.index);
        // An assertion, because the attribute check below makes sense only if the node is present
        // exactly when the case says so.
        ASSERT_EQ(found.isEmpty(), c.id == nullptr);
        // EXPECT_STREQ treats null and "" as different, so a missing id is turned into "" to match
        // the Other case.
        if (c.id != nullptr)
            EXPECT_STREQ(found.FindAttribute("id") ? found.FindAttribute("id") : "", c.id);
    }
    EXPECT_TRUE(SetupNode().FindChild("Port").isEmpty());
    int none = 0;
    EXPECT_TRUE(SetupNode().FindChild("Port", &none).isEmpty());
    EXPECT_EQ(none, 0);
}

TEST(SetupNode, GetAttributeThrowsForAbsentOrValuelessAttributes)
{
    // An attribute can be present without a value: bare has no "=" and is treated like a missing
    // one.
    SetupNode node = Parse("<Port Index='3' bare/>", "Port");
    EXPECT_STREQ(node.GetAttribute("index"), "3");
    for (const char* name : {"bare", "missing"}) {
        try {
            node.GetAttribute(name);
            // Reached only if GetAttribute did not throw; FAIL leaves the test function, so the
            // remaining names are not tried.
            FAIL() << name;
        } catch (const AttributeNotFound& e) {
            EXPECT_STREQ(e.what(), "Attribute not found");
            EXPECT_EQ(e.GetName(), name);
        }
    }
    EXPECT_THROW(SetupNode().GetAttribute("id"), AttributeNotFound);
    // The typed read reports the missing value as AttributeNotFound, not as a failed conversion,
    // so callers can tell the two apart.
    EXPECT_THROW(node.GetAttribute<int>("bare"), AttributeNotFound);
}

TEST(SetupNode, FindAttributeAnswersNullForAbsentOrValuelessAttributes)
{
    // empty='' differs from bare: it has a value of length zero, so both lookups answer "" for it
    // and not null.
    SetupNode node = Parse("<Port Index='3' bare empty=''/>", "Port");
    EXPECT_STREQ(node.FindAttribute("index"), "3");
    EXPECT_STREQ(node.FindAttribute("INDEX"), "3");
    EXPECT_STREQ(node.FindAttribute("empty"), "");
    EXPECT_STREQ(node.GetAttribute("empty"), "");
    EXPECT_EQ(node.FindAttribute("bare"), nullptr);
    EXPECT_EQ(node.FindAttribute("missing"), nullptr);
    EXPECT_EQ(SetupNode().FindAttribute("id"), nullptr);
}

TEST(SetupNode, TypedAttributeReads)
{
    // The values probe how much of a text is read: " 42" skips the leading blank, "7x" stops at
    // the x and gives 7, "two words" gives the first word, and "abc" has no number to start with
    // and throws.
    SetupNode node = Parse("<E a='1' b='true' c='TRUE' d='yes' e='0' n=' 42' u='7x' s='two words' x='abc'/>", "E");
    struct BoolCase {
        const char* name;
        // Only "1" and "true" in lower case count as true. Other texts answer false without
        // throwing, unlike the number reads.
        bool expected;
    } bools[] = {{"a", true}, {"b", true}, {"c", false}, {"d", false}, {"e", false}};
    for (const auto& c : bools)
        EXPECT_EQ(node.GetAttribute<bool>(c.name), c.expected) << c.name;
    EXPECT_EQ(node.GetAttribute<int>("n"), 42);
    EXPECT_EQ(node.GetAttribute<uint32_t>("u"), 7u);
    EXPECT_EQ(node.GetAttribute<std::string>("s"), "two");
    EXPECT_THROW(node.GetAttribute<int>("x"), Helper::ConversionError);
}

TEST(SetupNode, TypedTextReads)
{
    SetupNode root = Parse("<R><Words>  two words </Words><Num>17</Num><Flag>true</Flag><Empty/></R>", "R");
    SetupNode words = root.GetChild("Words");
    // The untyped read gives the whole text without its outer blanks, while the typed reads below
    // stop after the first word or the first character.
    EXPECT_STREQ(words.GetText(), "two words");
    EXPECT_EQ(words.GetText<std::string>(), "two");
    EXPECT_EQ(words.GetText<char>(), 't');
    EXPECT_EQ(root.GetChild("Num").GetText<unsigned int>(), 17u);
    EXPECT_TRUE(root.GetChild("Flag").GetText<bool>());

    // An element without text: no text, the number and string reads fail with
    // the conversion error, the bool read answers false.
    SetupNode empty = root.GetChild("Empty");
    EXPECT_EQ(empty.GetText(), nullptr);
    EXPECT_THROW(empty.GetText<unsigned int>(), Helper::ConversionError);
    EXPECT_THROW(empty.GetText<std::string>(), Helper::ConversionError);
    EXPECT_FALSE(empty.GetText<bool>());
    EXPECT_FALSE(SetupNode().GetText<bool>());
}

TEST(SetupNode, StaticConversions)
{
    EXPECT_TRUE(SetupNode::StringToBool("1"));
    EXPECT_TRUE(SetupNode::StringToBool("true"));
    // The comparison is exact, so "True" is false although "true" is true, and null is accepted
    // and answers false.
    for (const char* text : std::initializer_list<const char*>{"0", "false", "True", "yes", "", nullptr})
        EXPECT_FALSE(SetupNode::StringToBool(text)) << (text ? text : "(null)");
    // The two conversions do not mirror each other: BoolToString writes "yes", which StringToBool
    // reads as false.
    EXPECT_STREQ(SetupNode::BoolToString(true), "yes");
    EXPECT_STREQ(SetupNode::BoolToString(false), "no");
    EXPECT_EQ(SetupNode::StringToDuration("00:00:20"), boost::posix_time::seconds(20));
    EXPECT_EQ(SetupNode::StringToDuration("01:30:00"), boost::posix_time::minutes(90));
    EXPECT_THROW(SetupNode::StringToDuration(nullptr), Helper::ConversionError);
}

// --- Logging readers ---

struct SetupNodeLogging : ::testing::Test {
    // The capture below is opened under this same logger name, which is how it sees what the
    // readers log.
    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Test.SetupNode");
    kavex::test::LogCapture capture{"Gateway.Test.SetupNode"};
    SetupNode root = Parse(
        "<Device><Address>12</Address><Name>main line</Name><Letter>  z</Letter><Bad>x12</Bad>"
        "<Password>hunter2</Password><Empty/></Device>",
        "Device");

    // Asserts that exactly one line was logged since the last check. The assertion on the size
    // also guards lines[0], and the final Clear lets the next call count from zero again.
    void ExpectOnly(const std::string& level, const std::string& message)
    {
        auto lines = capture.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, level);
        EXPECT_EQ(lines[0].message, message);
        capture.Clear();
    }
};

TEST_F(SetupNodeLogging, TextReadsLogsAndFallsBackToTheDefault)
{
    // The variable holds the default on entry and the result on return, so a value different from
    // the text shows whether it was really overwritten.
    uint32_t address = 5;
    root.GetChild("Address").Text(address, logger, "Link address");
    EXPECT_EQ(address, 12u);
    ExpectOnly("INFO", "Link address: 12");

    std::string name = "none";
    SetupNode nameNode = root.GetChild("Name");
    EXPECT_EQ(&nameNode.Text(name, logger, "Name"), &nameNode);  // answers the node itself
    EXPECT_EQ(name, "main");
    ExpectOnly("INFO", "Name: main");

    char letter = 'a';
    // The lower-case name still finds Letter, and the log line carries the caller's spelling, not
    // that of the element.
    root.ChildText("letter", letter, logger);  // no label: logged under the child's name
    EXPECT_EQ(letter, 'z');
    ExpectOnly("INFO", "letter: z");

    // An absent element is normal for an optional setting and is logged as DEBUG, whereas a text
    // that does not convert, as in Bad below, is an ERROR. The variable keeps its default in both
    // cases.
    uint32_t missing = 9;
    root.ChildText("Missing", missing, logger, "Timeout");
    EXPECT_EQ(missing, 9u);
    ExpectOnly("DEBUG", "Timeout: 9 (default)");

    uint32_t bad = 3;
    root.ChildText("Bad", bad, logger, "Bad");
    EXPECT_EQ(bad, 3u);
    ExpectOnly("ERROR", "Bad: 3 (default, type conversion failed)");

    // An element without text keeps the default and says why.
    std::string empty = "keep";
    root.ChildText("Empty", empty, logger);
    EXPECT_EQ(empty, "keep");
    ExpectOnly("ERROR", "Empty: keep (default, type conversion failed)");

    // A null logger reads but logs nothing.
    uint32_t quiet = 0;
    root.ChildText("Address", quiet, log4cxx::LoggerPtr());
    EXPECT_EQ(quiet, 12u);
    EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(SetupNodeLogging, SecretValuesAreMasked)
{
    std::string password = "builtin";
    root.ChildText("Password", password, logger);
    // Masking touches only the log line; the caller still receives the real value.
    EXPECT_EQ(password, "hunter2");
    ExpectOnly("INFO", "Password: ***");

    // Masked by the element's name whatever the label, and in the default forms.
    root.GetChild("Password").Text(password, logger, "Login");
    ExpectOnly("INFO", "Login: ***");
    std::string key = "builtin";
    // Here there is no element to judge by, and the label alone is enough to have the default
    // masked.
    root.ChildText("Missing", key, logger, "PrivateKey");
    EXPECT_EQ(key, "builtin");
    ExpectOnly("DEBUG", "PrivateKey: *** (default)");
    EXPECT_FALSE(capture.ContainsFragment("hunter2"));
}

// --- Search ---

const char* kTree =
    "<Setup id='root'>"
    "<Channel id='ch1'><Protocol id='p1'><Device id='deep' ioboard='1'/></Protocol></Channel>"
    "<Channel id='ch2'><Protocol id='dup' n='first'/></Channel>"
    "<Channel id='ch3'><Protocol id='dup' n='second'/></Channel>"
    "</Setup>";

TEST(SetupNode, FindByIdSearchesTheWholeSubtreeInDocumentOrder)
{
    SetupNode setup = Parse(kTree, "Setup");
    // The search begins with the node itself, so the root can be found by its own id.
    EXPECT_EQ(Tag(setup.FindById("root")), "Setup");
    EXPECT_EQ(Tag(setup.FindById("deep")), "Device");
    EXPECT_STREQ(setup.FindById("dup").GetAttribute("n"), "first");
    // Unlike names, id values are compared with regard to case: "DEEP" does not find the element
    // with id "deep".
    for (const char* id : {"DEEP", "nothing", ""}) {
        try {
            setup.FindById(id);
            FAIL() << id;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "element not found") << id;
        }
    }
    EXPECT_THROW(SetupNode().FindById("x"), std::runtime_error);
}

TEST(SetupNode, FindByAttributeStopsAtTheGivenDepth)
{
    SetupNode setup = Parse(kTree, "Setup");
    struct Case {
        const char* id;
        // Depth 0 looks at the node alone, each further level adds one generation, and -1 sets no
        // limit. The Device "deep" is three levels below Setup, so 2 misses it and 3 finds it.
        int depth;
        bool found;
    } cases[] = {{"root", 0, true}, {"ch1", 0, false}, {"ch1", 1, true}, {"p1", 1, false},
                 {"p1", 2, true},   {"deep", 2, false}, {"deep", 3, true}, {"deep", -1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " depth " + std::to_string(c.depth));
        // The search for a setting that may be left out answers the empty
        // node where the other throws.
        const SetupNode searched = setup.SearchByAttribute("id", c.id, c.depth);
        ASSERT_EQ(searched.isEmpty(), !c.found);
        if (c.found) {
            EXPECT_STREQ(setup.FindByAttribute("id", c.id, c.depth).GetAttribute("id"), c.id);
            EXPECT_STREQ(searched.GetAttribute("id"), c.id);
        } else
            EXPECT_THROW(setup.FindByAttribute("id", c.id, c.depth), std::runtime_error);
    }
    EXPECT_EQ(Tag(setup.FindByAttribute("IOBOARD", "1", -1)), "Device");  // names ignore case
    EXPECT_STREQ(setup.SearchByAttribute("id", "dup", -1).GetAttribute("n"), "first");
    EXPECT_TRUE(SetupNode().SearchByAttribute("id", "x", -1).isEmpty());
}

// --- Writers ---

struct Label : Gateway::Object::Streamable {
    // Gives the "Object" case below a type that reaches the stream through Print, not through a
    // built-in operator.
    void Print(std::ostream& out) const override { out << "COM1"; }
};

TEST(SetupNode, WritersFormatWithTheStreamOperator)
{
    SetupNode root("Port");
    EXPECT_STREQ(root.getTagName(), "Port");

    struct Case {
        std::string name;
        // Each writer is wrapped in a function so that one table can hold calls with different
        // argument types, each going through its own instance of SetText or AddXmlText.
        std::function<void(SetupNode&)> write;
        const char* text;
    } cases[] = {
        {"Float", [](SetupNode& n) { n.SetText(0.1f); }, "0.1"},
        {"Small", [](SetupNode& n) { n.SetText(0.00001f); }, "1e-05"},
        {"Whole", [](SetupNode& n) { n.SetText(2.0f); }, "2"},
        {"Bool", [](SetupNode& n) { n.SetText(true); }, "1"},
        {"Char", [](SetupNode& n) { n.SetText('N'); }, "N"},
        {"Short", [](SetupNode& n) { n.SetText(static_cast<unsigned short>(65535)); }, "65535"},
        {"Int", [](SetupNode& n) { n.SetText(-12); }, "-12"},
        {"Array", [](SetupNode& n) { n.SetText("literal"); }, "literal"},
        {"Object", [](SetupNode& n) { n.SetText(Label()); }, "COM1"},
        {"Xml", [](SetupNode& n) { AddXmlText(n, 7u); }, "7"},
        {"XmlBool", [](SetupNode& n) { AddXmlText(n, false); }, "0"},
    };
    for (const auto& c : cases) {
        SetupNode child = root.AddChild(c.name);
        c.write(child);
        // The text is read through root, not through child, which shows that the handle from
        // AddChild writes into the tree itself.
        EXPECT_STREQ(root.GetChild(c.name.c_str()).GetText(), c.text) << c.name;
    }

    // A second write replaces the first text.
    SetupNode child = root.GetChild("Int");
    child.SetText(std::string("again"));
    EXPECT_STREQ(child.GetText(), "again");
    EXPECT_EQ(child.textCount(), 1);
}

TEST(SetupNode, SetAttributeReplacesInPlaceOrAppends)
{
    SetupNode node = Parse("<Port Index='1' class='x'/>", "Port");
    // "index" matches the existing Index and replaces its value in place. Enabled and name are new
    // and are appended, as is type below, which makes 2 + 3 = 5 attributes.
    node.SetAttribute("index", 5u).SetAttribute("Enabled", true).SetAttribute("name", std::string("COM2"));
    AddXmlAttribute(node, "type", "serial");
    EXPECT_EQ(node.attributeCount(), 5);
    EXPECT_STREQ(node.getAttributeNameAt(0), "Index");  // spelling kept
    EXPECT_STREQ(node.getAttributeValueAt(0), "5");
    EXPECT_STREQ(node.GetAttribute("enabled"), "1");
    EXPECT_STREQ(node.GetAttribute("name"), "COM2");
    EXPECT_STREQ(node.GetAttribute("type"), "serial");
}

TEST(SetupNode, AppendChildMovesAnElementFromItsFormerParent)
{
    SetupNode a = Parse("<A><Moved/></A>", "A");
    SetupNode b("B");
    SetupNode moved = a.GetChild("Moved");
    // The element leaves its old parent when it is appended to the new one, so a node has one
    // parent at a time and A ends up without children.
    SetupNode answer = b.AppendChild(moved);
    EXPECT_EQ(Tag(answer), "Moved");
    EXPECT_EQ(a.nChildNode(), 0);
    EXPECT_EQ(Tag(b.GetChild("Moved").getParentNode()), "B");

    // Writers on the empty node change nothing and do not fail.
    SetupNode empty;
    EXPECT_TRUE(empty.AddChild("X").isEmpty());
    // The chained call works because SetText still answers a node that takes further writers, even
    // when there is no element behind it.
    empty.SetText(1).SetAttribute("a", 1);
    EXPECT_TRUE(empty.isEmpty());
}

} // namespace
