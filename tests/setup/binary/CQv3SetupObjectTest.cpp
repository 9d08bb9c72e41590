/*
 * Loads 36-byte object records from memory and checks how the getters unpack them: kind and flags,
 * addresses, scaled and IEEE float values, coded subtypes, excluded ports and formula timing.
 * Bytes that a test does not set are zero, so a case names just the offsets it is about. The same
 * byte can serve several getters, each with its own reading of it. A getter given a bad index or
 * an unknown code answers a fixed fallback, and the exact warnings are compared in call order. The
 * last tests cover the round trip to bytes and the comments kept by object index.
 */
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "SectionBytes.h"
#include "setup/binary/CQv3SetupObject.h"

using namespace sectiontest;

namespace {

// Reads the records into objects.
void ReadObjects(CQv3SetupObject& objects, std::initializer_list<ByteVector> records)
{
    // The record count passed to the read comes from the list itself, so it matches the bytes
    // supplied. A failed ASSERT leaves this helper, not the calling test.
    const ByteVector bytes = Concat(records);
    MemoryFile file(bytes);
    ASSERT_TRUE(objects.readFromFile(file.get(), static_cast<uint32_t>(records.size())));
}

// Takes offset and value pairs for one object record; 36 bytes is the size the reader steps by.
ByteVector Object(std::initializer_list<std::pair<std::size_t, uint8_t>> set)
{
    return Record(36, set);
}

TEST(CQv3SetupObject, TypeAndInitialisationFlag)
{
    CQv3SetupObject objects;
    // Byte 0 holds two things: the top bit is the initialisation flag and the low seven bits are
    // the kind. 0xE6 is 0x80 + 102, so it reads as kind 102 with the flag set, while 0x80 is kind
    // 0 with the flag set.
    ReadObjects(objects, {Object({{0, 0x80}}), Object({{0, 0xE6}}), Object({{0, 101}}), Object({{0, 2}})});
    EXPECT_EQ(objects.getObjectCount(), 4u);
    EXPECT_EQ(objects.getObjectType(0), CQv3SetupObject::DIGITAL_INPUT);
    EXPECT_TRUE(objects.isInitWithoutFlags(0));
    EXPECT_EQ(objects.getObjectType(1), CQv3SetupObject::DIGITAL_OUTPUT_2);
    EXPECT_TRUE(objects.isInitWithoutFlags(1));
    EXPECT_EQ(objects.getObjectType(2), CQv3SetupObject::ANALOG_OUTPUT);
    EXPECT_FALSE(objects.isInitWithoutFlags(2));
    EXPECT_EQ(objects.getObjectType(3), CQv3SetupObject::COUNTER_INPUT);
}

TEST(CQv3SetupObject, AddressesAndDigitalFieldsDecode)
{
    CQv3SetupObject objects;
    ReadObjects(objects, {Object({{1, 0x11}, {3, 1}, {4, 0x56}, {5, 0x34}, {6, 0x12}, {7, 9}, {8, 0x10},
                                  {9, 0x27}, {10, 0x00}, {14, 200}, {15, 7}, {17, 0x01}, {18, 0x02},
                                  {19, 0x03}, {34, 0x21}, {35, 0x43}})});
    // Master, slave and status addresses are three bytes wide, low byte first: 56 34 12 gives
    // 0x123456, and 10 27 00 gives 0x2710 = 10000.
    EXPECT_EQ(objects.getMasterAddress(0), 0x123456u);
    EXPECT_EQ(objects.getMasterAddressIndex(0), 9);
    EXPECT_EQ(objects.getSlaveAddress(0), 10000u);
    EXPECT_TRUE(objects.isDigitalInvert(0));
    EXPECT_TRUE(objects.isLedBlinking(0));
    EXPECT_TRUE(objects.isDigitalInputForceFallback(0));
    EXPECT_EQ(objects.getValueA(0), 200);
    EXPECT_EQ(objects.getValueB(0), 7);
    EXPECT_EQ(objects.getStatusDoAddress(0), 0x030201u);
    // Bytes 34 and 35 have two readings: together they are the object address 0x4321, and apart
    // they are the alarm number 0x21 and the SPI address 0x43.
    EXPECT_EQ(objects.getObjectAddress(0), 0x4321);
    EXPECT_EQ(objects.getAlarmNumber(0), 0x21);
    EXPECT_EQ(objects.getSpiAddress(0), 0x43);
    EXPECT_EQ(objects.getSubType(0), 1);
}

TEST(CQv3SetupObject, InvertIsDefinedForDigitalKindsOnly)
{
    CQv3SetupObject objects;
    // Kinds 1, 100 and 102 in turn. The first two have the invert bit set in byte 1, so the
    // differing answers below come from the kind and not from the bit.
    ReadObjects(objects, {Object({{0, 1}, {1, 0x01}}), Object({{0, 100}, {1, 0x01}}),
                          Object({{0, 102}, {1, 0x00}})});
    kavex::test::LogCapture log("NErrorLogger");
    EXPECT_FALSE(objects.isDigitalInvert(0));
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{"Warning: CQv3SetupPort::isDigitalInvert object not digital"});
    // Kinds 100 and 102 answer from the bit without logging. The count of 1 at the end is still
    // the warning from the first object.
    EXPECT_TRUE(objects.isDigitalInvert(1));
    EXPECT_FALSE(objects.isDigitalInvert(2));
    EXPECT_EQ(log.Messages().size(), 1u);
}

