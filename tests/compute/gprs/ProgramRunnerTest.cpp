// The real program runner that the supervisor's checks rely on: arguments
// reach the program unchanged (no shell reads them), exit statuses and
// output come back. Only harmless programs (printf, true, false, head) run.
#include <gtest/gtest.h>

#include "system/SysCall.h"

namespace {

using Gateway::System::ProgramCall;

class RealPrograms : public ::testing::Test {
protected:
    RealPrograms() : m_previous(Gateway::System::SetProgramRunner(nullptr)) {}
    ~RealPrograms() override { Gateway::System::SetProgramRunner(m_previous); }

private:
    Gateway::System::ProgramRunner m_previous;
};

TEST_F(RealPrograms, ArgumentsAreNeverReadByAShell)
{
    std::string output;
    EXPECT_EQ(libcpp::RunProgram(ProgramCall{{"printf", "%s|", "a b", "$(echo no)", "; false", "&> /dev/null"}, false},
                                 &output),
              0);
    EXPECT_EQ(output, "a b|$(echo no)|; false|&> /dev/null|");
}

TEST_F(RealPrograms, ExitStatusesAreReadBack)
{
    EXPECT_EQ(libcpp::RunProgram(ProgramCall{{"true"}, false}), 0);
    EXPECT_EQ(libcpp::RunProgram(ProgramCall{{"false"}, false}), 1);
    EXPECT_EQ(libcpp::RunProgram(ProgramCall{{"/nonexistent/program"}, false}), 127);
    EXPECT_EQ(libcpp::RunProgram(ProgramCall{{}, false}), -1);
    EXPECT_EQ(libcpp::RunProgram(ProgramCall{{"true"}, true}), 0);
}

TEST_F(RealPrograms, OutputIsBoundedAndDrained)
{
    std::string output;
    EXPECT_EQ(libcpp::RunProgram(ProgramCall{{"head", "-c", "200000", "/dev/zero"}, false}, &output), 0);
    EXPECT_EQ(output.size(), 64u * 1024u);
}

TEST(ProgramText, QuotesOnlyWhatNeedsIt)
{
    EXPECT_EQ(Gateway::System::ProgramText(ProgramCall{{"/usr/local/bin/ppp/StartPPP", "/dev/ttyS1"}, true}),
              "/usr/local/bin/ppp/StartPPP /dev/ttyS1");
    EXPECT_EQ(Gateway::System::ProgramText(ProgramCall{{"x", "a b", "it's", ""}, false}), "x 'a b' 'it'\\''s' ''");
}

} // namespace
