// tshark's IEC 60870-5 dissectors judge the bytes our encoders build: every
// standard type in every field-length combination (101 in FT1.2 frames, 104
// in APDUs) and the 103 frames, carried in a TCP stream that tshark decodes
// as the protocol. No field may be malformed or an error, and the decoded
// header and object addresses must be ours.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AsduSamples.h"
#include "IecTestSupport.h"
#include "TempDir.h"
#include "TsharkRun.h"
#include "iec/C103Data.h"

namespace {

using kavex::test::TempDir;
using namespace kavex::test::iec;

constexpr int kPort = 2404;

// An FT1.2 frame of variable length around user data.
ByteVector Ft12(uint8_t control, const ByteVector& linkAddress, const uint8_t* asdu, uint32_t length)
{
    ByteVector user{control};
    user.insert(user.end(), linkAddress.begin(), linkAddress.end());
    user.insert(user.end(), asdu, asdu + length);
    uint8_t sum = 0;
    for (uint8_t b : user)
        sum = static_cast<uint8_t>(sum + b);
    ByteVector frame{0x68, static_cast<uint8_t>(user.size()), static_cast<uint8_t>(user.size()), 0x68};
    frame.insert(frame.end(), user.begin(), user.end());
    frame.push_back(sum);
    frame.push_back(0x16);
    return frame;
}

ByteVector Apdu(const C101Data& m)
{
    ByteVector apdu{0x68, static_cast<uint8_t>(m.getLength() + 4), 0, 0, 0, 0};
    apdu.insert(apdu.end(), m.getData(), m.getData() + m.getLength());
    return apdu;
}

class TsharkJudge : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (TsharkPath().empty())
            GTEST_SKIP() << "tshark is not installed (Debian package tshark): the dissector judge is skipped";
    }
    TempDir tmp;
};

struct Expected {
    uint8_t type;
    uint32_t count;
    uint8_t cause;
    uint32_t common;
    std::string objectAddresses;
    // A limit of the dissector, not of our bytes: it wants at least 3 octets
    // left at the start of every object, which a 2-octet object (1-octet
    // address and a 1-octet element) at the end of a valid ASDU does not
    // have; it then reports a short ASDU. And it reads the address of
    // C_TS_TA_1, a type of the 104 companion standard only, in 3 octets
    // whatever the 101 setting.
    bool shortObjectQuirk = false;
    bool testCommandQuirk = false;
};

// Every standard type: two objects, and three in sequence where a sequence
// is allowed; one object of the types that carry one.
std::vector<C101Data> SampleSet(const AsduFormat& f, std::vector<Expected>& expected)
{
    std::vector<C101Data> set;
    for (uint8_t type : StandardTypes())
        for (bool sequence : {false, true}) {
            if (sequence && !SequenceAllowed(type))
                continue;
            uint32_t count = ObjectsFor(type, sequence);
            set.push_back(SampleAsdu(type, f, count, sequence));
            std::string addresses;
            for (uint32_t i = 0; i < count; ++i)
                addresses += (i ? "," : "") + std::to_string(SampleObjectAddress(f, i));
            Expected e{type, count, CauseFor(type), SampleCommonAddress(f), addresses};
            C101Data probe = set.back();
            uint32_t element = probe.getValueLength() + probe.getQualityLength() + probe.getTimeTagLength();
            e.shortObjectQuirk = f.objectLength == 1 && !sequence && element + 1 < 3;
            e.testCommandQuirk = type == C101Data::C_TS_TA_1 && f.objectLength != 3;
            expected.push_back(e);
        }
    return set;
}

void Judge(const std::vector<std::string>& lines, const std::vector<Expected>& expected)
{
    ASSERT_EQ(expected.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "type " << int(expected[i].type) << ": " << lines[i]);
        std::vector<std::string> f = SplitFields(lines[i]);
        f.resize(7);
        EXPECT_EQ(std::to_string(expected[i].type), f[0]);
        EXPECT_EQ(std::to_string(expected[i].count), f[1]);
        EXPECT_EQ(std::to_string(expected[i].cause), f[2]);
        EXPECT_EQ(std::to_string(expected[i].common), f[3]);
        if (expected[i].shortObjectQuirk || expected[i].testCommandQuirk)
            continue;
        EXPECT_EQ(expected[i].objectAddresses, f[4]);
        EXPECT_EQ("", f[5]) << "malformed";
        EXPECT_FALSE(HasExpertError(f[6])) << "expert error";
    }
}

const char* kAsduFields =
    "-e iec60870_asdu.typeid -e iec60870_asdu.numix -e iec60870_asdu.causetx -e iec60870_asdu.addr "
    "-e iec60870_asdu.ioa";

class Tshark101Judge : public TsharkJudge, public ::testing::WithParamInterface<AsduFormat> {};

TEST_P(Tshark101Judge, DecodesEveryTypeInFt12FramesWithoutError)
{
    const AsduFormat f = GetParam();
    std::vector<Expected> expected;
    std::vector<ByteVector> frames;
    for (const C101Data& m : SampleSet(f, expected))
        frames.push_back(Ft12(0x08, {0x01}, m.getData(), m.getLength()));
    std::string options = "-d tcp.port==" + std::to_string(kPort) + ",iec60870_101" +
                          " -o iec60870_101.linkaddr_len:1" +
                          " -o iec60870_101.cot_len:" + std::to_string(f.originatorLength + 1) +
                          " -o iec60870_101.asdu_addr_len:" + std::to_string(f.commonLength) +
                          " -o iec60870_101.asdu_ioa_len:" + std::to_string(f.objectLength);
    Judge(TsharkFields(tmp, "judge.pcap", frames, options, kAsduFields), expected);
}

