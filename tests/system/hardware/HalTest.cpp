// The board-independent hand-out rules of the hardware layer, on the fake board
// and on a small test board.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "system/hardware/FakeIo.h"
#include "system/hardware/HalBase.h"

using namespace libcpp::Hardware;

namespace {

// An I/O object that notes its destruction.
class TracedOutput : public DigitalOutput {
public:
    // The vector is borrowed and written to by the destructor, so it must outlive every object
    // that points at it.
    TracedOutput(int pin, std::vector<int>* destroyed) : DigitalOutput(pin), m_destroyed(destroyed) {}
    ~TracedOutput() override { m_destroyed->push_back(GetPin()); }
    const char* GetName() const override { return "Traced Output"; }
    void Set() override {}
    void Clear() override {}
    bool Get() const override { return false; }

private:
    std::vector<int>* m_destroyed;
};

// Logical pins 10-19 share hardware pins in pairs (10 and 11 are both pin 5);
// every object it makes is a traced output, so asking for an input gets the
// wrong type.
class PairBoard : public HalBase {
public:
    explicit PairBoard(std::vector<int>* destroyed) : m_destroyed(destroyed) {}
    const char* GetName() const override { return "Pairs"; }
    const char* GetRevision() const override { return "Rev.0"; }
    // Integer division makes the pairs: 10 and 11 both give 5, 18 and 19 both give 9. Anything
    // outside 10-19 throws before a pin number comes out.
    int MapPin(int logicalPin) const override
    {
        if (logicalPin < 10 || logicalPin > 19)
            throw PinNotAvailable();
        return logicalPin / 2;
    }
    // The requested kind is ignored, and the pin arrives already mapped: a request for logical 12
    // makes an object on pin 6.
    IoBase* CreateIo(int, int pin) override { return new TracedOutput(pin, m_destroyed); }

private:
    std::vector<int>* m_destroyed;
};

} // namespace

TEST(FakeIoHal, NamesAndIdentityPinMap)
{
    FakeIo::Hal hal;
    EXPECT_STREQ(hal.GetName(), "Fake I/O ( Linux )");
    EXPECT_STREQ(hal.GetRevision(), "Rev.0");
    // A large and a negative number show that the fake board maps without a range check.
    for (int pin : {0, 1000, -5}) {
        EXPECT_EQ(hal.MapPin(pin), pin);
        DigitalOutput* out = hal.GetIo<DigitalOutput>(pin);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->GetPin(), pin);
        EXPECT_STREQ(out->GetName(), "Fake Digital Output");
    }
    DigitalInput* in = hal.GetIo<DigitalInput>(1);
    EXPECT_STREQ(in->GetName(), "Fake Digital Input");
    // Streaming an I/O object prints its name. The front of the list is the output on pin 0, the
    // first one handed out, not the input made last.
    std::ostringstream text;
    text << *hal.GetIoList().front();
    EXPECT_EQ(text.str(), "Fake Digital Output");
}

TEST(FakeIoHal, OutputsRememberAndInputsStayActive)
{
    FakeIo::Hal hal;
    DigitalInput* button = hal.GetIo<DigitalInput>(1);
    DigitalOutput* led = hal.GetIo<DigitalOutput>(5);
    EXPECT_TRUE(button->Get());
    EXPECT_FALSE(led->Get());
    led->Set();
    EXPECT_TRUE(led->Get());
    led->Set();
    EXPECT_TRUE(led->Get());
    EXPECT_TRUE(button->Get());
    led->Clear();
    EXPECT_FALSE(led->Get());
    EXPECT_TRUE(button->Get());
}

TEST(FakeIoHal, PinIsHandedOutOnceWhateverTheKind)
{
    FakeIo::Hal hal;
    DigitalInput* first = hal.GetIo<DigitalInput>(4);
    try {
        hal.GetIo<DigitalOutput>(4);
        FAIL() << "second hand-out of pin 4";
    } catch (const PinInUse& e) {
        EXPECT_EQ(e.GetPin(), 4);
        EXPECT_STREQ(e.what(), "Pin already in use.");
    }
    EXPECT_THROW(hal.GetIo<DigitalInput>(4), PinInUse);
    EXPECT_EQ(hal.GetIoList().size(), 1u);
    EXPECT_TRUE(first->Get());
}

