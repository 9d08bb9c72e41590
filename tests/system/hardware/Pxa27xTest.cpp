// PXA27x GPIO drivers and boards, on a register page in memory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeRegisterPage.h"
#include "TempDir.h"
#include "system/hardware/KavexQv7Lin.h"
#include "system/hardware/Pxa27xBoard.h"
#include "system/hardware/Pxa27xIo.h"

using namespace libcpp::Hardware;
using namespace libcpp::Hardware::Pxa27x;
using kavex::test::FakeRegisterPage;
using kavex::test::RegisterAccess;

// A pin's bank is pin / 32 and its mask is bit pin % 32. The alternate function registers hold two
// bits per pin, so sixteen pins each: they start at 0x054 and advance 4 bytes for every 16 pins.
// GPIO 106 is bit 10 of bank 3 (mask 0x400); 106 / 16 = 6 gives 0x054 + 24 = 0x06C, and (106 % 16)
// * 2 gives shift 20.
TEST(Pxa27xRegisters, AddressArithmeticPerBank)
{
    struct Case {
        int pin;
        std::uint32_t mask, gplr, gpdr, gpsr, gpcr, gafr;
        unsigned shift;
    };
    // The pins sit at the edges where the arithmetic changes. Bank 3 does not follow bank 2
    // directly but starts at 0x100, and 111 and 112 share a bank while their function bits lie in
    // different registers.
    const Case cases[] = {
        {0, 0x00000001, 0x000, 0x00C, 0x018, 0x024, 0x054, 0},
        {17, 0x00020000, 0x000, 0x00C, 0x018, 0x024, 0x058, 2},
        {31, 0x80000000, 0x000, 0x00C, 0x018, 0x024, 0x058, 30},
        {40, 0x00000100, 0x004, 0x010, 0x01C, 0x028, 0x05C, 16},
        {64, 0x00000001, 0x008, 0x014, 0x020, 0x02C, 0x064, 0},
        {95, 0x80000000, 0x008, 0x014, 0x020, 0x02C, 0x068, 30},
        {96, 0x00000001, 0x100, 0x10C, 0x118, 0x124, 0x06C, 0},
        {106, 0x00000400, 0x100, 0x10C, 0x118, 0x124, 0x06C, 20},
        {111, 0x00008000, 0x100, 0x10C, 0x118, 0x124, 0x06C, 30},
        {112, 0x00010000, 0x100, 0x10C, 0x118, 0x124, 0x070, 0},
        {127, 0x80000000, 0x100, 0x10C, 0x118, 0x124, 0x070, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        const PinRegisters r = RegistersOf(c.pin);
        EXPECT_EQ(r.mask, c.mask);
        EXPECT_EQ(r.gplr, c.gplr);
        EXPECT_EQ(r.gpdr, c.gpdr);
        EXPECT_EQ(r.gpsr, c.gpsr);
        EXPECT_EQ(r.gpcr, c.gpcr);
        EXPECT_EQ(r.gafr, c.gafr);
        EXPECT_EQ(r.gafrShift, c.shift);
    }
}

TEST(Pxa27xRegisters, AlternateFunctionTouchesOnlyThePinsBits)
{
    FakeRegisterPage page;
    // The page is installed as the mapper, but nothing has mapped it yet, and that alone must make
    // the call throw.
    EXPECT_THROW(SetAlternateFunction(40, 1), HalNotInitialized);
    MapRegisters();
    // GPIO 40 owns bits 16-17 here, the low half of the digit 4. Function 3 turns that digit into
    // 7, and function 0 must bring it back to 4, which only works if the old bits are cleared
    // before the new ones are put in.
    page.Word(0x05C) = 0x12345678;
    SetAlternateFunction(40, 3);
    EXPECT_EQ(page.Word(0x05C), 0x12375678u);
    SetAlternateFunction(40, 0);
    EXPECT_EQ(page.Word(0x05C), 0x12345678u);
    // Emptying the record lets the check after the loop prove that a bad function number is
    // refused before any register is even read.
    page.ClearAccesses();
    for (int bad : {4, -1}) {
        try {
            SetAlternateFunction(40, bad);
            FAIL() << bad;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "Alternate function should be 0-3");
        }
    }
    EXPECT_TRUE(page.Accesses().empty());
    UnmapRegisters();
}

