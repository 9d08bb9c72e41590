// The digest check's parts: the Authorization reader, the response digest
// against the published examples, and the nonce counts.
#include <gtest/gtest.h>

#include <set>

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
    unsigned char random[16] = {1, 2, 3};
    const std::string a = nonces.Issue(1000, random);
    random[15] = 1;
    const std::string b = nonces.Issue(1000, random);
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
    // A nonce never issued, however well formed.
    std::string forged = b;
    forged[20] = forged[20] == 'A' ? 'B' : 'A';
    EXPECT_EQ(nonces.Take(forged, "00000001", 1000, 300), Use::Stale);
    EXPECT_EQ(nonces.Take(b.substr(1), "00000001", 1000, 300), Use::Stale);
}

TEST(WebDigest, AFullTableForgetsTheNonceLeastRecentlyUsed)
{
    DigestNonces nonces;
    unsigned char random[16] = {};
    std::set<std::string> issued;
    random[0] = 1;
    const std::string used = nonces.Issue(10, random);
    random[0] = 2;
    const std::string idle = nonces.Issue(10, random);
    EXPECT_EQ(nonces.Take(used, "00000001", 15, 300), DigestNonces::Use::Fresh);
    for (std::size_t i = 2; i < DigestNonces::kSlots; ++i) {
        random[1] = static_cast<unsigned char>(i);
        random[2] = static_cast<unsigned char>(i >> 8);
        issued.insert(nonces.Issue(16, random));
    }
    EXPECT_EQ(issued.size(), DigestNonces::kSlots - 2);
    random[3] = 1;
    nonces.Issue(17, random);
    EXPECT_EQ(nonces.Take(idle, "00000001", 17, 300), DigestNonces::Use::Stale);
    EXPECT_EQ(nonces.Take(used, "00000002", 17, 300), DigestNonces::Use::Fresh);
}
