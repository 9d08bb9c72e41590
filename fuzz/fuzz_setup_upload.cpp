// libFuzzer target for a setup image uploaded by a remote party
// (CQv3Setup::writeRawData). The input is the image. The target file already
// holds a good setup file: a refused image leaves it byte for byte as it was,
// an accepted one replaces it by a whole file (length word and checksum
// right, the program's setup version), and no temporary file stays behind
// either way.
#include <sys/time.h>
#include <sys/timex.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "FuzzTempDir.h"
#include "object/settings/BuildNumber.h"
#include "setup/binary/SetupFileFrame.h"
#include "setup/binary/SetupRecordLayout.h"
#include "setup/reader/CQv3Setup.h"
#include "system/time/Clock.h"

namespace {

namespace fs = std::filesystem;

// The system clock for reading; syncing the file systems after every input
// would cost the fuzzer most of its time, so it only counts.
class NoSyncClock : public Gateway::System::Clock {
public:
    timeval Now() const override
    {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        return tv;
    }
    timespec Monotonic() const override
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts;
    }
    int SetTime(const timeval&) override { return -1; }
    int AdjTime(const timeval*, timeval*) override { return -1; }
    int AdjTimex(struct timex*) override { return -1; }
    void Sync() override { ++syncs; }
    int syncs = 0;
};

NoSyncClock g_clock;
std::string g_dir;
std::string g_target;
std::vector<uint8_t> g_good;

std::vector<uint8_t> ReadWhole(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        std::abort();
    uint8_t chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(file);
    return bytes;
}

void WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        std::abort();
    std::fclose(file);
}

// A small good setup file: the general block and the checksum word.
std::vector<uint8_t> GoodFile()
{
    std::vector<uint8_t> bytes(CQv3SetupGeneral::getSize() + 2, 0);
    Gateway::Setup::Layout::Set(Gateway::Setup::Layout::General::fileLengthWords, bytes.data(),
                                static_cast<uint32_t>(bytes.size() / 2));
    Gateway::Setup::Frame::RepairChecksum(bytes.data(), bytes.size());
    return bytes;
}

std::size_t FilesInDir()
{
    std::size_t n = 0;
    for (fs::directory_iterator it(g_dir), end; it != end; ++it)
        ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    Gateway::System::SetClock(&g_clock);
    g_dir = MakeFuzzTempDir("upload");
    g_target = g_dir + "/gwSetup.bin.new";
    g_good = GoodFile();
    if (!CQv3Setup::VerifyChecksum(g_good.data(), g_good.size()))
        std::abort();
    WriteWhole(g_target, g_good);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0x20000)
        return 0;  // a length word holds at most 65535 words
    const bool stored =
        CQv3Setup::writeRawData(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), g_target.c_str());
    if (FilesInDir() != 1)
        std::abort();  // a temporary file was left behind, or the target went
    const std::vector<uint8_t> now = ReadWhole(g_target);
    if (!stored) {
        if (now != g_good)
            std::abort();  // a refused image changed the file
        return 0;
    }
    // A whole file: as many words as the image, its own length word, a right
    // checksum and the program's setup version.
    const std::size_t words = size / 2;
    namespace G = Gateway::Setup::Layout::General;
    if (now.size() != 2 * words || Gateway::Setup::Layout::Get(G::fileLengthWords, now.data()) != words
        || !CQv3Setup::VerifyChecksum(now.data(), now.size()))
        std::abort();
    if (Gateway::Setup::Layout::Get(G::setupVersion, now.data()) != GetBuildNumber())
        std::abort();
    WriteWhole(g_target, g_good);
    return 0;
}
