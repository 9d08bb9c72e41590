// The object tables: searches by address and id, reads by position with
// their fallbacks, and the engine's five tables.
#include <gtest/gtest.h>

#include <vector>

#include "LogCapture.h"
#include "iec/CConfigurationTable.h"

namespace {

using kavex::test::LogCapture;

TEST(CConfigurationTable, SearchesByAddressAndById)
{
    LogCapture log("NErrorLogger");
    CConfigurationTable<SIecDiObject> t;
    EXPECT_EQ(-1, t.searchObjectByAddress(1));
    EXPECT_EQ(-1, t.searchObjectById(1));
    EXPECT_EQ(0u, t.getNumberOfObjects());
    t.addObject(7, 30, {1});
    t.addObject(8, 10, {2});
    t.addObject(9, 20, {0});
    t.addObject(10, 0x80000000u, {0});
    EXPECT_EQ(2, t.searchObjectByAddress(20));
    EXPECT_EQ(-1, t.searchObjectByAddress(15));
    EXPECT_EQ(-1, t.searchObjectByAddress(40));
    EXPECT_EQ(3, t.searchObjectByAddress(0x80000000u));
    EXPECT_EQ(0, t.searchObjectById(7));
    EXPECT_EQ(-1, t.searchObjectById(30));
    EXPECT_TRUE(log.Lines().empty());
}

// A search by id or by address answers the first record added with it, and
// a record reads back its own id, whatever the keys look like: each
// record's position, dense, in order or not, repeated, one far beyond the
// rest (which the table must survive, its lookup rebuilt), and dense again
// once the records outnumber it.
TEST(CConfigurationTable, SearchesFindTheFirstRecordWithTheIdOrAddress)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> ids;
    };
    std::vector<uint32_t> manyAfterAFarOne{1u << 30, 5000};
    for (uint32_t i = 0; i < 3000; ++i)
        manyAfterAFarOne.push_back(i % 2000);
    std::vector<uint32_t> farFirstThenDense{6000};
    for (uint32_t i = 0; i < 2100; ++i)
        farFirstThenDense.push_back(i);
    const Case cases[] = {
        {"positions", {0, 1, 2, 3, 4, 5}},
        {"positions, then one out of place, then positions again", {0, 1, 2, 3, 2, 5, 6}},
        {"the first one out of place", {1, 1, 2, 3}},
        {"the last one out of place", {0, 1, 2, 3, 7}},
        {"ascending with repeats, then a step back", {1, 3, 3, 8, 2, 9, 3}},
        {"dense", {1, 0, 2, 3, 5, 4}},
        {"repeated", {4, 2, 4, 2, 9, 0}},
        {"far", {3, 0xFFFFFFFFu, 1, 7}},
        {"repeated, then far, then repeated again", {4, 2, 4, 2, 9, 0, 1u << 30, 2, 4, 0}},
        {"many after a far one", manyAfterAFarOne},
        {"far first, then dense", farFirstThenDense},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CConfigurationTable<SIecDiObject> t;
        for (uint32_t position = 0; position < c.ids.size(); ++position) {
            t.addObject(c.ids[position], c.ids[position], {});
            // Every id added so far, and ids never added, at every size.
            for (uint32_t id : {c.ids[position], c.ids[position] + 1, c.ids[0], 2u, 4999u, 6000u}) {
                int32_t first = -1;
                for (uint32_t p = 0; p <= position && first < 0; ++p)
                    if (c.ids[p] == id)
                        first = static_cast<int32_t>(p);
                ASSERT_EQ(first, t.searchObjectById(id)) << "id " << id << " after " << position + 1 << " records";
                ASSERT_EQ(first, t.searchObjectByAddress(id))
                    << "address " << id << " after " << position + 1 << " records";
            }
            // Each record reads back its own id and address (the ids are
            // kept apart once they stop being the positions).
            for (uint32_t p = 0; p <= position; p += (p < 8 || position - p < 8) ? 1 : 97) {
                ASSERT_EQ(c.ids[p], t.getObjectId(p)) << "position " << p << " after " << position + 1 << " records";
                ASSERT_EQ(c.ids[p], t.getObjectAddress(p)) << "position " << p;
            }
        }
    }
}

TEST(CConfigurationTable, ReadsByPositionFallBackToTheFirstRecord)
{
    LogCapture log("NErrorLogger");
    CConfigurationTable<SIecAoObject> empty;
    EXPECT_EQ(0u, empty.getObjectId(0));  // nothing to read: a zero answer
    SIecAoObject conf{5};
    empty.getObjectConf(3, &conf);
    EXPECT_EQ(0u, conf.reserved);

    CConfigurationTable<SIecDoObject> t;
    SIecDoObject d;
    d.octets[1] = 45;
    t.addObject(1, 100, d);
    t.addObject(2, 200, SIecDoObject());
    log.Clear();
    EXPECT_EQ(1u, t.getObjectId(2));
    EXPECT_TRUE(log.Contains("Warning: CConfigurationTable<SData>::getObjectId index>= objects.size()"));
    d.octets[1] = 46;
    t.reconfigureObject(1, d);
    SIecDoObject back;
    t.getObjectConf(1, &back);
    EXPECT_EQ(46, back.octets[1]);
    EXPECT_EQ(1, t.searchObjectByAddress(200));
    EXPECT_EQ(1, t.searchObjectById(2));
}

TEST(CConfigurationEngine, CountsEveryKind)
{
    CConfigurationEngine e;
    for (uint32_t i = 0; i < 3; ++i)
        e.addDiObject(i, 10 + i, SIecDiObject());
    e.addAiObject(0, 1, SIecAiObject{0, 100, 0});
    e.addAiObject(1, 2, SIecAiObject());
    e.addDoObject(0, 5, SIecDoObject());
    EXPECT_EQ(6u, e.getNumberOfObjects());
    EXPECT_EQ(1, e.searchAiObjectByAddress(2));
    SIecAiObject ai;
    e.getAiObjectConf(0, &ai);
    EXPECT_FLOAT_EQ(100.0f, ai.maximum);
}

} // namespace
