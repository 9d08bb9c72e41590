// The digest check's parts: the Authorization reader, the response digest
// against the published examples, and the nonce counts.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "web/WebDigest.h"

using namespace Gateway::Web;

TEST(WebDigest, Md5AndResponseMatchThePublishedExamples)
{
    EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // The worked example of the digest access authentication's definition.
    DigestCredentials c;
    c.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    c.uri = "/dir/index.html";
    c.nc = "00000001";
    c.cnonce = "0a4f113b";
    c.qop = "auth";
    EXPECT_EQ(DigestResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", c),
              "6629fae49393a05397450978507c4ef1");
    EXPECT_TRUE(SameText("abc", "abc"));
    EXPECT_FALSE(SameText("abc", "abd"));
    EXPECT_FALSE(SameText("abc", "ab"));
}

TEST(WebDigest, AuthorizationReader)
{
    DigestCredentials c;
    ASSERT_TRUE(ParseDigestCredentials(
        "Digest username=\"op \\\"x\\\"\", REALM=\"KAVEX-X(QV7, QVM, MDX-A, MDX-XA)\",nonce=\"N1\", "
        "uri=\"/qv7event.xml?gi=true&qh=0\", response=\"abc\", qop=auth, nc=0000000a, cnonce=\"c,1\", "
        "opaque=\"ID\", algorithm=MD5, userhash=false",
        c));
    EXPECT_EQ(c.username, "op \"x\"");
    EXPECT_EQ(c.realm, "KAVEX-X(QV7, QVM, MDX-A, MDX-XA)");
    EXPECT_EQ(c.nonce, "N1");
    EXPECT_EQ(c.uri, "/qv7event.xml?gi=true&qh=0");
    EXPECT_EQ(c.response, "abc");
    EXPECT_EQ(c.qop, "auth");
    EXPECT_EQ(c.nc, "0000000a");
    EXPECT_EQ(c.cnonce, "c,1");
    EXPECT_EQ(c.opaque, "ID");
    EXPECT_EQ(c.algorithm, "MD5");
    ASSERT_TRUE(ParseDigestCredentials("digest  username = u ,, nc=1", c));
    EXPECT_EQ(c.username, "u");
    EXPECT_EQ(c.nc, "1");

    const std::string tooLong = "Digest username=\"" + std::string(kDigestValueLength + 1, 'a') + "\"";
    for (const std::string& bad : {std::string("Basic dXNlcjpwdw=="), std::string("Digest"),
                                   std::string("Digestusername=u"), std::string("Digest username=\"u"),
                                   std::string("Digest username=\"u\\"), std::string("Digest username"),
                                   std::string("Digest =u"), std::string("Digest username=u x=y z"),
                                   std::string("Digest username=\"u\"x"), std::string("Digest other=1"), tooLong}) {
        SCOPED_TRACE(bad.substr(0, 40));
        EXPECT_FALSE(ParseDigestCredentials(bad, c));
    }
    EXPECT_TRUE(ParseDigestCredentials("Digest username=\"" + std::string(kDigestValueLength, 'a') + "\"", c));
}