TEST(CQv3SetupObject, AnalogValuesAndIeeeFloats)
{
    CQv3SetupObject objects;
    // raw max 100.0 (00 00 C8 42), raw min -1.0 (00 00 80 BF), scale max
    // 1000000.0 (00 24 74 49), scale min 0.5 (00 00 00 3F).
    ReadObjects(objects, {Object({{0, 1}, {11, 7}, {12, 150}, {14, 3}, {15, 250}, {16, 0x00}, {17, 0x00},
                                  {18, 0xC8}, {19, 0x42}, {20, 0x00}, {21, 0x00}, {22, 0x80}, {23, 0xBF},
                                  {24, 0x00}, {25, 0x24}, {26, 0x74}, {27, 0x49}, {28, 0x00}, {29, 0x00},
                                  {30, 0x00}, {31, 0x3F}})});
    // Byte 12 holds 150 and is read in two ways: as an analog deadband it counts hundredths,
    // giving 1.5, and as a counter deadband it is taken whole, giving 150. Byte 11 is also in
    // hundredths, so 7 gives 0.07. These comparisons allow for rounding in the scaling.
    EXPECT_FLOAT_EQ(objects.getAnalogInputDeadband(0), 1.5f);
    EXPECT_FLOAT_EQ(objects.getAnalogInputDeadband2(0), 0.07f);
    EXPECT_FLOAT_EQ(objects.getCounterInputDeadband(0), 150.0f);
    // The four floats are stored with the low byte first, at offsets 16, 20, 24 and 28. They are
    // copied bit patterns rather than computed values, so exact equality is right here.
    EXPECT_EQ(objects.getAnalogInputRawMax(0), 100.0f);
    EXPECT_EQ(objects.getAnalogInputRawMin(0), -1.0f);
    EXPECT_EQ(objects.getAnalogInputScaleMax(0), 1000000.0f);
    EXPECT_EQ(objects.getAnalogInputScaleMin(0), 0.5f);
    // Bytes 14 and 15 as floats. 250 has its top bit set, so a signed reading would give -6
    // instead.
    EXPECT_EQ(objects.getRawValueA(0), 3.0f);
    EXPECT_EQ(objects.getRawValueB(0), 250.0f);
}

