// The journal's folder as a station's disk may leave it, and the disk
// refusing while the journal runs: no content of the folder stops a start,
// what cannot be read is set aside and counted in one ERROR, and a refused
// call loses nothing that was synced.
#include "database/journal/EventJournal.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/FaultyJournalFiles.h"
#include "support/LogCapture.h"
#include "support/MemoryJournalDisk.h"
#include "support/TempDir.h"

namespace kavex::test::journal_folder_test {

using Database::Journal::Crc32c;
using Database::Journal::EventJournal;
using Database::Journal::EventRecord;
using Database::Journal::JournalOptions;
using Database::Journal::PosixJournalDisk;
using Database::Journal::RoadMark;
namespace fs = std::filesystem;

namespace {

EventRecord Event(uint64_t n)
{
    EventRecord record;
    record.kind = static_cast<uint8_t>(n % 3);
    record.object = static_cast<uint32_t>(n % 17);
    record.identity = static_cast<uint32_t>(1000 + n % 17);
    record.payloadLength = 18;
    for (std::size_t i = 0; i < record.payloadLength; ++i)
        record.payload[i] = static_cast<uint8_t>(n * 7 + i + n / 256);
    return record;
}

bool SameEvent(const EventRecord& got, uint64_t sequence)
{
    const EventRecord want = Event(sequence);
    return got.sequence == sequence && got.kind == want.kind && got.object == want.object &&
           got.identity == want.identity && got.payloadLength == want.payloadLength && got.payload == want.payload;
}

JournalOptions Small()
{
    JournalOptions options;
    options.segmentBytes = 4096;
    options.syncMs = 100;
    options.syncEvents = 16;
    return options;
}

std::string Name(uint64_t first)
{
    char name[48];
    std::snprintf(name, sizeof name, "seg-%020llu.kvj", static_cast<unsigned long long>(first));
    return name;
}

std::vector<std::string> Segments(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind("seg-", 0) == 0)
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

uint64_t FirstOf(const std::string& name) { return std::stoull(name.substr(4, 20)); }

void WriteFile(const std::string& path, const std::string& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::string ReadFile(const std::string& path)
{
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out.append(buffer, n);
    std::fclose(f);
    return out;
}

// The bytes of a segment that holds the events first to last, as a journal
// writes it (with a road's mark ahead of them).
std::string SegmentOf(uint64_t first, uint64_t last)
{
    auto disk = std::make_shared<MemoryJournalDisk>();
    {
        JournalOptions options = Small();
        options.segmentBytes = 1u << 20;
        EventJournal journal(disk, options, nullptr);
        EventRecord record = Event(first);
        record.sequence = first;
        journal.AppendReplica(record);
        journal.Road("iec104:elsewhere");
        for (uint64_t n = first + 1; n <= last; ++n) {
            EventRecord next = Event(n);
            journal.Append(next);
        }
    }
    return disk->files.at(Name(first)).written;
}

// The offset of event n's record in a segment's bytes.
std::size_t RecordOffset(const std::string& bytes, uint64_t n)
{
    const EventRecord record = Event(n);
    const std::string payload(reinterpret_cast<const char*>(record.payload.data()), record.payloadLength);
    const std::size_t at = bytes.find(payload);
    return at == std::string::npos ? at : at - 24;
}

// The journal's events, walked as the database walks them when it takes
// the journal (every sequence from the first to the next, by Get), and as a
// reader takes them (Read). Every record read is the event of its sequence.
uint64_t Walk(const EventJournal& journal)
{
    uint64_t got = 0;
    EventRecord record;
    for (uint64_t s = journal.FirstSequence(); s < journal.NextSequence(); ++s)
        if (journal.Get(s, record)) {
            EXPECT_TRUE(SameEvent(record, s)) << "sequence " << s << " holds " << record.sequence;
            ++got;
        }
    std::vector<EventRecord> all;
    EXPECT_EQ(journal.Read(0, 1u << 30, all), got);
    for (std::size_t i = 1; i < all.size(); ++i)
        EXPECT_LT(all[i - 1].sequence, all[i].sequence);
    EXPECT_EQ(journal.Counters().events, got);
    return got;
}

std::size_t Errors(const LogCapture& log)
{
    std::size_t errors = 0;
    for (const auto& line : log.Lines())
        errors += line.level == "ERROR";
    return errors;
}

// A journal of events 1 to 260 in three segments, synced.
constexpr uint64_t kBase = 260;
void WriteBase(const std::string& dir)
{
    EventJournal journal(std::make_shared<PosixJournalDisk>(dir), Small(), nullptr);
    const auto road = journal.Road("iec104:centre");
    for (uint64_t n = 1; n <= kBase; ++n) {
        EventRecord record = Event(n);
        journal.Append(record);
        if (n % 5 == 0)
            journal.Flush();
        if (n <= 20)
            journal.Confirm(road, n);
    }
}

const std::string kRing = PosixJournalDisk::kRingName;

// Appends the bytes to the file through the disk in a child that ends
// without closing it, as a kill leaves it: the ring holds them, the file
// nothing of them.
void AppendAndDie(const std::string& dir, const std::string& name, const std::string& bytes)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PosixJournalDisk disk(dir);
        std::_Exit(disk.Ringed() && disk.Append(name, bytes.data(), bytes.size()) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(fs::file_size(dir + "/" + name), 0u);
}

struct Expect {
    uint64_t kept;            // events read back
    uint64_t next;            // the next sequence
    std::string error;        // a fragment of the one ERROR; empty: no ERROR
    bool aside = false;       // something was set aside in damaged/
};

} // namespace

// Every kind of content a station's journal folder may hold beside a good
// journal (or in place of a part of it): the start comes up, the database's
// walk over the journal finds each event at its sequence, one ERROR counts
// exactly what is lost (or says the count is unknown, with the bytes), what
// could not be read is in damaged/, and the next start reads a clean folder.
TEST(JournalFolder, NoContentOfTheFolderStopsAStartAndTheLossIsCountedOnce)
{
    struct Case {
        const char* what;
        std::function<Expect(const std::string& dir, const std::vector<std::string>& segments,
                             kavex::test::FaultyJournalFiles& files)>
            lay;
    };
    std::mt19937 random(86);
    const auto randomBytes = [&random](std::size_t n) {
        std::string bytes(n, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        return bytes;
    };
    const std::vector<Case> cases = {
        {"the full disk's leftovers: an empty segment beyond the last record, 5,000 random bytes as a newer one",
         [&](const std::string& dir, const auto&, auto&) {
             WriteFile(dir + "/" + Name(kBase + 100), "");
             WriteFile(dir + "/" + Name(kBase + 200), randomBytes(5000));
             // Nothing in them the journal writes: they held none of its events.
             return Expect{kBase, kBase + 1, "5000 byte(s) of 1 segment(s) set aside in damaged/, 0 event(s) lost;", true};
         }},
        {"an empty segment at the next sequence",
         [&](const std::string& dir, const auto&, auto&) {
             WriteFile(dir + "/" + Name(kBase + 1), "");
             return Expect{kBase, kBase + 1, "", false};
         }},
        {"a short file",
         [&](const std::string& dir, const auto&, auto&) {
             WriteFile(dir + "/" + Name(kBase + 1), "seg-short");
             return Expect{kBase, kBase + 1, "9 byte(s) of 1 segment(s) set aside in damaged/, 0 event(s) lost;", true};
         }},
        {"the newest segment cut inside its first record",
         [&](const std::string& dir, const auto& segments, auto&) {
             fs::resize_file(dir + "/" + segments.back(), 20);
             const uint64_t first = FirstOf(segments.back());
             return Expect{first - 1, first, "0 event(s) lost and an unknown number more (in the last 20 byte(s)", true};
         }},
        {"a foreign journal (other format, other version) and a name out of range",
         [&](const std::string& dir, const auto&, auto&) {
             WriteFile(dir + "/" + Name(kBase + 1), "KVJ9 a journal of another version\n" + std::string(3000, 'x'));
             WriteFile(dir + "/seg-99999999999999999999.kvj", SegmentOf(kBase + 1, kBase + 3));
             return Expect{kBase, kBase + 1, "unknown number more", true};
         }},
        {"a newer segment after a gap",
         [&](const std::string& dir, const auto&, auto&) {
             WriteFile(dir + "/" + Name(400), SegmentOf(400, 409));
             return Expect{kBase + 10, 410, std::to_string(399 - kBase) + " event(s) lost; " + std::to_string(kBase + 10) + " event(s) kept", false};
         }},
        {"an older segment that lost its end",
         [&](const std::string& dir, const auto& segments, auto&) {
             const uint64_t second = FirstOf(segments[1]);
             WriteFile(dir + "/" + segments[0], SegmentOf(1, 5));
             return Expect{kBase - (second - 6), kBase + 1, std::to_string(second - 6) + " event(s) lost;", false};
         }},
        {"two segments holding the same sequences",
         [&](const std::string& dir, const auto&, auto&) {
             WriteFile(dir + "/" + Name(kBase + 1), SegmentOf(kBase + 1, kBase + 10));
             WriteFile(dir + "/" + Name(kBase + 5), SegmentOf(kBase + 5, kBase + 15));
             return Expect{kBase + 15, kBase + 16, "", false};
         }},
        {"an unreadable segment (its open refused)",
         [&](const std::string& dir, const auto& segments, auto& files) {
             files.refusedPath = dir + "/" + segments[1];
             const uint64_t lost = FirstOf(segments[2]) - FirstOf(segments[1]);
             return Expect{kBase - lost, kBase + 1, std::to_string(lost) + " event(s) lost;", true};
         }},
        {"a directory where a segment should be",
         [&](const std::string& dir, const auto& segments, auto&) {
             fs::create_directory(dir + "/" + Name(FirstOf(segments[1]) + 1));
             fs::create_directory(dir + "/" + Name(kBase + 1));
             WriteFile(dir + "/" + Name(kBase + 1) + "/inside", "x");
             return Expect{kBase, kBase + 1, "0 byte(s) of 2 segment(s) set aside in damaged/, 0 event(s) lost;", true};
         }},
        {"a gap in the sequences (a segment gone)",
         [&](const std::string& dir, const auto& segments, auto&) {
             const uint64_t lost = FirstOf(segments[2]) - FirstOf(segments[1]);
             fs::remove(dir + "/" + segments[1]);
             return Expect{kBase - lost, kBase + 1, std::to_string(lost) + " event(s) lost;", false};
         }},
        {"bytes overwritten inside a record of the newest segment",
         [&](const std::string& dir, const auto& segments, auto&) {
             std::string bytes = ReadFile(dir + "/" + segments.back());
             const std::size_t at = RecordOffset(bytes, kBase - 40);
             EXPECT_NE(at, std::string::npos);
             for (std::size_t i = 26; i < 32; ++i)
                 bytes[at + i] = '\0';
             WriteFile(dir + "/" + segments.back(), bytes);
             return Expect{kBase - 1, kBase + 1, "1 event(s) lost; " + std::to_string(kBase - 1) + " event(s) kept", true};
         }},
        {"a block of zeros in the newest segment (a power cut's unwritten page)",
         [&](const std::string& dir, const auto& segments, auto&) {
             std::string bytes = ReadFile(dir + "/" + segments.back());
             const std::size_t at = RecordOffset(bytes, kBase - 30);
             const std::size_t end = RecordOffset(bytes, kBase - 20);
             std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(end), '\0');
             WriteFile(dir + "/" + segments.back(), bytes);
             return Expect{kBase - 10, kBase + 1, "10 event(s) lost; " + std::to_string(kBase - 10) + " event(s) kept", true};
         }},
        {"a record whose check word is good but whose sequence jumps",
         [&](const std::string& dir, const auto& segments, auto&) {
             std::string bytes = ReadFile(dir + "/" + segments.back());
             const std::size_t at = RecordOffset(bytes, kBase - 10);
             bytes[at + 8] = static_cast<char>((kBase - 5) & 0xFF);  // renumbered 5 further
             const uint16_t size = static_cast<uint16_t>(static_cast<unsigned char>(bytes[at + 4]) |
                                                         static_cast<unsigned char>(bytes[at + 5]) << 8);
             const uint32_t crc = Crc32c(bytes.data() + at + 4, size - 4);
             for (int i = 0; i < 4; ++i)
                 bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(crc >> (8 * i));
             WriteFile(dir + "/" + segments.back(), bytes);
             return Expect{kBase - 1, kBase + 1, "1 event(s) lost; " + std::to_string(kBase - 1) + " event(s) kept", true};
         }},
        // The disk's ring of appends, in every state a station may leave it.
        {"the ring: garbage of its size",
         [&](const std::string& dir, const auto&, auto&) {
             WriteFile(dir + "/" + kRing, randomBytes(PosixJournalDisk::kRingBytes));
             return Expect{kBase, kBase + 1, "0 event(s) lost and an unknown number more", true};
         }},
        {"the ring: a file of another size",
         [&](const std::string& dir, const auto&, auto&) {
             WriteFile(dir + "/" + kRing, randomBytes(5000));
             return Expect{kBase, kBase + 1, "0 event(s) lost and an unknown number more", true};
         }},
        {"the ring: empty (a kill while it was made)",
         [&](const std::string& dir, const auto&, auto&) {
             WriteFile(dir + "/" + kRing, "");
             return Expect{kBase, kBase + 1, "", false};
         }},
        {"the ring: a directory",
         [&](const std::string& dir, const auto&, auto&) {
             fs::remove(dir + "/" + kRing);
             fs::create_directory(dir + "/" + kRing);
             WriteFile(dir + "/" + kRing + "/inside", "x");
             return Expect{kBase, kBase + 1, "0 event(s) lost and an unknown number more", true};
         }},
        {"the ring: its open refused (mode 000)",
         [&](const std::string& dir, const auto&, auto& files) {
             files.refusedPath = dir + "/" + kRing;
             return Expect{kBase, kBase + 1, "0 event(s) lost and an unknown number more", true};
         }},
        {"the ring: a link to a segment (never written through)",
         [&](const std::string& dir, const auto& segments, auto&) {
             fs::remove(dir + "/" + kRing);
             fs::create_symlink(dir + "/" + segments[0], dir + "/" + kRing);
             return Expect{kBase, kBase + 1, "0 event(s) lost and an unknown number more", true};
         }},
        {"the ring: a killed run's appends of a newer segment",
         [&](const std::string& dir, const auto&, auto&) {
             AppendAndDie(dir, Name(kBase + 1), SegmentOf(kBase + 1, kBase + 3));
             return Expect{kBase + 3, kBase + 4, "", false};
         }},
        {"the ring: a killed run's appends of a segment removed since",
         [&](const std::string& dir, const auto&, auto&) {
             const std::string bytes = SegmentOf(kBase + 1, kBase + 3);
             AppendAndDie(dir, Name(kBase + 1), bytes);
             fs::remove(dir + "/" + Name(kBase + 1));
             return Expect{kBase, kBase + 1,
                           "unknown number more (in the last " + std::to_string(bytes.size()) + " byte(s)", false};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string dir = tmp / "journal";
        fs::create_directory(dir);
        WriteBase(dir);
        const auto segments = Segments(dir);
        ASSERT_EQ(segments.size(), 3u);
        auto files = std::make_shared<kavex::test::FaultyJournalFiles>();
        const Expect expect = c.lay(dir, segments, *files);
        {
            LogCapture log("journal");
            EventJournal journal(std::make_shared<PosixJournalDisk>(dir, files), Small(), nullptr);
            EXPECT_EQ(Walk(journal), expect.kept);
            EXPECT_EQ(journal.NextSequence(), expect.next);
            if (expect.error.empty()) {
                EXPECT_EQ(Errors(log), 0u) << log.WarningsAndErrors();
            } else {
                EXPECT_EQ(Errors(log), 1u) << log.WarningsAndErrors();
                EXPECT_TRUE(log.ContainsFragment(expect.error)) << log.WarningsAndErrors();
            }
            // The road keeps its mark and reads on; a mark that stood on
            // lost events passes them, and the road counts them.
            const auto road = journal.Road("iec104:centre");
            uint64_t mark = std::max<uint64_t>(21, journal.FirstSequence());
            EventRecord held;
            while (mark < journal.NextSequence() && !journal.Get(mark, held))
                ++mark;
            EXPECT_EQ(journal.MarkOf(road).mark, mark);
            EXPECT_EQ(journal.MarkOf(road).dropped, mark - std::max<uint64_t>(21, journal.FirstSequence()));
            EventRecord record = Event(expect.next);
            EXPECT_EQ(journal.Append(record), expect.next);
            journal.Sync();
        }
        EXPECT_EQ(fs::exists(dir + "/damaged") && !fs::is_empty(dir + "/damaged"), expect.aside);
        // What was set aside is not read again: the next start is clean.
        LogCapture log("journal");
        EventJournal journal(std::make_shared<PosixJournalDisk>(dir), Small(), nullptr);
        EXPECT_EQ(Errors(log), 0u) << log.WarningsAndErrors();
        EXPECT_EQ(Walk(journal), expect.kept + 1);
        EXPECT_EQ(journal.NextSequence(), expect.next + 1);
    }
}

namespace {

// A journal of events 1 to 260 whose road is served from event 100 on and
// confirms each event 60 events behind, synced: every segment opens with an
// older mark than the road's last (201), the first with the road not yet
// served. At event 233 the disk refuses a sync: the events since the last
// good one are written again, into a new segment, whose sequence is
// answered (its events are in the segment before it too).
constexpr uint64_t kConfirmedThrough = 200;
uint64_t WriteMoving(const std::string& dir)
{
    auto files = std::make_shared<kavex::test::FaultyJournalFiles>();
    EventJournal journal(std::make_shared<PosixJournalDisk>(dir, files), Small(), nullptr);
    const auto road = journal.Road("iec104:centre");
    uint64_t written = 0;
    for (uint64_t n = 1; n <= kBase; ++n) {
        EventRecord record = Event(n);
        journal.Append(record);
        if (n == 100)
            journal.Serve(road);
        if (n > 60 && n - 60 <= kConfirmedThrough)
            journal.Confirm(road, n - 60);
        if (n % 5 == 0)
            journal.Flush();
        if (n == 233) {
            journal.Flush();
            files->failKind = kavex::test::FaultyJournalFiles::kFdatasync;
            files->failFrom = files->Calls() + 1;
            journal.Sync();
            files->failKind = kavex::test::FaultyJournalFiles::KindCount;
            journal.Sync();
            written = FirstOf(Segments(dir).back());
        }
    }
    return written;
}

} // namespace

// A segment the start cannot take as its name says: a copy of one already
// read under the next sequence's name (a restore, a copy by hand), random
// bytes or a directory there, an older segment cut inside a record. The
// copy adds nothing: no event, and no mark (its marks are older than the
// road's, and its first segment's says the road was never served); what
// nothing of the journal could have held loses nothing; a cut an older
// segment's successor bounds loses exactly what lies between. The ERROR's
// count is exact, and the road reads on from its own mark.
TEST(JournalFolder, ASegmentWhoseSequencesWereReadAddsNothingAndEveryCountIsExact)
{
    struct Case {
        const char* what;
        // Lays the case; answers the ERROR expected (whole, up to "; ") and the
        // events kept.
        std::function<std::pair<std::string, uint64_t>(const std::string& dir, const std::vector<std::string>& segments)> lay;
    };
    std::mt19937 random(105);
    const std::string next = Name(kBase + 1);
    uint64_t writtenAgain = 0;
    const auto copyAs = [](const std::string& dir, const std::string& from, const std::string& to) {
        const std::string bytes = ReadFile(dir + "/" + from);
        WriteFile(dir + "/" + to, bytes);
        return bytes.size();
    };
    const std::vector<Case> cases = {
        {"the newest segment copied under the next sequence's name",
         [&](const std::string& dir, const auto& segments) {
             const std::size_t bytes = copyAs(dir, segments.back(), next);
             return std::make_pair(std::to_string(bytes) + " byte(s) of 1 segment(s) set aside in damaged/, 0 event(s) lost", kBase);
         }},
        {"the first segment copied under the next sequence's name",
         [&](const std::string& dir, const auto& segments) {
             const std::size_t bytes = copyAs(dir, segments.front(), next);
             return std::make_pair(std::to_string(bytes) + " byte(s) of 1 segment(s) set aside in damaged/, 0 event(s) lost", kBase);
         }},
        {"random bytes under the next sequence's name",
         [&](const std::string& dir, const auto&) {
             std::string bytes(3000, '\0');
             for (char& c : bytes)
                 c = static_cast<char>(random());
             bytes[6] = 0x55;  // no record's type: no torn record of the journal
             WriteFile(dir + "/" + next, bytes);
             return std::make_pair(std::string("3000 byte(s) of 1 segment(s) set aside in damaged/, 0 event(s) lost"), kBase);
         }},
        {"a directory under the next sequence's name",
         [&](const std::string& dir, const auto&) {
             fs::create_directory(dir + "/" + next);
             WriteFile(dir + "/" + next + "/inside", "x");
             return std::make_pair(std::string("0 byte(s) of 1 segment(s) set aside in damaged/, 0 event(s) lost"), kBase);
         }},
        {"the first segment cut inside a record: the next one's first sequence bounds the loss",
         [&](const std::string& dir, const auto& segments) {
             const uint64_t cutAt = 30;
             const std::string bytes = ReadFile(dir + "/" + segments[0]);
             const std::size_t at = RecordOffset(bytes, cutAt);
             EXPECT_NE(at, std::string::npos);
             fs::resize_file(dir + "/" + segments[0], at + 30);
             const uint64_t lost = FirstOf(segments[1]) - cutAt;
             return std::make_pair("30 byte(s) of 1 segment(s) set aside in damaged/, " + std::to_string(lost) + " event(s) lost",
                                   kBase - lost);
         }},
        {"a segment cut inside a record whose events the next one holds again",
         [&](const std::string& dir, const auto& segments) {
             const auto again = std::find(segments.begin(), segments.end(), Name(writtenAgain));
             EXPECT_TRUE(again != segments.begin() && again != segments.end());
             const std::string& cut = *(again - 1);
             const std::string bytes = ReadFile(dir + "/" + cut);
             const std::size_t at = RecordOffset(bytes, writtenAgain + 2);
             EXPECT_NE(at, std::string::npos);
             fs::resize_file(dir + "/" + cut, at + 30);
             return std::make_pair(std::string("30 byte(s) of 1 segment(s) set aside in damaged/, 0 event(s) lost"), kBase);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string dir = tmp / "journal";
        fs::create_directory(dir);
        writtenAgain = WriteMoving(dir);
        ASSERT_GT(writtenAgain, 0u);
        const auto segments = Segments(dir);
        ASSERT_GE(segments.size(), 3u);
        const auto [error, kept] = c.lay(dir, segments);
        {
            LogCapture log("journal");
            EventJournal journal(std::make_shared<PosixJournalDisk>(dir), Small(), nullptr);
            EXPECT_EQ(Walk(journal), kept);
            EXPECT_EQ(journal.NextSequence(), kBase + 1);
            EXPECT_EQ(Errors(log), 1u) << log.WarningsAndErrors();
            EXPECT_TRUE(log.ContainsFragment("Event journal damaged: " + error + "; " + std::to_string(kept) + " event(s) kept"))
                << log.WarningsAndErrors();
            const RoadMark mark = journal.MarkOf(journal.Road("iec104:centre"));
            EXPECT_EQ(mark.mark, kConfirmedThrough + 1);
            EXPECT_TRUE(mark.served);
            EventRecord record = Event(kBase + 1);
            EXPECT_EQ(journal.Append(record), kBase + 1);
            journal.Sync();
        }
        EXPECT_FALSE(fs::is_empty(dir + "/damaged"));
        LogCapture log("journal");
        EventJournal journal(std::make_shared<PosixJournalDisk>(dir), Small(), nullptr);
        EXPECT_EQ(Errors(log), 0u) << log.WarningsAndErrors();
        EXPECT_EQ(Walk(journal), kept + 1);
        EXPECT_EQ(journal.MarkOf(journal.Road("iec104:centre")).mark, kConfirmedThrough + 1);
    }
}

namespace {

using Files = kavex::test::FaultyJournalFiles;

struct RunOutcome {
    uint64_t appended = 0;
    uint64_t durableThrough = 0;  // every event up to this one was synced
    uint64_t firstAtEnd = 0;      // the oldest event the journal held at its end
    uint64_t confirmed = 1;       // the road's true mark
    uint64_t calls = 0;
    bool refused = false;         // the journal said the disk refused
    bool resumed = false;         // and that it writes again
    uint64_t lostAtClose = 0;     // the events its close said were held in memory only and are lost
};

// Appends, confirmations, reads (flushes), ticks of the sync policy, segment
// rolls and drops for want of room, and a sync every 40 events; then the
// journal is closed.
RunOutcome Workload(const std::string& dir, const std::shared_ptr<Files>& files)
{
    RunOutcome run;
    JournalOptions options = Small();
    options.capacityEvents = 150;
    LogCapture log("journal");
    {
        // Blocks reserved 256 bytes at a time: a refused reservation falls
        // every few events, as a refused write did with one write a block.
        EventJournal journal(std::make_shared<PosixJournalDisk>(dir, files, 256), options, nullptr);
        const auto road = journal.Road("iec104:centre");
        uint64_t now = 0;
        for (uint64_t n = 1; n <= 240; ++n) {
            EventRecord record = Event(n);
            journal.Append(record);
            ++run.appended;
            if (n % 4 == 0)
                journal.Flush();
            if (n % 6 == 0)
                for (int i = 0; i < 3 && run.confirmed <= run.appended; ++i)
                    journal.Confirm(road, run.confirmed++);
            now += 50;
            journal.Tick(now);
            if (n % 40 == 0) {
                journal.Sync();
                if (!journal.DiskFailing())
                    run.durableThrough = run.appended;
            }
        }
        run.firstAtEnd = journal.FirstSequence();
        run.confirmed = std::max(run.confirmed, run.firstAtEnd);
    }
    run.calls = files->Calls();
    run.refused = log.ContainsFragment("Event journal cannot");
    run.resumed = log.ContainsFragment("Event journal writes again");
    const std::string closed = "Event journal closed while the disk refuses it: ";
    for (const std::string& line : log.Messages())
        if (line.rfind(closed, 0) == 0)
            run.lostAtClose = std::stoull(line.substr(closed.size()));
    return run;
}

} // namespace

// The disk refuses one call, each in turn: the 1st, the 2nd, ... the last
// call a run of appends, confirmations, syncs, segment rolls and drops
// makes (with ENOSPC and EIO in turn). Every run serves on, and the next
// start comes up with every event the run still held: nothing synced is
// lost, and nothing else either (the journal wrote what it held in memory
// once the disk took it again), with no ERROR. Then the disk refuses from
// a call on to the end (full until the stop): the start keeps everything
// that was synced, in order and without a hole.
TEST(JournalFaults, EachCallRefusedInTurnLosesNothingAndEveryStartComesUp)
{
    uint64_t total = 0;
    {
        TempDir tmp;
        total = Workload(tmp / "", std::make_shared<Files>()).calls;
    }
    ASSERT_GT(total, 100u);
    std::map<std::string, uint64_t> byKind;
    uint64_t refusedRuns = 0, resumedRuns = 0, starts = 0, lostAtClose = 0;
    for (const bool toTheEnd : {false, true})
        for (uint64_t k = 1; k <= total; k += toTheEnd ? 5 : 1) {
            SCOPED_TRACE(std::string(toTheEnd ? "from call " : "call ") + std::to_string(k));
            TempDir tmp;
            const std::string dir = tmp / "journal";
            fs::create_directory(dir);  // as the gateway's start finds it (or makes it, or keeps no journal)
            auto files = std::make_shared<Files>();
            files->error = k % 2 ? ENOSPC : EIO;
            if (toTheEnd) {
                files->failFrom = k;
                files->failKind = Files::kWrite;
            } else {
                files->failAt = k;
            }
            const RunOutcome run = Workload(dir, files);
            if (!toTheEnd) {
                const auto trace = files->Trace();
                ASSERT_GE(trace.size(), k);
                for (const auto& call : trace)
                    if (call.failed)
                        ++byKind[Files::Name(call.kind)];
            }
            refusedRuns += run.refused;
            resumedRuns += run.resumed;
            // A refused block leaves no empty segment behind.
            for (const std::string& name : Segments(dir))
                EXPECT_GT(fs::file_size(dir + "/" + name), 0u) << name;
            LogCapture log("journal");
            JournalOptions options = Small();
            options.capacityEvents = 150;
            EventJournal journal(std::make_shared<PosixJournalDisk>(dir, std::make_shared<Files>()), options, nullptr);
            ++starts;
            Walk(journal);
            EventRecord record;
            for (uint64_t s = run.firstAtEnd; s <= run.durableThrough; ++s)
                ASSERT_TRUE(journal.Get(s, record)) << "synced event " << s << " lost";
            const auto road = journal.Road("iec104:centre");
            EXPECT_LE(journal.MarkOf(road).mark, run.confirmed);
            if (!toTheEnd) {
                for (uint64_t s = run.firstAtEnd; s <= run.appended; ++s)
                    ASSERT_TRUE(journal.Get(s, record)) << "event " << s << " lost";
                EXPECT_EQ(journal.NextSequence(), run.appended + 1);
                EXPECT_EQ(log.WarningsAndErrors(), "");
            } else {
                // Full to the end: what the disk took is a whole prefix.
                for (uint64_t s = std::max(run.firstAtEnd, journal.FirstSequence()); s < journal.NextSequence(); ++s)
                    ASSERT_TRUE(journal.Get(s, record)) << "event " << s << " missing";
                EXPECT_EQ(Errors(log), 0u) << log.WarningsAndErrors();
                // The close counted what the start does not find, exactly.
                uint64_t missing = 0;
                for (uint64_t s = run.firstAtEnd; s <= run.appended; ++s)
                    missing += !journal.Get(s, record);
                EXPECT_EQ(run.lostAtClose, missing);
                lostAtClose += run.lostAtClose > 0;
            }
        }
    std::ostringstream summary;
    summary << total << " calls in a run, each refused in turn, and every 5th refused to the end: " << starts
            << " starts, all came up; " << refusedRuns << " runs said the disk refused, " << resumedRuns
            << " that it wrote again, " << lostAtClose << " closed counting the events held in memory only"
            << " (each count the next start's exactly); refused:";
    for (const auto& [kind, count] : byKind)
        summary << ' ' << kind << ' ' << count;
    std::cout << summary.str() << std::endl;
    RecordProperty("summary", summary.str());
}

// A new segment's name reaches the medium before anything is synced into
// it: each file the journal makes is followed by a sync of its folder
// before the file's first fdatasync (else a power cut could lose a segment
// whose events were synced).
TEST(JournalFaults, ANewSegmentsFolderIsSyncedBeforeItsEventsCount)
{
    TempDir tmp;
    const std::string dir = tmp / "journal";
    fs::create_directory(dir);
    auto files = std::make_shared<Files>();
    Workload(dir, files);
    const auto trace = files->Trace();
    std::size_t made = 0;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const auto& call = trace[i];
        if (call.kind != Files::kOpen || (call.flags & O_CREAT) == 0 ||
            call.path.find("/seg-") == std::string::npos || call.path.find(".tmp") != std::string::npos)
            continue;
        ++made;
        std::size_t folderSynced = trace.size(), fileSynced = trace.size();
        for (std::size_t j = i + 1; j < trace.size(); ++j) {
            if (trace[j].kind == Files::kSyncDirectory && trace[j].path == dir && folderSynced == trace.size())
                folderSynced = j;
            if (trace[j].kind == Files::kFdatasync && fileSynced == trace.size())
                fileSynced = j;
        }
        EXPECT_LT(folderSynced, trace.size()) << call.path;
        EXPECT_LT(folderSynced, fileSynced) << call.path;
    }
    EXPECT_GE(made, 3u);
}

// A journal opened with a smaller bound than it was written with keeps it
// at once, before anything is appended: the events bound alone, and the
// bytes bound alone.
TEST(JournalFolder, AReopenWithASmallerBoundDropsTheOldestAtOnce)
{
    struct Bound {
        const char* what;
        uint64_t events;
        uint64_t bytes;
    };
    for (const Bound& bound : {Bound{"events", 100, 16u << 20}, Bound{"bytes", 100000, 5000}}) {
        SCOPED_TRACE(bound.what);
        TempDir tmp;
        const std::string dir = tmp / "journal";
        fs::create_directory(dir);
        {
            EventJournal journal(std::make_shared<PosixJournalDisk>(dir), Small(), nullptr);
            for (uint64_t n = 1; n <= 400; ++n) {
                EventRecord record = Event(n);
                journal.Append(record);
                journal.Flush();
            }
        }
        const auto before = Segments(dir);
        ASSERT_GE(before.size(), 4u);
        JournalOptions options = Small();
        options.capacityEvents = bound.events;
        options.capacityBytes = bound.bytes;
        EventJournal journal(std::make_shared<PosixJournalDisk>(dir), options, nullptr);
        const auto after = Segments(dir);
        EXPECT_LT(after.size(), before.size());
        EXPECT_EQ(journal.FirstSequence(), FirstOf(after.front()));
        EXPECT_GT(journal.FirstSequence(), 1u);
        EXPECT_EQ(journal.NextSequence(), 401u);
    }
}

// A road made while events wait in the block: its mark goes ahead of the
// events appended after it in the same write, so wherever a power cut
// tears that write, a start that keeps one of those events keeps the road
// at or before it (it gets them again), never makes it anew past them.
TEST(JournalFolder, ANewRoadsMarkGoesAheadOfTheEventsItMustGet)
{
    auto disk = std::make_shared<kavex::test::MemoryJournalDisk>();
    {
        EventJournal journal(disk, Small(), nullptr);
        for (uint64_t n = 1; n <= 5; ++n) {
            EventRecord record = Event(n);
            journal.Append(record);
        }
        journal.Sync();
        for (uint64_t n = 6; n <= 8; ++n) {
            EventRecord record = Event(n);
            journal.Append(record);
        }
        EXPECT_EQ(journal.MarkOf(journal.Road("iec104:new")).mark, 9u);
        for (uint64_t n = 9; n <= 12; ++n) {
            EventRecord record = Event(n);
            journal.Append(record);
        }
        journal.Flush();  // one write: the waiting events, the road's mark, its events
        const std::size_t unsynced = disk->Unsynced();
        ASSERT_GT(unsynced, 7u * 42u);
        for (std::size_t keep = 1; keep < unsynced; ++keep) {
            SCOPED_TRACE("torn after " + std::to_string(keep) + " byte(s)");
            auto torn = std::make_shared<kavex::test::MemoryJournalDisk>(disk->Tear(keep));
            EventJournal after(torn, Small(), nullptr);
            if (after.NextSequence() <= 9)
                continue;  // none of the road's events kept
            bool found = false;
            for (const RoadMark& mark : after.Marks())
                if (mark.road == "iec104:new") {
                    found = true;
                    EXPECT_LE(mark.mark, 9u);
                }
            EXPECT_TRUE(found);
        }
    }
}

// A process killed (SIGKILL) with nothing synced: every event it appended,
// and every mark it moved, was handed to the OS by the append itself (copied
// into the segment's shared mapping), so the next start reads them all, with
// no damage; the space reserved ahead and never written is cut, and the
// start after that is clean.
TEST(JournalFolder, AKilledProcessKeepsEveryAppendWithoutASync)
{
    TempDir tmp;
    const std::string dir = tmp / "journal";
    JournalOptions options;
    options.syncMs = 3600000;  // no sync by the policy: only the OS holds it
    options.syncEvents = 1000000;
    const uint64_t events = 2500;
    EXPECT_EXIT(
        {
            EventJournal journal(std::make_shared<PosixJournalDisk>(dir), options, nullptr);
            const auto road = journal.Road("iec104:centre");
            for (uint64_t n = 1; n <= events; ++n) {
                EventRecord record = Event(n);
                journal.Append(record);
                journal.Flush();  // as the database does after each store
                if (n % 2 == 0) {
                    journal.Confirm(road, n / 2);
                    journal.Flush();
                }
            }
            std::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    ASSERT_EQ(Segments(dir).size(), 1u);
    const std::string segment = dir + "/" + Segments(dir).front();
    const uint64_t inFile = fs::file_size(segment);
    {
        LogCapture log("journal");
        EventJournal journal(std::make_shared<PosixJournalDisk>(dir), options, nullptr);
        EXPECT_EQ(log.WarningsAndErrors(), "");
        ASSERT_EQ(journal.NextSequence(), events + 1);
        EventRecord record;
        for (uint64_t s = 1; s <= events; ++s) {
            ASSERT_TRUE(journal.Get(s, record)) << s;
            ASSERT_TRUE(SameEvent(record, s)) << s;
        }
        EXPECT_EQ(journal.MarkOf(journal.Road("iec104:centre")).mark, events / 2 + 1);
        EXPECT_LT(inFile, journal.Counters().bytes) << "the last appends were in the ring only";
        EXPECT_EQ(fs::file_size(segment), journal.Counters().bytes) << "the start wrote them from the ring";
        EventRecord more = Event(events + 1);
        journal.Append(more);
    }
    LogCapture log("journal");
    EventJournal again(std::make_shared<PosixJournalDisk>(dir), options, nullptr);
    EXPECT_EQ(log.WarningsAndErrors(), "");
    EXPECT_EQ(again.NextSequence(), events + 2);
}


namespace {

std::size_t LinesWith(const LogCapture& log, const std::string& fragment)
{
    std::size_t n = 0;
    for (const std::string& message : log.Messages())
        n += message.find(fragment) != std::string::npos;
    return n;
}

// Appends one event a flush, a tick of 50 ms each.
void AppendFlushed(EventJournal& journal, uint64_t from, uint64_t to, uint64_t& now)
{
    for (uint64_t n = from; n <= to; ++n) {
        EventRecord record = Event(n);
        journal.Append(record);
        journal.Flush();
        now += 50;
        journal.Tick(now);
    }
}

} // namespace

// The disk alone: a file cut from outside while appends wait in the ring.
// The flush at the next sync finds it shorter than what was written: the
// sync is refused and nothing of what waited is written behind the cut;
// the next blocks are written at the file's present end.
TEST(JournalFolder, AFileCutFromOutsideRefusesTheSyncAndIsWrittenAtItsEnd)
{
    TempDir tmp;
    const std::string dir = tmp / "journal";
    PosixJournalDisk disk(dir);
    ASSERT_TRUE(disk.Ringed());
    const std::string a(3000, 'a'), b(500, 'b'), c(700, 'c'), d(200, 'd');
    ASSERT_TRUE(disk.Append("seg", a.data(), a.size()));
    ASSERT_TRUE(disk.Sync("seg"));
    for (const uint64_t cut : {0u, 300u}) {
        SCOPED_TRACE("cut to " + std::to_string(cut));
        const std::string kept = ReadFile(dir + "/seg").substr(0, cut);
        ASSERT_EQ(::truncate((dir + "/seg").c_str(), static_cast<off_t>(cut)), 0);
        EXPECT_TRUE(disk.Append("seg", b.data(), b.size())) << "taken into the ring";
        EXPECT_FALSE(disk.Sync("seg")) << "the cut is told at the sync: what was appended since may be gone";
        EXPECT_EQ(ReadFile(dir + "/seg"), kept) << "nothing written behind the cut";
        EXPECT_TRUE(disk.Append("seg", c.data(), c.size()));
        EXPECT_TRUE(disk.Append("seg", d.data(), d.size()));
        EXPECT_TRUE(disk.Sync("seg"));
        EXPECT_EQ(ReadFile(dir + "/seg"), kept + c + d);
    }
}

// A file closed to make room for a third (two stay open) whose waiting
// bytes are refused on the way out: its next sync says so, once, though
// the file is no longer open, and a file the caller removed says nothing.
TEST(JournalFaults, AFileClosedWithItsBytesRefusedRefusesItsNextSync)
{
    TempDir tmp;
    const std::string dir = tmp / "journal";
    auto files = std::make_shared<Files>();
    PosixJournalDisk disk(dir, files);
    const std::string a(300, 'a');
    for (const char* name : {"first", "second"})
        ASSERT_TRUE(disk.Append(name, a.data(), a.size())) << name;
    files->failKind = Files::kPwrite;  // the flush of "first", closed for "third"
    files->failFrom = files->Calls() + 1;
    files->error = EIO;
    ASSERT_TRUE(disk.Append("third", a.data(), a.size()));
    files->failKind = Files::kPwrite;  // and of "second", closed for "fourth"
    ASSERT_TRUE(disk.Append("fourth", a.data(), a.size()));
    files->failKind = Files::KindCount;
    EXPECT_FALSE(disk.Sync("first")) << "what it took is not in the file";
    EXPECT_TRUE(disk.Sync("first")) << "told once";
    EXPECT_TRUE(disk.Remove("second"));
    for (const char* name : {"second", "fifth", "sixth"})  // the new "second" closed again, its bytes written
        ASSERT_TRUE(disk.Append(name, a.data(), a.size())) << name;
    EXPECT_TRUE(disk.Sync("second")) << "a new file of the name has nothing to tell";
}

// Appends in the steady state make no system call: one mapping (the ring,
// made at the start), one pwrite per file a flush (a sync, or the ring
// full), a reservation per 64 KiB; what is read back is what was appended.
TEST(JournalFolder, AppendsGoIntoTheRingAndAFlushWritesThemWithOneCall)
{
    TempDir tmp;
    const std::string dir = tmp / "journal";
    auto files = std::make_shared<Files>();
    std::string all;
    {
        PosixJournalDisk disk(dir, files);
        for (int n = 0; n < 13000; ++n) {
            const std::string block(87, static_cast<char>('a' + n % 26));
            ASSERT_TRUE(disk.Append("seg", block.data(), block.size())) << n;
            all += block;
            if (n % 500 == 499) {
                ASSERT_TRUE(disk.Sync("seg")) << n;
            }
        }
        EXPECT_EQ(files->Count(Files::kFallocate), 1 + (all.size() + 65535) / 65536)
            << "the ring's blocks, and the file's 64 KiB at a time";
        EXPECT_EQ(files->Count(Files::kMap), 1u) << "the ring, mapped once";
        EXPECT_EQ(files->Count(Files::kPwrite), 13000u / 500) << "one write a sync";
        EXPECT_EQ(files->Count(Files::kWrite), 0u);
    }
    EXPECT_EQ(fs::file_size(dir + "/seg"), all.size());
    EXPECT_TRUE(ReadFile(dir + "/seg") == all);
}

// The ring cut from outside: the copy into it faults (SIGBUS), the append
// is refused, the ring is let go and the next append is written at once.
// A caught fault leaves the thread as it found it: SIGBUS not blocked, so
// the next fault of another disk's copy on the same thread is caught too
// (a blocked hardware fault would end the process).
TEST(JournalFolder, EveryCutRingOnTheSameThreadRefusesItsCopy)
{
    TempDir tmp;
    const std::string a(3000, 'a'), b(500, 'b');
    for (const char* name : {"first", "second", "third"}) {
        const std::string dir = tmp / name;
        PosixJournalDisk disk(dir);
        ASSERT_TRUE(disk.Append("seg", a.data(), a.size()));
        ASSERT_EQ(::truncate((dir + "/" + PosixJournalDisk::kRingName).c_str(), 0), 0);
        EXPECT_FALSE(disk.Append("seg", b.data(), b.size())) << name;
        sigset_t blocked;
        ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &blocked), 0);
        EXPECT_FALSE(sigismember(&blocked, SIGBUS)) << "after the " << name << " fault";
        EXPECT_FALSE(disk.Ringed());
        EXPECT_EQ(ReadFile(dir + "/seg"), a) << "what the ring held was written when it went";
        EXPECT_TRUE(disk.Append("seg", b.data(), b.size()));
        EXPECT_EQ(ReadFile(dir + "/seg"), a + b) << "written at once";
        EXPECT_FALSE(fs::exists(dir + "/" + PosixJournalDisk::kRingName)) << "nothing of it is replayed again";
    }
}

// A file cut from outside is never grown back with zeros: not by a cut to
// the length the disk knew, not when the disk closes it.
TEST(JournalFolder, AFileCutFromOutsideIsNotGrownBackWithZeros)
{
    TempDir tmp;
    const std::string dir = tmp / "journal";
    const std::string a(3000, 'a');
    {
        PosixJournalDisk disk(dir);
        ASSERT_TRUE(disk.Append("closed", a.data(), a.size()));
        ASSERT_TRUE(disk.Append("cut", a.data(), a.size()));
        ASSERT_TRUE(disk.Sync("closed"));
        ASSERT_TRUE(disk.Sync("cut"));
        ASSERT_EQ(::truncate((dir + "/closed").c_str(), 1000), 0);
        ASSERT_EQ(::truncate((dir + "/cut").c_str(), 1000), 0);
        EXPECT_TRUE(disk.Truncate("cut", a.size()));
    }
    for (const char* name : {"cut", "closed"}) {
        EXPECT_EQ(fs::file_size(dir + "/" + name), 1000u) << name;
        EXPECT_TRUE(ReadFile(dir + "/" + name) == a.substr(0, 1000)) << name;
    }
}

// The open segment cut to nothing from outside while the journal runs.
// The gateway stays up: one WARN starts the burst, every event is served
// from memory meanwhile, the journal writes again once the retry comes
// (with write(), into a new segment), and a restart reads back everything
// but what the cut took: the 100 events of the cut segment.
TEST(JournalFolder, ASegmentCutFromOutsideLosesOnlyWhatTheCutTook)
{
    TempDir tmp;
    const std::string dir = tmp / "journal";
    JournalOptions options;
    uint64_t now = 0;
    {
        LogCapture log("journal");
        EventJournal journal(std::make_shared<PosixJournalDisk>(dir), options, nullptr);
        AppendFlushed(journal, 1, 100, now);
        journal.Sync();
        ASSERT_EQ(Segments(dir).size(), 1u);
        ASSERT_EQ(::truncate((dir + "/" + Segments(dir).front()).c_str(), 0), 0);
        AppendFlushed(journal, 101, 150, now);
        EXPECT_EQ(LinesWith(log, "Event journal cannot"), 1u) << log.WarningsAndErrors();
        EXPECT_EQ(LinesWith(log, "Event journal writes again"), 1u) << log.WarningsAndErrors();
        EXPECT_FALSE(journal.DiskFailing());
        EventRecord record;
        for (uint64_t s = 1; s <= 150; ++s) {
            ASSERT_TRUE(journal.Get(s, record)) << s;
            ASSERT_TRUE(SameEvent(record, s)) << s;
        }
        AppendFlushed(journal, 151, 160, now);
        journal.Sync();
    }
    LogCapture log("journal");
    EventJournal journal(std::make_shared<PosixJournalDisk>(dir), options, nullptr);
    EXPECT_EQ(journal.NextSequence(), 161u);
    EXPECT_EQ(journal.FirstSequence(), 101u) << log.WarningsAndErrors();
    EventRecord record;
    for (uint64_t s = 101; s <= 160; ++s) {
        ASSERT_TRUE(journal.Get(s, record)) << s;
        ASSERT_TRUE(SameEvent(record, s)) << s;
    }
    EXPECT_EQ(Errors(log), 0u) << log.WarningsAndErrors();
    // No reserved tail was left.
    for (const std::string& name : Segments(dir))
        EXPECT_NE(fs::file_size(dir + "/" + name) % PosixJournalDisk::kPrealloc, 0u) << name;
}

// The newest segment cut from outside inside a record, the journal's
// appends waiting in the ring: the flush at the next sync finds the file
// short and never writes behind the torn record (a start sets aside
// everything after it); the sync is refused and the journal writes what it
// holds into a new segment, and a restart loses only what the cut took,
// counted exactly in the one ERROR. Either in a segment the journal went
// on to after an earlier cut to nothing, or in its first one; with syncs
// after the cut, or none until the end.
TEST(JournalFolder, ACutInsideARecordLosesOnlyWhatTheCutTook)
{
    struct Case {
        const char* name;
        bool writes;    // an earlier segment cut to nothing first (told at the next sync)
        uint64_t first; // the cut segment's events: first to last
        uint64_t last;
        uint64_t cutIn; // the record the cut ends in
        bool syncs;     // synced after the cut's next appends (else only after the copy that faults)
    };
    const Case cases[] = {
        {"after a cut to nothing", true, 101, 150, 130, true},
        {"after a cut to nothing, no sync before the end", true, 101, 150, 130, false},
        {"the first segment", false, 1, 60, 40, true},
        {"the first segment, no sync before the end", false, 1, 60, 40, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string dir = tmp / "journal";
        JournalOptions options;
        if (!c.syncs)
            options.syncMs = options.syncEvents = 1000000;
        uint64_t now = 0;
        const uint64_t end = c.last + 120;
        {
            LogCapture log("journal");
            EventJournal journal(std::make_shared<PosixJournalDisk>(dir), options, nullptr);
            if (c.writes) {
                AppendFlushed(journal, 1, c.first - 1, now);
                journal.Sync();
                ASSERT_EQ(::truncate((dir + "/" + Segments(dir).front()).c_str(), 0), 0);
                // Told at the next sync (a new road's mark is written):
                // the journal goes on in a new segment once it retries.
                journal.Road("iec104:after-the-cut");
                journal.Flush();
                journal.Sync();
                ASSERT_TRUE(journal.DiskFailing());
            }
            AppendFlushed(journal, c.first, c.last, now);
            ASSERT_FALSE(journal.DiskFailing());
            journal.Sync();
            ASSERT_EQ(Segments(dir).back(), Name(c.first)) << log.WarningsAndErrors();
            const std::string path = dir + "/" + Name(c.first);
            const std::string bytes = ReadFile(path);
            const std::size_t at = RecordOffset(bytes, c.cutIn);
            ASSERT_NE(at, std::string::npos);
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(at + 10)), 0);
            AppendFlushed(journal, c.last + 1, c.last + 4, now);
            if (c.syncs)
                journal.Sync();
            AppendFlushed(journal, c.last + 5, end, now);
            EXPECT_FALSE(journal.DiskFailing());
            journal.Sync();
        }
        LogCapture log("journal");
        EventJournal journal(std::make_shared<PosixJournalDisk>(dir), options, nullptr);
        EXPECT_EQ(journal.NextSequence(), end + 1);
        EventRecord record;
        for (uint64_t s = c.first; s <= end; ++s) {
            const bool cut = s >= c.cutIn && s <= c.last;
            EXPECT_EQ(journal.Get(s, record), !cut) << s << "\n" << log.WarningsAndErrors();
            if (!cut) {
                EXPECT_TRUE(SameEvent(record, s)) << s;
            }
        }
        EXPECT_EQ(Errors(log), 1u) << log.WarningsAndErrors();
        EXPECT_EQ(LinesWith(log, " " + std::to_string(c.last - c.cutIn + 1) + " event(s) lost"), 1u)
            << log.WarningsAndErrors();
    }
}

// A copy into the ring that stops half way (as a page the disk cannot back
// stops it): the block is refused, the ring is not used again (what it
// held is written), and after the retry every event reaches the disk: a
// restart reads all of them, with no WARN or ERROR.
TEST(JournalFaults, ACopyStoppedHalfWayIsWrittenAgainWithoutItsHalf)
{
    TempDir tmp;
    const std::string dir = tmp / "journal";
    auto files = std::make_shared<Files>();
    files->failCopyAt = 20;
    uint64_t now = 0;
    {
        LogCapture log("journal");
        EventJournal journal(std::make_shared<PosixJournalDisk>(dir, files), JournalOptions{}, nullptr);
        AppendFlushed(journal, 1, 120, now);
        EXPECT_EQ(LinesWith(log, "Event journal cannot"), 1u) << log.WarningsAndErrors();
        EXPECT_EQ(LinesWith(log, "Event journal writes again"), 1u) << log.WarningsAndErrors();
        EXPECT_EQ(files->Copies(), 20u) << "the ring was used again after a failed copy";
        EXPECT_GT(files->Count(Files::kPwrite), 0u);
        journal.Sync();
    }
    LogCapture log("journal");
    EventJournal journal(std::make_shared<PosixJournalDisk>(dir), JournalOptions{}, nullptr);
    EXPECT_EQ(log.WarningsAndErrors(), "");
    EXPECT_EQ(journal.FirstSequence(), 1u);
    ASSERT_EQ(journal.NextSequence(), 121u);
    EventRecord record;
    for (uint64_t s = 1; s <= 120; ++s) {
        ASSERT_TRUE(journal.Get(s, record)) << s;
        ASSERT_TRUE(SameEvent(record, s)) << s;
    }
}


// The journal's SIGBUS handling takes only its own copies: a fault anywhere
// else still ends the process as it would have without it (by the signal,
// or through a handler installed before, such as a sanitizer's report).
TEST(JournalFolder, ABusFaultOutsideTheJournalsCopyStillEndsTheProcess)
{
    TempDir tmp;
    const std::string dir = tmp / "journal";
    const std::string other = tmp / "other";
    const auto died = [](int status) {
        return (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
    };
    EXPECT_EXIT(
        {
            ::alarm(20);  // a fault handled in a loop would hang: SIGALRM is no pass
            PosixJournalDisk disk(dir);
            const std::string a(100, 'a');
            if (!disk.Append("seg", a.data(), a.size()))  // the guard is installed by now
                std::_Exit(0);
            const int fd = ::open(other.c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || ::ftruncate(fd, 4096) != 0)
                std::_Exit(0);
            void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (page == MAP_FAILED || ::ftruncate(fd, 0) != 0)
                std::_Exit(0);
            static_cast<volatile char*>(page)[10] = 'x';
            std::_Exit(0);
        },
        died, "");
}

} // namespace kavex::test::journal_folder_test