TEST(FakeIoHal, UnknownKindIsRefusedWithItsCode)
{
    FakeIo::Hal hal;
    try {
        // The delete matters only if the call wrongly returns an object, which then does not leak
        // before the test fails.
        delete hal.CreateIo(3, 1);
        FAIL() << "kind 3 created";
    } catch (const IoTypeNotAvailable& e) {
        EXPECT_EQ(e.GetKind(), 3);
        EXPECT_STREQ(e.what(), "Specified I/O type not available.");
    }
}

TEST(HalBase, FailuresLeaveTheBoardUnchanged)
{
    std::vector<int> destroyed;
    // The board is declared after the vector and so destroyed before it; its objects still write
    // their pins there as they go.
    PairBoard board(&destroyed);
    board.GetIo<DigitalOutput>(10);

    // Logical 11 is hardware pin 5 as well.
    try {
        board.GetIo<DigitalOutput>(11);
        FAIL();
    } catch (const PinInUse& e) {
        // The exception carries the hardware pin, 11 / 2 = 5, not the logical pin that was asked
        // for.
        EXPECT_EQ(e.GetPin(), 5);
    }
    try {
        board.GetIo<DigitalOutput>(9);
        FAIL();
    } catch (const PinNotAvailable& e) {
        EXPECT_STREQ(e.what(), "Desired pin is not available");
    }
    // The board answers an output where an input was asked for: destroyed, refused.
    try {
        // Logical 12 is free and maps to pin 6, so the request gets as far as creating an object;
        // only the cast to an input fails.
        board.GetIo<DigitalInput>(12);
        FAIL();
    } catch (const PinInUse&) {
        FAIL() << "wrong exception";
    } catch (const HalException& e) {
        EXPECT_STREQ(e.what(), "Failed to cast, check template parameter");
    }
    // Only the miscast object on pin 6 is gone. A 5 here would mean that the refused request for
    // logical 11 had made an object and thrown it away, or that the first output was lost.
    EXPECT_EQ(destroyed, std::vector<int>{6});
    EXPECT_EQ(board.GetIoList().size(), 1u);
    // Nothing was kept, so pin 6 is still free.
    EXPECT_NO_THROW(board.GetIo<DigitalOutput>(12));
}

TEST(HalBase, KeepsHandOutOrderAndDestroysInIt)
{
    std::vector<int> destroyed;
    {
        // The inner scope ends the board's life before the last check, which reads what its
        // destruction recorded.
        PairBoard board(&destroyed);
        board.GetIo<DigitalOutput>(18);
        board.GetIo<DigitalOutput>(12);
        board.GetIo<DigitalOutput>(15);
        std::vector<int> order;
        for (const auto& io : board.GetIoList())
            order.push_back(io->GetPin());
        // 18, 12 and 15 map to 9, 6 and 7. That order is neither ascending nor descending, so a
        // list sorted by pin would fail here, and destruction in reverse would fail below.
        EXPECT_EQ(order, (std::vector<int>{9, 6, 7}));
        EXPECT_TRUE(destroyed.empty());
    }
    EXPECT_EQ(destroyed, (std::vector<int>{9, 6, 7}));
}

TEST(HalBase, OrdersByPinAsUnsigned)
{
    FakeIo::Hal hal;
    DigitalOutput* three = hal.GetIo<DigitalOutput>(3);
    DigitalOutput* seven = hal.GetIo<DigitalOutput>(7);
    DigitalOutput* negative = hal.GetIo<DigitalOutput>(-5);
    EXPECT_TRUE(*three < *seven);
    EXPECT_FALSE(*seven < *three);
    // As a 32-bit unsigned number -5 is 4294967291, so it sorts after 7; a signed comparison would
    // put it first.
    EXPECT_TRUE(*seven < *negative);
}