TEST(CQv3SetupObject, CodedSubTypes)
{
    // The same two bytes feed all the getters below, and each row lists what every one of them
    // makes of the pair. The expected warnings are in the order in which the getters are called.
    const char* diUnknown = "Warning: CQv3SetupPort::getDigitalInputSlaveSubtype unknown type";
    const char* scaleUnknown = "Warning: CQv3SetupObject::getAnalogInputScaleMode unknown type";
    const char* aoUnknown = "Warning: CQv3SetupObject::getAnalogOutputSlaveSubtype unknown type";
    const struct {
        uint8_t byte2;
        uint8_t byte3;
        uint32_t diSlave, aiSlave, scaleMode;
        int32_t aiMaster;
        uint32_t aoSlave;
        bool masterDouble, select, clearLeds;
        std::vector<std::string> warnings;
    } cases[] = {
        {0, 0, 1, 0, 0, 0, 0, false, false, false, {}},
        {1, 1, 2, 1, 1, 1, 1, true, false, false, {}},
        {2, 2, 0, 2, 2, 2, 0, false, true, false, {diUnknown}},
        {0xF8, 0x04, 1, 0, 0, 4, 2, false, false, true, {scaleUnknown}},
        {3, 0x05, 0, 0, 0, 5, 2, true, false, true, {diUnknown, diUnknown, scaleUnknown, aoUnknown}},
        {0, 0x08, 1, 0, 0, 0, 0, false, false, false, {scaleUnknown}},
    };
    // A fresh object and a fresh log for each row keep the warnings of one row out of the next.
    // The trace adds both byte values to a failure message, which would otherwise not tell the
    // rows apart.
    for (const auto& c : cases) {
        SCOPED_TRACE("byte 2 = " + std::to_string(c.byte2) + ", byte 3 = " + std::to_string(c.byte3));
        CQv3SetupObject objects;
        ReadObjects(objects, {Object({{2, c.byte2}, {3, c.byte3}})});
        kavex::test::LogCapture log("NErrorLogger");
        // Just the low three bits of byte 2 count: 0xF8 reads like 0 and gives 1 without a
        // warning. Codes 2 and 3 are unknown here and give 0.
        EXPECT_EQ(objects.getDigitalInputSlaveSubtype(0), c.diSlave);
        EXPECT_EQ(objects.getAnalogInputSlaveSubtype(0), c.aiSlave);
        // Modes 0, 1 and 2 are accepted. In the last row byte 3 is 8, which is refused with a
        // warning and must not be cut down to 0, whereas the master subtype on the next line reads
        // that same byte as 0 in silence.
        EXPECT_EQ(objects.getAnalogInputScaleMode(0), c.scaleMode);
        EXPECT_EQ(objects.GetAnalogInputMasterSubType(0), c.aiMaster);
        // An answer of 2 has two meanings: in the fourth row it is a decoded subtype, and in the
        // fifth it is the fallback for an unknown code. Only the warning separates them.
        EXPECT_EQ(objects.getAnalogOutputSlaveSubtype(0), c.aoSlave);
        EXPECT_EQ(objects.isDigitalOutputMasterDouble(0), c.masterDouble);
        EXPECT_EQ(objects.isDigitalOutputSelectCommandEnabled(0), c.select);
        EXPECT_EQ(objects.IsMdxClearLeds(0), c.clearLeds);
        // False in all rows, unlike the master variant, which is true in the second and fifth.
        EXPECT_FALSE(objects.isDigitalOutputSlaveDouble(0));
        EXPECT_EQ(log.Messages(), c.warnings);
    }
}

TEST(CQv3SetupObject, SlavePortExclusion)
{
    // The word packs three 5-bit port numbers counted from 1, so number n excludes port index n -
    // 1. For example 0x0043 is 3 + (2 << 5), which excludes indexes 2 and 1. A field of 0 is
    // unused and excludes nothing, and a repeated number counts once.
    const struct {
        uint16_t word;
        std::vector<uint32_t> forbidden;  // among port indexes 0 to 254
    } cases[] = {
        {0x0000, {}},
        {0x0043, {1, 2}},        // fields 3, 2, 0
        {0x7FFF, {30}},          // fields 31, 31, 31
        {0x0421, {0}},           // fields 1, 1, 1
    };
    for (const auto& c : cases) {
        CQv3SetupObject objects;
        ReadObjects(objects, {Object({{32, static_cast<uint8_t>(c.word & 0xFF)},
                                      {33, static_cast<uint8_t>(c.word >> 8)}})});
        std::vector<uint32_t> forbidden;
        // The scan goes upwards, so the collected indexes come out sorted; the expected lists must
        // be sorted too. Going on to 254 also shows that a port beyond the 5-bit range is not
        // matched by its low bits, as index 32 would be with field 1.
        for (uint32_t port = 0; port <= 254; ++port) {
            if (objects.isPortForbidden(0, port)) {
                forbidden.push_back(port);
            }
        }
        EXPECT_EQ(forbidden, c.forbidden) << "word " << c.word;
        // The formula device's slave links use port index 65535.
        EXPECT_FALSE(objects.isPortForbidden(0, 65535)) << "word " << c.word;
    }

    CQv3SetupObject all;
    // 0x80 in byte 33 is bit 15 of the word, above the three fields. It excludes all tested ports
    // although the fields are empty, including index 65535, which the field lists above leave
    // allowed.
    ReadObjects(all, {Object({{33, 0x80}})});
    for (uint32_t port : {0u, 7u, 254u, 65535u}) {
        EXPECT_TRUE(all.isPortForbidden(0, port));
    }
}

