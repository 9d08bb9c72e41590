// The element tree: navigation, order of mixed content, editing, lifetime of
// shared records.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "object/xml/XMLNode.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace xml_tree_test {

namespace {

// Kinds of the content in document order, e.g. "c t x t" (child, text, clear).
std::string orderOf(const XMLNode& n)
{
    std::string s;
    for (int i = n.attributeCount(); i < n.contentCount(); ++i) {
        XMLNodeContent c = n.getContent(i);
        if (!s.empty())
            s += ' ';
        s += c.kind == eXMLContentChild ? "c" : c.kind == eXMLContentText ? "t" : c.kind == eXMLContentClear ? "x" : "?";
    }
    return s;
}

std::string compact(const XMLNode& n)
{
    char* s = n.createXMLString(0);
    std::string out = s ? s : "(null)";
    freeXMLString(s);
    return out;
}

XMLNode parse(const char* text)
{
    XMLResults r;
    XMLNode n = XMLNode::parseString(text, nullptr, &r);
    EXPECT_EQ(r.error, eXMLErrorNone) << text;
    return n;
}

TEST(XmlTree, ChildLookupByNameIgnoresCaseAndWalksWithPosition)
{
    XMLNode setup = parse("<Setup><Port id='1'/><x/><PORT id='2'/><port id='3'/></Setup>");
    EXPECT_EQ(setup.nChildNode("port"), 3);

    std::vector<std::string> ids;
    int pos = 0;
    for (XMLNode p = setup.getChildNode("Port", &pos); !p.isEmpty(); p = setup.getChildNode("Port", &pos))
        ids.push_back(p.getAttribute("id"));
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(pos, 4);   // one past the last match, unchanged by the failed call

    EXPECT_STREQ(setup.getChildNode("Port", -1).getAttribute("id"), "3");
    EXPECT_STREQ(setup.getChildNode("Port", 1).getAttribute("id"), "2");
    EXPECT_TRUE(setup.getChildNode("Port", 5).isEmpty());
    EXPECT_TRUE(setup.getChildNode(4).isEmpty());
    EXPECT_TRUE(setup.getChildNode(-1).isEmpty());
    EXPECT_EQ(setup.getText(0), nullptr);
    EXPECT_EQ(setup.orderPositionOfChild("port", 1), 2);
    EXPECT_EQ(setup.orderPositionOfChild("port", 9), 3);   // fewer: the last one
    EXPECT_EQ(setup.orderPositionOfChild("none", 0), -1);
}

TEST(XmlTree, AttributesWithAndWithoutValue)
{
    XMLNode n = parse("<Device id=\"A\" enabled name=\"x\" ID=\"b\"/>");
    EXPECT_TRUE(n.isAttributeSet("enabled"));
    EXPECT_EQ(n.getAttribute("enabled"), nullptr);
    EXPECT_STREQ(n.getAttribute("id", 1), "b");   // duplicates are kept, in order
    EXPECT_STREQ(n.getAttribute("id", -3), "A");
    int pos = 1;
    EXPECT_STREQ(n.getAttribute("id", &pos), "b");
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(n.getAttributeAt(9).name, nullptr);

    XMLNode list = parse("<List><Device id='a' kind='DI'/><Device kind/><Device kind='di' id='c'/></List>");
    EXPECT_STREQ(list.getChildNodeWithAttribute("device", "KIND", "DI").getAttribute("id"), "a");
    pos = 1;
    // The second device's valueless "kind" ends its try; the third matches without regard to case.
    EXPECT_STREQ(list.getChildNodeWithAttribute("Device", "kind", "DI", &pos).getAttribute("id"), "c");
    EXPECT_EQ(pos, 3);
    pos = 1;
    EXPECT_FALSE(list.getChildNodeWithAttribute("Device", "kind", nullptr, &pos).isEmpty());
    EXPECT_EQ(pos, 2);
    EXPECT_TRUE(list.getChildNodeWithAttribute("Device", "kind", "AI").isEmpty());
}

TEST(XmlTree, EmptyNodeAnswersNothingAndNeverFails)
{
    XMLNode e;
    EXPECT_TRUE(e.isEmpty());
    EXPECT_EQ(e.getTagName(), nullptr);
    EXPECT_EQ(e.nChildNode(), 0);
    EXPECT_EQ(e.contentCount(), 0);
    EXPECT_EQ(e.getContent(0).kind, eXMLContentNone);
    EXPECT_EQ(e.getClear(0).value, nullptr);
    EXPECT_TRUE(e.addChild("x").isEmpty());
    EXPECT_EQ(e.insertText("t"), nullptr);
    EXPECT_EQ(e.appendAttribute("a", "b").name, nullptr);
    EXPECT_EQ(e.orderPositionOfText(0), -1);
    EXPECT_EQ(e.createXMLString(0), nullptr);
    EXPECT_TRUE(e.deepCopy().isEmpty());
    // Owned strings are freed when they cannot be stored (the leak checker sees it).
    e.addChildOwned(strdup("x"));
    e.insertTextOwned(strdup("t"));
    e.appendAttributeOwned(strdup("a"), strdup("b"));
}

TEST(XmlTree, InsertingIntoMixedContentKeepsEachKindInDocumentOrder)
{
    XMLNode n = XMLNode::createXMLTopNode("e");
    n.addChild("c0");
    n.insertClear("x0");
    const char* t0 = n.insertText("t0");
    ASSERT_EQ(orderOf(n), "c x t");

    const char* tNew = n.insertText("new", 1);
    EXPECT_EQ(orderOf(n), "c t x t");
    EXPECT_STREQ(n.getText(0), "new");
    EXPECT_STREQ(n.getText(1), "t0");
    EXPECT_EQ(n.indexOfText(tNew), 0);
    EXPECT_EQ(n.orderPositionOfText(t0), 3);
    EXPECT_EQ(n.orderPositionOfText(7), 3);   // beyond the last: the last

    n.addChild("c1", false, 0);
    EXPECT_EQ(orderOf(n), "c c t x t");
    EXPECT_STREQ(n.getChildNode(0).getTagName(), "c1");

    n.removeText(tNew);
    EXPECT_EQ(orderOf(n), "c c x t");
    EXPECT_EQ(n.orderPositionOfText(0), 3);
    n.removeClear(0);
    EXPECT_EQ(orderOf(n), "c c t");
    EXPECT_STREQ(n.getClear(0).value, nullptr);
    EXPECT_EQ(compact(n), "<e><c1/><c0/>t0</e>");
}

TEST(XmlTree, UpdatesReplaceInPlaceOrAppend)
{
    XMLNode n = parse("<e Id='1'>a<![CDATA[k]]>b<!--c--></e>");
    ASSERT_EQ(orderOf(n), "t x t x");
    n.updateAttribute("2", nullptr, "ID");
    n.updateAttribute("v", nullptr, "new");
    EXPECT_STREQ(n.getAttributeNameAt(0), "Id");   // spelling kept
    EXPECT_STREQ(n.getAttribute("id"), "2");
    EXPECT_STREQ(n.getAttributeNameAt(1), "new");
    n.updateAttribute("w", "renamed", 1);
    EXPECT_STREQ(n.getAttribute("renamed"), "w");
    EXPECT_EQ(n.updateAttribute("z", nullptr, 7).name, nullptr);

    n.updateText("A");                      // text 0 replaced, its place kept
    n.updateText("C", 5);                   // beyond the last: appended at the end
    n.replaceClear("X", n.getClear(1).value);
    n.rename("E");
    n.removeAttribute("renamed");
    EXPECT_EQ(compact(n), "<E Id=\"2\">A<![CDATA[k]]>b<!--X-->C</E>");

    XMLClearSection none = n.replaceClear(nullptr, static_cast<const XMLClearSection*>(nullptr));
    EXPECT_EQ(none.value, nullptr);
}

TEST(XmlTree, FindChildByPathCreatesMissingPieces)
{
    XMLNode root = XMLNode::createXMLTopNode("Setup");
    EXPECT_TRUE(root.findChildByPath("Channels/Channel").isEmpty());
    XMLNode created = root.findChildByPath("Channels/Channel", true);
    ASSERT_FALSE(created.isEmpty());
    EXPECT_STREQ(created.getTagName(), "Channel");
    EXPECT_EQ(root.findChildByPath("channels.CHANNEL", false, '.').getTagName(), created.getTagName());
    EXPECT_STREQ(root.findChildByPath("").getTagName(), "Setup");
    EXPECT_EQ(compact(root), "<Setup><Channels><Channel/></Channels></Setup>");
}

TEST(XmlTree, AddChildNodeMovesElementsAndRefusesCycles)
{
    XMLNode root = parse("<r><a/><b/><c/></r>");
    XMLNode c = root.getChildNode("c");
    root.addChildNode(c, 0);
    EXPECT_EQ(compact(root), "<r><c/><a/><b/></r>");
    // Moving within the same parent: the old place counts.
    root.addChildNode(root.getChildNode("c"), 2);
    EXPECT_EQ(compact(root), "<r><a/><c/><b/></r>");

    XMLNode other = XMLNode::createXMLTopNode("o");
    other.addChildNode(root.getChildNode("a"));
    EXPECT_EQ(compact(root), "<r><c/><b/></r>");
    EXPECT_EQ(compact(other), "<o><a/></o>");
    EXPECT_STREQ(other.getChildNode(0).getParentNode().getTagName(), "o");

    // A nameless document root hands over its children and answers itself.
    XMLNode doc = XMLNode::parseString("<x/><y/>");
    ASSERT_EQ(doc.getTagName(), nullptr);
    XMLNode answer = other.addChildNode(doc, 0);
    EXPECT_EQ(answer.nChildNode(), 0);
    EXPECT_EQ(compact(other), "<o><x/><y/><a/></o>");

    // An element below itself would never be freed.
    XMLNode x = other.getChildNode("x");
    x.addChildNode(other);
    EXPECT_EQ(compact(other), "<o><x/><y/><a/></o>");
}

TEST(XmlTree, SharedRecordsOutliveTheirRoot)
{
    XMLNode grandchild;
    {
        XMLNode root = parse("<r><c><g id='1'><leaf/></g></c><d/></r>");
        grandchild = root.getChildNode("c").getChildNode("g");
        XMLNode self = root;
        // Assigning a handle to itself changes nothing (through a second
        // name, which the compiler does not flag as a mistake).
        const XMLNode& same = self;
        self = same;
    }
    EXPECT_STREQ(grandchild.getAttribute("id"), "1");
    EXPECT_TRUE(grandchild.getParentNode().isEmpty());
    EXPECT_EQ(compact(grandchild), "<g id=\"1\"><leaf/></g>");
}

TEST(XmlTree, ATreeIsFreedWholeOnlyWhenNothingOfItIsHeldElsewhere)
{
    // Each case drops its handles in the order given; the address and leak
    // checkers watch that every record is freed once and nothing is lost.
    const char* doc = "<?xml version='1.0'?><!--c--><Setup a='1'><b><c>t</c></b><d/></Setup>";
    {
        // Only the top was ever held, by several handles.
        XMLNode top = XMLNode::parseString(doc, "Setup");
        XMLNode again = top;
        top = XMLNode();
        EXPECT_EQ(compact(again), "<Setup a=\"1\"><b><c>t</c></b><d/></Setup>");
    }
    {
        // A handle below the top, taken and dropped before the top goes.
        XMLNode top = XMLNode::parseString(doc, "Setup");
        EXPECT_STREQ(top.getChildNode("b").getChildNode("c").getText(), "t");
        top = XMLNode();
    }
    {
        // A handle below the top outlives it.
        XMLNode top = XMLNode::parseString(doc, "Setup");
        XMLNode c = top.getChildNode("b").getChildNode("c");
        top = XMLNode();
        EXPECT_EQ(compact(c), "<c>t</c>");
    }
    {
        // A parsed top moved below another element, its own handle kept:
        // released before and after the element that holds it.
        XMLNode moved = XMLNode::parseString(doc, "Setup");
        XMLNode holder = XMLNode::createXMLTopNode("h");
        holder.addChildNode(moved);
        holder = XMLNode();
        EXPECT_TRUE(moved.getParentNode().isEmpty());
        EXPECT_EQ(compact(moved.getChildNode("d")), "<d/>");
        XMLNode second = XMLNode::parseString(doc, "Setup");
        XMLNode holder2 = XMLNode::createXMLTopNode("h");
        holder2.addChildNode(second);
        second = XMLNode();
        EXPECT_EQ(compact(holder2), "<h><Setup a=\"1\"><b><c>t</c></b><d/></Setup></h>");
    }
    {
        // The top edited (a heap string and a heap block beside the arena).
        XMLNode top = XMLNode::parseString(doc, "Setup");
        top.updateAttribute("2", nullptr, "a");
        top.addChild("e");
        top = XMLNode();
    }
}

TEST(XmlTree, DeleteNodeContentDetachesAndEmpties)
{
    XMLNode root = parse("<r><a x='1'><b/></a><c/></r>");
    XMLNode a = root.getChildNode("a");
    XMLNode b = a.getChildNode("b");
    a.deleteNodeContent();
    EXPECT_EQ(root.nChildNode(), 1);
    EXPECT_EQ(compact(root), "<r><c/></r>");
    EXPECT_FALSE(a.isEmpty());
    EXPECT_EQ(a.getTagName(), nullptr);
    EXPECT_EQ(a.attributeCount(), 0);
    // Forced: a descendant held elsewhere is emptied too.
    EXPECT_FALSE(b.isEmpty());
    EXPECT_EQ(b.getTagName(), nullptr);
}

TEST(XmlTree, DeepCopyIsIndependent)
{
    XMLNode root = parse("<r a='1'>t<!--c--><k><l/></k></r>");
    XMLNode copy = root.deepCopy();
    root.getChildNode("k").addChild("m");
    root.updateAttribute("2", nullptr, "a");
    EXPECT_EQ(compact(copy), "<r a=\"1\">t<!--c--><k><l/></k></r>");
    EXPECT_STREQ(copy.getClear(0).openMarker, "<!--");
    EXPECT_STREQ(copy.getChildNode(0).getParentNode().getTagName(), "r");
}

TEST(XmlTree, EditsOfAParsedTreeMixWithItsStorage)
{
    // Strings of a parsed tree and strings stored later are freed each their
    // own way (the address and leak checkers watch this).
    XMLNode root = parse("<r a='1' b='2'><c>old</c><!--x--></r>");
    XMLNode c = root.getChildNode("c");
    c.updateText("new");
    c.renameOwned(strdup("C"));
    root.updateAttribute("one", "A", "a");
    root.removeAttribute("b");
    root.replaceClear("y", 0);
    root.addChild("d", false, 0).appendAttribute("k", "v");
    root.removeClear(0);
    EXPECT_EQ(compact(root), "<r A=\"one\"><d k=\"v\"/><C>new</C></r>");
    XMLNode copy = root.deepCopy();
    root = XMLNode();
    EXPECT_EQ(compact(copy), "<r A=\"one\"><d k=\"v\"/><C>new</C></r>");
}

TEST(XmlTree, HandlesMayBeCopiedAndReleasedInSeveralThreads)
{
    XMLNode root = parse("<Setup><Channel><Device id='1'/><Device id='2'/></Channel></Setup>");
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&root, &found] {
            for (int i = 0; i < 20000; ++i) {
                XMLNode channel = root.getChildNode("Channel");
                XMLNode device = channel.getChildNode("Device", i & 1);
                XMLNode copy = device;
                if (copy.getAttribute("id"))
                    ++found;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(found.load(), 80000);
    // Every reference taken by the threads was given back: dropping the last
    // handle frees the tree (the leak checker would report a count left over).
    XMLNode device = root.getChildNode("Channel").getChildNode("Device");
    root = XMLNode();
    EXPECT_TRUE(device.getParentNode().isEmpty());
}

} // namespace

} // namespace xml_tree_test
