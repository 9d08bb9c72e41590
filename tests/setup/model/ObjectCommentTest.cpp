#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// Entries added out of index order, kinds interleaved, texts empty, long
// (lengths on each side of the one- and two-byte length forms) or holding a
// zero byte: each comes back whole under its own key.
TEST(ObjectCommentRegistry, KeepsEveryTextWholeInAnyOrder)
{
    const std::string zero("a\0b", 3), longText(300, 'x');
    struct Case {
        uint32_t index, kind;
        ObjectComment comment;
    };
    const Case cases[] = {
        {7, 0, ObjectComment("", "", "")},
        {2, 0, ObjectComment("1002", "4002", longText)},
        {5, 1, ObjectComment(zero, "u", "analog", "kV")},
        {0, 0, ObjectComment("l", zero, "first")},
        {5, 0, ObjectComment("l5", "u5", zero)},
        {1, 1, ObjectComment("ll", "uu", "", zero)},
        {9, 1, ObjectComment(std::string(127, 'a'), std::string(128, 'b'), std::string(16383, 'c'),
                             std::string(16384, 'd'))},
    };
    ObjectCommentRegistry registry;
    for (const Case& c : cases)
        registry.add(c.index, c.kind, c.comment);
    for (const Case& c : cases) {
        const ObjectComment found = registry.find(c.index, c.kind);
        EXPECT_EQ(found.getLowerAddress(), c.comment.getLowerAddress()) << c.index << "/" << c.kind;
        EXPECT_EQ(found.getUpperAddress(), c.comment.getUpperAddress()) << c.index << "/" << c.kind;
        EXPECT_EQ(found.getComment(), c.comment.getComment()) << c.index << "/" << c.kind;
        EXPECT_EQ(found.getUnit(), c.comment.getUnit()) << c.index << "/" << c.kind;
    }
    EXPECT_THROW(registry.find(1, 0), std::runtime_error);
    EXPECT_THROW(registry.find(6, 0), std::runtime_error);
}

// Objects named in index order (the setup's way), one named again, and an
// index out of order after them: after every step each index named so far
// answers its latest texts and an index never named is not found.
TEST(ObjectCommentRegistry, NamesInIndexOrderAndOutOfItAnswerAlike)
{
    const std::vector<std::vector<uint32_t>> orders = {
        {0, 1, 2, 3}, {0, 1, 1, 2, 0}, {0, 1, 2, 5, 3, 4, 6}, {0, 2, 1}, {1, 0},
    };
    for (const auto& order : orders) {
        ObjectCommentRegistry registry;
        std::map<uint32_t, std::string> named;
        for (std::size_t step = 0; step < order.size(); ++step) {
            const uint32_t index = order[step];
            const std::string text = "object " + std::to_string(index) + " step " + std::to_string(step);
            registry.add(index, 0, ObjectComment(std::to_string(index), "u", text));
            named[index] = text;
            for (uint32_t i = 0; i < 8; ++i) {
                const auto it = named.find(i);
                if (it == named.end()) {
                    EXPECT_THROW(registry.find(i, 0), std::runtime_error) << i << " after step " << step;
                    continue;
                }
                const ObjectComment found = registry.find(i, 0);
                EXPECT_EQ(found.getComment(), it->second) << i << " after step " << step;
                EXPECT_EQ(found.getLowerAddress(), std::to_string(i)) << i << " after step " << step;
            }
        }
    }
}

