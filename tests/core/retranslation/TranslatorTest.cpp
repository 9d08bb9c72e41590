// The retranslation queues and messages: order per target, the errors of an
// empty or unknown target, the print forms, and the bound of a queue.
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "LogCapture.h"
#include "core/retranslation/Messages.h"
#include "core/retranslation/Translator.h"

namespace {

using namespace Retranslation2;

// Takes the base type, so the text comes from a message known only as Data: the concrete class has
// to supply its own print form through that reference.
std::string Print(const Data& message)
{
    std::ostringstream out;
    out << message;
    return out.str();
}

// Only std::runtime_error is turned into text; another exception type escapes and fails the
// calling test. When Pop succeeds, the message it took off the queue is discarded, so use this
// where an error is expected.
std::string PopError(Translator& translator, Target target)
{
    try {
        translator.Pop(target);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

int g_core, g_protocolA, g_protocolB;  // stand-ins for endpoints; only their addresses count

TEST(Translator, QueuesPerTargetInPushOrderAndKeepsEmptyQueues)
{
    Translator translator;
    EXPECT_EQ(PopError(translator, &g_core), "target not found");
    // Asking about a target that has no queue yet is allowed: the answer is false where Pop
    // throws.
    EXPECT_FALSE(translator.HasData(&g_core));

    translator.Push(&g_core, std::make_unique<ResetCommand>(1));
    // Pushed between the two core messages on purpose: with one queue shared by the targets, the
    // second Pop for the core would yield this message and the cast to ResetCommand& would throw
    // std::bad_cast.
    translator.Push(&g_protocolA, std::make_unique<ReadSetup<3>>(0, 128));
    translator.Push(&g_core, std::make_unique<ResetCommand>(2));
    EXPECT_TRUE(translator.HasData(&g_core));
    EXPECT_TRUE(translator.HasData(&g_protocolA));
    EXPECT_FALSE(translator.HasData(&g_protocolB));

    auto first = translator.Pop(&g_core);
    auto second = translator.Pop(&g_core);
    EXPECT_EQ(dynamic_cast<ResetCommand&>(*first).GetCode(), 1u);
    EXPECT_EQ(dynamic_cast<ResetCommand&>(*second).GetCode(), 2u);
    // The queue stays once made: now it is empty rather than unknown.
    EXPECT_FALSE(translator.HasData(&g_core));
    EXPECT_EQ(PopError(translator, &g_core), "no translatable data");
    // The other target's message is untouched.
    EXPECT_EQ(translator.Pop(&g_protocolA)->GetDataType(), 3u);
}

TEST(Translator, RefusesANullMessage)
{
    Translator translator;
    EXPECT_THROW(translator.Push(&g_core, nullptr), std::invalid_argument);
    // The refused push must leave no queue behind. Had one been made before the null check, the
    // text here would be "no translatable data".
    EXPECT_EQ(PopError(translator, &g_core), "target not found");
}

TEST(Translator, LogsEachPushAtDebugLevel)
{
    kavex::test::LogCapture log("Gateway.retranslation");
    Translator translator;
    // The same logger name as the capture above, otherwise no line would reach it.
    translator.SetLogger(log4cxx::Logger::getLogger("Gateway.retranslation"));
    auto message = std::make_unique<ResetCommand>(1);
    // Set before the push, because the "From" part of the log line is the message's source and the
    // pointer is given away by the move.
    message->SetSource(&g_protocolA);
    translator.Push(&g_core, std::move(message));

    // Addresses differ from run to run, so the expected line is built with the same stream
    // formatting instead of a literal.
    std::ostringstream expected;
    expected << "From " << static_cast<void*>(&g_protocolA) << " to " << static_cast<void*>(&g_core)
             << ", Reset command: 1";
    // Fatal on purpose, since the next checks index the first line.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].level, "DEBUG");
    EXPECT_EQ(log.Lines()[0].message, expected.str());
}

TEST(Translator, AFullQueueDropsNewMessagesAndKeepsTheQueuedOrder)
{
    kavex::test::LogCapture log("Gateway.retranslation");
    Translator translator;
    translator.SetLogger(log4cxx::Logger::getLogger("Gateway.retranslation"));
    // Each message carries its push number as index, so the numbers popped later show which ones
    // were kept. The last five pushes exceed the bound.
    for (uint32_t i = 0; i < Translator::MaxQueueLength + 5; ++i)
        translator.Push(&g_core, std::make_unique<SetupDataTemplate<4>>(i));
    // Another target still takes messages.
    translator.Push(&g_protocolA, std::make_unique<ResetCommand>(3));
    EXPECT_TRUE(translator.HasData(&g_protocolA));

    // If a full queue made room by dropping its oldest messages, the first index popped here would
    // be 5 instead of 0.
    for (uint32_t i = 0; i < Translator::MaxQueueLength; ++i)
        EXPECT_EQ(dynamic_cast<SetupDataTemplate<4>&>(*translator.Pop(&g_core)).GetIndex(), i);
    EXPECT_FALSE(translator.HasData(&g_core));
    // The first message dropped is the one pushed onto the full queue, so its index equals
    // MaxQueueLength.
    EXPECT_TRUE(log.ContainsFragment("full, dropped: SetupDataTemplate type: 4 index: " +
                                     std::to_string(Translator::MaxQueueLength) + " count: 0"));
}

TEST(Messages, TypesAndPrintForms)
{
    SetupDataTemplate<10> log(256);
    const uint8_t bytes[] = {'a', 'b', 'c'};
    log.AddBytes(bytes, 3);
    log.AddByte(' ');
    // Position 5 is set twice and 2 once, so the row for this object below expects a count of 2:
    // setting a position again replaces its value.
    IoModuleSetupDataTemplate<7> io;
    io.SetValue(5, 1);
    io.SetValue(2, 7);
    io.SetValue(5, 9);

    // The references bind directly to the temporaries in the braces, which keeps their concrete
    // types and extends their lives to that of the array. Giving this struct a constructor would
    // end that extension and leave the references dangling.
    const struct {
        const Data& message;
        uint32_t type;
        const char* text;
    } cases[] = {
        {ResetCommand(1), 1, "Reset command: 1"},
        {ReadSetup<2>(64, 128), 2, "Read setup type: 2 index: 64 count: 128"},
        {ReadSetup<3>(128, 128), 3, "Read setup type: 3 index: 128 count: 128"},
        {ReadSetup<9>(0, 4294967295u), 9, "Read setup type: 9 index: 0 count: 4294967295"},
        {SetupDataTemplate<4>(0), 4, "SetupDataTemplate type: 4 index: 0 count: 0"},
        {SetupDataTemplate<5>(2), 5, "SetupDataTemplate type: 5 index: 2 count: 0"},
        {SetupDataTemplate<6>(4), 6, "SetupDataTemplate type: 6 index: 4 count: 0"},
        {log, 10, "SetupDataTemplate type: 10 index: 256 count: 4"},
        {io, 7, "IoModuleSetupData type: 7 count: 2"},
        {IoModuleSetupDataTemplate<8>(), 8, "IoModuleSetupData type: 8 count: 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.message.GetDataType(), c.type);
        EXPECT_EQ(c.message.GetType(), 0);  // the object model's class code stays the default
        EXPECT_EQ(c.message.GetSource(), nullptr);
        EXPECT_EQ(Print(c.message), c.text);
    }
}

TEST(Messages, PayloadAndValuesReadBack)
{
    SetupDataTemplate<4> data(6);
    const uint8_t bytes[] = {1, 2};
    data.AddBytes(bytes, 2);
    // A null pointer is accepted with length 0 and adds nothing, so the count below is 2 + 0 + 1 =
    // 3.
    data.AddBytes(nullptr, 0);
    data.AddByte(3);
    EXPECT_EQ(data.GetCount(), 3u);
    EXPECT_EQ(data.GetByte(0), 1);
    EXPECT_EQ(data.GetByte(2), 3);
    // Positions count from the start of the payload, not from the index 6 given above; with three
    // bytes the last valid one is 2.
    EXPECT_THROW(data.GetByte(3), std::out_of_range);

    IoModuleSetupDataTemplate<7> io;
    io.SetValue(9, 90);
    io.SetValue(1, 10);
    io.SetValue(9, 91);
    const IoModuleSetupDataTemplate<7>::Values expected = {{1, 10}, {9, 91}};
    EXPECT_EQ(io.GetValues(), expected);

    data.SetSource(&g_protocolB);
    EXPECT_EQ(data.GetSource(), &g_protocolB);
}

} // namespace
