/*
 * Checks the setup model's protocol blocks and the list of clear-LED commands with its callback.
 * The block tests build an Objects where they need real setup objects, hand its pointers to a
 * block and read them back by type, text or position. The callback tests use a ClearLedsCommands
 * of their own, while the test of the command list works on the process-wide one and so has to
 * empty it first. The last test runs a callback on a second thread and steers it through a mutex,
 * a condition variable and two flags.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "setup/model/CSetupDidoModule.h"
#include "setup/model/CSetupMainModule.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/CSetupStatusDi.h"
#include "setup/model/Iec61850Configuration.h"
#include "setup/model/ClearLedsCommands.h"
#include "setup/model/VirtualDeviceObjectSetup.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace module_blocks_test {

namespace {

// The list receives ownership of the three objects; di, output and ai are plain pointers into it,
// usable only while this struct lives.
struct Objects {
    CSetupObjects list;
    CSetupObjectBase* di;
    CSetupObjectBase* output;
    CSetupObjectBase* ai;
    Objects()
    {
        list.addObject(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0));
        list.addObject(std::make_unique<CSetupObjectDigitalOutput>(false));
        list.addObject(std::make_unique<CSetupObjectAnalogInput>(1.5f, 0.0f, 1.0f, false, 0, 0.0f, 0.0f, 0.0f));
        // Insertion indexes follow the order of the addObject calls above, so reordering those
        // calls means changing these numbers.
        di = list.getObjectByInsertionIndex(0);
        output = list.getObjectByInsertionIndex(1);
        ai = list.getObjectByInsertionIndex(2);
    }
};

TEST(CSetupStatusDi, IsFoundByItsCodeAndNamesItsDi)
{
    Objects objects;
    CSetupProtocol protocol(CSetupProtocol::IEC101_UB_MASTER, 1, true, 0);
    // The block moves into the protocol, so the returned pointer is what the test compares with
    // the lookup by type.
    auto* status = protocol.addSetup(std::make_unique<CSetupStatusDi>(objects.di));
    EXPECT_EQ(protocol.getSetupByType(CSetupProtocolConfBase::StatusDi), status);
    EXPECT_EQ(getSetup<CSetupStatusDi>(protocol).getStatusObject(), objects.di);
}

// The IEC 61850 block maps configuration texts to objects in text order; a
// text given twice keeps its first object.
TEST(Iec61850Configuration, MapsTextsToObjectsOncePerText)
{
    Objects objects;
    CSetupProtocol protocol(CSetupProtocol::IEC104_SLAVE, 1, false, 0);
    auto* block = protocol.addSetup(std::make_unique<Iec61850Configuration>(true));
    EXPECT_EQ(protocol.getSetupByType(CSetupProtocolConfBase::Iec61850Conf), block);
    // Pins the type's numeric value, which the comparison by enumerator above would not notice
    // changing.
    EXPECT_EQ(block->getType(), 10u);
    EXPECT_TRUE(block->getFlag());
    EXPECT_FALSE(Iec61850Configuration(false).getFlag());

    EXPECT_TRUE(block->addObject("LD0/GGIO1.Ind2.stVal", objects.di));
    EXPECT_TRUE(block->addObject("LD0/GGIO1.AnIn1.mag", objects.ai));
    EXPECT_TRUE(block->addObject("", objects.output));
    EXPECT_FALSE(block->addObject("LD0/GGIO1.Ind2.stVal", objects.ai));
    // Four calls but three entries: the refused one adds nothing, and the empty text counts as a
    // key like the others.
    EXPECT_EQ(block->size(), 3u);
    EXPECT_EQ(block->findObject("LD0/GGIO1.Ind2.stVal"), objects.di);
    EXPECT_EQ(block->findObject("LD0/GGIO1.Ind9.stVal"), nullptr);

    std::vector<std::string> texts;
    for (const auto& entry : *block)
        texts.push_back(entry.first);
    // The order is that of the texts, not of the calls: the empty one comes first, and the other
    // two part at 'A' against 'I' after "LD0/GGIO1.".
    EXPECT_EQ(texts, (std::vector<std::string>{"", "LD0/GGIO1.AnIn1.mag", "LD0/GGIO1.Ind2.stVal"}));
}

TEST(CSetupDidoModule, KeepsItsEntriesInOrderAsCopies)
{
    Objects objects;
    CSetupDidoModule module(true);
    module.addDigitalInput(objects.di, 1, 2, 3, 4, 5, 6);
    // The same object again, with other filters: it becomes a second entry and does not replace
    // the first.
    module.addDigitalInput(objects.di, 7, 8, 9, 10, 11, 12);
    module.addDigitalOutput(objects.output, 250);

    EXPECT_EQ(module.getType(), CSetupProtocolConfBase::DidoModule);
    EXPECT_TRUE(module.isAlternateModuleType());
    EXPECT_EQ(module.getDigitalInputCount(), 2);
    EXPECT_EQ(module.getDigitalOutputCount(), 1);
    CSetupDidoModule::SDigitalInput second = module.getDigitalInput(1);
    EXPECT_EQ(second.object, objects.di);
    const uint32_t expected[] = {7, 8, 9, 10, 11, 12};
    const uint32_t got[] = {second.filter1, second.filter2, second.filter3,
                            second.filter4, second.filter5, second.filter6};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(got[i], expected[i]);
    second.filter1 = 99;
    EXPECT_EQ(module.getDigitalInput(1).filter1, 7u) << "the getter hands out a copy";
    EXPECT_EQ(module.getDigitalOutput(0).pulseLength, 250u);
}

TEST(CSetupDidoModule, CountsAreTruncatedTo16Bits)
{
    CSetupDidoModule module(false);
    // 0x10001 is 65537 entries, and 65537 modulo 65536 leaves the count of 1 expected below. The
    // entries need no real object, so null is passed.
    for (int i = 0; i < 0x10001; ++i)
        module.addDigitalOutput(nullptr, 0);
    EXPECT_EQ(module.getDigitalOutputCount(), 1);
}

TEST(CSetupMainModule, KeepsDigitalAndAnalogEntries)
{
    Objects objects;
    CSetupMainModule module(false);
    module.addDigitalInput(objects.di, 1, 2, 3, 4, 5, 6);
    module.addDigitalOutput(objects.output, 100);
    // Each value differs from the others, so two swapped arguments would show up in the checks of
    // the fields below.
    module.addAnalogInput(objects.ai, 2, 3.0f, 1.5f, 0x1234);

    EXPECT_EQ(module.getType(), CSetupProtocolConfBase::MainModule);
    EXPECT_FALSE(module.isAlternateModuleType());
    EXPECT_EQ(module.getDigitalInputCount(), 1);
    EXPECT_EQ(module.getDigitalOutputCount(), 1);
    EXPECT_EQ(module.getAnalogInputCount(), 1);
    EXPECT_EQ(module.getDigitalInput(0).filter6, 6u);
    EXPECT_EQ(module.getDigitalOutput(0).object, objects.output);
    CSetupMainModule::SAnalogInput ai = module.getAnalogInput(0);
    EXPECT_EQ(ai.object, objects.ai);
    EXPECT_EQ(ai.scaleMode, 2u);
    EXPECT_FLOAT_EQ(ai.filterValue, 3.0f);
    EXPECT_FLOAT_EQ(ai.deadband, 1.5f);
    EXPECT_EQ(ai.filterWord, 0x1234u);
}

TEST(VirtualDeviceObjectSetup, EntriesStartWithStateWord0xFFFFAndValueZero)
{
    VirtualDeviceObjectSetup setup;
    setup.addDigitalInput(3, 9, false, 2000, 0);
    setup.addAnalogInput(4, 10, false, 2000, 0);
    setup.addAnalogInput(5, 11, true, 1, 2);

    EXPECT_EQ(setup.getType(), CSetupProtocolConfBase::VirtualDeviceObjects);
    std::vector<uint32_t> diIndexes, aiIndexes;
    // An empty range would skip the checks in this loop; the comparison of diIndexes after it
    // rules that out.
    for (auto entry = setup.digitalInputsBegin(); entry != setup.digitalInputsEnd(); ++entry) {
        diIndexes.push_back(VirtualDeviceObjectSetup::getObjectIndex(*entry));
        EXPECT_EQ(entry->stateWord, 0xFFFFu);
        EXPECT_EQ(entry->value, 0.0f);
        EXPECT_EQ(entry->sourceIndex, 9u);
        EXPECT_EQ(entry->valueA, 2000u);
    }
    for (auto entry = setup.analogInputsBegin(); entry != setup.analogInputsEnd(); ++entry)
        aiIndexes.push_back(VirtualDeviceObjectSetup::getObjectIndex(*entry));
    EXPECT_EQ(diIndexes, std::vector<uint32_t>{3});
    EXPECT_EQ(aiIndexes, (std::vector<uint32_t>{4, 5}));
}

TEST(ClearLedsCommands, KeepsDuplicatesAndAnswersContains)
{
    // Two calls must give the same instance, otherwise commands added through one reference would
    // be missing from the other.
    ClearLedsCommands& commands = getClearLedsCommands();
    EXPECT_EQ(&commands, &getClearLedsCommands());
    commands.clear();  // the list is process-wide
    EXPECT_FALSE(commands.contains(0x5EED));
    commands.add(0x5EED);
    commands.add(0x5EED);
    EXPECT_TRUE(commands.contains(0x5EED));
    EXPECT_FALSE(commands.contains(0x5EEE));
}

struct Led {
    int clears = 0;
    void Clear() { ++clears; }
};

TEST(ClearLedsCommands, RunsOnlyTheLatestCallback)
{
    ClearLedsCommands commands;
    commands.invokeCallback();  // nothing set: nothing happens

    Led first, second;
    // The counters are read from first and second themselves, so the callback has to act on the
    // object pointed to and both must outlive the calls.
    commands.setCallback(&first, &Led::Clear);
    commands.invokeCallback();
    commands.setCallback(&second, &Led::Clear);
    commands.invokeCallback();
    commands.invokeCallback();
    // Three runs in all: one before the replacement reaches first, the two after it reach second.
    EXPECT_EQ(first.clears, 1);
    EXPECT_EQ(second.clears, 2);
}

// A callback that another thread is running is not deleted under it when the
// callback is replaced; it goes once that run has returned.
TEST(ClearLedsCommands, AReplacedCallbackLivesUntilItsRunningCallReturns)
{
    // A callback that stays inside its call until the test sets release. It reports its end
    // through a flag outside itself, as its own members are gone by then; the flag is atomic
    // because the destructor may run on the other thread.
    struct Blocking : libcpp::Functor {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool release = false;
        std::atomic<bool>* destroyed;
        explicit Blocking(std::atomic<bool>* flag) : destroyed(flag) {}
        ~Blocking() override { *destroyed = true; }
        void operator()() override
        {
            std::unique_lock<std::mutex> lock(mutex);
            entered = true;
            changed.notify_all();
            // Waiting gives up the mutex, which lets the test see entered and later set release.
            // The predicate keeps a spurious wake-up from ending the call early.
            changed.wait(lock, [this] { return release; });
        }
    };

    ClearLedsCommands commands;
    std::atomic<bool> destroyed{false};
    auto blocking = std::make_shared<Blocking>(&destroyed);
    Blocking* raw = blocking.get();
    // Moving the pointer leaves the test without a share of its own; a kept copy would hold the
    // callback alive and make the checks of destroyed meaningless. From here raw is the only way
    // to reach it.
    commands.setCallback(std::move(blocking));

    // The async policy is needed: a deferred call would start only at call.get(), and the wait for
    // entered below would never end.
    auto call = std::async(std::launch::async, [&] { commands.invokeCallback(); });
    {
        std::unique_lock<std::mutex> lock(raw->mutex);
        // Makes sure the callback is really running before it is replaced.
        raw->changed.wait(lock, [raw] { return raw->entered; });
    }
    Led led;
    // This has to return while the old callback is still blocked. If it waited for that run to
    // finish, the test would hang, as release is set only further down.
    commands.setCallback(&led, &Led::Clear);
    EXPECT_FALSE(destroyed) << "deleted while running";
    {
        // The callback may be deleted as soon as the lock is released.
        std::lock_guard<std::mutex> lock(raw->mutex);
        // Both steps happen under the lock because the callback needs the mutex to leave its wait,
        // so it cannot finish while raw is still being used.
        raw->release = true;
        raw->changed.notify_all();
    }
    // Waits for invokeCallback to return on the other thread; by then the last share in the
    // replaced callback must be gone.
    call.get();
    EXPECT_TRUE(destroyed);
    commands.invokeCallback();
    // One clear, from the call just made: the run that was under way during the replacement did
    // not go on to the new callback.
    EXPECT_EQ(led.clears, 1);
}

} // namespace

} // namespace module_blocks_test
