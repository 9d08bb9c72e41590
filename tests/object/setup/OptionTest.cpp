/*
 * Checks how a Bool option takes its value from its owner's XML setup and what it logs while doing
 * so. Each test captures the log of a named logger, creates an Owner that logs to it, and attaches
 * options by passing the owner to their constructor. Loading happens either in the constructor or
 * when the owner gets a setup through SetSetup. The log lines matter as much as the values, since
 * they tell a value that was found from one that was kept.
 */
#include <gtest/gtest.h>

#include <string>

#include <log4cxx/logger.h>

#include "LogCapture.h"
#include "object/model/Core.h"
#include "object/setup/Option.h"

namespace {

// An owner with a logger of its own, as the web server has.
struct Owner : Gateway::Object::Core {
    // The name has to equal the one given to LogCapture in the tests, or the capture would stay
    // empty.
    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Test.Option");
    log4cxx::LoggerPtr& GetLogger() override { return logger; }
    const log4cxx::LoggerPtr& GetLogger() const override { return logger; }
};

SetupNode Parse(const char* text)
{
    // A parse error is reported with the text but does not stop the test, so the checks that
    // follow may fail as well.
    XMLResults results{};
    SetupNode node(XMLNode::parseString(text, "Web", &results));
    EXPECT_EQ(results.error, eXMLErrorNone) << text;
    return node;
}

TEST(Option, LoadsFromAChildElementOrAPElementOrKeepsItsValue)
{
    // In each row defaultValue is chosen so that the expected result tells loading from keeping:
    // "yes" with a default of true gives false, so it was read and taken as false. Only "true" and
    // "1" in exactly this spelling give true. Of two matching "p" elements the first one counts.
    struct Case {
        const char* setup;
        bool defaultValue;
        bool expected;
        // INFO goes with a value found in the setup, DEBUG with one that was kept.
        const char* level;
        const char* message;
    } cases[] = {
        {"<Web><EnableLogging>true</EnableLogging></Web>", false, true, "INFO", "Option: 'EnableLogging' -> '1'"},
        {"<Web><EnableLogging>1</EnableLogging></Web>", false, true, "INFO", "Option: 'EnableLogging' -> '1'"},
        {"<Web><EnableLogging>yes</EnableLogging></Web>", true, false, "INFO", "Option: 'EnableLogging' -> '0'"},
        {"<Web><EnableLogging>TRUE</EnableLogging></Web>", true, false, "INFO", "Option: 'EnableLogging' -> '0'"},
        // element names ignore case ...
        {"<Web><ENABLELOGGING>1</ENABLELOGGING></Web>", false, true, "INFO", "Option: 'EnableLogging' -> '1'"},
        // ... an element without text reads false ...
        {"<Web><EnableLogging/></Web>", true, false, "INFO", "Option: 'EnableLogging' -> '0'"},
        // ... the "n" of a "p" element does not
        {"<Web><p n='ENABLELOGGING' v='1'/></Web>", false, false, "DEBUG", "Option: 'EnableLogging'' -> '0' (default)"},
        {"<Web><p n='Other' v='1'/><p n='EnableLogging' v='0'/></Web>", true, false, "INFO",
         "Option: 'EnableLogging'' -> '0'"},
        {"<Web><p n='EnableLogging' v='true'/><p n='EnableLogging' v='0'/></Web>", false, true, "INFO",
         "Option: 'EnableLogging'' -> '1'"},
        // a "p" without "n" ends the search
        {"<Web><p v='1'/><p n='EnableLogging' v='1'/></Web>", false, false, "DEBUG",
         "Option: 'EnableLogging'' -> '0' (default)"},
        {"<Web><p n='EnableLogging'/></Web>", true, true, "DEBUG", "Option: 'EnableLogging'' -> '1' (default)"},
        {"<Web/>", true, true, "DEBUG", "Option: 'EnableLogging'' -> '1' (default)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        // Has to exist before the option, because the line is logged while the option is being
        // constructed.
        kavex::test::LogCapture capture("Gateway.Test.Option");
        Owner owner;
        owner.SetSetup(Parse(c.setup));
        // The last argument makes the option load at once from the setup the owner already has;
        // with false it would wait for the next SetSetup.
        auto* option = new Gateway::Setup::Bool(&owner, "EnableLogging", c.defaultValue, true);
        EXPECT_EQ(option->Get(), c.expected);
        auto lines = capture.Lines();
        // Exactly one line per load, and an ASSERT because the checks below index the first
        // element.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(lines[0].message, c.message);
    }
}

TEST(Option, ReloadsOnEverySetSetupAndKeepsTheLastValueFound)
{
    kavex::test::LogCapture capture("Gateway.Test.Option");
    Owner owner;
    // Created first although its value stands second in the setup below, so the order of the
    // messages shows that creation order decides, not document order.
    auto* later = new Gateway::Setup::Bool(&owner, "EnableSSL", false, false);
    auto* first = new Gateway::Setup::Bool(&owner, "EnableLogging", false, false);
    EXPECT_STREQ(first->TypeName(), "bool");
    EXPECT_EQ(first->GetName(), "EnableLogging");
    EXPECT_FALSE(first->Get());
    EXPECT_TRUE(capture.Lines().empty());  // not loaded before the owner's next setup

    owner.SetSetup(Parse("<Web><EnableLogging>1</EnableLogging><p n='EnableSSL' v='1'/></Web>"));
    EXPECT_TRUE(first->Get());
    EXPECT_TRUE(later->Get());
    // Children load in the order they were added.
    EXPECT_EQ(capture.Messages(),
              (std::vector<std::string>{"Option: 'EnableSSL'' -> '1'", "Option: 'EnableLogging' -> '1'"}));

    capture.Clear();
    // A setup without the element does not bring back the constructor's false: the option keeps
    // the 1 it loaded before, and logs that as the default.
    owner.SetSetup(Parse("<Web/>"));
    EXPECT_TRUE(first->Get());
    EXPECT_TRUE(capture.Contains("Option: 'EnableLogging'' -> '1' (default)"));

    // Other events are ignored.
    capture.Clear();
    owner.SendEvent(1);
    EXPECT_TRUE(capture.Lines().empty());
}

// Loading at once must also work when the owner was never given a setup; the option then finds
// nothing and keeps its constructor value.
TEST(Option, LoadsFromTheEmptyNodeBeforeTheOwnerHasASetup)
{
    kavex::test::LogCapture capture("Gateway.Test.Option");
    Owner owner;
    auto* option = new Gateway::Setup::Bool(&owner, "EnableLogging", true, true);
    EXPECT_TRUE(option->Get());
    EXPECT_TRUE(capture.Contains("Option: 'EnableLogging'' -> '1' (default)"));
}

} // namespace
