/*
 * Checks the table that owns the setup objects and numbers them twice: by insertion over all
 * objects, and by index within their own kind. Objects enter either handed over as unique pointers
 * or built in place, and both ways share the same numbering. The tests read them back through the
 * getter of each kind and through the insertion index, and compare pointers, since links elsewhere
 * depend on an object staying where it is. They also pin down which errors are thrown, which are
 * only logged, and which constructor values the objects keep.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "setup/model/CSetupObjects.h"

namespace {

// The parameters do not matter to the tests that call this; they look at order, index and
// identity.
std::unique_ptr<CSetupObjectDigitalInput> Di()
{
    return std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0);
}

// The values differ from one another because the parameter test at the end reads them back, among
// them 0.5 and 0.25 as the two deadbands.
std::unique_ptr<CSetupObjectAnalogInput> Ai()
{
    return std::make_unique<CSetupObjectAnalogInput>(0.5f, -10.0f, 10.0f, false, 0, 0.0f, 0.0f, 0.25f);
}

TEST(CSetupObjects, IndexesRunPerKindAndInsertionIndexesInCreationOrder)
{
    CSetupObjects objects;
    // A braced list is evaluated from left to right, so the six calls run in the order written and
    // must answer 0 to 5.
    const uint32_t inserted[] = {objects.addObject(Di()), objects.addObject(Di()), objects.addObject(Di()),
                                 objects.addObject(Ai()), objects.addObject(Ai()), objects.addObject(Di())};
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(inserted[i], i);

    ASSERT_EQ(objects.getDigitalInputCount(), 4u);
    ASSERT_EQ(objects.getAnalogInputCount(), 2u);
    for (uint32_t n = 0; n < 4; ++n)
        EXPECT_EQ(objects.getDigitalInput(n)->getIndex(), n);
    for (uint32_t n = 0; n < 2; ++n)
        EXPECT_EQ(objects.getAnalogInput(n)->getIndex(), n);

    // Insertion index 5 is the fourth digital input: the two analog inputs at 3 and 4 do not count
    // within its kind, so its own index is 3.
    CSetupObjectBase* last = objects.getObjectByInsertionIndex(5);
    EXPECT_EQ(last, objects.getDigitalInput(3));
    EXPECT_EQ(last->getIndex(), 3u);
    EXPECT_EQ(objects.getObjectByInsertionIndex(3), objects.getAnalogInput(0));
}

// Adds one object of the kind, made in place or handed over, and answers it.
CSetupObjectBase* Add(CSetupObjects& objects, CSetupObjectBase::EObjectType kind, bool inPlace)
{
    // Used only for objects that are handed over; the in-place branches return before they reach
    // the code below the switch.
    std::unique_ptr<CSetupObjectBase> made;
    switch (kind) {
    case CSetupObjectBase::DIGITAL_INPUT:
        if (inPlace)
            return &objects.emplaceObject<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0);
        made = Di();
        break;
    case CSetupObjectBase::ANALOG_INPUT:
        if (inPlace)
            return &objects.emplaceObject<CSetupObjectAnalogInput>(0.5f, -10.0f, 10.0f, false, 0, 0.0f, 0.0f, 0.25f);
        made = Ai();
        break;
    case CSetupObjectBase::COUNTER_INPUT:
        if (inPlace)
            return &objects.emplaceObject<CSetupObjectCounterInput>(1.0f, 0.0f, 100.0f, false);
        made = std::make_unique<CSetupObjectCounterInput>(1.0f, 0.0f, 100.0f, false);
        break;
    case CSetupObjectBase::DIGITAL_OUTPUT:
        if (inPlace)
            return &objects.emplaceObject<CSetupObjectDigitalOutput>(false);
        made = std::make_unique<CSetupObjectDigitalOutput>(false);
        break;
    case CSetupObjectBase::ANALOG_OUTPUT:
        if (inPlace)
            return &objects.emplaceObject<CSetupObjectAnalogOutput>(0, 0.0f, 1.0f);
        made = std::make_unique<CSetupObjectAnalogOutput>(0, 0.0f, 1.0f);
        break;
    }
    // Taken before the move. The table then owns the object, and the pointer stays valid as long
    // as the table keeps it in place.
    CSetupObjectBase* raw = made.get();
    objects.addObject(std::move(made));
    return raw;
}

// Picks the getter that fits the kind, so a loop over mixed kinds can check each object through
// its own list.
CSetupObjectBase* KindObject(const CSetupObjects& objects, CSetupObjectBase::EObjectType kind, uint32_t n)
{
    switch (kind) {
    case CSetupObjectBase::DIGITAL_INPUT:
        return objects.getDigitalInput(n);
    case CSetupObjectBase::ANALOG_INPUT:
        return objects.getAnalogInput(n);
    case CSetupObjectBase::COUNTER_INPUT:
        return objects.getCounterInput(n);
    case CSetupObjectBase::DIGITAL_OUTPUT:
        return objects.getDigitalOutput(n);
    case CSetupObjectBase::ANALOG_OUTPUT:
        return objects.getAnalogOutput(n);
    }
    // Reached only with a value outside the five kinds. An index beyond the end does not come
    // here, because the getters throw.
    return nullptr;
}

TEST(CSetupObjects, ObjectsMadeInPlaceOrHandedOverKeepTheirOrderAndAddress)
{
    using K = CSetupObjectBase;
    // What the test knew at the moment of adding, to be compared again once the table is full.
    struct Added {
        CSetupObjectBase* object;
        K::EObjectType kind;
        uint32_t kindIndex;
    };
    // A kind may start with either path, run several of one path, and
    // interleave with the other kinds; the rest follows a scrambled pattern
    // long enough to fill many blocks of every kind's list.
    const std::vector<std::pair<K::EObjectType, bool>> opening = {
        {K::DIGITAL_INPUT, false}, {K::DIGITAL_INPUT, true},  {K::ANALOG_INPUT, true},
        {K::DIGITAL_INPUT, false}, {K::DIGITAL_INPUT, false}, {K::ANALOG_INPUT, false},
        {K::DIGITAL_INPUT, true},  {K::COUNTER_INPUT, true},  {K::DIGITAL_OUTPUT, false},
        {K::ANALOG_OUTPUT, true},  {K::DIGITAL_OUTPUT, true}, {K::DIGITAL_INPUT, true},
    };
    std::vector<std::pair<K::EObjectType, bool>> steps = opening;
    // The first expression runs through all five kinds with a shift every 11 steps. The second
    // takes two bits of a product that wraps around and picks the in-place way unless both are
    // zero, roughly three times in four. For i = 2 the kind is 14 % 5 = 4, and the bits give 1, so
    // the object is built in place.
    for (uint32_t i = 0; i < 5000; ++i)
        steps.emplace_back(static_cast<K::EObjectType>((i * 7 + i / 11) % 5), (i * 2654435761u >> 9) % 4 != 0);

    CSetupObjects objects;
    std::vector<Added> added;
    // One counter for each kind, indexed by the kind's value, so those values have to run from 0
    // to 4.
    uint32_t perKind[5] = {};
    // Stays empty unless the table rejects a kind, which would otherwise show only as a wrong
    // count.
    kavex::test::LogCapture capture("NErrorLogger");
    for (const auto& [kind, inPlace] : steps) {
        CSetupObjectBase* object = Add(objects, kind, inPlace);
        ASSERT_EQ(object->getType(), kind);
        // The counter gives its old value as the expected index and then moves on, so the first
        // object of a kind expects 0.
        added.push_back({object, kind, perKind[kind]++});
        ASSERT_EQ(object->getIndex(), added.back().kindIndex) << "given when added";
        ASSERT_EQ(objects.getObjectCount(), added.size());
    }
    EXPECT_TRUE(capture.Messages().empty());

    EXPECT_EQ(objects.getDigitalInputCount(), perKind[K::DIGITAL_INPUT]);
    EXPECT_EQ(objects.getAnalogInputCount(), perKind[K::ANALOG_INPUT]);
    EXPECT_EQ(objects.getCounterInputCount(), perKind[K::COUNTER_INPUT]);
    EXPECT_EQ(objects.getDigitalOutputCount(), perKind[K::DIGITAL_OUTPUT]);
    EXPECT_EQ(objects.getAnalogOutputCount(), perKind[K::ANALOG_OUTPUT]);
    // Repeats the checks after all additions: a list that moved its objects while growing would
    // pass the checks above and fail here.
    for (uint32_t i = 0; i < added.size(); ++i) {
        const Added& a = added[i];
        ASSERT_EQ(objects.getObjectByInsertionIndex(i), a.object) << i;
        ASSERT_EQ(KindObject(objects, a.kind, a.kindIndex), a.object) << i;
        ASSERT_EQ(a.object->getIndex(), a.kindIndex) << i;
    }
}

TEST(CSetupObjects, EveryListNumbersItsObjectsFromZero)
{
    {
        // This table is gone before the next one starts. Were the numbering shared between tables,
        // the object below would get index 3.
        CSetupObjects first;
        first.addObject(Di());
        first.addObject(Di());
        first.addObject(Di());
    }
    CSetupObjects second;
    second.addObject(Di());
    EXPECT_EQ(second.getDigitalInput(0)->getIndex(), 0u);
}

TEST(CSetupObjects, GettersBeyondTheEndThrowTheirText)
{
    // With a single digital input, index 1 is one past the end for that kind, and the other four
    // lists are empty, so 0 is already too far.
    CSetupObjects objects;
    objects.addObject(Di());
    struct Case {
        std::function<void()> call;
        std::string text;
    } cases[] = {
        {[&] { objects.getDigitalInput(1); }, "CSetupObjects::getDigitalInput()"},
        {[&] { objects.getAnalogInput(0); }, "CSetupObjects::getAnalogInput()"},
        {[&] { objects.getCounterInput(0); }, "CSetupObjects::getCounterInput()"},
        {[&] { objects.getDigitalOutput(0); }, "CSetupObjects::getDigitalOutput()"},
        {[&] { objects.getAnalogOutput(0); }, "CSetupObjects::getAnalogOutput()"},
    };
    kavex::test::LogCapture capture("NErrorLogger");
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.text << ": no exception";
        } catch (const std::logic_error&) {
            ADD_FAILURE() << c.text << ": a logic error, not a runtime error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.text);
        }
    }
    // The lookup by insertion index reports the same kind of mistake as a std::logic_error, so
    // callers cannot handle it together with the getters above by catching std::runtime_error.
    try {
        objects.getObjectByInsertionIndex(1);
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "CSetupObjects::getObjectByInsertionIndex()");
    }
    // The errors are reported by exception alone; nothing is logged as well.
    EXPECT_TRUE(capture.Messages().empty());
}

TEST(CSetupObjects, AnObjectOfNoKnownKindIsWarnedAboutButStillOwnedAndCounted)
{
    struct Stranger : CSetupObjectBase {
        // The flag lives outside the object, so it can be read after the table has destroyed it.
        explicit Stranger(bool& destroyed) : CSetupObjectBase(false), m_destroyed(destroyed) {}
        ~Stranger() override { m_destroyed = true; }
        EObjectType getType() const override { return static_cast<EObjectType>(7); }
        bool& m_destroyed;
    };
    // A class that claims a kind it is not joins no list either.
    struct Impostor : CSetupObjectBase {
        // Reports DIGITAL_INPUT without deriving from that class. Were its word taken for it, the
        // digital input getter would answer an object of the wrong type.
        Impostor() : CSetupObjectBase(false) {}
        EObjectType getType() const override { return DIGITAL_INPUT; }
    };

    // Declared outside the block, so it outlives the table that sets it through the destructor.
    bool destroyed = false;
    {
        CSetupObjects objects;
        kavex::test::LogCapture capture("NErrorLogger");
        objects.addObject(Di());
        // The object is warned about but still gets the next insertion index, so the indexes
        // answered for later objects stay in step with the order of adding.
        EXPECT_EQ(objects.addObject(std::make_unique<Stranger>(destroyed)), 1u);
        EXPECT_EQ(objects.addObject(std::make_unique<Impostor>()), 2u);
        EXPECT_EQ(objects.addObject(Di()), 3u);
        EXPECT_EQ(capture.Messages(), (std::vector<std::string>{"Warning: CSetupObjects::addObject invalid type",
                                                                "Warning: CSetupObjects::addObject invalid type"}));
        // Neither of the odd objects uses up an index within the kind: the second real digital
        // input has insertion index 3 but index 1.
        EXPECT_EQ(objects.getDigitalInputCount(), 2u);
        EXPECT_EQ(objects.getDigitalInput(1)->getIndex(), 1u);
        EXPECT_EQ(objects.getObjectCount(), 4u);
    }
    EXPECT_TRUE(destroyed);
}

TEST(CSetupObjects, KindsKeepTheirParameters)
{
    CSetupObjects objects;
    // Neighbouring arguments get different values where their type allows it, so that mixed-up
    // parameters are noticed.
    objects.addObject(std::make_unique<CSetupObjectDigitalInput>(true, true, 1, 4, 0x1FF, true, 11, 12));
    objects.addObject(Ai());
    objects.addObject(std::make_unique<CSetupObjectCounterInput>(2.0f, 0.0f, 65535.0f, true));
    objects.addObject(std::make_unique<CSetupObjectDigitalOutput>(true));
    objects.addObject(std::make_unique<CSetupObjectAnalogOutput>(3, -1.0f, 1.0f));

    const CSetupObjectDigitalInput* di = objects.getDigitalInput(0);
    EXPECT_EQ(di->getType(), CSetupObjectBase::DIGITAL_INPUT);
    EXPECT_TRUE(di->isInverted());
    EXPECT_TRUE(di->isForceFallback());
    EXPECT_EQ(di->getSlaveSubType(), 1);
    EXPECT_EQ(di->getAlarmNumber(), 4);
    EXPECT_EQ(di->getIndicatorId(), 0xFF) << "the low 8 bits of 0x1FF";
    EXPECT_TRUE(di->isInitWithoutFlags());
    EXPECT_FALSE(di->isLedBlinking());

    const CSetupObjectAnalogInput* ai = objects.getAnalogInput(0);
    EXPECT_EQ(ai->getType(), CSetupObjectBase::ANALOG_INPUT);
    EXPECT_FLOAT_EQ(ai->getDeadband(), 0.5f);
    EXPECT_FLOAT_EQ(ai->getDeadband2(), 0.25f);
    EXPECT_FLOAT_EQ(ai->getScaleMin(), -10.0f);
    EXPECT_FLOAT_EQ(ai->getScaleMax(), 10.0f);

    const CSetupObjectCounterInput* cn = objects.getCounterInput(0);
    EXPECT_EQ(cn->getType(), CSetupObjectBase::COUNTER_INPUT);
    EXPECT_FLOAT_EQ(cn->getDeadband(), 2.0f);
    EXPECT_FLOAT_EQ(cn->getRawMax(), 65535.0f);
    EXPECT_TRUE(cn->isInitWithoutFlags());

    // Not const, unlike the others, because the status input is set through it further down.
    CSetupObjectDigitalOutput* output = objects.getDigitalOutput(0);
    EXPECT_EQ(output->getType(), CSetupObjectBase::DIGITAL_OUTPUT);
    EXPECT_TRUE(output->isInverted());
    EXPECT_FALSE(output->hasStatusDi());
    // Without a status input the index reads 0, which is also the index of a real digital input,
    // so hasStatusDi has to be asked first.
    EXPECT_EQ(output->getStatusDiIndex(), 0u);
    EXPECT_FALSE(output->isInitWithoutFlags());
    output->setStatusDi(true, di->getIndex());
    EXPECT_TRUE(output->hasStatusDi());

    const CSetupObjectAnalogOutput* ao = objects.getAnalogOutput(0);
    EXPECT_EQ(ao->getType(), CSetupObjectBase::ANALOG_OUTPUT);
    EXPECT_EQ(ao->getSlaveSubType(), 3);
    EXPECT_FLOAT_EQ(ao->getScaleMin(), -1.0f);
    EXPECT_FALSE(ao->isInitWithoutFlags());

    // Insertion index 4 is the analog output, added fifth. The values are written through the base
    // pointer and read through the typed one, which shows that both name the same object.
    objects.getObjectByInsertionIndex(4)->setObjectAddress(0xFFFF);
    // A negative sub-type must come back with its sign.
    objects.getObjectByInsertionIndex(4)->setSubType(-2);
    EXPECT_EQ(ao->getObjectAddress(), 0xFFFFu);
    EXPECT_EQ(ao->getSubType(), -2);
}

} // namespace
