// The record sections write only the records they hold: an index past the
// last one writes nothing, answers 0 and logs the section's own warning.
#include <gtest/gtest.h>

#include <functional>

#include "LogCapture.h"
#include "SectionBytes.h"
#include "setup/binary/CQv3SetupDidoDeviceFilter.h"
#include "setup/binary/CQv3SetupFormula.h"
#include "setup/binary/CQv3SetupObject.h"
#include "setup/binary/CQv3SetupSubdevice.h"

using namespace sectiontest;

namespace {

// Runs one scenario over four record sections through a table of lambdas, so each section passes
// the same checks. A read that breaks off in the third record fills the section. Index 1 must then
// come back byte for byte with its word sum, and index 2, the first without a record, must write
// nothing. The lambdas hold references to the section objects, so the section that was read is
// also the one written.
TEST(RecordSections, WriteOfAnIndexWithoutARecordWritesNothingAndWarns)
{
    CQv3SetupFormula formula;
    CQv3SetupObject objects;
    CQv3SetupSubdevice devices;
    CQv3SetupDidoDeviceFilter filters;
    struct Case {
        const char* section;
        std::size_t recordSize;
        std::function<bool(FILE*, uint32_t)> read;
        std::function<uint16_t(FILE*, uint32_t)> write;
        const char* warning;
    };
    const Case cases[] = {
        {"formula", 8, [&](FILE* f, uint32_t n) { return formula.readFromFile(f, n); },
         [&](FILE* f, uint32_t i) { return formula.writeToFile(f, i); },
         "Warning: CQv3SetupFormula::writeToFile memberIndex >= m_setupData.size()"},
        {"object", 36, [&](FILE* f, uint32_t n) { return objects.readFromFile(f, n); },
         [&](FILE* f, uint32_t i) { return objects.writeToFile(f, i); },
         "Warning: CQv3SetupObject::writeToFile index >= m_setupData.size()"},
        {"subdevice", 20, [&](FILE* f, uint32_t n) { return devices.readFromFile(f, n); },
         [&](FILE* f, uint32_t i) { return devices.writeToFile(f, i); },
         "Warning: CQv3SetupSubdevice::writeToFile index >= m_setupData.size()"},
        {"DIDO filter", 212, [&](FILE* f, uint32_t n) { return filters.readFromFile(f, n); },
         [&](FILE* f, uint32_t i) { return filters.writeToFile(f, i); },
         "Warning: CQv3SetupDidoDeviceFilter::writeToFile index >= m_setupData.size()"},
    };
    for (const Case& c : cases) {
        // Two records and a short third: the read fails on the third and
        // keeps the two.
        ByteVector bytes;
        // For the 8-byte formula record this makes 3 * 8 - 1 = 23 bytes, two whole records and
        // seven bytes of a third. The step of 7 makes neighbouring records differ, so writing
        // record 0 in place of record 1 would show.
        for (std::size_t i = 0; i < 3 * c.recordSize - 1; ++i)
            bytes.push_back(static_cast<uint8_t>(i * 7 + 1));
        MemoryFile file(bytes);
        EXPECT_FALSE(c.read(file.get(), 3)) << c.section;

        WrittenBytes second;
        const uint16_t sum = c.write(second.get(), 1);
        const ByteVector expected(bytes.begin() + static_cast<long>(c.recordSize),
                                  bytes.begin() + static_cast<long>(2 * c.recordSize));
        EXPECT_EQ(second.Bytes(), expected) << c.section;
        EXPECT_EQ(sum, WordSum(expected)) << c.section;

        // The capture is created after the failed read and the good write, so the exact comparison
        // below concerns only the write of index 2.
        kavex::test::LogCapture log("NErrorLogger");
        WrittenBytes none;
        EXPECT_EQ(c.write(none.get(), 2), 0) << c.section;
        EXPECT_TRUE(none.Bytes().empty()) << c.section;
        EXPECT_EQ(log.Messages(), std::vector<std::string>{c.warning}) << c.section;
    }
}

} // namespace
