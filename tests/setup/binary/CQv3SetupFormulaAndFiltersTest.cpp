/*
 * Feeds hand-built byte images of four kinds of setup section through their readers and checks the
 * decoded getters, the fallback value and logged warning of lookups that find nothing, and the
 * bytes and word sum written back. Multi-byte fields are little-endian, and the expected values
 * follow from the bytes set up in each test. A log capture is created just before the lookups
 * whose warnings are compared. Writing returns the raw record, so a value that a getter refuses
 * still survives the round trip.
 */
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "SectionBytes.h"
#include "setup/binary/CQv3SetupDidoDeviceFilter.h"
#include "setup/binary/CQv3SetupFormula.h"
#include "setup/binary/CQv3SetupMdxMainBoardFilter.h"
#include "setup/binary/CQv3SetupModem.h"

using namespace sectiontest;

namespace {

TEST(CQv3SetupFormula, MembersDecode)
{
    CQv3SetupFormula formula;
    // A record is 8 bytes: the object index as a word, the operation in byte 2, the source type in
    // byte 3, then four operand bytes read as float or int. Here 00 00 C8 42 is 0x42C80000, the
    // IEEE float 100.0, and 0A is operation 10.
    const ByteVector constant = Hex("02 00 0A 01 00 00 C8 42");  // 100.0
    const ByteVector object = Hex("02 00 6C 00 FE FF FF FF");    // -2, operation 108
    const ByteVector illegal = Hex("03 00 15 02 07 00 00 00");   // operation 21
    MemoryFile file(Concat({constant, object, illegal}));
    ASSERT_TRUE(formula.readFromFile(file.get(), 3));
    ASSERT_EQ(formula.getMemberCount(), 3u);

    EXPECT_EQ(formula.getFormulaObjectIndex(0), 2);
    EXPECT_EQ(formula.getSourceType(0), 1);
    EXPECT_EQ(formula.getOperandValue_float(0), 100.0f);
    EXPECT_EQ(formula.getOperation(0), 10u);
    EXPECT_EQ(formula.getOperandValue_int(1), -2);
    EXPECT_EQ(formula.getOperation(1), 108u);
    EXPECT_EQ(formula.getSourceType(2), 2);
    EXPECT_EQ(formula.getOperandValue_int(2), 7);

    // Code 21 lies just past the range 10 to 20, so getOperation answers 0 and warns, while the
    // other getters above still decode the same record.
    kavex::test::LogCapture log("NErrorLogger");
    EXPECT_EQ(formula.getOperation(2), 0u);
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{"Warning: CQv3SetupFormula::getOperation illegal operation code"});

    // The third record goes back with its code 0x15 intact: the refusal happens in the getter and
    // does not alter the stored bytes.
    for (uint32_t i = 0; i < 3; ++i) {
        WrittenBytes out;
        const uint16_t sum = formula.writeToFile(out.get(), i);
        const ByteVector& expected = i == 0 ? constant : i == 1 ? object : illegal;
        EXPECT_EQ(out.Bytes(), expected);
        EXPECT_EQ(sum, WordSum(expected));
    }
}

TEST(CQv3SetupFormula, ValidOperationCodes)
{
    // Walks all values the operation byte can hold. Code 0 is legal yet gives the same answer as a
    // refused code, so the log tells them apart: 0 is silent, while 9 and 21 give 0 with a
    // warning.
    for (unsigned code = 0; code <= 255; ++code) {
        CQv3SetupFormula formula;
        MemoryFile file(Record(8, {{2, static_cast<uint8_t>(code)}}));
        ASSERT_TRUE(formula.readFromFile(file.get(), 1));
        const bool valid = code == 0 || (code >= 10 && code <= 20) || (code >= 100 && code <= 108);
        kavex::test::LogCapture log("NErrorLogger");
        EXPECT_EQ(formula.getOperation(0), valid ? code : 0u) << code;
        EXPECT_EQ(log.Messages().empty(), valid) << code;
    }
}