TEST(Pxa27xIo, DriversNeedMappedRegisters)
{
    FakeRegisterPage page;
    EXPECT_THROW(PxaDigitalInput(3), HalNotInitialized);
    try {
        PxaInvertedDigitalOutput out(3);
        FAIL();
    } catch (const HalNotInitialized& e) {
        EXPECT_STREQ(e.what(), "Forgot to map PXA27x registers?");
    }
    EXPECT_TRUE(page.Accesses().empty());
}

// Logical pin 1 of Rev.1 is GPIO 106 (bank 3), an active-low input.
TEST(Pxa27xIo, Rev1InputOnBankThree)
{
    // The page has to exist before the board, whose constructor maps through the installed mapper.
    // It is also destroyed after the board, which still unmaps through it.
    FakeRegisterPage page;
    KavexQv7Lin::Rev1 board;
    // Both registers start as all ones because the driver has to clear bits in them; on a zeroed
    // page the checks would pass even if it wrote nothing.
    page.Word(0x06C) = 0xFFFFFFFF;
    page.Word(0x10C) = 0xFFFFFFFF;
    DigitalInput* in = board.GetIo<DigitalInput>(1);
    EXPECT_EQ(in->GetPin(), 106);
    EXPECT_STREQ(in->GetName(), "PXA27x Inverted Digital Input");
    EXPECT_EQ(page.Word(0x06C), 0xFFCFFFFFu); // bits 20-21: plain GPIO
    EXPECT_EQ(page.Word(0x10C), 0xFFFFFBFFu); // bit 10: input
    // The level register still holds the page's initial zero, and an inverted input reads a low
    // line as active.
    EXPECT_TRUE(in->Get());                   // line low
    page.Word(0x100) = 0x00000400;
    EXPECT_FALSE(in->Get());
}

// Logical pin 7 of Rev.4a is GPIO 40 (bank 1), an active-low output.
TEST(Pxa27xIo, Rev4aOutputOnBankOne)
{
    FakeRegisterPage page;
    KavexQv7Lin::Rev4a board;
    // Function 3 in bits 16-17, the field of GPIO 40, which the driver has to take back to 0 for
    // plain GPIO use.
    page.Word(0x05C) = 0x00030000;
    DigitalOutput* out = board.GetIo<DigitalOutput>(7);
    EXPECT_EQ(out->GetPin(), 40);
    EXPECT_STREQ(out->GetName(), "PXA27x Inverted Digital Output");
    EXPECT_EQ(page.Word(0x05C), 0u);
    EXPECT_EQ(page.Word(0x010), 0x00000100u); // output
    // Opening the output may set its function and direction but must not write the set (0x01C) or
    // clear (0x028) register of bank 1, so taking the pin does not switch what hangs on it.
    for (const RegisterAccess& a : page.Accesses())
        EXPECT_FALSE(a.store && (a.offset == 0x01C || a.offset == 0x028))
            << "construction drove the level";

    // All lines start high, which for an active-low output means off.
    page.Word(0x004) = 0xFFFFFFFF;
    page.ClearAccesses();
    out->Set();
    // Set() on the inverted output writes mask 0x100 to the clear register, and the page answers
    // by dropping bit 8 of the level, 0xFFFFFFFF to 0xFFFFFEFF. The driver then reads the level
    // back once. The exact list also rules out a read before the write.
    EXPECT_EQ(page.Accesses(), (std::vector<RegisterAccess>{{true, 0x028, 0x100}, {false, 0x004, 0xFFFFFEFF}}));
    EXPECT_TRUE(out->Get());
    page.ClearAccesses();
    out->Clear();
    EXPECT_EQ(page.Accesses(), (std::vector<RegisterAccess>{{true, 0x01C, 0x100}, {false, 0x004, 0xFFFFFFFF}}));
    EXPECT_FALSE(out->Get());
}

