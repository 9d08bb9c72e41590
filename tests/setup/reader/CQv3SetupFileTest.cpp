// The binary setup file: checksum, the default setup, reading each section,
// the version update, writing, raw images for remote setup, and the fallback
// to the default setup.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "port/network/IpAddress.h"
#include "port/network/TcpIpServerSetup.h"
#include "setup/reader/TestSetup.h"
#include "setup/support/SetupFileBuilder.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace c_qv3_setup_file_test {

using kavex::test::Bytes;
using kavex::test::GetU16;
using kavex::test::SetupFileBuilder;
using kavex::test::TestSetup;

namespace {

// A file that cannot be opened gives an empty result here, not an error, so callers that compare
// contents also notice a missing file.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes in place and truncates, so an existing file keeps its inode and mode. The setup code
// under test instead replaces its target by a rename.
void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The names in a directory, to show that no temporary file stays behind.
std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order; sorting lets the tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Uses a fresh setup for each image, so nothing from an earlier failed read can influence the next
// result.
std::string ReadError(const Bytes& file)
{
    TestSetup setup;
    try {
        setup.ReadSetupFromMemory(file.data(), file.size());
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// In a child process: both writes under a file size limit of 100 bytes; the
// exit code has bit 0 set when the file write reported success, bit 1 for the
// raw image.
int WriteUnderFileSizeLimit(const std::string& path, const std::string& rawPath, const Bytes& image)
{
    // The default action of SIGXFSZ ends the process. Once it is ignored, a write beyond the limit
    // fails with an error that the writing code can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    // The limit lies below the size of the images written: a default setup with five ports takes
    // 260 bytes. Each write can therefore start but not finish.
    limit.rlim_cur = 100;
    limit.rlim_max = 100;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    TestSetup setup;
    setup.ResetToDefault();
    const bool file = setup.WriteSetupToBinaryFile(path.c_str());
    const bool raw = CQv3Setup::writeRawData(reinterpret_cast<const char*>(image.data()),
                                             static_cast<uint32_t>(image.size()), rawPath.c_str());
    return (file ? 1 : 0) | (raw ? 2 : 0);
}

class SetupFileTest : public kavex::test::TempDirTest {
protected:
    kavex::test::FakeClock clock;  // takes the file-system flush after writes
};

} // namespace

TEST(SetupChecksumTest, LastWholeWordIsSeedPlusSumOfEarlierWords)
{
    struct Case {
        const char* what;
        Bytes bytes;
        bool passes;
    };
    // Words are little-endian and the seed is 0x0F0F. Bytes 01 00 are the word 1, so the stored
    // sum must be 0x0F10, written as 10 0F. With the word 0xFFFF the sum is 0x10F0E, and its low
    // 16 bits, 0x0F0E, are stored as 0E 0F.
    const Case cases[] = {
        {"only the seed", {0x0F, 0x0F}, true},
        {"empty", {}, false},
        {"one byte", {0x0F}, false},
        {"seed plus one word", {0x01, 0x00, 0x10, 0x0F}, true},
        {"odd last byte ignored", {0x01, 0x00, 0x10, 0x0F, 0x77}, true},
        {"carry wraps modulo 65536", {0xFF, 0xFF, 0x0E, 0x0F}, true},
        {"wrong sum", {0x01, 0x00, 0x11, 0x0F}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.passes, CQv3Setup::VerifyChecksum(c.bytes.data(), c.bytes.size())) << c.what;
        // The stream form reads the same answer from a file.
        FILE* file = std::tmpfile();
        ASSERT_NE(nullptr, file);
        if (!c.bytes.empty())
            std::fwrite(c.bytes.data(), 1, c.bytes.size(), file);
        // Switching a stream from writing to reading needs a reposition in between, and the check
        // has to begin at the first byte.
        std::rewind(file);
        EXPECT_EQ(c.passes, CQv3Setup::VerifyChecksum(file)) << c.what;
        // The end-of-file flag is set only when a read runs into the end, so the whole file is
        // consumed for failing sums as well. Callers must rewind before they read the sections.
        EXPECT_NE(0, std::feof(file)) << c.what << ": position left at the end";
        std::fclose(file);
    }
    // A file that fails the test is not read at all.
    EXPECT_EQ("Bad configuration file checksum", ReadError({}));
    EXPECT_EQ("Bad configuration file checksum", ReadError({0x01, 0x00, 0x11, 0x0F}));
}

TEST_F(SetupFileTest, DefaultFileHasItsSizeChecksumAndReadsBack)
{
    struct Case {
        uint32_t ports;
        std::size_t size;
    };
    // The sizes follow from the records: 64 bytes general block, 32 per port, 20 for one
    // subdevice, 12 for one TCP/IP record, 2 for the IEC 61850 word count and 2 for the checksum.
    // Five ports give 64 + 160 + 20 + 12 + 4 = 260, fourteen give 548.
    for (const Case c : {Case{5, 260}, Case{14, 548}}) {
        const std::string path = tmp / ("default" + std::to_string(c.ports) + ".bin");
        TestSetup writer(c.ports);
        writer.WriteDefaultSetupFile(path.c_str());
        EXPECT_TRUE(writer.isDefaultSetup());

        const Bytes file = ReadFile(path);
        ASSERT_EQ(c.size, file.size()) << c.ports;
        // The first word holds the length in 16-bit words and counts itself and the checksum: 130
        // for 260 bytes.
        EXPECT_EQ(c.size / 2, GetU16(file, 0)) << "length word";
        EXPECT_EQ(SetupFileBuilder::Checksum(file), GetU16(file, file.size() - 2));
        EXPECT_EQ(SetupFileBuilder::Default(c.ports).Build(), file) << "byte for byte the default layout";

        TestSetup reader(c.ports);
        EXPECT_TRUE(reader.ReadSetupFromBinaryFile(path.c_str()));
        EXPECT_EQ(c.ports, reader.getPortSection().getPortCount());
        EXPECT_EQ(1u, reader.getPortSection().getTcpIpCount());
        EXPECT_EQ(1u, reader.getSubdeviceSection().getSubdeviceCount());
        EXPECT_EQ(0u, reader.getObjectSection().getObjectCount());
        EXPECT_EQ(0u, reader.getFormulaSection().getMemberCount());
        EXPECT_EQ(3, reader.getVersion());
        EXPECT_FALSE(reader.isDefaultSetup()) << "a file read is not the built-in default";
    }
    EXPECT_GE(clock.SyncCalls(), 2) << "file systems flushed after each write";
    // Names sort as text, so "default14.bin" comes before "default5.bin".
    EXPECT_EQ((std::vector<std::string>{"default14.bin", "default5.bin"}), Names(tmp.Path()));
}

TEST_F(SetupFileTest, ExampleReadsEverySection)
{
    SetupFileBuilder builder = SetupFileBuilder::Example();
    // The modem section is optional; filling it here makes the reader take the path that includes
    // it, and the copy below must contain it again.
    builder.modem = Bytes(64, 0xA5);
    builder.general.gpsSyncEnabled = true;
    builder.general.gpsPort = 2;
    builder.general.generalField60 = 7;
    const std::string path = builder.WriteTo(tmp / "example.bin");

    TestSetup setup(3);
    ASSERT_TRUE(setup.ReadSetupFromBinaryFile(path.c_str()));
    EXPECT_EQ(3u, setup.getPortSection().getPortCount());
    EXPECT_EQ(1u, setup.getPortSection().getTcpIpCount());
    // The TCP/IP record names its port by index, so record 0 belongs to the third port, not the
    // first.
    EXPECT_EQ(2u, setup.getPortSection().getTcpIp(0)->getPortIndex());
    EXPECT_EQ(6u, setup.getSubdeviceSection().getSubdeviceCount());
    EXPECT_EQ(85u, setup.getObjectSection().getObjectCount());
    EXPECT_EQ(5u, setup.getFormulaSection().getMemberCount());
    EXPECT_EQ(1u, setup.getDidoFilterSection().getRecordCount());
    EXPECT_EQ(250u, setup.getDidoFilterSection().getDoPulseLength(2, 0));
    EXPECT_TRUE(setup.getGeneralSection().hasModem());
    EXPECT_TRUE(setup.isGpsSyncEnabled());
    EXPECT_EQ(2, setup.getGpsPort());
    EXPECT_EQ(7, setup.getGeneralField60());
    EXPECT_TRUE(setup.isGeneralBit0Clear());
    EXPECT_EQ("LD0/GGIO1.Ind1.stVal", setup.getIec61850Text(0));
    EXPECT_EQ("LD0/GGIO1.Ind2.stVal", setup.getIec61850Text(1));
    // A record without a text answers with an empty string, so callers need no range check of
    // their own.
    EXPECT_EQ("", setup.getIec61850Text(2));

    // Written back, the sections give the same file without its texts.
    const std::string copy = tmp / "copy.bin";
    ASSERT_TRUE(setup.WriteSetupToBinaryFile(copy.c_str()));
    // The writer puts out sections only, so the expected image drops the IEC 61850 texts and the
    // comment block. The length word still has to be that of the longer file that was read, while
    // the checksum covers the shorter content.
    SetupFileBuilder expected = builder;
    expected.iec61850Texts.clear();
    expected.commentBlock.clear();
    expected.general.fileLengthWords = GetU16(builder.Build(), 0);  // kept as read
    EXPECT_EQ(expected.Build(), ReadFile(copy));
}

// Cuts a complete file inside or at the start of each section and checks that the error names that
// section. The general block takes the first 64 bytes, and the offsets below add up the record
// sizes in file order. They must change together with the file layout.
TEST(SetupSectionTest, ShortSectionNamesItself)
{
    SetupFileBuilder builder = SetupFileBuilder::Example();
    builder.modem = Bytes(64, 0);
    const Bytes full = builder.Build();

    // Offsets of the sections in file order.
    const std::size_t mainBoard = 64;
    // For the example these come to 116 for the DIDO filters, 328 for the modem, 392 for the
    // ports, 488 for the subdevices, 608 for the objects, 3668 for the formula members, 3708 for
    // TCP/IP and 3720 for the IEC 61850 count.
    const std::size_t dido = mainBoard + 52;
    const std::size_t modem = dido + 212 * builder.didoFilters.size();
    const std::size_t ports = modem + 64;
    const std::size_t subdevices = ports + 32 * builder.ports.size();
    const std::size_t objects = subdevices + 20 * builder.subdevices.size();
    const std::size_t formulas = objects + 36 * builder.objects.size();
    const std::size_t tcpIp = formulas + 8 * builder.formulaMembers.size();
    const std::size_t iec = tcpIp + 12 * builder.tcpIp.size();

    struct Case {
        std::size_t cut;  // the file keeps the bytes before it, then a checksum word
        const char* error;
    };
    // Several cuts fall after whole records, such as one port of three or all objects but the
    // last. A section with only some of its announced records counts as unreadable, not as a
    // smaller section.
    const Case cases[] = {
        {0, "m_setupGeneral.readFromFile() FAILED!"},
        {mainBoard, "m_setupMdxMainBoardFilters.readFromFile() FAILED!"},
        {dido + 212 / 2, "m_setupDidoDeviceFilters.readFromFile() FAILED!"},
        {modem, "m_setupModem.readFromFile() FAILED!"},
        {ports + 32, "m_setupPorts.readFromFile() FAILED!"},
        {subdevices + 20, "m_setupSubdevice.readFromFile() FAILED!"},
        {formulas - 36, "m_setupObjects.readFromFile() FAILED!"},
        {formulas, "m_setupFormulaMembers.readFromFile() FAILED!"},
        {tcpIp, "failed to read Tcp/Ip port setup"},
        // The last word of the TCP/IP record doubles as the checksum word, so
        // nothing is left for the IEC 61850 word count.
        {iec - 2, "Failed to get Number of bytes for iec61850 conf."},
    };
    for (const Case& c : cases) {
        Bytes file(full.begin(), full.begin() + static_cast<long>(c.cut));
        // The two extra bytes make room for a new checksum word. The section readers can consume
        // it like other data, so a section that lacks only its last word still reads as complete.
        file.resize(c.cut + 2, 0);
        // Without a matching checksum each case would end with the checksum error before any
        // section is read.
        SetupFileBuilder::RepairChecksum(file);
        EXPECT_EQ(c.error, ReadError(file)) << "cut at " << c.cut;
    }

    // A general block that announces more objects than the file holds.
    SetupFileBuilder tooMany = SetupFileBuilder::Default(5);
    // The default file holds no objects, so the reader looks for a 36-byte record right after the
    // subdevice. Only 12 + 2 + 2 = 16 bytes are left there, and the read fails.
    tooMany.general.objectCount = 1;
    EXPECT_EQ("m_setupObjects.readFromFile() FAILED!", ReadError(tooMany.Build()));

    // No ports and no TCP/IP records: a valid file.
    SetupFileBuilder empty;
    empty.subdevices.push_back({});
    EXPECT_EQ("", ReadError(empty.Build()));

    // IEC 61850 data shorter than announced: reading stops at the end.
    SetupFileBuilder shortIec = SetupFileBuilder::Default(2);
    shortIec.iec61850Raw = Bytes{3, 'A', 'B', 'C'};
    // Announces 200 bytes where four bytes of text data and the checksum word follow. The
    // announced count must therefore be limited by what the file really holds.
    shortIec.iec61850WordCount = 100;
    const Bytes shortFile = shortIec.Build();
    TestSetup setup;
    setup.ReadSetupFromMemory(shortFile.data(), shortFile.size());
    // The four bytes and the checksum word are all that follow the count.
    EXPECT_EQ(6u, setup.getIec61850Bytes().size());
    EXPECT_EQ("ABC", setup.getIec61850Text(0));
}

// A path that names no file, or something other than a regular file, fails
// to open with its own text (a directory used to read as an empty file with a
// bad checksum, a FIFO would block until a writer came); the raw reader
// copies nothing from such paths.
TEST_F(SetupFileTest, MissingFileOrNotARegularFileFailsToOpen)
{
    const std::string fifo = tmp / "fifo.bin";
    // Opening a FIFO for reading blocks until a writer appears, so a mistake in the file type
    // check shows up here as a hanging test, not as a failed expectation.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ::mkdir((tmp / "dir.bin").c_str(), 0700);
    const struct {
        std::string path;
        const char* error;
    } cases[] = {
        {tmp / "none.bin", "Failed to open file"},
        {tmp / "dir.bin", "Failed to open file: not a regular file"},
        {fifo, "Failed to open file: not a regular file"},
        {"/dev/null", "Failed to open file: not a regular file"},
    };
    for (const auto& c : cases) {
        // Adds the path to each failure message, since the cases share the same expectations.
        SCOPED_TRACE(c.path);
        TestSetup setup;
        try {
            setup.ReadSetupFromBinaryFile(c.path.c_str());
            ADD_FAILURE() << "read";
        } catch (const CQv3Setup::FailedToOpenFile& e) {
            EXPECT_STREQ(c.error, e.what());
        }
        uint8_t buffer[16] = {};
        // Unlike the setup reader, the raw reader does not throw; a count of 0 is its only sign
        // that nothing could be read.
        EXPECT_EQ(0, CQv3Setup::readRawData(buffer, 0, sizeof buffer, false, c.path.c_str()));
    }
}

// Any version other than 19062 is rewritten, newer ones included. Only the version word and the
// checksum may change, and the checksum moves by the version difference modulo 65536: 19000 adds
// 62, 19061 adds 1, and 19063 subtracts 1, which is the same as adding 65535.
TEST_F(SetupFileTest, OtherVersionIsUpdatedByReplacingTheFile)
{
    struct Case {
        uint16_t version;
        uint16_t checksumDelta;
    };
    for (const Case c : {Case{19000, 62}, Case{19061, 1}, Case{19063, 65535}}) {
        SetupFileBuilder builder = SetupFileBuilder::Example();
        builder.general.setupVersion = c.version;
        const Bytes before = builder.Build();
        const std::string path = tmp / "gwSetup.bin";
        WriteFile(path, before);
        // A reader that holds the file open keeps seeing the old bytes: the
        // update writes a new file and renames it into place.
        std::ifstream held(path, std::ios::binary);

        kavex::test::LogCapture log("unzip");
        TestSetup setup(3);
        // The clock lives as long as the fixture and keeps counting through all cases, so each one
        // compares with its own starting value.
        const int syncs = clock.SyncCalls();
        ASSERT_TRUE(setup.ReadSetupFromBinaryFile(path.c_str()));
        EXPECT_EQ(syncs + 1, clock.SyncCalls()) << "file systems flushed once the new file is in place";
        EXPECT_TRUE(log.Contains("Update version - start"));
        EXPECT_TRUE(log.Contains("Update version - done"));
        EXPECT_EQ(19062, setup.getGeneralSection().getVersion());

        const Bytes after = ReadFile(path);
        // Has to stop the test on a mismatch, because the loop below indexes both images with the
        // same position.
        ASSERT_EQ(before.size(), after.size());
        EXPECT_EQ(19062, GetU16(after, 18));
        const std::size_t last = after.size() - 2;
        // Integer promotion makes the addition an int; the cast brings back the 16-bit wrap that
        // the checksum uses.
        EXPECT_EQ(static_cast<uint16_t>(GetU16(before, last) + c.checksumDelta), GetU16(after, last));
        EXPECT_TRUE(CQv3Setup::VerifyChecksum(after.data(), after.size()));
        for (std::size_t i = 0; i < last; ++i) {
            if (i != 18 && i != 19) {
                ASSERT_EQ(before[i], after[i]) << "byte " << i << " of version " << c.version;
            }
        }

        // Read only now, after the update. The open stream still refers to the replaced inode, so
        // it gives the old bytes; an update in place would show the new ones here. The braces
        // stand for the end iterator and keep the line from being parsed as a function
        // declaration.
        const Bytes seenByHolder(std::istreambuf_iterator<char>(held), {});
        EXPECT_EQ(before, seenByHolder);
        EXPECT_EQ(std::vector<std::string>{"gwSetup.bin"}, Names(tmp.Path())) << "no temporary file left";
    }
}

TEST_F(SetupFileTest, CurrentVersionLeavesFileUntouched)
{
    const std::string path = SetupFileBuilder::Example().WriteTo(tmp / "gwSetup.bin");
    struct stat before {};
    ASSERT_EQ(0, ::stat(path.c_str(), &before));
    kavex::test::LogCapture log("unzip");
    TestSetup setup(3);
    setup.ReadSetupFromBinaryFile(path.c_str());
    struct stat after {};
    ASSERT_EQ(0, ::stat(path.c_str(), &after));
    // A rename would put another inode at this path, so an equal inode number shows that the file
    // was not replaced.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_FALSE(log.Contains("Update version - start"));
    EXPECT_TRUE(log.Contains("Closed file"));
}

// A rename onto the link's own path would replace the link by a regular file. The update must
// therefore resolve the link first and put the new file beside the target, and it must carry over
// the mode, which a newly created file does not inherit.
TEST_F(SetupFileTest, VersionUpdateFollowsSymbolicLinkAndKeepsMode)
{
    SetupFileBuilder builder = SetupFileBuilder::Default(5);
    builder.general.setupVersion = 18000;
    std::filesystem::create_directory(tmp / "disk");
    const std::string target = builder.WriteTo(tmp / "disk/gwSetup.bin");
    // A mode that a new file is unlikely to get by itself, so that finding it afterwards means it
    // was copied.
    ASSERT_EQ(0, ::chmod(target.c_str(), 0640));
    const std::string link = tmp / "gwSetup.bin";
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));