// Long runs named in index order, across several of the kept positions,
// with another kind's names put between them in the middle of a run and at
// its edge, an entry named again, a gap: after every step every index of
// both kinds answers its latest texts (texts of one- and two-byte lengths,
// addresses kept as numbers and as text) and an index never named is not
// found.
TEST(ObjectCommentRegistry, LongRunsAnswerEveryIndexWhateverCameBetween)
{
    struct Step {
        uint32_t kind, first, last;  // names first..last of the kind in order
    };
    const std::vector<std::vector<Step>> plans = {
        {{0, 0, 40}},
        {{0, 0, 19}, {1, 0, 3}, {0, 20, 40}},
        {{0, 0, 15}, {1, 0, 0}, {0, 16, 33}, {1, 1, 17}},
        {{0, 0, 16}, {1, 0, 0}, {0, 17, 17}},
        {{0, 0, 20}, {0, 5, 5}, {0, 21, 25}, {0, 16, 16}},
        {{0, 0, 17}, {0, 30, 30}, {0, 18, 18}},
        {{0, 0, 0}, {1, 0, 0}, {0, 1, 1}, {1, 1, 1}, {0, 2, 2}, {1, 2, 2}, {0, 3, 20}},
    };
    auto texts = [](uint32_t kind, uint32_t index, std::size_t step) {
        return ObjectComment(std::to_string(index * 7), "0" + std::to_string(kind),
                             std::string(index * 11 + step % 3, static_cast<char>('a' + kind)),
                             index % 2 ? "kV" : "");
    };
    for (std::size_t p = 0; p < plans.size(); ++p) {
        ObjectCommentRegistry registry;
        std::map<std::pair<uint32_t, uint32_t>, ObjectComment> named;
        std::size_t step = 0;
        for (const Step& run : plans[p]) {
            for (uint32_t index = run.first; index <= run.last; ++index, ++step) {
                const ObjectComment comment = texts(run.kind, index, step);
                registry.add(index, run.kind, comment);
                named[{run.kind, index}] = comment;
                for (uint32_t kind : {0u, 1u}) {
                    for (uint32_t i = 0; i < 42; ++i) {
                        const auto it = named.find({kind, i});
                        const std::string where = "plan " + std::to_string(p) + " step " + std::to_string(step) +
                                                  " kind " + std::to_string(kind) + " index " + std::to_string(i);
                        if (it == named.end()) {
                            EXPECT_THROW(registry.find(i, kind), std::runtime_error) << where;
                            continue;
                        }
                        const ObjectComment found = registry.find(i, kind);
                        ASSERT_EQ(found.getLowerAddress(), it->second.getLowerAddress()) << where;
                        ASSERT_EQ(found.getUpperAddress(), it->second.getUpperAddress()) << where;
                        ASSERT_EQ(found.getComment(), it->second.getComment()) << where;
                        ASSERT_EQ(found.getUnit(), it->second.getUnit()) << where;
                        ObjectCommentRegistry::Digits digits;
                        std::string_view upper, comment;
                        ASSERT_TRUE(registry.findTexts(i, kind, digits, upper, comment)) << where;
                        ASSERT_EQ(upper, it->second.getUpperAddress()) << where;
                        ASSERT_EQ(comment, it->second.getComment()) << where;
                    }
                }
            }
        }
        registry.shrinkToFit();
        for (const auto& [key, comment] : named)
            EXPECT_EQ(registry.find(key.second, key.first).getComment(), comment.getComment()) << "plan " << p;
    }
}

// Addresses are kept as numbers where they are plain decimal; every other
// text, and every text near that line (a sign, a leading zero, a digit too
// many, a value past 32 bits), is kept as it is. Each comes back exactly as
// given, as lower and as upper address, through both lookups, and a comment
// or unit made of digits stays a text.
TEST(ObjectCommentRegistry, AddressesComeBackExactlyWhetherOrNotTheyAreNumbers)
{
    const std::vector<std::string> addresses = {
        "0", "7", "63", "64", "8191", "8192", "65535", "16777215", "4294967295", "4294967296", "9999999999",
        "10000000000", "007", "00", "01", "-1", "+1", "1a", "a1", "", " 1", "1 ", "1.5", std::string("1\0", 2),
    };
    ObjectCommentRegistry registry;
    uint32_t index = 0;
    for (const std::string& address : addresses) {
        registry.add(index++, 0, ObjectComment(address, "4001", "12", "0"));
        registry.add(index++, 0, ObjectComment("0", address, address, address));
    }
    index = 0;
    for (const std::string& address : addresses) {
        const ObjectComment asLower = registry.find(index, 0);
        EXPECT_EQ(asLower.getLowerAddress(), address);
        EXPECT_EQ(asLower.getUpperAddress(), "4001") << address;
        EXPECT_EQ(asLower.getComment(), "12") << address;
        EXPECT_EQ(asLower.getUnit(), "0") << address;
        ObjectCommentRegistry::Digits digits;
        std::string_view upper, comment;
        ASSERT_TRUE(registry.findTexts(index++, 0, digits, upper, comment)) << address;
        EXPECT_EQ(upper, "4001") << address;
        EXPECT_EQ(comment, "12") << address;

        const ObjectComment asUpper = registry.find(index, 0);
        EXPECT_EQ(asUpper.getLowerAddress(), "0") << address;
        EXPECT_EQ(asUpper.getUpperAddress(), address);
        EXPECT_EQ(asUpper.getComment(), address);
        EXPECT_EQ(asUpper.getUnit(), address);
        ASSERT_TRUE(registry.findTexts(index++, 0, digits, upper, comment)) << address;
        EXPECT_EQ(upper, address);
        EXPECT_EQ(comment, address);
    }
}

