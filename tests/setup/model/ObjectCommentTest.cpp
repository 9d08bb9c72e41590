#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "setup/model/ObjectComment.h"

namespace {

std::string Printed(const ObjectComment& comment)
{
    std::ostringstream text;
    text << comment;
    return text.str();
}

TEST(ObjectComment, PrintsUpperThenLowerAddressThenTheComment)
{
    EXPECT_EQ(Printed(ObjectComment("1001", "4001", "breaker open")), "UL: 4001 LL: 1001 (breaker open)");
    EXPECT_EQ(Printed(ObjectComment()), "UL:  LL:  ()");
    std::ostringstream direct;
    ObjectComment("a", "b", "c").Print(direct);
    EXPECT_EQ(direct.str(), "");
}

TEST(ObjectCommentRegistry, KeysByKindAndIndexAndReplacesAnEqualKey)
{
    ObjectCommentRegistry registry;
    registry.add(3, 0, ObjectComment("1", "2", "first"));
    registry.add(3, 0, ObjectComment("1", "2", "second"));
    registry.add(3, 100, ObjectComment("5", "6", "output"));

    EXPECT_EQ(registry.find(3, 0).getComment(), "second");
    EXPECT_EQ(registry.find(3, 100).getLowerAddress(), "5");
    EXPECT_EQ(registry.find(3, 100).getUpperAddress(), "6");
    for (auto missing : {std::make_pair(3u, 1u), std::make_pair(4u, 0u), std::make_pair(3u, 102u)}) {
        try {
            registry.find(missing.first, missing.second);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "ObjectComment not found");
        }
    }
}

} // namespace