TEST(CQv3SetupObject, FormulaTiming)
{
    // Byte 16 is the delay count. In the rows where byte 2 has bit 0x08 it counts minutes, so 3
    // gives 180000 ms; in the other two it counts tenths of a second, so 255 gives 25500 ms. The
    // first control is reported as disabled in the rows where bit 0x10 of byte 2 is clear.
    const struct {
        uint8_t byte1, byte2, byte16;
        uint32_t delayMs;
        int32_t executions;
        bool firstControlDisabled;
    } cases[] = {
        {0x00, 0x08, 3, 180000, 0, true},
        {0x20, 0x00, 3, 300, 1, true},
        {0x40, 0x10, 255, 25500, 5, false},
        {0x60, 0x18, 1, 60000, -1, false},
    };
    for (const auto& c : cases) {
        CQv3SetupObject objects;
        ReadObjects(objects, {Object({{1, c.byte1}, {2, c.byte2}, {16, c.byte16}})});
        EXPECT_EQ(objects.getFormulaDelayMs(0), c.delayMs);
        // The count is signed because one of its four codes answers -1; the others give 0, 1 and
        // 5.
        EXPECT_EQ(objects.getFormulaExecutionCount(0), c.executions);
        EXPECT_EQ(objects.isFormulaFirstControlDisabled(0), c.firstControlDisabled);
    }
}

