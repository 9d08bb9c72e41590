// The sections together, in file order, as the setup file reader and writer
// use them.
#include <gtest/gtest.h>

#include "SectionBytes.h"
#include "port/network/TcpIpServerSetup.h"
#include "setup/binary/CQv3SetupBase.h"
#include "setup/binary/CQv3SetupDidoDeviceFilter.h"
#include "setup/binary/CQv3SetupFormula.h"
#include "setup/binary/CQv3SetupGeneral.h"
#include "setup/binary/CQv3SetupObject.h"
#include "setup/binary/CQv3SetupPort.h"
#include "setup/binary/CQv3SetupSubdevice.h"
#include "setup/binary/SetupFileFrame.h"

using namespace sectiontest;

namespace {

// Checks the byte helpers the sections share, then whole sections working together. The round trip
// sizes a default setup, writes it in file order while adding up each writer's sum, and reads it
// back with the counts the general section holds. The last test fills five sections, clears them
// and looks for leftovers. Order matters throughout: the length word has to be known before the
// general section is written, and the general section has to be read before the others.
TEST(CQv3SetupBase, WritesEveryByteButSumsOnlyWholeWords)
{
    // The whole words are 0x0201 and 0xFFFF; their sum 0x10200 wraps to 0x0200. The odd 07 is
    // written but not summed.
    const ByteVector data = Hex("01 02 FF FF 07");
    WrittenBytes out;
    EXPECT_EQ(CQv3SetupBase::writeBytes(out.get(), data.data(), data.size()), WordSum(data));
    EXPECT_EQ(CQv3SetupBase::writeBytes(out.get(), data.data(), data.size()), 0x0200);
    EXPECT_EQ(out.Bytes(), Concat({data, data}));

    ByteVector buffer(4, 0xEE);
    MemoryFile three(Hex("0A 0B 0C"));
    // Three bytes cannot fill a request for four, so a short read counts as a failure, as does a
    // null file.
    EXPECT_FALSE(CQv3SetupBase::readBytes(three.get(), buffer.data(), 4));
    EXPECT_FALSE(CQv3SetupBase::readBytes(nullptr, buffer.data(), 4));

    const uint8_t source[4] = {1, 2, 3, 4};
    uint8_t destination[3] = {9, 9, 9};
    // The source must hold at least as many bytes as the destination takes. With 2 for 3 nothing
    // is copied and the 9 stays; with 4 for 3 the first three are copied and the fourth is
    // ignored.
    EXPECT_FALSE(CQv3SetupBase::copyBytes(source, 2, destination, 3));
    EXPECT_EQ(destination[0], 9);
    EXPECT_TRUE(CQv3SetupBase::copyBytes(source, 4, destination, 3));
    EXPECT_EQ(destination[2], 3);
}

// A default setup for 5 ports written section by section: 260 bytes, a length
// word of 130 and a checksum word (summed by the section writers) that the
// frame's checksum over the file's words confirms; the file then reads back
// through the sections.
TEST(CQv3SetupSections, DefaultSetupFileRoundTrip)
{
    CQv3SetupGeneral general;
    CQv3SetupPort ports;
    CQv3SetupSubdevice devices;
    // Each setDefault answers the bytes its section takes in the file. The extra 4 are the IEC
    // 61850 count word and the checksum word, which no section accounts for.
    const uint32_t bytes = general.setDefault(5) + ports.setDefault(5) + devices.setDefault() + 4;
    general.setLengthWords(static_cast<uint16_t>(bytes / 2));

    WrittenBytes out;
    // The sum runs in 32 bits and only its low 16 bits are stored, which gives the same result as
    // adding modulo 65536.
    uint32_t sum = Gateway::Setup::Frame::kChecksumSeed;
    sum += general.writeToFile(out.get());
    for (uint32_t i = 0; i < general.getPortCount(); ++i) {
        sum += ports.writeToFile(out.get(), i);
    }
    for (uint32_t i = 0; i < general.getSubdeviceCount(); ++i) {
        sum += devices.writeToFile(out.get(), i);
    }
    sum += ports.writeTcpIpToFile(out.get());
    const uint8_t iecCount[2] = {0, 0};
    sum += CQv3SetupBase::writeBytes(out.get(), iecCount, 2);
    const uint8_t checksum[2] = {static_cast<uint8_t>(sum & 0xFF), static_cast<uint8_t>((sum >> 8) & 0xFF)};
    // The returned sum is dropped because the checksum word is not part of the sum it stores.
    CQv3SetupBase::writeBytes(out.get(), checksum, 2);

    const ByteVector file = out.Bytes();
    ASSERT_EQ(file.size(), 260u);
    EXPECT_EQ(file[0] + 256 * file[1], 130);
    EXPECT_EQ(file[258] + 256 * file[259], Gateway::Setup::Frame::Checksum(file.data(), file.size()));

    MemoryFile in(file);
    CQv3SetupGeneral readGeneral;
    CQv3SetupPort readPorts;
    CQv3SetupSubdevice readDevices;
    ASSERT_TRUE(readGeneral.readFromFile(in.get()));
    ASSERT_TRUE(readPorts.readFromFile(in.get(), readGeneral.getPortCount()));
    ASSERT_TRUE(readDevices.readFromFile(in.get(), readGeneral.getSubdeviceCount()));
    // The port section does not read its TCP/IP records from the file itself here: they stand
    // after the subdevices, so they are read one by one and handed over.
    for (uint32_t i = 0; i < readGeneral.getTcpIpPortCount(); ++i) {
        CQv3SetupPort::STcpIpSetup record;
        ASSERT_TRUE(CQv3SetupBase::readBytes(in.get(), record.data(), record.size));
        readPorts.addTcpIp(record);
    }
    EXPECT_EQ(readPorts.getPortCount(), 5u);
    EXPECT_EQ(readDevices.getSubdeviceCount(), 1u);
    ASSERT_EQ(readPorts.getTcpIpCount(), 1u);
    EXPECT_EQ(readPorts.getTcpIp(0)->getPortIndex(), 4);
    EXPECT_EQ(readPorts.getSlaveProtocol(4), CSetupProtocol::IEC104_SLAVE);
}

// A rebuild after a failed read starts from empty sections: no records, no
// comments, no TCP/IP registrations left from the first attempt.
TEST(CQv3SetupSections, ClearEmptiesWhatAFailedReadLeft)
{
    // Two zeroed DIDO records of 212 bytes also supply the shorter sections: 72 bytes are two
    // object records of 36, and 16 bytes are two formula records of 8.
    const ByteVector records(212 * 2, 0);
    CQv3SetupPort ports;
    CQv3SetupSubdevice devices;
    CQv3SetupObject objects;
    CQv3SetupFormula formula;
    CQv3SetupDidoDeviceFilter dido;
    ports.setDefault(3);
    ports.setComment(1, "port");
    ASSERT_TRUE(ports.SetTcpIpConfig(2, std::make_unique<Gateway::Port::Network::TcpIpServerSetup>(
                                            nullptr, 2404, 1, Gateway::Port::Network::IpAddress())));
    devices.setDefault();
    devices.setComment(0, "device");
    MemoryFile objectFile(ByteVector(records.begin(), records.begin() + 72));
    ASSERT_TRUE(objects.readFromFile(objectFile.get(), 2));
    objects.setComment(0, "object");
    MemoryFile formulaFile(ByteVector(records.begin(), records.begin() + 16));
    ASSERT_TRUE(formula.readFromFile(formulaFile.get(), 2));
    MemoryFile didoFile(records);
    ASSERT_TRUE(dido.readFromFile(didoFile.get(), 2));

    ports.clear();
    devices.clear();
    objects.clear();
    formula.clear();
    dido.clear();
    EXPECT_EQ(ports.getPortCount(), 0u);
    EXPECT_EQ(ports.getTcpIpCount(), 0u);
    EXPECT_EQ(ports.getComment(1), "");
    // Comments of missing records read as empty text, but asking for a missing TCP/IP registration
    // throws.
    EXPECT_THROW(ports.getTcpIpConfig(2), std::logic_error);
    EXPECT_EQ(devices.getSubdeviceCount(), 0u);
    EXPECT_EQ(devices.getComment(0), "");
    EXPECT_EQ(objects.getObjectCount(), 0u);
    EXPECT_EQ(objects.getComment(0), "");
    EXPECT_EQ(formula.getMemberCount(), 0u);
    EXPECT_EQ(dido.getRecordCount(), 0u);

    // Refilling the same section and registering port 2 again shows that the cleared object can be
    // used for the next attempt.
    ports.setDefault(3);
    EXPECT_TRUE(ports.SetTcpIpConfig(2, std::make_unique<Gateway::Port::Network::TcpIpServerSetup>(
                                            nullptr, 2404, 1, Gateway::Port::Network::IpAddress())));
}

} // namespace
