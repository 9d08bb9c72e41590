// lib60870-C, an independent 101/104 implementation, judges our ASDU codec:
// for every standard type our codec accepts and every field-length
// combination both support (cause 1/2, common address 1/2, object address
// 1/2/3), its parser decodes what our encoder builds (header, every object)
// and, rebuilt from its own information objects, gives the same bytes; and
// our decoder reads what it builds from values.
#ifdef KAVEX_HAVE_LIB60870

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AsduSamples.h"
#include "IecTestSupport.h"
#include "cs101_information_objects.h"
#include "iec60870_common.h"

namespace {

using namespace kavex::test::iec;

// Turns the test's field widths into lib60870's settings. Both sides must agree on them, because
// an ASDU does not carry its own widths: read with a wrong one, every later field shifts.
sCS101_AppLayerParameters Parameters(const AsduFormat& f)
{
    // The empty braces zero any field that is not set below.
    sCS101_AppLayerParameters p{};
    p.sizeOfTypeId = 1;
    p.sizeOfVSQ = 1;
    // The cause field is one octet for the cause itself plus the originator octet if there is one:
    // originatorLength 0 gives 1, originatorLength 1 gives 2.
    p.sizeOfCOT = f.originatorLength + 1;
    p.originatorAddress = 7;
    p.sizeOfCA = static_cast<int>(f.commonLength);
    p.sizeOfIOA = f.objectLength;
    p.maxSizeOfASDU = 249;
    return p;
}

// The bytes of a lib60870 ASDU as it sends them.
ByteVector Encoded(const sCS101_StaticASDU& asdu)
{
    // Header and objects lie one after the other from asdu.asdu, so the sum of both lengths ends
    // the range. payloadSize grows with each object added, so call this only after the last one.
    return ByteVector(asdu.asdu, asdu.asdu + asdu.asduHeaderLength + asdu.payloadSize);
}

// Must give a different name for each format, since gtest rejects duplicates. Lengths 1, 2 and 3
// give "cot2_ca2_ioa3".
std::string Name(const AsduFormat& f)
{
    return "cot" + std::to_string(f.originatorLength + 1) + "_ca" + std::to_string(f.commonLength) + "_ioa" +
           std::to_string(f.objectLength);
}

class Lib60870Judge : public ::testing::TestWithParam<AsduFormat> {};

TEST_P(Lib60870Judge, ParsesEveryTypeWeBuildAndRebuildsTheSameBytes)
{
    const AsduFormat f = GetParam();
    // lib60870's ASDUs keep a pointer to these settings, so they have to outlive parsed and
    // rebuilt.
    sCS101_AppLayerParameters params = Parameters(f);
    for (uint8_t type : StandardTypes())
        for (bool sequence : {false, true}) {
            if (sequence && !SequenceAllowed(type))
                continue;
            // All types run inside one test, so this trace is what tells which type and form
            // failed.
            SCOPED_TRACE(testing::Message() << "type " << int(type) << (sequence ? " SQ=1" : " SQ=0"));
            C101Data ours = SampleAsdu(type, f, ObjectsFor(type, sequence), sequence);
            ByteVector bytes(ours.getData(), ours.getData() + ours.getLength());

            // The parsed ASDU points into bytes instead of copying it, so the vector must stay
            // unchanged until parsed is destroyed.
            CS101_ASDU parsed = CS101_ASDU_createFromBuffer(&params, bytes.data(), static_cast<int>(bytes.size()));
            // A buffer shorter than the header gives null, and the calls below would dereference
            // it.
            ASSERT_NE(nullptr, parsed) << Hex(bytes);
            EXPECT_EQ(type, CS101_ASDU_getTypeID(parsed));
            EXPECT_EQ(sequence, CS101_ASDU_isSequence(parsed));
            EXPECT_EQ(static_cast<int>(ours.getObjectCount()), CS101_ASDU_getNumberOfElements(parsed));
            EXPECT_EQ(CauseFor(type), CS101_ASDU_getCOT(parsed));
            EXPECT_EQ(static_cast<int>(SampleCommonAddress(f)), CS101_ASDU_getCA(parsed));
            EXPECT_EQ(f.originatorLength ? 7 : -1, CS101_ASDU_getOA(parsed));  // -1: none

            sCS101_StaticASDU rebuilt;
            // The header is rebuilt from what lib60870 parsed, not from f, so a misread field also
            // shows up as a byte difference. No type is passed, as the first object added sets it.
            // An originator of -1 occurs only with a one-octet cause, where no originator octet is
            // written. The last two flags are test and negative confirmation.
            CS101_ASDU out = CS101_ASDU_initializeStatic(&rebuilt, &params, sequence, CS101_ASDU_getCOT(parsed),
                                                         CS101_ASDU_getOA(parsed), CS101_ASDU_getCA(parsed), false,
                                                         false);
            for (int i = 0; i < CS101_ASDU_getNumberOfElements(parsed); ++i) {
                // Each call allocates a new object that the caller has to destroy.
                InformationObject io = CS101_ASDU_getElement(parsed, i);
                ASSERT_NE(nullptr, io) << "object " << i << " of " << Hex(bytes);
                // System types carry object address 0 in lib60870's model
                // only where the standard fixes it; ours is whatever the
                // builder gave, which lib60870 must read back.
                EXPECT_EQ(static_cast<int>(SampleObjectAddress(f, i)), InformationObject_getObjectAddress(io));
                // Returns false if the object's type differs from the first one's, if it does not
                // fit, or if, in a sequence, its address is not the next one. Only the first
                // object of a sequence writes its address.
                EXPECT_TRUE(CS101_ASDU_addInformationObject(out, io));
                // The object can go now, because adding it has already encoded it into rebuilt.
                InformationObject_destroy(io);
            }
            // Comparing hex text also catches a length difference and prints both ASDUs readably.
            EXPECT_EQ(Hex(bytes), Hex(Encoded(rebuilt)));
            CS101_ASDU_destroy(parsed);
        }
}

// Our reading of an ASDU lib60870 built from values.
struct Read {
    uint8_t type;
    uint32_t count;
    uint32_t cause;
    uint32_t common;
    uint32_t address;
    // The raw element bits, not a converted number: 10.0f is 0x41200000.
    uint32_t value;
    // For points and commands this octet also holds the state: an invalid double point that is on
    // reads 0x80 | 2 = 0x82.
    uint32_t quality;
    int timeBytes;
    std::vector<int> time;  // year, month, day, hour, minute, second, millisecond, invalid
};

Read ReadOurs(const ByteVector& bytes, const AsduFormat& f)
{
    C101Data m;
    std::memcpy(m.getData(), bytes.data(), bytes.size());
    // The widths have to be set before the getters below, which need them to find the fields.
    m.setFormat(static_cast<uint32_t>(bytes.size()), f.originatorLength, f.commonLength, f.objectLength);
    Read r{m.getMessageType(), m.getObjectCount(), m.getMessageCause(), m.getCommonAddress(), m.getObjectAddress(0),
           m.getObjectValue(0), m.getObjectQuality(0), 0, {}};
    uint8_t y, mo, d, h, mi, s;
    uint16_t ms;
    bool iv;
    // Fills all the parts by reference and returns the tag's length in octets: 7, 3, or 0 without
    // a tag.
    r.timeBytes = m.getObjectTime(0, y, mo, d, h, mi, s, ms, iv);
    r.time = {y, mo, d, h, mi, s, ms, iv};
    return r;
}

TEST_P(Lib60870Judge, WeReadWhatItBuildsFromValues)
{
    const AsduFormat f = GetParam();
    sCS101_AppLayerParameters params = Parameters(f);
    const int ioa = static_cast<int>(SampleObjectAddress(f, 0));
    const int ca = static_cast<int>(SampleCommonAddress(f));

    sCP56Time2a t56;
    // The setters change only their own bits, so the whole tag is first filled from timestamp 0.
    // Otherwise stray stack bits could end up in its flags.
    CP56Time2a_createFromMsTimestamp(&t56, 0);
    CP56Time2a_setYear(&t56, 20);
    CP56Time2a_setMonth(&t56, 3);
    CP56Time2a_setDayOfMonth(&t56, 15);
    CP56Time2a_setHour(&t56, 10);
    CP56Time2a_setMinute(&t56, 20);
    // Seconds and milliseconds share one 16-bit count, here 30 * 1000 + 456 = 30456, which our
    // decoder has to split again.
    CP56Time2a_setSecond(&t56, 30);
    CP56Time2a_setMillisecond(&t56, 456);
    sCP24Time2a t24;
    std::memset(&t24, 0, sizeof t24);
    CP24Time2a_setMinute(&t24, 20);
    CP24Time2a_setSecond(&t24, 30);
    CP24Time2a_setMillisecond(&t24, 456);
    // Only the short tag is marked invalid, so the rows cover both states of the flag.
    CP24Time2a_setInvalid(&t24, true);
    const std::vector<int> full{20, 3, 15, 10, 20, 30, 456, 0};
    // A three-octet tag has no hour or date, and our decoder reports such parts as 255.
    const std::vector<int> cp24{255, 255, 255, 255, 20, 30, 456, 1};
    const std::vector<int> none{255, 255, 255, 255, 255, 255, 0xFFFF, 0};

    BinaryCounterReading bcr = BinaryCounterReading_create(nullptr, -2, 17, true, false, true);

    struct Case {
        InformationObject object;
        uint8_t cause;
        // Cause and addresses are checked against the row's cause, ca and ioa, so the zeros in
        // those places are fillers.
        Read expected;
    };
    // Expected values follow from the encodings. Step position -5 is 0x7B in seven bits, and the
    // transient bit 0x80 makes it 0xFB. Scaled -1234 is 65536 - 1234 = 0xFB2E. The counter's
    // quality joins invalid 0x80, carry 0x20 and sequence number 17. The double command joins
    // select 0x80, qualifier 1 shifted by two, and state 2, which gives 0x86 with a value of 0.
    const Case cases[] = {
        {(InformationObject)SinglePointWithCP56Time2a_create(nullptr, ioa, true, IEC60870_QUALITY_GOOD, &t56), 3,
         {30, 1, 3, 0, 0, 0, 0x01, 7, full}},
        {(InformationObject)DoublePointWithCP24Time2a_create(nullptr, ioa, IEC60870_DOUBLE_POINT_ON,
                                                              IEC60870_QUALITY_INVALID, &t24),
         3, {4, 1, 3, 0, 0, 0, 0x82, 3, cp24}},
        {(InformationObject)StepPositionInformation_create(nullptr, ioa, -5, true, IEC60870_QUALITY_OVERFLOW), 20,
         {5, 1, 20, 0, 0, 0xFB, 0x01, 0, none}},
        {(InformationObject)MeasuredValueScaledWithCP24Time2a_create(nullptr, ioa, -1234,
                                                                     IEC60870_QUALITY_NON_TOPICAL, &t24),
         3, {12, 1, 3, 0, 0, 0xFB2E, 0x40, 3, cp24}},
        {(InformationObject)MeasuredValueShort_create(nullptr, ioa, 10.0f, IEC60870_QUALITY_GOOD), 1,
         {13, 1, 1, 0, 0, 0x41200000, 0, 0, none}},
        {(InformationObject)MeasuredValueNormalizedWithCP56Time2a_create(nullptr, ioa, -1.0f,
                                                                         IEC60870_QUALITY_GOOD, &t56),
         3, {34, 1, 3, 0, 0, 0x8000, 0, 7, full}},
        {(InformationObject)IntegratedTotals_create(nullptr, ioa, bcr), 37,
         {15, 1, 0, 0, 0, 0xFFFFFFFE, 0x80 | 0x20 | 17, 0, none}},
        {(InformationObject)DoubleCommandWithCP56Time2a_create(nullptr, ioa, 2, true, 1, &t56), 6,
         {59, 1, 6, 0, 0, 0, 0x80 | (1 << 2) | 2, 7, full}},
        {(InformationObject)SetpointCommandScaled_create(nullptr, ioa, 300, false, 0), 6,
         {49, 1, 6, 0, 0, 300, 0, 0, none}},
        {(InformationObject)InterrogationCommand_create(nullptr, ioa, IEC60870_QOI_STATION), 6,
         {100, 1, 6, 0, 0, 20, 0, 0, none}},
        {(InformationObject)ClockSynchronizationCommand_create(nullptr, ioa, &t56), 6,
         {103, 1, 6, 0, 0, 0, 0, 7, full}},
        {(InformationObject)EndOfInitialization_create(nullptr, 2), 4, {70, 1, 4, 0, 0, 2, 0, 0, none}},
        {(InformationObject)ParameterNormalizedValue_create(nullptr, ioa, 0.5f, 1), 6,
         // lib60870 weighs a normalised value by 2^15 (0.5 -> 0x4000).
         {110, 1, 6, 0, 0, 0x4000, 1, 0, none}},
        {(InformationObject)ResetProcessCommand_create(nullptr, ioa, IEC60870_QRP_GENERAL_RESET), 6,
         {105, 1, 6, 0, 0, 1, 0, 0, none}},
        {(InformationObject)StepCommand_create(nullptr, ioa, IEC60870_STEP_HIGHER, false, 0), 6,
         {47, 1, 6, 0, 0, 0, 2, 0, none}},
    };
    for (const Case& c : cases) {
        sCS101_StaticASDU built;
        // Originator 7 is written only where the cause field has two octets.
        CS101_ASDU asdu = CS101_ASDU_initializeStatic(&built, &params, false, (CS101_CauseOfTransmission)c.cause, 7,
                                                      ca, false, false);
        ASSERT_TRUE(CS101_ASDU_addInformationObject(asdu, c.object));
        ByteVector bytes = Encoded(built);
        SCOPED_TRACE(Hex(bytes));
        Read r = ReadOurs(bytes, f);
        EXPECT_EQ(c.expected.type, r.type);
        EXPECT_EQ(1u, r.count);
        // Every cause the standard defines is read as built, the counter
        // case's 37 (general counter interrogation) too.
        EXPECT_EQ(c.cause, r.cause);
        EXPECT_EQ(static_cast<uint32_t>(ca), r.common);
        // End of initialisation carries object address 0 in lib60870's
        // model, which fixes it as the standard does.
        EXPECT_EQ(c.expected.type == 70 ? 0u : static_cast<uint32_t>(ioa), r.address);
        EXPECT_EQ(c.expected.value, r.value);
        EXPECT_EQ(c.expected.quality, r.quality);
        EXPECT_EQ(c.expected.timeBytes, r.timeBytes);
        EXPECT_EQ(c.expected.time, r.time);
    }
    // The table holds plain pointers, so the objects are freed by hand once every row has been
    // judged.
    for (const Case& c : cases)
        InformationObject_destroy(c.object);
    BinaryCounterReading_destroy(bcr);
}

// Runs both tests once for each format.
INSTANTIATE_TEST_SUITE_P(AllFieldLengths, Lib60870Judge, ::testing::ValuesIn(AllFormats()),
                         [](const testing::TestParamInfo<AsduFormat>& info) { return Name(info.param); });

} // namespace

#endif // KAVEX_HAVE_LIB60870