    TestSetup setup;
    setup.ReadSetupFromBinaryFile(link.c_str());

    struct stat linkStat {};
    // lstat looks at the link itself, whereas stat would follow it and report the regular file
    // behind it.
    ASSERT_EQ(0, ::lstat(link.c_str(), &linkStat));
    EXPECT_TRUE(S_ISLNK(linkStat.st_mode)) << "the link stays a link";
    const Bytes updated = ReadFile(target);
    EXPECT_EQ(19062, GetU16(updated, 18));
    EXPECT_TRUE(CQv3Setup::VerifyChecksum(updated.data(), updated.size()));
    struct stat targetStat {};
    ASSERT_EQ(0, ::stat(target.c_str(), &targetStat));
    // The mask removes the file type bits, leaving the permission bits and the set-id and sticky
    // bits.
    EXPECT_EQ(0640u, targetStat.st_mode & 07777);
}

// Replacing a file by rename needs write permission on the directory only, so the file's own mode
// would not stop the update by itself. The read still succeeds, and the setup in memory carries
// version 19062 while the file keeps 19000.
TEST_F(SetupFileTest, ReadOnlyFileOfOlderVersionIsReadAndKeepsItsVersion)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "the superuser may write any file";
    SetupFileBuilder builder = SetupFileBuilder::Default(5);
    builder.general.setupVersion = 19000;
    const std::string path = builder.WriteTo(tmp / "gwSetup.bin");
    const Bytes before = ReadFile(path);
    ASSERT_EQ(0, ::chmod(path.c_str(), 0444));

    TestSetup setup;
    EXPECT_TRUE(setup.ReadSetupFromBinaryFile(path.c_str()));
    EXPECT_EQ(19062, setup.getGeneralSection().getVersion());
    EXPECT_EQ(before, ReadFile(path));
}

