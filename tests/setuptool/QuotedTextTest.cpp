// A text the setup tool writes into a description as a TOML basic string
// reads back the same: the quote, the backslash and every control character
// escaped, the rest as it is.
#include <string>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "setuptool/DescriptionValues.h"

namespace {

using Gateway::SetupTool::Quote;

TEST(QuotedText, EscapesWhatABasicStringCannotHoldAndReadsBackTheSame)
{
    std::string controls;
    for (int c = 1; c < 0x20; ++c)
        controls += static_cast<char>(c);
    controls += '\x7f';
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"", "\"\""},
        {"Feeder 1", "\"Feeder 1\""},
        {"say \"on\"", "\"say \\\"on\\\"\""},
        {"C:\\setup", "\"C:\\\\setup\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001F\\u007F\""},
        {"Umspannwerk S\xc3\xbc" "d", "\"Umspannwerk S\xc3\xbc" "d\""},
        {controls, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string quoted = Quote(c.text);
        if (!c.quoted.empty()) {
            EXPECT_EQ(quoted, c.quoted);
        }
        const toml::table read = toml::parse("k = " + quoted);
        EXPECT_EQ(read["k"].value_or(std::string("not a string")), c.text);
    }
}

} // namespace
