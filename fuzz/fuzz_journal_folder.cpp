// libFuzzer target for a whole event journal folder as a station's disk may
// leave it. The input is cut at each "\n--\n" into entries; an entry's first
// byte gives what it is — bit 7: a directory, not a file; bits 0-6 pick the
// name: below 100 a segment "seg-<10 n + 1>.kvj", 100-119 a name out of
// range or foreign, 120-125 a segment at a sequence the next two bytes
// give, 126 the disk's ring of appends with these bytes, 127 a ring as a
// killed run leaves it (its entries made by the real disk from the rest:
// a byte picking the segment, a length byte, that many bytes, repeated) —
// and the rest is the file's bytes. The journal is opened on the folder,
// walked as the database walks it when it takes the journal (every sequence
// from the first to the next, by Get) and as a reader takes it (Read); it
// takes appends and is opened again. Nothing may crash, each record read is
// at its own sequence, and the second start keeps what the first kept and
// what was appended. With JOURNAL_FOLDER_DEBUG set, the folder as laid and
// as the first start left it, and the journal's log lines, go to stderr
// (to look at an input the fuzzer found).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "FuzzTempDir.h"
#include "database/journal/EventJournal.h"

namespace {

namespace fs = std::filesystem;
using Database::Journal::EventJournal;
using Database::Journal::EventRecord;
using Database::Journal::JournalOptions;
using Database::Journal::PosixJournalDisk;

std::string g_root;

std::string SegmentName(uint64_t first)
{
    char name[48];
    std::snprintf(name, sizeof name, "seg-%020llu.kvj", static_cast<unsigned long long>(first));
    return name;
}

// The real calls, but syncs that do not wait for the medium: the target
// looks at what the journal reads and writes, not at power cuts.
class UnsyncedFiles : public Database::Journal::JournalFiles {
public:
    int Fdatasync(int) override { return 0; }
    int Fsync(int) override { return 0; }
    int SyncDirectory(const std::string&) override { return 0; }
};

// The ring a run of the real disk leaves when it ends without closing: its
// appends (to segments named as above, from empty files of a scratch
// folder) are in the ring only. Copied into the folder under its name.
void LayRing(const std::string& dir, const std::string& body)
{
    const std::string scratch = g_root + "/scratch";
    std::error_code error;
    fs::remove_all(scratch, error);
    std::string ring;
    {
        PosixJournalDisk disk(scratch, std::make_shared<UnsyncedFiles>());
        for (std::size_t at = 0; at + 2 <= body.size();) {
            const std::string name = SegmentName(10u * (static_cast<uint8_t>(body[at]) % 100) + 1);
            const std::size_t length = std::min<std::size_t>(static_cast<uint8_t>(body[at + 1]), body.size() - at - 2);
            if (length > 0)
                disk.Append(name, body.data() + at + 2, length);
            at += 2 + length;
        }
        // Read before the disk closes (its close writes the appends and
        // moves the ring's head past them).
        FILE* f = std::fopen((scratch + "/" + PosixJournalDisk::kRingName).c_str(), "rb");
        if (f == nullptr)
            return;
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            ring.append(buffer, n);
        std::fclose(f);
    }
    const std::string path = dir + "/" + PosixJournalDisk::kRingName;
    if (fs::exists(path, error))
        return;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    std::fwrite(ring.data(), 1, ring.size(), f);
    std::fclose(f);
}

void Lay(const std::string& dir, const uint8_t* data, std::size_t size)
{
    static const std::string separator = "\n--\n";
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    for (int entries = 0; at <= input.size() && entries < 16; ++entries) {
        std::size_t end = input.find(separator, at);
        if (end == std::string::npos)
            end = input.size();
        const std::string entry = input.substr(at, end - at);
        at = end + separator.size();
        if (entry.empty())
            continue;
        const uint8_t what = static_cast<uint8_t>(entry[0]);
        const uint8_t pick = what & 0x7F;
        std::string name;
        std::size_t body = 1;
        if (pick < 100) {
            name = SegmentName(10u * pick + 1);
        } else if (pick < 110) {
            name = "seg-99999999999999999999.kvj";
        } else if (pick < 120) {
            name = pick % 2 ? "seg-0000000000000000000x.kvj" : "seg-00000000000000000000.kvj";
        } else if (pick == 126) {
            name = PosixJournalDisk::kRingName;
        } else if (pick == 127) {
            LayRing(dir, entry.substr(1));
            continue;
        } else if (entry.size() >= 3) {
            name = SegmentName(1 + (static_cast<uint8_t>(entry[1]) | static_cast<uint8_t>(entry[2]) << 8));
            body = 3;
        } else {
            continue;
        }
        const std::string path = dir + "/" + name;
        std::error_code error;
        if (fs::exists(path, error))
            continue;
        if (what & 0x80) {
            fs::create_directory(path, error);
            continue;
        }
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr)
            continue;
        std::fwrite(entry.data() + body, 1, entry.size() - body, f);
        std::fclose(f);
    }
}

