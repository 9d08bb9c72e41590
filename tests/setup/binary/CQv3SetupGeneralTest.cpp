/*
 * Drives the 64-byte general setup block through its default, read and write paths and compares
 * getters as well as the whole written image. Many cases build an image, load it through a small
 * helper and read the fields back; words are little-endian. Comparing complete images also catches
 * a change to a byte that no getter covers. The later cases derive redundancy groups and the eth0
 * address settings from packed fields of the same block.
 */
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "SectionBytes.h"
#include "object/settings/BuildNumber.h"
#include "port/network/InterfaceSetup.h"
#include "setup/binary/CQv3SetupFailedToOpenFile.h"
#include "setup/binary/CQv3SetupGeneral.h"

using namespace sectiontest;

namespace {

// Returns the block as its written bytes; the word sum is handed out when the caller passes a
// pointer for it.
ByteVector Written(const CQv3SetupGeneral& general, uint16_t* sum = nullptr)
{
    WrittenBytes out;
    const uint16_t s = general.writeToFile(out.get());
    if (sum != nullptr) {
        *sum = s;
    }
    return out.Bytes();
}

// A general block read from bytes (64 of them, the rest zero).
CQv3SetupGeneral GeneralFrom(ByteVector bytes)
{
    // Shorter lists are padded to the 64 bytes a read requires; a longer one would be cut.
    bytes.resize(64, 0);
    CQv3SetupGeneral general;
    EXPECT_TRUE(general.readFromBuffer(bytes.data(), bytes.size()));
    return general;
}

TEST(CQv3SetupGeneral, DefaultBlockForFivePortsIsByteExactAndWritesItsWordSum)
{
    const uint8_t buildLow = GetBuildNumber() & 0xFF;
    const uint8_t buildHigh = (GetBuildNumber() >> 8) & 0xFF;
    // The fields in block order, offsets 0 to 63. Words have the low byte first, so {100, 9} is 9
    // * 256 + 100 = 2404, the TCP port. IP addresses are swapped in pairs: {168, 192, 111, 0} is
    // 192.168.0.111.
    const ByteVector expected = Concat({
        {0, 0}, {0, 0}, {0, 0, 0, 0, 0, 0}, {168, 192, 1, 0}, {3, 0}, {3}, {3}, {buildLow, buildHigh},
        {0, 0, 0, 0}, {168, 192, 111, 0}, {100, 9}, {8}, {0}, {20, 0}, {5, 0}, {5, 0}, {0, 0}, {0, 0},
        {0, 0}, {0, 0}, {1}, {5}, {1, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {20, 0}, {2}, {0}, {0, 0},
    });
    ASSERT_EQ(expected.size(), 64u);

    CQv3SetupGeneral general;
    EXPECT_EQ(general.setDefault(5), 64u);
    uint16_t sum = 0;
    const ByteVector written = Written(general, &sum);
    EXPECT_EQ(written, expected);
    EXPECT_EQ(sum, WordSum(expected));

    EXPECT_EQ(general.getVersion(), GetBuildNumber());
    EXPECT_EQ(general.getFormatLevel(), 3);
    EXPECT_EQ(general.getPortCount(), 5);
    EXPECT_EQ(general.getTcpIpPortCount(), 1);
    EXPECT_EQ(general.getSubdeviceCount(), 1);
    EXPECT_EQ(general.getObjectCount(), 0);
    EXPECT_EQ(general.getInitializationTimeout(), 20);
    EXPECT_EQ(general.getTcpPort(), 2404);
    EXPECT_EQ(general.getGeneralField60(), 2);
    EXPECT_TRUE(general.isXmlGenerationRequired());
    EXPECT_FALSE(general.hasModem());
    EXPECT_FALSE(general.hasMainBoardFilter());
    EXPECT_TRUE(general.isBit0Clear());

    // A new block is the default for no ports.
    EXPECT_EQ(CQv3SetupGeneral().getPortCount(), 0);
}

TEST(CQv3SetupGeneral, KeepsUnknownFieldsAndForcesOnlyTheVersionDefaults)
{
    ByteVector image(64);
    for (std::size_t i = 0; i < image.size(); ++i) {
        // Distinct values from 0xA0 to 0xDF, so a lost or moved byte shows in the comparison.
        image[i] = static_cast<uint8_t>(0xA0 + i);
    }
    CQv3SetupGeneral general = GeneralFrom(image);
    EXPECT_EQ(Written(general), image);

    // Overwrites bytes 16 to 19 and 32 to 37, while setLengthWords fills bytes 0 and 1. The rest,
    // such as the format level in byte 14, keeps its image value.
    general.applyVersionDefaults();
    general.setLengthWords(130);
    ByteVector expected = image;
    expected[0] = 130;
    expected[1] = 0;
    expected[16] = 3;
    expected[17] = 3;
    expected[18] = GetBuildNumber() & 0xFF;
    expected[19] = (GetBuildNumber() >> 8) & 0xFF;
    expected[32] = 20;
    expected[33] = 0;
    expected[34] = 5;
    expected[35] = 0;
    expected[36] = 5;
    expected[37] = 0;
    EXPECT_EQ(Written(general), expected);
    EXPECT_EQ(general.getLengthWords(), 130);
}

TEST(CQv3SetupGeneral, ShortInputLeavesTheBlockUnchanged)
{
    CQv3SetupGeneral general;
    general.setDefault(3);
    const ByteVector before = Written(general);

    // The filler 0xFF differs from the default block, so a partial copy made before the length is
    // checked would show against the earlier bytes.
    const ByteVector shortImage(63, 0xFF);
    EXPECT_FALSE(general.readFromBuffer(shortImage.data(), shortImage.size()));
    MemoryFile file(shortImage);
    EXPECT_FALSE(general.readFromFile(file.get()));
    MemoryFile empty(ByteVector{});
    EXPECT_FALSE(general.readFromFile(empty.get()));
    EXPECT_EQ(Written(general), before);

    ByteVector full(64, 0);
    full[47] = 9;
    MemoryFile good(full);
    EXPECT_TRUE(general.readFromFile(good.get()));
    EXPECT_EQ(general.getPortCount(), 9);
}

TEST(CQv3SetupGeneral, FlagsAndCountsDecode)
{
    // Byte pairs are low byte first: 0x34 and 0x12 from offset 48 give 0x1234 subdevices, and 2
    // and 1 from offset 50 give 0x0102 objects.
    CQv3SetupGeneral general = GeneralFrom(Record(64, {{43, 0xF8}, {44, 0x03}, {46, 7}, {48, 0x34},
                                                       {49, 0x12}, {50, 2}, {51, 1}, {52, 9},
                                                       {61, 0x0F}, {60, 77}, {14, 4}}));
    EXPECT_EQ(general.getDidoFilterCount(), 15);
    EXPECT_TRUE(general.hasMainBoardFilter());
    EXPECT_TRUE(general.hasModem());
    EXPECT_FALSE(general.isXmlGenerationRequired());
    EXPECT_EQ(general.getTcpIpPortCount(), 7);
    EXPECT_EQ(general.getSubdeviceCount(), 0x1234);
    EXPECT_EQ(general.getObjectCount(), 0x0102);
    EXPECT_EQ(general.getFormulaMemberCount(), 9);
    EXPECT_EQ(general.getGeneralField60(), 77);
    EXPECT_TRUE(general.isGpsSyncEnabled());
    EXPECT_EQ(general.getGpsPort(), 3);
    EXPECT_FALSE(general.isBit0Clear());
    EXPECT_EQ(general.getFormatLevel(), 4);

    // With 0x08 alone in byte 43 the main board flag is on and the filter count is 0, so the
    // flag's bit must stay out of the count.
    CQv3SetupGeneral onlyMainBoard = GeneralFrom(Record(64, {{43, 0x08}}));
    EXPECT_TRUE(onlyMainBoard.hasMainBoardFilter());
    EXPECT_EQ(onlyMainBoard.getDidoFilterCount(), 0);
}

TEST(CQv3SetupGeneral, RedundancyGroupIsTheFirstListHoldingThePort)
{
    // Group 0: ports 1, 2, 1 (indexes 0 and 1); group 1: port 2 and 3;
    // group 2: port 31 (the highest a 5-bit field holds).
    const uint16_t group0 = 1 | (2 << 5) | (1 << 10);  // 0x0441
    const uint16_t group1 = 2 | (3 << 5);
    const uint16_t group2 = 31;
    // A group word packs three 5-bit port numbers counted from 1, with 0 for an unused slot. The
    // words of groups 0, 1 and 2 start at bytes 54, 56 and 2.
    CQv3SetupGeneral general =
        GeneralFrom(Record(64, {{54, group0 & 0xFF}, {55, group0 >> 8}, {56, group1 & 0xFF},
                                {57, group1 >> 8}, {2, group2}}));
    // Index 1 is port 2, which is in groups 0 and 1, and the lower group wins. Index 31 is port
    // 32, too large for 5 bits. Adding 1 to 0xFFFFFFFF wraps to 0, which must not match an unused
    // slot.
    const struct {
        uint32_t port;
        int32_t group;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, -1}, {30, 2}, {31, -1}, {0xFFFFFFFFu, -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(general.getRedundancyGroup(c.port), c.group) << "port index " << c.port;
    }
    EXPECT_EQ(CQv3SetupGeneral().getRedundancyGroup(0), -1);
}

TEST(CQv3SetupGeneral, InterfaceSetupOfEth0)
{
    const struct {
        const char* what;
        ByteVector bytes;  // bytes 24..27, 30, 10..13
        const char* address;
        const char* netmask;
        const char* gateway;
    } cases[] = {
        {"default block", {}, "192.168.0.111", "255.255.255.0", "192.168.0.1"},
        {"first octet 0 uses the built-in address", {0xC8, 0, 3, 2, 16, 1, 10, 0, 0}, "192.168.0.111",
         "255.255.255.0", "192.168.0.1"},
        {"address from the block", {1, 10, 2, 3, 16, 0, 10, 254, 0}, "10.1.3.2", "255.255.0.0",
         "10.0.0.254"},
        {"more host bits than an address has", {1, 10, 2, 3, 40, 0, 10, 254, 0}, "10.1.3.2",
         "0.0.0.0", "10.0.0.254"},
    };
    for (const auto& c : cases) {
        CQv3SetupGeneral general;
        general.setDefault(5);
        // An empty list keeps the default block.
        if (!c.bytes.empty()) {
            ByteVector image = Written(general);
            std::copy(c.bytes.begin(), c.bytes.begin() + 4, image.begin() + 24);
            image[30] = c.bytes[4];
            std::copy(c.bytes.begin() + 5, c.bytes.end(), image.begin() + 10);
            ASSERT_TRUE(general.readFromBuffer(image.data(), image.size()));
        }
        const auto setup = general.createInterfaceSetup();
        ASSERT_NE(setup, nullptr);
        EXPECT_EQ(setup->GetName(), "eth0") << c.what;
        EXPECT_EQ(setup->GetIpAddress().ToDottedString(), c.address) << c.what;
        EXPECT_EQ(setup->GetNetmask().ToDottedString(), c.netmask) << c.what;
        EXPECT_EQ(setup->GetGateway().ToDottedString(), c.gateway) << c.what;
    }
}

TEST(CQv3SetupFailedToOpenFile, IsALogicErrorWithItsText)
{
    // Catching by the base class is the check: were the type no longer a std::logic_error, the
    // exception would leave the test body and fail it.
    try {
        throw CQv3SetupFailedToOpenFile("Failed to open file");
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Failed to open file");
    }
}

} // namespace