TEST_F(SetupFileTest, FailedWriteReportsFailureAndKeepsTarget)
{
    // A directory where the file should be: the rename onto it fails after
    // the data was written to the temporary file.
    const std::string path = tmp / "gwSetup.bin";
    std::filesystem::create_directory(path);
    TestSetup setup;
    setup.ResetToDefault();
    // The two writers report the same failure differently: this one returns false,
    // WriteDefaultSetupFile throws.
    EXPECT_FALSE(setup.WriteSetupToBinaryFile(path.c_str()));
    try {
        setup.WriteDefaultSetupFile(path.c_str());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Failed to write to file.", e.what());
    }
    // Here the failure comes earlier than with the directory target: there is no place in which a
    // temporary file could be created.
    const std::string missingDir = tmp / "no/such/dir/gwSetup.bin";
    EXPECT_FALSE(setup.WriteSetupToBinaryFile(missingDir.c_str()));

    // A valid image, so that the refusal comes from the failed rename and not from the checks on
    // the content.
    const Bytes image = SetupFileBuilder::Default(5).Build();
    EXPECT_FALSE(CQv3Setup::writeRawData(reinterpret_cast<const char*>(image.data()),
                                         static_cast<uint32_t>(image.size()), path.c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(std::vector<std::string>{"gwSetup.bin"}, Names(tmp.Path())) << "no temporary file left";
    // The flush belongs to a completed replacement; a failed write must not trigger it.
    EXPECT_EQ(0, clock.SyncCalls());
}

TEST_F(SetupFileTest, ShortWriteReportsFailureAndKeepsTarget)
{
    // A file size limit makes the writes fail part-way (in a child process,
    // so the limit binds nothing else).
    const std::string path = tmp / "gwSetup.bin";
    const std::string rawPath = tmp / "gwSetup.bin.new";
    // The smallest content that passes the checksum test, and easy to tell from the 260-byte image
    // if any part of that reached the target.
    const Bytes old = {0x0F, 0x0F};
    WriteFile(path, old);
    WriteFile(rawPath, old);
    const Bytes image = SetupFileBuilder::Default(5).Build();

    // The fork-based style: the child writes into this test's directory.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Exit code 0 means that neither write claimed success. The parent then inspects the
    // directory, where the child's limit does not apply.
    EXPECT_EXIT(std::exit(WriteUnderFileSizeLimit(path, rawPath, image)), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(old, ReadFile(path));
    EXPECT_EQ(old, ReadFile(rawPath));
    EXPECT_EQ((std::vector<std::string>{"gwSetup.bin", "gwSetup.bin.new"}), Names(tmp.Path()));
}

TEST_F(SetupFileTest, ReadRawDataCutsAtGeneralBlockWhenAsked)
{
    const Bytes file = SetupFileBuilder::Default(5).Build();
    const std::string path = tmp / "gwSetup.bin";
    WriteFile(path, file);

    struct Case {
        bool generalBlockOnly;
        uint32_t offset;
        uint32_t length;
        int copied;
    };
    // The general block ends at byte 64 and the file at 260. From offset 60 a request for 10 bytes
    // gives 4 with the cut and 10 without it. In the last case offset plus length would wrap to 9
    // in 32 bits, yet 64 - 10 = 54 bytes must come back, so the reader has to limit the length
    // without that sum.
    const Case cases[] = {
        {true, 0, 64, 64},     {true, 60, 10, 4},    {true, 64, 10, 0},   {true, 100, 10, 0},
        {false, 60, 10, 10},   {false, 250, 100, 10}, {false, 260, 10, 0}, {false, 0, 0, 0},
        {true, 10, 0xFFFFFFFFu, 54},
    };
    for (const Case& c : cases) {
        // The buffer can be smaller than the requested length because the file itself has only 260
        // bytes. The filler makes bytes that were counted but never copied show up in the
        // comparison.
        std::vector<uint8_t> buffer(std::min<uint32_t>(c.length, 4096), 0xEE);
        const int copied = CQv3Setup::readRawData(buffer.data(), c.offset, c.length, c.generalBlockOnly,
                                                  path.c_str());
        ASSERT_EQ(c.copied, copied) << c.generalBlockOnly << " " << c.offset << " " << c.length;
        for (int i = 0; i < copied; ++i)
            ASSERT_EQ(file[c.offset + i], buffer[i]);
    }
    uint8_t buffer[8];
    const std::string none = tmp / "none.bin";
    EXPECT_EQ(0, CQv3Setup::readRawData(buffer, 0, sizeof buffer, false, none.c_str()));
}

// An accepted image is not stored unchanged: bytes 16 to 19 and 32 to 37 are overwritten with
// fixed values and the checksum is renewed. Everything else must arrive byte for byte.
TEST_F(SetupFileTest, WriteRawDataStoresValidImageWithCurrentVersion)
{
    SetupFileBuilder builder = SetupFileBuilder::Example();
    builder.general.setupVersion = 17000;
    // These fields get values other than the ones expected in the stored file, so each expectation
    // below shows a real overwrite.
    builder.general.reserved16 = 9;
    builder.general.reserved17 = 8;
    builder.general.reserved32 = 1;
    builder.general.reserved34 = 2;
    builder.general.reserved36 = 3;
    const Bytes image = builder.Build();
    const std::string path = tmp / "gwSetup.bin.new";
    WriteFile(path, Bytes{1, 2, 3});  // an older received image

    ASSERT_TRUE(CQv3Setup::writeRawData(reinterpret_cast<const char*>(image.data()),
                                        static_cast<uint32_t>(image.size()), path.c_str()));
    const Bytes stored = ReadFile(path);
    ASSERT_EQ(image.size(), stored.size());
    EXPECT_TRUE(CQv3Setup::VerifyChecksum(stored.data(), stored.size()));
    EXPECT_EQ(3, stored[16]);
    EXPECT_EQ(3, stored[17]);
    EXPECT_EQ(19062, GetU16(stored, 18));
    EXPECT_EQ(20, GetU16(stored, 32));
    EXPECT_EQ(5, GetU16(stored, 34));
    EXPECT_EQ(5, GetU16(stored, 36));
    // Leaves out the overwritten ranges and the final checksum word. Writing the bound as i + 2
    // avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 2 < stored.size(); ++i) {
        if (i < 16 || (i > 19 && i < 32) || i > 37) {
            ASSERT_EQ(image[i], stored[i]) << "byte " << i;
        }
    }
    EXPECT_EQ(std::vector<std::string>{"gwSetup.bin.new"}, Names(tmp.Path()));
    EXPECT_EQ(1, clock.SyncCalls());

    TestSetup setup(3);
    EXPECT_TRUE(setup.ReadSetupFromBinaryFile(path.c_str()));
}

// Each image breaks one rule and keeps the others where it can, so a missing check cannot hide
// behind another one. Rejection must come before any file is created.
TEST_F(SetupFileTest, WriteRawDataRejectsBadImagesWithoutTouchingTheFile)
{
    const Bytes valid = SetupFileBuilder::Default(5).Build();
    Bytes wrongLength = valid;
    // The correct value is 130 for 260 bytes. Repairing the checksum afterwards leaves the length
    // as the only thing wrong.
    kavex::test::PutU16(wrongLength, 0, 129);
    SetupFileBuilder::RepairChecksum(wrongLength);
    Bytes wrongChecksum = valid;
    wrongChecksum.back() ^= 1;
    // A well-formed image that is shorter than the general block.
    Bytes tiny(40, 0);
    // 20 words match the 40 bytes and the checksum is repaired, so only the minimum of 64 bytes
    // for the general block rejects this image. It is also the only case that logs a warning.
    kavex::test::PutU16(tiny, 0, 20);
    SetupFileBuilder::RepairChecksum(tiny);

    struct Case {
        const char* what;
        Bytes image;
        bool warns;
    };
    // The single word 0F 0F passes the checksum test on its own, but the same word would also have
    // to be the length, and 0x0F0F is 3855, not 1.
    const Case cases[] = {
        {"no whole words", {0x01, 0x00, 0x10}, false},
        {"one word", {0x0F, 0x0F}, false},
        {"length word wrong", wrongLength, false},
        {"checksum wrong", wrongChecksum, false},
        {"shorter than the general block", tiny, true},
    };
    const std::string path = tmp / "gwSetup.bin.new";
    for (const Case& c : cases) {
        kavex::test::LogCapture log("NErrorLogger");
        EXPECT_FALSE(CQv3Setup::writeRawData(reinterpret_cast<const char*>(c.image.data()),
                                             static_cast<uint32_t>(c.image.size()), path.c_str()))
            << c.what;
        EXPECT_EQ(c.warns, log.Contains("Warning: CQv3Setup::writeRawData received buffer too small")) << c.what;
        EXPECT_FALSE(kavex::test::TempDir::Exists(path)) << c.what;
    }
    EXPECT_TRUE(Names(tmp.Path()).empty());
}

TEST_F(SetupFileTest, ResetAfterAFailedReadStartsFromAnEmptySetup)
{
    // A file read part-way: its objects, comments and texts are in the
    // sections, a channel and a TCP/IP setup of a first build exist.
    SetupFileBuilder builder = SetupFileBuilder::Example();
    const std::string path = builder.WriteTo(tmp / "gwSetup.bin");
    // Built for five ports although the example file has three. After the reset the count must be
    // five again, taken from the constructor and not from the last file.
    TestSetup setup(5);
    setup.ReadSetupFromBinaryFile(path.c_str());
    ASSERT_EQ("object 0", setup.getObjectComment(0));
    ASSERT_FALSE(setup.getXmlSetupFromFile().isEmpty());
    setup.addChannel(std::make_unique<CSetupChannel>(1, 1, 1, false, -1, false));
    setup.m_interfaces.push_back(std::make_unique<Gateway::Port::Network::InterfaceSetup>(
        "eth0", Gateway::Port::Network::IpAddress(10, 0, 0, 1), 24, Gateway::Port::Network::IpAddress(0, 0, 0, 0)));
    // Takes the address of the first interface, so an interface must exist before this is called.
    // A reset empties the list, which is why addInterface comes first each time below.
    auto registerPort = [&setup](uint32_t port) {
        setup.m_setupPorts.SetTcpIpConfig(
            port, std::make_unique<Gateway::Port::Network::TcpIpServerSetup>(
                      setup.m_interfaces.front().get(), 2404, 1, Gateway::Port::Network::IpAddress(0, 0, 0, 0)));
    };
    auto addInterface = [&setup] {
        setup.m_interfaces.push_back(std::make_unique<Gateway::Port::Network::InterfaceSetup>(
            "eth0", Gateway::Port::Network::IpAddress(10, 0, 0, 1), 24,
            Gateway::Port::Network::IpAddress(0, 0, 0, 0)));
    };
    registerPort(2);

    // Must clear what was read from the file as well as what was built on top of it: channels,
    // interfaces, comments, texts and the XML setup.
    setup.ResetToDefault();
    EXPECT_TRUE(setup.isDefaultSetup());
    EXPECT_EQ(0u, setup.getChannelCount());
    EXPECT_TRUE(setup.m_interfaces.empty());
    EXPECT_EQ(0u, setup.getObjectSection().getObjectCount());
    EXPECT_EQ(0u, setup.getFormulaSection().getMemberCount());
    EXPECT_EQ(0u, setup.getDidoFilterSection().getRecordCount());
    EXPECT_FALSE(setup.getGeneralSection().hasMainBoardFilter());
    EXPECT_EQ(5u, setup.getPortSection().getPortCount());
    EXPECT_EQ(1u, setup.getSubdeviceSection().getSubdeviceCount());
    EXPECT_EQ("", setup.getObjectComment(0));
    EXPECT_EQ("", setup.getSubdeviceComment(0));
    EXPECT_EQ("", setup.getPortComment(0));
    EXPECT_TRUE(setup.getIec61850Texts().empty());
    EXPECT_TRUE(setup.getXmlSetupFromFile().isEmpty());

    // Each build of the default setup registers the TCP/IP setup of its last
    // port; after every reset it can do so again.
    addInterface();
    EXPECT_NO_THROW(registerPort(4));
    // Shows that the registration after the second reset succeeds because the reset removed the
    // old one, not because the section would accept duplicates.
    EXPECT_THROW(registerPort(4), std::logic_error) << "the section refuses a second registration";
    setup.ResetToDefault();
    addInterface();
    EXPECT_NO_THROW(registerPort(4));
}

TEST(SetupSettingsTest, HardwareDescriptionSettings)
{
    TestSetup setup;
    // A correction that was never set reads as 0, whereas a serial port finder that was never
    // added throws.
    EXPECT_EQ(0, setup.getTimeSyncCorrectionMs(3));
    setup.setTimeSyncCorrectionMs(3, -250);
    EXPECT_EQ(-250, setup.getTimeSyncCorrectionMs(3));
    try {
        setup.getSerialPortFinder(1);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("requested serial port finder doesn't exist.", e.what());
    }
    setup.addVirtualPort(2);
    EXPECT_TRUE(setup.isVirtualPort(2));
    EXPECT_FALSE(setup.isVirtualPort(1));
    EXPECT_FALSE(setup.isSystemChannelEnabled());
    setup.setSystemChannelEnabled(true);
    EXPECT_TRUE(setup.isSystemChannelEnabled());
    EXPECT_TRUE(setup.isExtractXml());
}

// One port of each kind: a plain serial port, one declared virtual, and the last port, which has
// the TCP/IP record. The kind comes from the file and the virtual port list together, so both must
// be in place before createPortSetup is called.
TEST(SetupPortSetupTest, PortSetupByKindOfPort)
{
    SetupFileBuilder builder = SetupFileBuilder::Default(3);
    builder.ports[0].baudRateCode = 10;
    builder.ports[1].physicalPortId = 6;
    const Bytes file = builder.Build();
    TestSetup setup(3);
    setup.ReadSetupFromMemory(file.data(), file.size());
    setup.addVirtualPort(7);  // physical port 6 is port name 7

    auto serial = setup.createPortSetup(0);
    EXPECT_EQ(6001, serial->GetType());
    // The cast to a reference throws if the object is of another class, so it checks the type as
    // well. Baud rate code 10 stands for 115200.
    EXPECT_EQ(115200u, dynamic_cast<Gateway::Port::SerialPortSetup&>(*serial).GetBaudRate());
    EXPECT_EQ(6004, setup.createPortSetup(1)->GetType());
    try {
        // Reading the file supplies only the TCP/IP record. No TCP/IP setup has been registered
        // for port 2 in this test, so creating its port setup is refused with the index in the
        // message.
        setup.createPortSetup(2);
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ("TCP/IP port index( 2 ) is missing in configuration file", e.what());
    }
}

} // namespace c_qv3_setup_file_test