TEST(CQv3SetupFormula, MemberIndexBeyondTheRecordsWarns)
{
    CQv3SetupFormula formula;
    // 15 bytes hold one whole record and 7 bytes of a second. The read reports failure but keeps
    // the complete record, so index 1 is the first one out of range below.
    MemoryFile file(Concat({Record(8, {}), ByteVector(7, 0)}));
    EXPECT_FALSE(formula.readFromFile(file.get(), 2));
    ASSERT_EQ(formula.getMemberCount(), 1u);

    // Messages are compared as an ordered list, so these calls must stay in the order of the
    // expected texts.
    kavex::test::LogCapture log("NErrorLogger");
    EXPECT_EQ(formula.getFormulaObjectIndex(1), 0);
    EXPECT_EQ(formula.getOperandValue_int(1), 0);
    EXPECT_EQ(formula.getOperandValue_float(1), 0.0f);
    EXPECT_EQ(formula.getSourceType(1), 0);
    EXPECT_EQ(formula.getOperation(1), 0u);
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{
                  "Warning: CQv3SetupFormula::getFormulaObjectIndex memberIndex >= m_setupData.size()",
                  "Warning: CQv3SetupFormula::getOperandValue_int memberIndex >= m_setupData.size()",
                  "Warning: CQv3SetupFormula::getOperandValue_float memberIndex >= m_setupData.size()",
                  "Warning: CQv3SetupFormula::getSourceType memberIndex >= m_setupData.size()",
                  "Warning: CQv3SetupFormula::getOperation memberIndex >= m_setupData.size()",
              }));
}

// The null check is an ASSERT, which leaves this helper before the pointer is used; the calling
// test then carries on with its next statement. Comparing vectors shows all six values when one
// differs.
void ExpectDiFilter(const SDiFilterStruct* filter, std::vector<unsigned> values)
{
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ((std::vector<unsigned>{filter->getFilterValue1(), filter->getFilterValue2(),
                                     filter->getFilterValue3(), filter->getFilterValue4(),
                                     filter->getFilterValue5(), filter->getFilterValue6()}),
              values);
}

// A DIDO record for a link address byte, with input k's filter values
// k+1, 0x100+k, 0x200+k, k+2, k+3, 0x300+k and output k's pulse 1000+k.
ByteVector DidoRecord(uint8_t addressByte, uint8_t tag = 0)
{
    // The 212 bytes are a 4-byte head, 16 inputs of 12 bytes up to offset 196, four output words
    // up to offset 204, and 8 bytes left zero.
    ByteVector r(212, 0);
    r[0] = addressByte;
    for (unsigned k = 0; k < 16; ++k) {
        uint8_t* f = &r[4 + 12 * k];
        // Values 2, 3 and 6 are words with the low byte first, values 4 and 5 single bytes: for k
        // = 15, bytes 0F 01 give 0x10F. The tag shifts just value 1 and the pulses, which is
        // enough to tell two records for one address apart.
        f[0] = static_cast<uint8_t>(k + 1 + tag);
        f[2] = static_cast<uint8_t>(k);
        f[3] = 1;
        f[4] = static_cast<uint8_t>(k);
        f[5] = 2;
        f[6] = static_cast<uint8_t>(k + 2);
        f[7] = static_cast<uint8_t>(k + 3);
        f[8] = static_cast<uint8_t>(k);
        f[9] = 3;
    }
    for (unsigned k = 0; k < 4; ++k) {
        // Low byte first: 1003 is 0x03EB, stored as EB 03.
        r[196 + 2 * k] = static_cast<uint8_t>((1000 + k + tag) & 0xFF);
        r[197 + 2 * k] = static_cast<uint8_t>((1000 + k + tag) >> 8);
    }
    return r;
}