TEST(Pxa27xIo, ReadBackDisagreementThrows)
{
    struct Case {
        bool inverted;
        bool lineHigh; // where external circuitry holds the line
        bool set;
        const char* error;
    };
    // In each case the line is held at the opposite of what the call drives. A plain Set() drives
    // high, so the line is held low; an inverted Set() drives low, so it is held high.
    const Case cases[] = {
        {false, false, true, "Failed to Set()."},
        {false, true, false, "Failed to Clear()."},
        {true, true, true, "Failed to Set()."},
        {true, false, false, "Failed to Clear()."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        FakeRegisterPage page;
        MapRegisters();
        std::unique_ptr<PxaDigitalOutput> out;
        if (c.inverted)
            out = std::make_unique<PxaInvertedDigitalOutput>(5);
        else
            out = std::make_unique<PxaDigitalOutput>(5);
        // 0x20 is bit 5, the pin's own level. Once the pin is stuck, the page ignores set and
        // clear writes for it, so the read-back finds this value and the driver throws.
        page.Word(GPLR0) = c.lineHigh ? 0x20 : 0;
        page.Stick(5);
        try {
            if (c.set)
                out->Set();
            else
                out->Clear();
            FAIL();
        } catch (const DigitalOutputFailed& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        UnmapRegisters();
    }
}

TEST(Pxa27xBoards, PinTablesAndDrivers)
{
    struct Board {
        // A factory rather than a finished board, because each board maps registers in its
        // constructor and so must be made inside the loop, after that round's page is installed.
        std::function<std::unique_ptr<HalBase>()> make;
        const char* name;
        const char* revision;
        int pins[10]; // hardware pin of logical pins 0-9, -1 refused
    };
    const Board boards[] = {
        {[] { return std::make_unique<KavexQv7Lin::Rev1>(); }, "Kavex-QV7Lin( PXA270 )", "Rev.1",
         {-1, 106, -1, 1, 24, 14, 12, -1, -1, -1}},
        {[] { return std::make_unique<KavexQv7Lin::Rev2>(); }, "Kavex-QV7Lin( PXA270 )", "Rev.2",
         {-1, 25, -1, 1, 24, 26, 23, -1, -1, -1}},
        {[] { return std::make_unique<KavexQv7Lin::Rev4a>(); }, "Kavex-QV7Lin( PXA270 )", "Rev.4a",
         {-1, 25, 1, -1, 24, 26, 23, 40, 17, -1}},
        {[] { return std::make_unique<Pxa27x::Default>(); }, "Pxa270", "Default",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const Board& b : boards) {
        SCOPED_TRACE(b.revision);
        FakeRegisterPage page;
        std::unique_ptr<HalBase> board = b.make();
        EXPECT_STREQ(board->GetName(), b.name);
        EXPECT_STREQ(board->GetRevision(), b.revision);
        for (int logical = 0; logical < 10; ++logical) {
            if (b.pins[logical] < 0) {
                EXPECT_THROW(board->MapPin(logical), PinNotAvailable) << logical;
                continue;
            }
            EXPECT_EQ(board->MapPin(logical), b.pins[logical]);
            // Each pin as an input and as an output, on boards of its own.
            std::unique_ptr<IoBase> in(board->CreateIo(1, b.pins[logical]));
            // CreateIo takes the hardware pin and leaves the object to the caller. It does not go
            // through the hand-out record of GetIo, which would refuse the second object on the
            // same pin.
            std::unique_ptr<IoBase> out(board->CreateIo(2, b.pins[logical]));
            const std::string rev = b.revision;
            // The comparison is with hardware pin 1, which Rev.4a has at logical pin 2. Its other
            // inputs are plain, as are those of Rev.2 and the default board.
            const bool invertedIn = rev == "Rev.1" || (rev == "Rev.4a" && b.pins[logical] == 1);
            const bool invertedOut = rev != "Default";
            EXPECT_STREQ(in->GetName(), invertedIn ? "PXA27x Inverted Digital Input"
                                                   : "PXA27x Digital Input") << logical;
            EXPECT_STREQ(out->GetName(), invertedOut ? "PXA27x Inverted Digital Output"
                                                     : "PXA27x Digital Output") << logical;
        }
        EXPECT_THROW(board->MapPin(-1), PinNotAvailable);
        try {
            delete board->CreateIo(3, 1);
            FAIL();
        } catch (const IoTypeNotAvailable& e) {
            EXPECT_EQ(e.GetKind(), 3);
        }
    }
}

TEST(Pxa27xBoards, DefaultPassesPins0To121)
{
    FakeRegisterPage page;
    Pxa27x::Default board;
    EXPECT_EQ(board.MapPin(121), 121);
    // The limit is the board's own: the register arithmetic works up to 127, as the first test
    // shows.
    EXPECT_THROW(board.MapPin(122), PinNotAvailable);
    EXPECT_THROW(board.MapPin(-1), PinNotAvailable);
    DigitalOutput* out = board.GetIo<DigitalOutput>(121);
    // GPIO 121 is bit 121 - 96 = 25 of bank 3. On a zeroed page the direction register then holds
    // that bit and nothing else.
    EXPECT_EQ(page.Word(0x10C), 1u << 25);
    page.ClearAccesses();
    out->Set();
    // The default board's output is not inverted, so Set() writes the set register of bank 3
    // first, where the Kavex boards would write the clear register.
    EXPECT_EQ(page.Accesses().front(), (RegisterAccess{true, 0x118, 1u << 25}));
    EXPECT_THROW(board.GetIo<DigitalInput>(121), PinInUse);
}

TEST(Pxa27xBoards, MapOnConstructionUnmapOnDestruction)
{
    FakeRegisterPage page;
    {
        KavexQv7Lin::Rev2 board;
        EXPECT_TRUE(RegistersMapped());
    }
    EXPECT_FALSE(RegistersMapped());
    {
        KavexQv7Lin::Rev2 board;
        EXPECT_TRUE(RegistersMapped());
    }
    // Two boards in turn gave two mappings, so the second one did not rely on what the first had
    // released.
    EXPECT_EQ(page.Maps(), 2);
    // The failure now comes out of the board's constructor. No board exists afterwards whose
    // destructor could unmap, so the registers must not be left marked as mapped.
    page.FailMap(true);
    try {
        KavexQv7Lin::Rev4a board;
        FAIL();
    } catch (const HalFailedToInitialize& e) {
        EXPECT_STREQ(e.what(), "Unable to map memory page.");
    }
    EXPECT_FALSE(RegistersMapped());
}

// The real mapper, on files in a temporary directory in place of "/dev/mem".
TEST(Pxa27xDevMem, MapFailuresAndTheMappedPage)
{
    kavex::test::TempDir tmp;
    {
        DevMemMapper missing(tmp / "missing");
        // The board reaches the mapper only through this installation. It is taken back at the end
        // of the block, before the mapper itself is destroyed, so that no pointer to a dead object
        // stays behind.
        SetRegisterMapper(&missing);
        try {
            Pxa27x::Default board;
            FAIL();
        } catch (const HalFailedToInitialize& e) {
            EXPECT_STREQ(e.what(), "Unable to open '/dev/mem'.");
        }
        EXPECT_EQ(missing.Descriptor(), -1);
        SetRegisterMapper(nullptr);
    }
    {
        // A FIFO opens but cannot be mapped; the descriptor stays open.
        const std::string fifo = tmp / "fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        DevMemMapper unmappable(fifo);
        try {
            unmappable.Map();
            FAIL();
        } catch (const HalFailedToInitialize& e) {
            EXPECT_STREQ(e.what(), "Unable to map memory page.");
        }
        // An open descriptor together with a null page shows that the open succeeded and only the
        // mapping failed.
        EXPECT_NE(unmappable.Descriptor(), -1);
        EXPECT_EQ(unmappable.Page(), nullptr);
    }
    {
        // A sparse file long enough to hold the page at the GPIO address.
        const std::string file = tmp / "mem";
        // Truncating upward extends the empty file with zeros that take no disk space. It must
        // reach the end of the GPIO page, since touching a mapped page that lies beyond the end of
        // a file raises SIGBUS.
        ASSERT_EQ(::truncate(tmp.Write("mem", "").c_str(), kGpioPhysicalBase + kPageSize), 0);
        DevMemMapper mem(file);
        RegisterPage& page = mem.Map();
        // Mapping again while mapped answers the same page.
        EXPECT_EQ(&mem.Map(), &page);
        // A file has no GPIO behaviour behind it, so the set register simply keeps the value,
        // unlike on the fake page, where such a write changes the level instead.
        page.Store(GPSR3, 0x01020304);
        EXPECT_EQ(page.Load(GPSR3), 0x01020304u);
        mem.Unmap();
        EXPECT_EQ(mem.Page(), nullptr);
        // Reading the file by ordinary means proves two things: the mapping is shared, as a
        // private one would never reach the file, and it sits at the GPIO address.
        std::ifstream in(file, std::ios::binary);
        in.seekg(kGpioPhysicalBase + GPSR3);
        unsigned char bytes[4] = {};
        in.read(reinterpret_cast<char*>(bytes), 4);
        // The low byte comes first, as on a little-endian machine: 0x01020304 is stored as 04 03
        // 02 01.
        EXPECT_EQ(bytes[0], 0x04);
        EXPECT_EQ(bytes[3], 0x01);
    }
}