TEST(CQv3SetupObject, GettersBeyondTheRecordsWarnAndAnswerTheirFallback)
{
    CQv3SetupObject objects;
    // Tests the first index past the end twice: index 0 with nothing loaded, then index 1 with one
    // record loaded. That record has nearly all bits of bytes 1 to 3 set, so a getter that fell
    // back on the last record would tend to give something other than its fallback.
    for (uint32_t bad : {0u, 1u}) {
        if (bad == 1) {
            ReadObjects(objects, {Object({{0, 0x80}, {1, 0x7F}, {2, 0xFF}, {3, 0xFF}})});
        }
        kavex::test::LogCapture log("NErrorLogger");
        // The getters run while this array is being initialised. A braced list is evaluated from
        // left to right, so the warnings are logged in row order and can be matched by position.
        // Casting to double lets bools, integers and floats share one column without losing a
        // value.
        const struct {
            const char* text;
            double value;
            double fallback;
        } cases[] = {
            {"Warning: CQv3SetupPort::getObjectType index >= m_setupData.size()",
             double(objects.getObjectType(bad)), 0},
            {"Warning: CQv3SetupPort::IsMdxClearLeds index >= m_setupData.size()",
             double(objects.IsMdxClearLeds(bad)), 0},
            {"Warning: CQv3SetupPort::getDigitalInputSlaveSubtype index >= m_setupData.size()",
             double(objects.getDigitalInputSlaveSubtype(bad)), 0},
            {"Warning: CQv3SetupPort::getAnalogInputSlaveSubtype index >= m_setupData.size()",
             double(objects.getAnalogInputSlaveSubtype(bad)), 0},
            {"Warning: CQv3SetupObject::getAnalogInputScaleMode index >= m_setupData.size()",
             double(objects.getAnalogInputScaleMode(bad)), 0},
            {"Warning: CQv3SetupObject::GetAnalogInputMasterSubType index >= m_setupData.size()",
             double(objects.GetAnalogInputMasterSubType(bad)), 0},
            {"Warning: CQv3SetupObject::getAnalogOutputSlaveSubtype index >= m_setupData.size()",
             double(objects.getAnalogOutputSlaveSubtype(bad)), 2},
            {"Warning: CQv3SetupObject::isDigitalOutputSlaveDouble index >= m_setupData.size()",
             double(objects.isDigitalOutputSlaveDouble(bad)), 0},
            {"Warning: CQv3SetupObject::isDigitalOutputMasterDouble index >= m_setupData.size()",
             double(objects.isDigitalOutputMasterDouble(bad)), 0},
            {"Warning: CQv3SetupObject::isDigitalOutputSelectCommandEnabled index >= m_setupData.size()",
             double(objects.isDigitalOutputSelectCommandEnabled(bad)), 1},
            {"Warning: CQv3SetupObject::getAnalogInputDeadband index >= m_setupData.size()",
             double(objects.getAnalogInputDeadband(bad)), 0},
            {"Warning: CQv3SetupObject::getAnalogInputDeadband index >= m_setupData.size()",
             double(objects.getAnalogInputDeadband2(bad)), 0},
            {"Warning: CQv3SetupObject::getCounterInputDeadband index >= m_setupData.size()",
             double(objects.getCounterInputDeadband(bad)), 0},
            {"Warning: CQv3SetupObject::getAnalogInputRawMin index >= m_setupData.size()",
             double(objects.getAnalogInputRawMin(bad)), 0},
            {"Warning: CQv3SetupObject::getAnalogInputRawMax index >= m_setupData.size()",
             double(objects.getAnalogInputRawMax(bad)), 0},
            {"Warning: CQv3SetupObject::getAnalogInputScaleMin index >= m_setupData.size()",
             double(objects.getAnalogInputScaleMin(bad)), 0},
            {"Warning: CQv3SetupObject::getAnalogInputScaleMax index >= m_setupData.size()",
             double(objects.getAnalogInputScaleMax(bad)), 0},
            {"Warning: CQv3SetupPort::isDigitalInvert index >= m_setupData.size()",
             double(objects.isDigitalInvert(bad)), 0},
            {"Warning: CQv3SetupPort::isDigitalInputForceFallback index >= m_setupData.size()",
             double(objects.isDigitalInputForceFallback(bad)), 0},
            {"Warning: CQv3SetupPort::isInitWithoutFlags index >= m_setupData.size()",
             double(objects.isInitWithoutFlags(bad)), 0},
            {"Warning: CQv3SetupPort::getAlarmNumber index >= m_setupData.size()",
             double(objects.getAlarmNumber(bad)), 0},
            {"Warning: CQv3SetupPort::getSpiAddress index >= m_setupData.size()",
             double(objects.getSpiAddress(bad)), 0},
            {"Warning: CQv3SetupPort::getMasterAddress index >= m_setupData.size()",
             double(objects.getMasterAddress(bad)), 0},
            {"Warning: CQv3SetupObject::getMasterAddressIndex index >= m_setupData.size()",
             double(objects.getMasterAddressIndex(bad)), 0},
            {"Warning: CQv3SetupPort::getSlaveAddress index >= m_setupData.size()",
             double(objects.getSlaveAddress(bad)), 0},
            {"Warning: CQv3SetupPort::isPortForbidden index >= m_setupData.size()",
             double(objects.isPortForbidden(bad, 0)), 1},
            {"Warning: CQv3SetupObject::getAnalogInputRawMax index >= m_setupData.size()",
             double(objects.getFormulaDelayMs(bad)), 0},
            {"Warning: CQv3SetupObject::getFormulaExecutionCount index >= m_setupData.size()",
             double(objects.getFormulaExecutionCount(bad)), 0},
            {"Warning: CQv3SetupObject::getValueA index >= m_setupData.size()",
             double(objects.getValueA(bad)), 0},
            {"Warning: CQv3SetupObject::getValueB index >= m_setupData.size()",
             double(objects.getValueB(bad)), 0},
            {"Warning: CQv3SetupObject::getRawValueA index >= m_setupData.size()",
             double(objects.getRawValueA(bad)), 0},
            {"Warning: CQv3SetupObject::getRawValueB index >= m_setupData.size()",
             double(objects.getRawValueB(bad)), 0},
            {"Warning: CQv3SetupObject::getSubType index >= m_setupData.size()",
             double(objects.getSubType(bad)), 0},
            {"Warning: CQv3SetupObject::isLedBlinking index >= m_setupData.size()",
             double(objects.isLedBlinking(bad)), 0},
            {"Warning: CQv3SetupObject::getStatusDoAddress index >= m_setupData.size()",
             double(objects.getStatusDoAddress(bad)), 0},
            {"Warning: CQv3SetupObject::getObjectAddress index >= m_setupData.size()",
             double(objects.getObjectAddress(bad)), 0},
        };
        const std::vector<std::string> messages = log.Messages();
        // Both arrays are indexed together below, so a getter that logs nothing or logs twice has
        // to stop the test here. Most fallbacks are 0; the exceptions are 2 for the analog output
        // subtype and 1 for the select command and for a forbidden port, so a port counts as
        // excluded when the object does not exist.
        ASSERT_EQ(messages.size(), std::size(cases));
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            EXPECT_EQ(messages[i], cases[i].text);
            EXPECT_EQ(cases[i].value, cases[i].fallback) << cases[i].text;
        }
        // This getter is kept out of the table because it answers its fallback, true, without
        // logging. The log is cleared first so that the check sees this call alone.
        log.Clear();
        EXPECT_TRUE(objects.isFormulaFirstControlDisabled(bad));
        EXPECT_TRUE(log.Messages().empty());
    }
}