TEST(CQv3SetupDidoDeviceFilter, LookupByLinkAddressWithDefaults)
{
    CQv3SetupDidoDeviceFilter filters;
    const ByteVector first = DidoRecord(0x23);        // link address 3; bits 4-7 ignored
    const ByteVector second = DidoRecord(0x03, 100);  // same address: never used
    const ByteVector third = DidoRecord(0x05);
    MemoryFile file(Concat({first, second, third}));
    ASSERT_TRUE(filters.readFromFile(file.get(), 3));

    kavex::test::LogCapture log("NErrorLogger");
    // The first record for address 3 wins. The second would have given 101 as value 1 of input 0
    // and 1100 as the pulse of output 0.
    ExpectDiFilter(filters.getDiFilterStruct(3, 0), {1, 0x100, 0x200, 2, 3, 0x300});
    ExpectDiFilter(filters.getDiFilterStruct(3, 15), {16, 0x10F, 0x20F, 17, 18, 0x30F});
    ExpectDiFilter(filters.getDiFilterStruct(5, 2), {3, 0x102, 0x202, 4, 5, 0x302});
    EXPECT_EQ(filters.getDoPulseLength(3, 0), 1000);
    EXPECT_EQ(filters.getDoPulseLength(3, 3), 1003);
    EXPECT_TRUE(log.Messages().empty());

    const std::string diWarning =
        "Warning: CQv3SetupDidoDeviceFilter::getDiFilterStruct filter not found. Using default";
    const std::string doWarning =
        "Warning: CQv3SetupDidoDeviceFilter::getDoPulseLength filter not found. Using default";
    // Three different misses: 16 is one past the last input, address 4 has no record, and 0x23 is
    // not masked when used as a lookup key, although the first record's own address byte is 0x23.
    ExpectDiFilter(filters.getDiFilterStruct(3, 16), {5, 5, 50, 5, 5, 1});
    ExpectDiFilter(filters.getDiFilterStruct(4, 0), {5, 5, 50, 5, 5, 1});
    ExpectDiFilter(filters.getDiFilterStruct(0x23, 0), {5, 5, 50, 5, 5, 1});
    EXPECT_EQ(filters.getDoPulseLength(3, 4), 1500);
    EXPECT_EQ(filters.getDoPulseLength(7, 0), 1500);
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{diWarning, diWarning, diWarning, doWarning, doWarning}));

    // The output includes bits 4-7 of the first address byte and the second record, neither of
    // which affects a lookup.
    for (uint32_t i = 0; i < 3; ++i) {
        WrittenBytes out;
        const uint16_t sum = filters.writeToFile(out.get(), i);
        const ByteVector& expected = i == 0 ? first : i == 1 ? second : third;
        EXPECT_EQ(out.Bytes(), expected);
        EXPECT_EQ(sum, WordSum(expected));
    }

    // Without records every lookup gives the defaults.
    CQv3SetupDidoDeviceFilter none;
    ExpectDiFilter(none.getDiFilterStruct(0, 0), {5, 5, 50, 5, 5, 1});
    EXPECT_EQ(none.getDoPulseLength(0, 0), 1500);
}