INSTANTIATE_TEST_SUITE_P(AllFieldLengths, Tshark101Judge, ::testing::ValuesIn(AllFormats()),
                         [](const testing::TestParamInfo<AsduFormat>& info) {
                             return "cot" + std::to_string(info.param.originatorLength + 1) + "_ca" +
                                    std::to_string(info.param.commonLength) + "_ioa" +
                                    std::to_string(info.param.objectLength);
                         });

TEST_F(TsharkJudge, Decodes104ApdusWithoutError)
{
    std::vector<Expected> expected;
    std::vector<ByteVector> apdus;
    for (const C101Data& m : SampleSet({1, 2, 3}, expected))
        apdus.push_back(Apdu(m));
    // The Part's own two frames, byte for byte.
    C101Data known;
    known.newMessage(C101Data::M_SP_NA_1, false, 1, 3, 1, 2, 3, 0);
    known.addObject(100, 0, 0x01);
    apdus.push_back(Apdu(known));
    expected.push_back({1, 1, 3, 1, "100"});
    known.newMessage(C101Data::M_SP_TB_1, false, 1, 3, 1, 2, 3, 0);
    known.addObject(100, 0, 0x01, 20, 3, 15, 10, 20, 30, 456, false);
    apdus.push_back(Apdu(known));
    expected.push_back({30, 1, 3, 1, "100"});
    Judge(TsharkFields(tmp, "judge.pcap", apdus, "-d tcp.port==" + std::to_string(kPort) + ",iec60870_104",
                       kAsduFields),
          expected);

    // The time tag as tshark reads it.
    std::vector<std::string> times =
        TsharkFields(tmp, "judge.pcap", {apdus.back()}, "-d tcp.port==" + std::to_string(kPort) + ",iec60870_104",
                     "-e iec60870_asdu.cp56time.ms -e iec60870_asdu.cp56time.min -e iec60870_asdu.cp56time.hour "
                     "-e iec60870_asdu.cp56time.day -e iec60870_asdu.cp56time.month -e iec60870_asdu.cp56time.year");
    ASSERT_EQ(1u, times.size());
    EXPECT_EQ("30456\t20\t10\t15\t3\t20\t\t", times[0]);
}

TEST_F(TsharkJudge, Decodes103FramesWithoutError)
{
    struct Frame {
        C103Data asdu;
        uint8_t control;  // 0x53 from the master, 0x08 from the device
        int type;
        std::string function;
    };
    std::vector<Frame> frames;
    auto add = [&frames](uint8_t control, uint8_t ti, bool shared, uint8_t cause, std::vector<uint32_t> values,
                         const char* function) {
        Frame f{C103Data(), control, ti, function};
        f.asdu.newMessage(ti, shared, cause, 5, 1);
        for (uint32_t v : values)
            f.asdu.addObject(0x1BA0, v, 15, 3, 9, 8, 7, 6, 500);
        frames.push_back(f);
    };
    // What the master sends.
    add(0x53, 7, false, 9, {0}, "160");
    frames.back().asdu.newMessage(7, false, 9, 5, 1);
    frames.back().asdu.addObject(0x00FF, 0);
    frames.back().function = "255";
    add(0x53, 6, false, 8, {0}, "255");
    frames.back().asdu.newMessage(6, false, 8, 5, 1);
    frames.back().asdu.addObject(0x00FF, 0, 15, 3, 9, 8, 7, 6, 500);
    add(0x53, 20, false, 20, {2}, "128");
    frames.back().asdu.newMessage(20, false, 20, 5, 1);
    frames.back().asdu.addObject(0x1180, 2);
    // What a device sends, as our decoder reads it.
    add(0x08, 1, false, 1, {2}, "160");
    add(0x08, 2, false, 1, {0x0102000Au}, "160");
    add(0x08, 4, false, 1, {0x41200000u}, "160");
    add(0x08, 9, true, 2, {1, 2, 3, 4}, "160");
    add(0x08, 3, true, 2, {7}, "160");
    add(0x08, 8, false, 10, {0}, "160");

    std::vector<ByteVector> payloads;
    for (const Frame& f : frames)
        payloads.push_back(Ft12(f.control, {0x05}, f.asdu.getData(), f.asdu.getLength()));
    std::vector<std::string> lines =
        TsharkFields(tmp, "judge.pcap", payloads, "-d tcp.port==" + std::to_string(kPort) + ",iec60870_5_103",
                     "-e iec60870_5_103.asdu_typeid_ctrl -e iec60870_5_103.asdu_typeid_mon -e iec60870_5_103.func_type");
    ASSERT_EQ(frames.size(), lines.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "TI " << frames[i].type << ": " << lines[i]);
        std::vector<std::string> f = SplitFields(lines[i]);
        f.resize(5);
        // The 103 dissector prints its type ids in hex.
        EXPECT_EQ(frames[i].type, std::stoi(f[0].empty() ? f[1] : f[0], nullptr, 0));
        EXPECT_EQ(frames[i].function, f[2].substr(0, f[2].find(',')));
        EXPECT_EQ("", f[3]) << "malformed";
        EXPECT_FALSE(HasExpertError(f[4])) << "expert error";
    }
}

} // namespace
