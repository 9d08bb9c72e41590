/*
 * Checks two helpers: the conversion of text to a typed value, with its error for text that yields
 * none, and the test whether a setting's name suggests a secret.
 */
#include <gtest/gtest.h>

#include <string>

#include "object/setup/Helper.h"

TEST(FromString, ReadsByStreamExtraction)
{
    // Leading blanks are skipped and reading stops at the first character that does not fit, so
    // trailing text is ignored, not refused. For std::string this means one word.
    EXPECT_EQ(Helper::FromString<int>("  42"), 42);
    EXPECT_EQ(Helper::FromString<int>("-7 apples"), -7);
    EXPECT_EQ(Helper::FromString<unsigned int>("12abc"), 12u);
    EXPECT_EQ(Helper::FromString<char>("  xy"), 'x');
    EXPECT_EQ(Helper::FromString<std::string>("  two words"), "two");
}

TEST(FromString, TextsWithoutAValueThrowConversionError)
{
    // Covers no digits, empty or blank text, a number too large for a 32-bit int, and a null
    // pointer, which has to throw like empty text.
    struct Case {
        const char* text;
        bool asInt;  // else as std::string
    } cases[] = {{"abc", true}, {"", true}, {"   ", true}, {"99999999999", true}, {nullptr, true},
                 {"", false},   {" \t ", false}, {nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        try {
            if (c.asInt)
                Helper::FromString<int>(c.text);
            else
                Helper::FromString<std::string>(c.text);
            // Leaves the test at once, so later rows are not tried.
            FAIL() << "converted";
        } catch (const Helper::ConversionError& e) {
            EXPECT_STREQ(e.what(), "type conversion failed");
        }
    }
}

// Case does not matter. "pass" counts as a whole name but not inside Passive or Bypass, and "Key"
// counts at the end of PrivateKey but not at the start of Keyboard.
TEST(IsSecretName, TellsSecretsFromOrdinaryNames)
{
    for (const char* name : {"Password", "PASSWD", "passphrase", "AdminPwd", "Secret", "client_secret", "Key",
                             "PrivateKey", "psk", "pass"})
        EXPECT_TRUE(Helper::IsSecretName(name)) << name;
    for (const char* name : {"User", "Passive", "Bypass", "PassThrough", "Keyboard", "Address", "KeepAlive", ""})
        EXPECT_FALSE(Helper::IsSecretName(name)) << name;
}