// A thread's lookups start from the entry it found last: every order of
// lookups answers as a lookup from the kept positions does. Up a run by one
// and by jumps, back down within one kept stretch and across stretches,
// two kinds of one registry and two registries of other text lengths in
// turn, a copy; a registry that got another's entries by a copy or a move,
// or took a new entry (at its run's end, or out of order), after a lookup.
TEST(ObjectCommentRegistry, LookupsInAnyOrderAnswerAsFromTheKeptPositions)
{
    // Names 0..47 of kinds 0 and 1 in index order, the texts' lengths
    // following the index and a width of the registry's own.
    auto comment = [](uint32_t kind, uint32_t index, std::size_t width) {
        return ObjectComment(std::to_string(index), "u" + std::to_string(kind) + "." + std::to_string(index),
                             std::string(index % 5 + width, static_cast<char>('a' + kind)));
    };
    auto named = [&](std::size_t width, uint32_t count = 48) {
        ObjectCommentRegistry registry;
        for (uint32_t kind : {0u, 1u})
            for (uint32_t index = 0; index < count; ++index)
                registry.add(index, kind, comment(kind, index, width));
        return registry;
    };
    auto answers = [&](const ObjectCommentRegistry& registry, std::size_t width, uint32_t kind, uint32_t index) {
        const ObjectComment expected = comment(kind, index, width);
        ObjectCommentRegistry::Digits digits;
        std::string_view upper, text;
        ASSERT_TRUE(registry.findTexts(index, kind, digits, upper, text)) << index;
        EXPECT_EQ(upper, expected.getUpperAddress()) << index;
        EXPECT_EQ(text, expected.getComment()) << index;
        EXPECT_EQ(registry.find(index, kind).getLowerAddress(), expected.getLowerAddress()) << index;
    };
    struct Lookup {
        int registry;  // 0; 1 of other lengths; 2 a copy of 0
        uint32_t kind, index;
    };
    struct Case {
        const char* name;
        std::vector<Lookup> lookups;
    };
    const std::vector<Case> cases = {
        {"up by one", {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0, 0, 15}, {0, 0, 16}, {0, 0, 17}}},
        {"up by jumps", {{0, 0, 1}, {0, 0, 6}, {0, 0, 14}, {0, 0, 19}, {0, 0, 47}}},
        {"the same twice", {{0, 0, 5}, {0, 0, 5}, {0, 0, 6}}},
        {"back within a stretch", {{0, 0, 9}, {0, 0, 4}, {0, 0, 8}, {0, 0, 0}, {0, 0, 15}}},
        {"back across stretches", {{0, 0, 40}, {0, 0, 20}, {0, 0, 35}, {0, 0, 3}}},
        {"two kinds in turn", {{0, 0, 3}, {0, 1, 5}, {0, 0, 5}, {0, 1, 4}, {0, 0, 7}, {0, 1, 7}}},
        {"two registries in turn", {{0, 0, 2}, {1, 0, 4}, {0, 0, 6}, {1, 0, 3}, {1, 0, 9}, {0, 0, 12}}},
        {"a copy", {{0, 0, 2}, {2, 0, 6}, {0, 0, 7}, {2, 0, 9}}},
    };
    const std::size_t widths[] = {1, 7, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ObjectCommentRegistry first = named(1), other = named(7), copy = first;
        const ObjectCommentRegistry* registries[] = {&first, &other, &copy};
        for (const Lookup& lookup : c.lookups) {
            const auto r = static_cast<std::size_t>(lookup.registry);
            answers(*registries[r], widths[r], lookup.kind, lookup.index);
        }
    }

    // Another registry's entries by a copy and by a move, after a lookup.
    ObjectCommentRegistry registry = named(1);
    answers(registry, 1, 0, 2);
    registry = named(7);
    answers(registry, 7, 0, 6);
    const ObjectCommentRegistry other = named(1);
    registry = other;
    answers(registry, 1, 0, 9);

    // A new entry after a lookup: at the run's end, where the entry found
    // last stays where it was, and out of order, which moves every entry's
    // texts to positions of their own.
    registry = named(1, 20);
    answers(registry, 1, 0, 17);
    registry.add(20, 0, comment(0, 20, 1));
    for (uint32_t index : {18u, 19u, 20u})
        answers(registry, 1, 0, index);
    answers(registry, 1, 0, 18);
    registry.add(5, 0, ObjectComment("5", "again", "named again"));
    EXPECT_EQ(registry.find(5, 0).getComment(), "named again");
    answers(registry, 1, 0, 19);
}

} // namespace