TEST(CQv3SetupObject, ReadWriteAndComments)
{
    ByteVector a(36);
    ByteVector b(36);
    for (std::size_t i = 0; i < 36; ++i) {
        // Neither pattern repeats a value within its record: 7 * 35 = 245 still fits a byte, and
        // the other one falls from 0xFF to 0xDC.
        a[i] = static_cast<uint8_t>(i * 7);
        b[i] = static_cast<uint8_t>(0xFF - i);
    }
    CQv3SetupObject objects;
    // Two whole records and 35 bytes of a third. The read for three fails, but the two complete
    // ones stay loaded and can be written back unchanged.
    MemoryFile file(Concat({a, b, ByteVector(35, 1)}));
    EXPECT_FALSE(objects.readFromFile(file.get(), 3));
    ASSERT_EQ(objects.getObjectCount(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        WrittenBytes out;
        const uint16_t sum = objects.writeToFile(out.get(), i);
        EXPECT_EQ(out.Bytes(), i == 0 ? a : b);
        EXPECT_EQ(sum, WordSum(i == 0 ? a : b));
    }
    // An object without a comment reads as an empty text, so callers cannot tell a missing comment
    // from an empty one.
    EXPECT_EQ(objects.getComment(1), "");
    objects.setComment(1, "breaker closed");
    EXPECT_EQ(objects.getComment(1), "breaker closed");
}

// Comments set in any order, replaced and removed (an empty text) read back
// by their own index; an index without one reads empty.
TEST(CQv3SetupObject, CommentsSetInAnyOrderReadBackByIndex)
{
    // No records are loaded here, so a comment can be set and read for an index that has no object
    // behind it.
    CQv3SetupObject objects;
    objects.setComment(9, "nine");
    objects.setComment(2, "two");
    objects.setComment(5, "five");
    objects.setComment(2, "two again");
    objects.setComment(5, "");
    // Clearing an index that had no comment has no visible effect; it reads empty as before.
    objects.setComment(7, "");
    // Index 0 was not touched at all, 5 was set and then cleared, and 2 keeps the later of its two
    // texts. The neighbours around the cleared entry must still answer with their own text.
    const std::pair<uint32_t, const char*> expected[] = {{0, ""}, {2, "two again"}, {5, ""}, {7, ""}, {9, "nine"}};
    for (const auto& [index, text] : expected)
        EXPECT_EQ(objects.getComment(index), text) << index;
}

} // namespace