TEST(CQv3SetupMdxMainBoardFilter, LookupsWithDefaults)
{
    // Two inputs of 12 bytes, 4 bytes for the output and six analog entries of 4 bytes make 24 + 4
    // + 24 = 52. The EE FF and AA bytes show up in none of the values looked up; the write at the
    // end checks that they are kept.
    ByteVector block = Concat({Hex("0A 00 14 00 1E 00 28 32 3C 00 00 00"),  // DI 0
                               Hex("01 00 02 00 03 00 04 05 06 00 00 00"),  // DI 1
                               Hex("D0 07 EE FF")});                        // DO 0 = 2000
    for (unsigned k = 0; k < 6; ++k) {
        block.push_back(static_cast<uint8_t>(100 + k));  // AI k: word 100+k, byte 10+k
        block.push_back(0);
        block.push_back(static_cast<uint8_t>(10 + k));
        block.push_back(0xAA);
    }
    ASSERT_EQ(block.size(), 52u);

    CQv3SetupMdxMainBoardFilter filter;
    // Before a block is read the lookups give the defaults.
    ExpectDiFilter(filter.getDiFilterStruct(1), {5, 5, 50, 5, 5, 1});
    EXPECT_EQ(filter.getDoPulseLength(0), 1500);
    EXPECT_EQ(filter.getAiFilterStruct(5)->getFilterValue2(), 500);

    // One byte short: the read fails and the pulse is still the default 1500, not the 2000 that
    // the image already holds in full.
    MemoryFile shortFile(ByteVector(block.begin(), block.end() - 1));
    EXPECT_FALSE(filter.readFromFile(shortFile.get()));
    EXPECT_EQ(filter.getDoPulseLength(0), 1500);

    MemoryFile file(block);
    ASSERT_TRUE(filter.readFromFile(file.get()));
    kavex::test::LogCapture log("NErrorLogger");
    ExpectDiFilter(filter.getDiFilterStruct(0), {10, 20, 30, 40, 50, 60});
    ExpectDiFilter(filter.getDiFilterStruct(1), {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(filter.getDoPulseLength(0), 2000);
    for (uint32_t k = 0; k < 6; ++k) {
        // Value 2 is the word at the start of the entry and value 1 the byte after it, so entry 5
        // reads 105 and 15.
        EXPECT_EQ(filter.getAiFilterStruct(k)->getFilterValue2(), 100 + k);
        EXPECT_EQ(filter.getAiFilterStruct(k)->getFilterValue1(), 10 + k);
    }
    EXPECT_TRUE(log.Messages().empty());

    // Indexes 2, 1 and 6 are the first ones past the two inputs, one output and six analog
    // entries. The analog default is fetched twice, once per value, hence two equal warnings.
    ExpectDiFilter(filter.getDiFilterStruct(2), {5, 5, 50, 5, 5, 1});
    EXPECT_EQ(filter.getDoPulseLength(1), 1500);
    EXPECT_EQ(filter.getAiFilterStruct(6)->getFilterValue2(), 500);
    EXPECT_EQ(filter.getAiFilterStruct(6)->getFilterValue1(), 2);
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{
                  "Warning: CQv3SetupMdxMainBoardFilter::getDiFilterStruct filter not found. Using default",
                  "Warning: CQv3SetupMdxMainBoardFilter::getDoPulseLength filter not found. Using default",
                  "Warning: CQv3SetupMdxMainBoardFilter::getAiFilterStruct filter not found. Using default",
                  "Warning: CQv3SetupMdxMainBoardFilter::getAiFilterStruct filter not found. Using default",
              }));

    WrittenBytes out;
    const uint16_t sum = filter.writeToFile(out.get());
    EXPECT_EQ(out.Bytes(), block);
    EXPECT_EQ(sum, WordSum(block));
}

TEST(CQv3SetupModem, WritesBackWhatItRead)
{
    ByteVector block(64);
    for (std::size_t i = 0; i < block.size(); ++i) {
        // The bytes fall from 0xFF to 0x42 in steps of 3 without repeats, so a swapped or shifted
        // byte fails the comparison.
        block[i] = static_cast<uint8_t>(0xFF - 3 * i);
    }
    CQv3SetupModem modem;
    // 63 bytes are one short of a block and must be refused; the same object then accepts the full
    // 64.
    MemoryFile shortFile(ByteVector(block.begin(), block.begin() + 63));
    EXPECT_FALSE(modem.readFromFile(shortFile.get()));
    MemoryFile file(block);
    ASSERT_TRUE(modem.readFromFile(file.get()));
    WrittenBytes out;
    const uint16_t sum = modem.writeToFile(out.get());
    EXPECT_EQ(out.Bytes(), block);
    EXPECT_EQ(sum, WordSum(block));
}

} // namespace
