/*
 * Checks CQv3SetupSubdevice, which keeps device records of 20 bytes, on the level of single bytes
 * and log lines. Records are loaded from memory with ReadDevices or created by setDefault, and the
 * getters then decode them by index. The master protocol is the one answer that needs input from
 * outside the record: the caller passes the protocol of the port, and the record adds its
 * sub-version. An index past the records gives a fixed fallback and one warning, and a truncated
 * file keeps the records read before the break.
 */
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "SectionBytes.h"
#include "setup/binary/CQv3SetupSubdevice.h"

using namespace sectiontest;

namespace {

// Two-byte numbers are low byte first. Bytes 0 and 1 are the object count, byte 2 the link
// address, byte 3 the flags, 4 and 5 the ASDU address, 6 the ASDU address length, 8 the object
// address length, 10 and 11 the port index. FF FF there reads as 65535, so this device points at
// no ordinary port index.
const ByteVector kDefaultRecord = Hex("00 00 01 03 01 00 02 00 02 00 FF FF 00 00 00 00 00 00 00 00");

void ReadDevices(CQv3SetupSubdevice& devices, std::initializer_list<ByteVector> records)
{
    const ByteVector bytes = Concat(records);
    MemoryFile file(bytes);
    ASSERT_TRUE(devices.readFromFile(file.get(), static_cast<uint32_t>(records.size())));
}

TEST(CQv3SetupSubdevice, DefaultRecordIsTheFormulaDeviceInUse)
{
    CQv3SetupSubdevice devices;
    // Loads two records first, so that the count of 1 below proves that setDefault replaces the
    // records rather than adding to them. It returns the 20 bytes of the one new record.
    ReadDevices(devices, {kDefaultRecord, kDefaultRecord});
    EXPECT_EQ(devices.setDefault(), 20u);
    ASSERT_EQ(devices.getSubdeviceCount(), 1u);

    WrittenBytes out;
    const uint16_t sum = devices.writeToFile(out.get(), 0);
    EXPECT_EQ(out.Bytes(), kDefaultRecord);
    EXPECT_EQ(sum, WordSum(kDefaultRecord));

    EXPECT_TRUE(devices.isDeviceInUse(0));
    EXPECT_FALSE(devices.isMinuteTimesyncEnabled(0));
    EXPECT_TRUE(devices.isTimesyncForwarding(0));
    EXPECT_EQ(devices.getPortIndex(0), 65535u);
    EXPECT_EQ(devices.getObjectCount(0), 0u);
    EXPECT_EQ(devices.getLinkAddress(0), 1u);
    EXPECT_EQ(devices.getAsduAddress(0), 1u);
    EXPECT_EQ(devices.getAsduAddressLength(0), 2u);
    EXPECT_EQ(devices.getObjectAddressLength(0), 2u);
    EXPECT_FALSE(devices.isReplaceEventHours(0));
}

TEST(CQv3SetupSubdevice, RecordFieldsDecode)
{
    CQv3SetupSubdevice devices;
    // Object count 0C 01 is 0x010C = 268 and ASDU address E8 03 is 1000. Flags 04 set only the
    // minute time sync, while the default 03 sets the in-use and forwarding bits. The sub-version
    // is byte 12, and the signal block address starts at the odd offset 17, where 34 12 gives
    // 0x1234. AA BB CC just before it would show up in that address if the offset slipped.
    ReadDevices(devices, {Hex("0C 01 2A 04 E8 03 01 00 03 00 02 00 02 00 AA BB CC 34 12 00")});
    EXPECT_EQ(devices.getObjectCount(0), 268u);
    EXPECT_EQ(devices.getLinkAddress(0), 42u);
    EXPECT_FALSE(devices.isDeviceInUse(0));
    EXPECT_TRUE(devices.isMinuteTimesyncEnabled(0));
    EXPECT_FALSE(devices.isTimesyncForwarding(0));
    EXPECT_EQ(devices.getAsduAddress(0), 1000u);
    EXPECT_EQ(devices.getAsduAddressLength(0), 1u);
    EXPECT_EQ(devices.getObjectAddressLength(0), 3u);
    EXPECT_EQ(devices.getPortIndex(0), 2u);
    EXPECT_EQ(devices.getProtocolSubVersion(0), 2u);
    EXPECT_EQ(devices.SignalBlockAddress(0), 0x1234u);
}

TEST(CQv3SetupSubdevice, MasterProtocolFromThePortCodeAndTheSubVersion)
{
    const char* illegal = "Warning: CQv3SetupSubdevice::getMasterProtocol illegal protocol";
    const char* unknown = "Warning: CQv3SetupSubdevice::getMasterProtocol unknown iec subversion";
    // Only the IEC rows depend on the sub-version; Modbus with sub-version 3 stays Modbus. An
    // illegal port code is logged and then handled like IEC, so E_PROTOCOL_NONE with sub-version 3
    // still gives the IEC 104 master. Code 5 with sub-version 9 fails both checks and logs both
    // lines, in this order.
    const struct {
        CQv3SetupPort::E_Protocol port;
        uint8_t subVersion;
        CSetupProtocol::EProtocol type;
        std::vector<std::string> warnings;
    } cases[] = {
        {CQv3SetupPort::E_PROTOCOL_IEC, 0, CSetupProtocol::IEC101_UB_MASTER, {}},
        {CQv3SetupPort::E_PROTOCOL_IEC, 1, CSetupProtocol::IEC101_BALANCED, {}},
        {CQv3SetupPort::E_PROTOCOL_IEC, 2, CSetupProtocol::IEC103_MASTER, {}},
        {CQv3SetupPort::E_PROTOCOL_IEC, 3, CSetupProtocol::IEC104_MASTER, {}},
        {CQv3SetupPort::E_PROTOCOL_IEC, 4, CSetupProtocol::IEC101_UB_MASTER, {unknown}},
        {CQv3SetupPort::E_PROTOCOL_MODBUS, 3, CSetupProtocol::MODBUS_MASTER, {}},
        {CQv3SetupPort::E_PROTOCOL_CODE_7, 0, CSetupProtocol::DEVICE_CODE_7, {}},
        {CQv3SetupPort::E_PROTOCOL_IEC62056, 0, CSetupProtocol::IEC62056_MASTER, {}},
        {CQv3SetupPort::E_PROTOCOL_SPABUS, 0, CSetupProtocol::SPABUS_MASTER, {}},
        {CQv3SetupPort::E_PROTOCOL_IEC61850, 0, CSetupProtocol::IEC61850, {}},
        {CQv3SetupPort::E_PROTOCOL_GPRS, 0, CSetupProtocol::GPRS_MODEM, {}},
        {CQv3SetupPort::E_PROTOCOL_CODE_25, 0, CSetupProtocol::DEVICE_CODE_25, {}},
        {CQv3SetupPort::E_PROTOCOL_CODE_29, 0, CSetupProtocol::CODE_29, {}},
        {CQv3SetupPort::E_PROTOCOL_EVENT_GENERATOR, 0, CSetupProtocol::EVENT_GENERATOR, {}},
        {CQv3SetupPort::E_PROTOCOL_NONE, 0, CSetupProtocol::IEC101_UB_MASTER, {illegal}},
        {CQv3SetupPort::E_PROTOCOL_NONE, 3, CSetupProtocol::IEC104_MASTER, {illegal}},
        {static_cast<CQv3SetupPort::E_Protocol>(5), 9, CSetupProtocol::IEC101_UB_MASTER, {illegal, unknown}},
    };
    for (const auto& c : cases) {
        CQv3SetupSubdevice devices;
        ReadDevices(devices, {Record(20, {{12, c.subVersion}})});
        // Opened after the record is loaded, so the exact comparison of messages below covers
        // getMasterProtocol alone.
        kavex::test::LogCapture log("NErrorLogger");
        EXPECT_EQ(devices.getMasterProtocol(0, c.port), c.type)
            << "port code " << c.port << " sub-version " << int(c.subVersion);
        EXPECT_EQ(log.Messages(), c.warnings) << "port code " << c.port;
    }
}

TEST(CQv3SetupSubdevice, GettersBeyondTheRecordsWarnAndAnswerTheirFallback)
{
    CQv3SetupSubdevice devices;
    // The first round asks an empty section for index 0, the second asks a section with one
    // default record for index 4.
    for (uint32_t bad : {0u, 4u}) {
        if (bad == 4) {
            devices.setDefault();
        }
        kavex::test::LogCapture log("NErrorLogger");
        // The calls run while the table is filled, after the capture has been opened. Both address
        // lengths fall back to 2 here, and the object count to 1 rather than 0.
        const struct {
            const char* getter;
            uint32_t value;
            uint32_t fallback;
        } cases[] = {
            {"getObjectCount", devices.getObjectCount(bad), 1},
            {"getPortIndex", devices.getPortIndex(bad), 1},
            {"getLinkAddress", devices.getLinkAddress(bad), 1},
            {"getAsduAddress", devices.getAsduAddress(bad), 1},
            {"getAsduAddressLength", devices.getAsduAddressLength(bad), 2},
            {"getObjectAddressLength", devices.getObjectAddressLength(bad), 2},
            {"getProtocolSubVersion", devices.getProtocolSubVersion(bad), 0},
            {"isDeviceInUse", devices.isDeviceInUse(bad), 0},
            {"isMinuteTimesyncEnabled", devices.isMinuteTimesyncEnabled(bad), 0},
            {"isTimesyncForwarding", devices.isTimesyncForwarding(bad), 0},
            {"SignalBlockAddress", devices.SignalBlockAddress(bad), 0},
            {"isReplaceEventHours", devices.isReplaceEventHours(bad), 0},
            {"getMasterProtocol", devices.getMasterProtocol(bad, CQv3SetupPort::E_PROTOCOL_MODBUS), 1},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(c.value, c.fallback) << c.getter;
            EXPECT_TRUE(log.Contains(std::string("Warning: CQv3SetupSubdevice::") + c.getter
                                     + " index >= m_setupData.size()"))
                << c.getter;
        }
        // One line per getter: getMasterProtocol stops at its own index check and adds no further
        // warning about the sub-version.
        EXPECT_EQ(log.Messages().size(), std::size(cases));
    }
}

TEST(CQv3SetupSubdevice, ReadStopsAtTheFirstShortRecordAndCommentsAreKept)
{
    CQv3SetupSubdevice devices;
    // The second record has 19 of its 20 bytes, so the read fails but the complete first record
    // stays usable.
    MemoryFile file(Concat({kDefaultRecord, ByteVector(19, 0)}));
    EXPECT_FALSE(devices.readFromFile(file.get(), 2));
    EXPECT_EQ(devices.getSubdeviceCount(), 1u);

    EXPECT_EQ(devices.getComment(0), "");
    devices.setComment(0, "relay feeder 1");
    EXPECT_EQ(devices.getComment(0), "relay feeder 1");
}

} // namespace