TEST(WebDigest, EveryNonceIsItsOwnAndEachCountIsTakenOnce)
{
    DigestNonces nonces;
    const std::string a = nonces.Issue(1000);
    const std::string b = nonces.Issue(1000);
    EXPECT_EQ(a.size(), DigestNonces::kNonceLength);
    EXPECT_EQ(a.substr(0, 8), "000003E8");
    EXPECT_NE(a, b);
    using Use = DigestNonces::Use;
    struct Step {
        const char* nc;
        Use use;
    } steps[] = {
        {"00000001", Use::Fresh}, {"00000001", Use::Stale}, {"00000003", Use::Fresh}, {"00000002", Use::Fresh},
        {"00000002", Use::Stale}, {"00000003", Use::Stale}, {"00000046", Use::Fresh}, {"00000010", Use::Fresh},
        {"00000010", Use::Stale}, {"00000005", Use::Stale}, {"00000000", Use::Stale}, {"0000004G", Use::Stale},
        {"1", Use::Stale},        {"FFFFFFFF", Use::Fresh}, {"FFFFFFFE", Use::Fresh}, {"FFFFFFFF", Use::Stale},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.nc);
        EXPECT_EQ(nonces.Take(a, step.nc, 1000, 300), step.use);
    }
    // The other nonce's counts are its own.
    EXPECT_EQ(nonces.Take(b, "00000001", 1000, 300), Use::Fresh);
    // Age: good up to the timeout, stale after it and before its issue.
    EXPECT_EQ(nonces.Take(b, "00000002", 1300, 300), Use::Fresh);
    EXPECT_EQ(nonces.Take(b, "00000003", 1301, 300), Use::Stale);
    EXPECT_EQ(nonces.Take(b, "00000004", 999, 300), Use::Stale);
    // A nonce never issued, however well formed: one digit changed in its
    // time, its number or its digest, a number not issued yet, another
    // table's nonce, a shortened one.
    const std::string c = nonces.Issue(1000);
    for (std::size_t at : {std::size_t{7}, std::size_t{23}, std::size_t{40}}) {
        std::string forged = c;
        forged[at] = forged[at] == 'A' ? 'B' : 'A';
        EXPECT_EQ(nonces.Take(forged, "00000001", 1000, 300), Use::Stale) << at;
    }
    DigestNonces other;
    other.Issue(1000);
    other.Issue(1000);
    other.Issue(1000);
    EXPECT_EQ(nonces.Take(other.Issue(1000), "00000001", 1000, 300), Use::Stale);
    EXPECT_EQ(nonces.Take(c.substr(1), "00000001", 1000, 300), Use::Stale);
    EXPECT_EQ(nonces.Take(c, "00000001", 1000, 300), Use::Fresh);
}

// Challenges without an answer take no slot: a flood of them in one second
// leaves every nonce issued before and between good. Answered nonces fill
// the table; beyond it the least recently used one is forgotten (exactly,
// also within one second), and with it its counts: it and every older
// nonce not in the table are stale from then on, so no count of it can be
// taken twice.
TEST(WebDigest, AFloodOfChallengesDisplacesNoNonceAndAFullTableForgetsTheLeastRecentlyUsed)
{
    using Use = DigestNonces::Use;
    DigestNonces nonces;
    const std::string waiting = nonces.Issue(10);
    for (std::size_t i = 0; i < 4 * DigestNonces::kSlots; ++i)
        nonces.Issue(10);
    const std::string justBefore = nonces.Issue(10);
    nonces.Issue(10);
    EXPECT_EQ(nonces.Take(justBefore, "00000001", 10, 300), Use::Fresh);
    EXPECT_EQ(nonces.Take(waiting, "00000001", 10, 300), Use::Fresh);

    // The table full of answered nonces, all in the same second; "waiting"
    // was used last of all but the newest one.
    const std::string unanswered = nonces.Issue(10);
    std::vector<std::string> answered;
    for (std::size_t i = 2; i < DigestNonces::kSlots; ++i) {
        answered.push_back(nonces.Issue(10));
        EXPECT_EQ(nonces.Take(answered.back(), "00000001", 10, 300), Use::Fresh);
    }
    EXPECT_EQ(nonces.Take(justBefore, "00000002", 10, 300), Use::Fresh);
    EXPECT_EQ(nonces.Take(waiting, "00000002", 10, 300), Use::Fresh);
    // One more answered nonce forgets the least recently used one,
    // answered[0]; its count 1 cannot be taken again.
    const std::string newest = nonces.Issue(10);
    EXPECT_EQ(nonces.Take(newest, "00000001", 10, 300), Use::Fresh);
    EXPECT_EQ(nonces.Take(answered[0], "00000001", 10, 300), Use::Stale);
    EXPECT_EQ(nonces.Take(answered[0], "00000002", 10, 300), Use::Stale);
    // Still recorded: their next counts pass, their used ones do not.
    EXPECT_EQ(nonces.Take(answered[1], "00000002", 10, 300), Use::Fresh);
    EXPECT_EQ(nonces.Take(waiting, "00000002", 10, 300), Use::Stale);
    EXPECT_EQ(nonces.Take(waiting, "00000003", 10, 300), Use::Fresh);
    // A nonce issued before the forgotten one and never answered is stale
    // (the client takes the new nonce of the stale challenge); one issued
    // after it is good.
    EXPECT_EQ(nonces.Take(unanswered, "00000001", 10, 300), Use::Stale);
    EXPECT_EQ(nonces.Take(nonces.Issue(10), "00000001", 10, 300), Use::Fresh);

}
