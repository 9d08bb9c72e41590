// The warnings of failed web logins: one line per client address and
// minute, the failures after the first told with their count.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/WebLoginFailures.h"

// The file's names in a namespace of their own: a batched build compiles it
// with the other test files of its executable.
namespace kavex::test::web_login_failures_test {

namespace {

using Gateway::Web::WebLoginFailures;
using Lines = std::vector<std::string>;

// What the web server writes for a failure at a second: the counts that
// are due first, then the failure's own line.
Lines Fail(WebLoginFailures& failures, const std::string& address, int64_t now)
{
    Lines lines = failures.Due(now);
    if (auto line = failures.Failed(address, now))
        lines.push_back(*line);
    return lines;
}

TEST(WebLoginFailures, OneLinePerAddressAndMinuteWithTheCount)
{
    WebLoginFailures failures;
    EXPECT_FALSE(failures.NextDue());
    // A single mistake: one line, at once; nothing due after it.
    EXPECT_EQ(Fail(failures, "10.0.0.1", 1000), Lines{"Failed web login from 10.0.0.1"});
    EXPECT_FALSE(failures.NextDue());
    EXPECT_TRUE(failures.Due(1060).empty());
    // Forgotten after a quiet minute: the next failure is told at once.
    EXPECT_EQ(Fail(failures, "10.0.0.1", 1061), Lines{"Failed web login from 10.0.0.1"});

    // Failures that follow within the minute are counted, another address
    // on its own.
    EXPECT_TRUE(Fail(failures, "10.0.0.1", 1062).empty());
    EXPECT_TRUE(Fail(failures, "10.0.0.1", 1120).empty());
    EXPECT_EQ(Fail(failures, "10.0.0.2", 1100), Lines{"Failed web login from 10.0.0.2"});
    ASSERT_TRUE(failures.NextDue());
    EXPECT_EQ(*failures.NextDue(), 1121);
    EXPECT_TRUE(failures.Due(1120).empty());
    // The minute is over: the count, which starts the next minute.
    EXPECT_EQ(failures.Due(1121), Lines{"Failed web logins from 10.0.0.1: 2 more within a minute"});
    EXPECT_FALSE(failures.NextDue());

    // An address that keeps failing, one failure a second for three
    // minutes: one line a minute, and every failure counted (1 + 59 + 60 +
    // 60).
    WebLoginFailures steady;
    Lines all;
    for (int64_t second = 0; second < 180; ++second) {
        const Lines lines = Fail(steady, "192.168.0.9", second);
        all.insert(all.end(), lines.begin(), lines.end());
    }
    const Lines tail = steady.Due(180);
    all.insert(all.end(), tail.begin(), tail.end());
    EXPECT_EQ(all, (Lines{"Failed web login from 192.168.0.9",
                          "Failed web logins from 192.168.0.9: 59 more within a minute",
                          "Failed web logins from 192.168.0.9: 60 more within a minute",
                          "Failed web logins from 192.168.0.9: 60 more within a minute"}));
}

// Addresses beyond those followed at once share one count: the table stays
// bounded whatever the number of clients, and no failure goes untold.
TEST(WebLoginFailures, AddressesBeyondTheTableShareOneCount)
{
    WebLoginFailures failures;
    for (std::size_t i = 0; i < WebLoginFailures::kMaxAddresses; ++i)
        ASSERT_EQ(Fail(failures, "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), 0).size(), 1u);
    EXPECT_EQ(Fail(failures, "10.9.9.9", 1), Lines{"Failed web login from other addresses"});
    EXPECT_TRUE(Fail(failures, "10.9.9.8", 2).empty());
    // A followed address keeps its own count.
    EXPECT_TRUE(Fail(failures, "10.1.0.0", 3).empty());
    const Lines due = failures.Due(61);
    EXPECT_EQ(due, (Lines{"Failed web logins from 10.1.0.0: 1 more within a minute",
                          "Failed web logins from other addresses: 1 more within a minute"}));
}

} // namespace

} // namespace kavex::test::web_login_failures_test
