/*
 * Exercises the tree that Core objects form: a child built with an owner pointer joins that
 * owner's children, receives the events sent to it and is deleted with it. SetSetup stores the
 * node before it sends its event, so a child can already read the new setup through GetParent. The
 * remaining tests cover ids, null children, loggers, type codes, printing and copying.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/ptr_container/exception.hpp>
#include <log4cxx/logger.h>

#include "object/model/Core.h"
#include "object/model/TypeCode.h"

namespace {

using Gateway::Object::BaseObject;
using Gateway::Object::Core;

// A child that records what reaches it, and what its owner's setup was then.
struct Recorder : BaseObject {
    Recorder(Core* owner, std::string name, std::vector<std::string>& log) : BaseObject(owner), name(std::move(name)), log(log) {}
    ~Recorder() override { log.push_back("delete " + name); }
    void HandleEvent(const int32_t& event) override
    {
        // A null tag name cannot be appended to a string, so it is logged as "-".
        const char* tag = GetParent()->GetSetup().getTagName();
        log.push_back(name + " " + std::to_string(event) + " " + (tag ? tag : "-"));
    }
    std::string name;
    // The vector must outlive the recorder, whose destructor still writes to it.
    std::vector<std::string>& log;
};

TEST(Core, SetSetupSendsSetupLoadedToChildrenInOrderAndTheDestructorDeletesThemInOrder)
{
    std::vector<std::string> log;
    {
        Core owner;
        // No delete follows: the BaseObject constructor hands the child to the owner, whose
        // destructor deletes it at the end of this inner scope, before the log is compared.
        new Recorder(&owner, "first", log);
        new Recorder(&owner, "second", log);
        new Recorder(&owner, "third", log);
        EXPECT_EQ(owner.GetChildCount(), 3u);

        SetupNode node = SetupNode("Device");
        owner.SetSetup(node);
        owner.SendEvent(42);  // any other code reaches every child as well
    }
    // An event reaches all three children before the next one starts: 67555 comes from SetSetup,
    // 42 from SendEvent.
    const std::vector<std::string> expected{
        "first 67555 Device", "second 67555 Device", "third 67555 Device",
        "first 42 Device",    "second 42 Device",    "third 42 Device",
        "delete first",       "delete second",       "delete third",
    };
    EXPECT_EQ(log, expected);
}

TEST(Core, SetSetupKeepsTheIdOfTheLastElementThatHadOne)
{
    Core core;
    EXPECT_EQ(core.GetId(), nullptr);
    EXPECT_TRUE(core.GetSetup().isEmpty());

    core.SetSetup(SetupNode("Protocol").SetAttribute("id", "prot_7"));
    ASSERT_NE(core.GetId(), nullptr);
    EXPECT_STREQ(core.GetId(), "prot_7");

    // An element without "id" replaces the node but not the id, which stays
    // valid after the first element has been released.
    core.SetSetup(SetupNode("Other"));
    EXPECT_STREQ(core.GetSetup().getTagName(), "Other");
    ASSERT_NE(core.GetId(), nullptr);
    EXPECT_STREQ(core.GetId(), "prot_7");
}

TEST(Core, AddChildRefusesNull)
{
    Core core;
    EXPECT_THROW(core.AddChild(nullptr), boost::bad_pointer);
    EXPECT_EQ(core.GetChildCount(), 0u);
}

TEST(Core, GetLoggerAnswersTheOwnersLogger)
{
    struct Owner : Core {
        log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Test.Owner");
        log4cxx::LoggerPtr& GetLogger() override { return logger; }
        const log4cxx::LoggerPtr& GetLogger() const override { return logger; }
    } owner;
    Core* child = new Core(&owner);
    EXPECT_EQ(child->GetLogger(), owner.logger);
    // The cast selects the const overload, which has to find the owner's logger as well.
    EXPECT_EQ(static_cast<const Core*>(child)->GetLogger(), owner.logger);
    // Without owner a Core still answers a usable logger.
    Core ownerless;
    EXPECT_TRUE(ownerless.GetLogger());
}

TEST(Core, TypeCodesAndPrinting)
{
    Core core;
    EXPECT_EQ(core.GetType(), 0);
    EXPECT_EQ(Gateway::Object::TypeCode::SerialPortSetup, 6001);
    EXPECT_EQ(Gateway::Object::TypeCode::TcpIpPort, 10003);
    EXPECT_EQ(Gateway::Object::TypeCode::IoBuffer, 11000);

    // A Streamable that overrides nothing prints nothing.
    std::ostringstream out;
    out << "[" << core << "]";
    EXPECT_EQ(out.str(), "[]");

    struct Printed : Gateway::Object::Streamable {
        void Print(std::ostream& o) const override { o << "printed"; }
    } printed;
    // Empties the stream; otherwise the "[]" written above would still stand before "printed".
    out.str("");
    out << printed;
    EXPECT_EQ(out.str(), "printed");
}

TEST(Core, CopiedBaseObjectHasNoOwner)
{
    Core owner;
    auto* child = new BaseObject(&owner);
    BaseObject copy(*child);
    EXPECT_EQ(child->GetParent(), &owner);
    // The copy takes neither the parent pointer nor a place in the child list, so the count stays
    // 1. Were it listed, the owner's destructor would delete an object that lives on the stack.
    EXPECT_EQ(copy.GetParent(), nullptr);
    EXPECT_EQ(owner.GetChildCount(), 1u);
}

TEST(GetChildLogger, NamesTheChildBelowTheParent)
{
    auto parent = log4cxx::Logger::getLogger("Gateway.Port");
    auto child = Gateway::Object::GetChildLogger(parent, "read");
    // The macro declares name as a std::string converted from the library's LogString, whose
    // character type depends on how the library was built.
    LOG4CXX_ENCODE_CHAR(name, child->getName());
    EXPECT_EQ(name, "Gateway.Port.read");
    EXPECT_EQ(child, log4cxx::Logger::getLogger("Gateway.Port.read"));
}

} // namespace