uint64_t Walk(const EventJournal& journal)
{
    uint64_t got = 0;
    EventRecord record;
    const uint64_t next = journal.NextSequence();
    for (uint64_t s = journal.FirstSequence(); s < next; ++s)
        if (journal.Get(s, record)) {
            if (record.sequence != s)
                std::abort();
            ++got;
        }
    std::vector<EventRecord> all;
    if (journal.Read(0, SIZE_MAX, all) != got || journal.Counters().events != got)
        std::abort();
    for (std::size_t i = 1; i < all.size(); ++i)
        if (all[i - 1].sequence >= all[i].sequence)
            std::abort();
    return got;
}

std::shared_ptr<PosixJournalDisk> Disk(const std::string& dir)
{
    static const auto files = std::make_shared<UnsyncedFiles>();
    return std::make_shared<PosixJournalDisk>(dir, files);
}

JournalOptions Options()
{
    JournalOptions options;
    options.segmentBytes = 4096;
    options.capacityEvents = 1000;
    return options;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_root = MakeFuzzTempDir("journal-folder");
    if (std::getenv("JOURNAL_FOLDER_DEBUG"))
        log4cxx::BasicConfigurator::configure();
    else
        log4cxx::Logger::getLogger("journal")->setLevel(log4cxx::Level::getOff());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string dir = g_root + "/journal";
    std::error_code error;
    fs::remove_all(dir, error);
    fs::create_directory(dir, error);
    Lay(dir, data, size);
    if (std::getenv("JOURNAL_FOLDER_DEBUG"))
        for (const auto& entry : fs::directory_iterator(dir))
            std::fprintf(stderr, "laid %s %llu\n", entry.path().filename().c_str(),
                         entry.is_regular_file() ? (unsigned long long)entry.file_size() : 0ull);
    uint64_t kept = 0, appended = 0, next = 0;
    {
        EventJournal journal(Disk(dir), Options(), nullptr);
        kept = Walk(journal);
        const auto road = journal.Road("iec104:centre");
        for (int i = 0; i < 3; ++i) {
            EventRecord record;
            record.payloadLength = 10;
            record.kind = static_cast<uint8_t>(i);
            if (journal.Append(record) != 0)
                ++appended;
        }
        journal.Confirm(road, journal.FirstSequence());
        journal.Sync();
        next = journal.NextSequence();
        // Within the bound, what it holds is what it read and took.
        if (next - journal.FirstSequence() < Options().capacityEvents && Walk(journal) != kept + appended)
            std::abort();
        kept = Walk(journal);
    }
    if (std::getenv("JOURNAL_FOLDER_DEBUG"))
        for (const auto& entry : fs::directory_iterator(dir))
            std::fprintf(stderr, "%s %llu\n", entry.path().filename().c_str(),
                         entry.is_regular_file() ? (unsigned long long)entry.file_size() : 0ull);
    EventJournal again(Disk(dir), Options(), nullptr);
    if (std::getenv("JOURNAL_FOLDER_DEBUG"))
        std::fprintf(stderr, "next %llu/%llu kept %llu/%llu\n", (unsigned long long)again.NextSequence(),
                     (unsigned long long)next, (unsigned long long)Walk(again), (unsigned long long)kept);
    if (again.NextSequence() != next || Walk(again) != kept)
        std::abort();
    return 0;
}
