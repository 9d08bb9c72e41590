// The disk's ring of appends: what a kill, a torn copy into the ring and a
// power cut leave of it, and what a start writes back from it. Each test
// works on the real disk in a temporary folder; a kill is a child process
// that raises SIGKILL at a chosen call.
#include "database/journal/JournalDisk.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/FaultyJournalFiles.h"
#include "support/TempDir.h"

namespace kavex::test::journal_ring_test {

using Database::Journal::JournalFiles;
using Database::Journal::PosixJournalDisk;
namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// The workload's blocks: their file and bytes, by number.
constexpr uint32_t kBlocks = 3000;
constexpr uint32_t kRemoveAt = 1000;  // "gone" is removed after this block

std::string FileOf(uint32_t i) { return i < 10 ? "gone" : i < kBlocks / 2 ? "seg-a" : "seg-b"; }

std::string Block(uint32_t i)
{
    // Now and then a block too large for the ring: written at once, after
    // what is pending for its file.
    const std::size_t size = i % 97 == 96 ? 70000 : 20 + (i * 37) % 400;
    std::string bytes(size, '\0');
    for (std::size_t k = 0; k < size; ++k)
        bytes[k] = static_cast<char>(i * 31 + k * 7 + k / 251);
    return bytes;
}

// Appends the blocks in order, reporting each one the disk took (its
// number, on the pipe); syncs now and then in the first third, none after
// it (a flood: the ring fills and Append writes what is pending); removes
// "gone" on the way.
void Workload(PosixJournalDisk& disk, int report)
{
    for (uint32_t i = 0; i < kBlocks; ++i) {
        const std::string bytes = Block(i);
        if (!disk.Append(FileOf(i), bytes.data(), bytes.size()))
            std::_Exit(3);
        if (report >= 0 && ::write(report, &i, sizeof i) != sizeof i)
            std::_Exit(4);
        if (i == 9 && !disk.Sync("gone"))
            std::_Exit(5);
        if (i < kRemoveAt && i % 300 == 299 && !disk.Sync(FileOf(i)))
            std::_Exit(5);
        if (i == kRemoveAt && !disk.Remove("gone"))
            std::_Exit(6);
    }
}

// Raises SIGKILL at a chosen call of the disk: before, half way through or
// right after the nth pwrite (a flush's write; right after it, the ring's
// head has not moved yet), half way through the nth copy into the ring
// (a torn entry), at the nth fdatasync or msync.
class KillingFiles : public JournalFiles {
public:
    enum Point { kBeforeWrite, kHalfWrite, kAfterWrite, kHalfCopy, kAtSync, kAtHeadSync, kNever };
    KillingFiles(Point point, uint64_t nth) : m_point(point), m_nth(nth) {}

    ssize_t Pwrite(int fd, const void* data, std::size_t length, uint64_t offset) override
    {
        const bool here = ++pwrites == m_nth;
        if (here && m_point == kBeforeWrite)
            Die();
        if (here && m_point == kHalfWrite) {
            JournalFiles::Pwrite(fd, data, length / 2, offset);
            Die();
        }
        const ssize_t n = JournalFiles::Pwrite(fd, data, length, offset);
        if (here && m_point == kAfterWrite)
            Die();
        return n;
    }
    bool CopyToMap(void* to, const void* from, std::size_t length) override
    {
        if (++copies == m_nth && m_point == kHalfCopy) {
            JournalFiles::CopyToMap(to, from, length / 2);
            Die();
        }
        return JournalFiles::CopyToMap(to, from, length);
    }
    int Fdatasync(int fd) override
    {
        if (++syncs == m_nth && m_point == kAtSync)
            Die();
        return JournalFiles::Fdatasync(fd);
    }
    int Msync(void* address, uint64_t length) override
    {
        if (++msyncs == m_nth && m_point == kAtHeadSync)
            Die();
        return JournalFiles::Msync(address, length);
    }
    uint64_t pwrites = 0, copies = 0, syncs = 0, msyncs = 0;

private:
    static void Die() { ::raise(SIGKILL); }
    Point m_point;
    uint64_t m_nth;
};

} // namespace

// A kill at any point loses nothing the disk took: the child appends (2,000
// blocks of the 3,000 with no sync: the ring fills and is written by Append
// itself), and is killed before, inside and right after each write of a
// flush, inside copies into the ring, at syncs and at the head's sync
// before a file is removed. The next start finds every block the disk took,
// in place, and nothing of a block it did not take but a part of one being
// written at once when the kill came.
TEST(JournalRing, AKillAtAnyPointLosesNothingTheDiskTook)
{
    // The calls one whole run makes.
    KillingFiles counted(KillingFiles::kNever, 0);
    {
        TempDir tmp;
        PosixJournalDisk disk(tmp / "journal", std::shared_ptr<JournalFiles>(&counted, [](JournalFiles*) {}));
        ASSERT_TRUE(disk.Ringed());
        Workload(disk, -1);
    }
    ASSERT_GT(counted.pwrites, 40u);
    ASSERT_GE(counted.msyncs, 1u);
    struct Point {
        KillingFiles::Point point;
        uint64_t first, last, step;
    };
    const Point points[] = {
        {KillingFiles::kBeforeWrite, 1, counted.pwrites, 1},
        {KillingFiles::kHalfWrite, 1, counted.pwrites, 1},
        {KillingFiles::kAfterWrite, 1, counted.pwrites, 1},
        {KillingFiles::kHalfCopy, 2, counted.copies, 97},
        {KillingFiles::kAtSync, 1, counted.syncs, 1},
        {KillingFiles::kAtHeadSync, 1, counted.msyncs, 1},
    };
    uint64_t kills = 0;
    for (const Point& p : points)
        for (uint64_t nth = p.first; nth <= p.last; nth += p.step) {
            SCOPED_TRACE("kill point " + std::to_string(p.point) + " at call " + std::to_string(nth));
            TempDir tmp;
            const std::string dir = tmp / "journal";
            int report[2];
            ASSERT_EQ(::pipe(report), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(report[0]);
                PosixJournalDisk disk(dir, std::make_shared<KillingFiles>(p.point, nth));
                Workload(disk, report[1]);
                std::_Exit(0);  // no kill came: the disk is not closed either
            }
            ::close(report[1]);
            int64_t last = -1;
            uint32_t i = 0;
            while (::read(report[0], &i, sizeof i) == sizeof i)
                last = i;
            ::close(report[0]);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
            kills += WIFSIGNALED(status);
            PosixJournalDisk disk(dir);
            EXPECT_EQ(disk.ReplayedAtStart().unwrittenBytes, 0u);
            EXPECT_FALSE(disk.ReplayedAtStart().lost);
            std::map<std::string, std::string> want;
            for (uint32_t b = 0; static_cast<int64_t>(b) <= last; ++b)
                want[FileOf(b)] += Block(b);
            const uint32_t next = static_cast<uint32_t>(last + 1);
            for (const char* name : {"seg-a", "seg-b"}) {
                const std::string got = ReadFile(dir + "/" + name);
                const std::string& expected = want[name];
                ASSERT_GE(got.size(), expected.size()) << name << ": a block the disk took is missing";
                ASSERT_TRUE(got.compare(0, expected.size(), expected) == 0) << name << ": a block differs";
                if (got.size() > expected.size()) {
                    // Only a part of the block being written when the kill came.
                    ASSERT_EQ(FileOf(next), name);
                    const std::string extra = got.substr(expected.size());
                    ASSERT_TRUE(Block(next).compare(0, extra.size(), extra) == 0) << name;
                }
            }
            // Removed once the workload got past it, else whole.
            if (fs::exists(dir + "/gone")) {
                EXPECT_LE(last, int64_t(kRemoveAt));
                EXPECT_EQ(ReadFile(dir + "/gone"), want["gone"]);
            } else {
                EXPECT_TRUE(last < 0 || last >= int64_t(kRemoveAt)) << last;
            }
        }
    EXPECT_GT(kills, 100u);
}

namespace {

// The ring file's bytes, and the place of each entry (in the file) a run of
// blocks left in it from an empty ring: entries follow one another from the
// ring's second page.
std::vector<std::size_t> EntryPlaces(const std::string& name, const std::vector<std::string>& blocks)
{
    std::vector<std::size_t> places;
    std::size_t at = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (const std::string& block : blocks) {
        places.push_back(at);
        at += (PosixJournalDisk::kEntryHeader + name.size() + block.size() + 7) / 8 * 8;
    }
    places.push_back(at);
    return places;
}

// Appends the blocks to "seg" in a child that ends without closing the disk
// (as a kill leaves it): the ring holds them, the file nothing.
void AppendAndDie(const std::string& dir, const std::vector<std::string>& blocks)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PosixJournalDisk disk(dir);
        for (const std::string& block : blocks)
            if (!disk.Append("seg", block.data(), block.size()))
                std::_Exit(3);
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace

// A kill inside the copy of the last entry, cut at each of its bytes: the
// bytes past the cut hold what the ring held there before (an earlier
// run's entries, whose check words hold). The start writes every block
// before it and nothing of it, and a copy cut after its last byte (whole)
// gives the block too.
TEST(JournalRing, ATornLastEntryKeepsEverythingBeforeItAndNothingOfIt)
{
    std::vector<std::string> blocks, earlier;
    for (int i = 0; i < 12; ++i)
        blocks.push_back(std::string(30 + i * 11, static_cast<char>('a' + i)));
    for (int i = 0; i < 40; ++i)
        earlier.push_back(std::string(50, static_cast<char>('A' + i % 26)));
    TempDir tmp;
    const std::string dir = tmp / "journal";
    // An earlier run's ring, its entries in the pages the next run copies into.
    AppendAndDie(dir, earlier);
    const std::string before = ReadFile(dir + "/" + PosixJournalDisk::kRingName);
    { PosixJournalDisk replay(dir); }  // written back, the ring made anew
    fs::remove(dir + "/seg");
    AppendAndDie(dir, blocks);
    const std::string ring = ReadFile(dir + "/" + PosixJournalDisk::kRingName);
    ASSERT_EQ(ring.size(), PosixJournalDisk::kRingBytes);
    ASSERT_EQ(before.size(), ring.size());
    const std::vector<std::size_t> places = EntryPlaces("seg", blocks);
    std::string all;
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i)
        all += blocks[i];
    const std::size_t from = places[blocks.size() - 1], to = places[blocks.size()];
    for (std::size_t cut = from; cut <= to; ++cut) {
        SCOPED_TRACE("copy cut after " + std::to_string(cut - from) + " byte(s) of " + std::to_string(to - from));
        TempDir run;
        const std::string d = run / "journal";
        fs::create_directory(d);
        WriteFile(d + "/seg", "");
        WriteFile(d + "/" + PosixJournalDisk::kRingName, ring.substr(0, cut) + before.substr(cut));
        PosixJournalDisk disk(d);
        EXPECT_FALSE(disk.ReplayedAtStart().lost);
        const std::string got = ReadFile(d + "/seg");
        // Cut where the bytes before it already held what the copy wrote:
        // whole.
        const bool whole = ring.compare(cut, to - cut, before, cut, to - cut) == 0;
        if (whole) {
            EXPECT_TRUE(got == all + blocks.back()) << got.size();
        } else {
            EXPECT_TRUE(got == all) << got.size() << " byte(s), want " << all.size();
        }
    }
}

namespace {

// The real calls, and the ring's head page as the medium holds it: the
// file's first page when the disk is made (it syncs it), and again at each
// msync (the head's page taken to the medium).
class HeadOnMedium : public JournalFiles {
public:
    int Msync(void* address, uint64_t length) override
    {
        const int result = JournalFiles::Msync(address, length);
        if (result == 0)
            synced.assign(static_cast<const char*>(address), static_cast<std::size_t>(length));
        return result;
    }
    std::string synced;
};

} // namespace

// A power cut can bring back the ring's head page as it was last synced,
// with any later entries in the pages after it. The journal meanwhile
// replaced, removed or cut a file the ring holds entries for, and wrote
// newer bytes under its name: a start from that head must never write the
// older entries into the newer file.
TEST(JournalRing, AStaleHeadAfterAPowerCutNeverWritesOldBytesIntoANewerFile)
{
    struct Case {
        const char* what;
        std::function<void(PosixJournalDisk&)> change;  // after "seg" took old bytes
        std::string want;                               // "seg" afterwards
    };
    const std::string old(3000, 'o'), fresh(1200, 'n'), more(500, 'm');
    const std::vector<Case> cases = {
        {"replaced whole",
         [&](PosixJournalDisk& disk) { ASSERT_TRUE(disk.Replace("seg", fresh.data(), fresh.size())); },
         fresh},
        {"removed, and made again",
         [&](PosixJournalDisk& disk) {
             ASSERT_TRUE(disk.Remove("seg"));
             ASSERT_TRUE(disk.Append("seg", fresh.data(), fresh.size()));
         },
         fresh},
        {"cut, and appended to",
         [&](PosixJournalDisk& disk) {
             ASSERT_TRUE(disk.Truncate("seg", 1000));
             ASSERT_TRUE(disk.Append("seg", more.data(), more.size()));
         },
         old.substr(0, 1000) + more},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string dir = tmp / "journal";
        auto files = std::make_shared<HeadOnMedium>();
        std::string ring;
        {
            PosixJournalDisk disk(dir, files);
            files->synced = ReadFile(dir + "/" + PosixJournalDisk::kRingName).substr(0, 4096);
            for (int i = 0; i < 3; ++i)
                ASSERT_TRUE(disk.Append("seg", old.data() + i * 1000, 1000));
            ASSERT_TRUE(disk.Sync("seg"));
            c.change(disk);
            ASSERT_TRUE(disk.Sync("seg"));
            ring = ReadFile(dir + "/" + PosixJournalDisk::kRingName);
        }
        ASSERT_EQ(ReadFile(dir + "/seg"), c.want);
        // The medium's ring: the head last synced, the entries as written.
        const std::size_t page = files->synced.size();
        ASSERT_GT(page, 0u);
        WriteFile(dir + "/" + PosixJournalDisk::kRingName, files->synced + ring.substr(page));
        PosixJournalDisk disk(dir);
        EXPECT_FALSE(disk.ReplayedAtStart().lost);
        EXPECT_TRUE(ReadFile(dir + "/seg") == c.want) << ReadFile(dir + "/seg").size() << " byte(s)";
    }
}

// A sync's write that the medium holds up (a throttled or stalled disk)
// holds up the syncing thread, not the appends: they go on into the ring,
// behind the bytes being written. A call that changes the file under that
// write (a cut, a removal, a replacement) or reads it waits for the write
// to end, and what the file holds afterwards is what the calls made, in
// their order; a start on the folder afterwards finds it so too.
TEST(JournalRing, ASyncWriteHeldByTheMediumHoldsUpOnlyWhatMustFollowIt)
{
    struct Case {
        const char* what;
        std::function<bool(PosixJournalDisk&)> call;  // made while the sync's write is held
        bool waits;                                   // whether it waits for the write
        std::string want;                             // "seg" afterwards; empty: gone
    };
    const std::string old(3000, 'o'), held(800, 'h'), more(500, 'm'), fresh(1200, 'n');
    const std::vector<Case> cases = {
        {"appended to", [&](PosixJournalDisk& disk) { return disk.Append("seg", more.data(), more.size()); }, false,
         old + held + more},
        {"cut", [&](PosixJournalDisk& disk) { return disk.Truncate("seg", 1000); }, true, old.substr(0, 1000)},
        {"removed", [&](PosixJournalDisk& disk) { return disk.Remove("seg"); }, true, ""},
        {"replaced", [&](PosixJournalDisk& disk) { return disk.Replace("seg", fresh.data(), fresh.size()); }, true,
         fresh},
        {"read",
         [&](PosixJournalDisk& disk) {
             std::string bytes;
             return disk.Read("seg", bytes) && bytes == old + held;
         },
         true, old + held},
    };
    using Files = FaultyJournalFiles;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string dir = tmp / "journal";
        auto files = std::make_shared<Files>();
        {
            PosixJournalDisk disk(dir, files);
            ASSERT_TRUE(disk.Ringed());
            for (int i = 0; i < 3; ++i)
                ASSERT_TRUE(disk.Append("seg", old.data() + i * 1000, 1000));
            ASSERT_TRUE(disk.Sync("seg"));
            ASSERT_TRUE(disk.Append("seg", held.data(), held.size()));

            files->Hold(Files::kPwrite);
            std::atomic<bool> synced{false};
            std::thread syncer([&] { synced = disk.Sync("seg"); });
            const auto within = [](const std::function<bool()>& condition, int ms) {
                const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
                while (!condition() && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                return condition();
            };
            const bool writeHeld = within([&] { return files->Held() > 0; }, 10000);
            std::atomic<bool> done{false}, answered{false};
            std::thread caller([&] {
                answered = c.call(disk);
                done = true;
            });
            if (c.waits) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                EXPECT_FALSE(done.load()) << "it went on under the sync's write";
            } else {
                EXPECT_TRUE(within([&] { return done.load(); }, 10000)) << "it waited for the sync's write";
            }
            files->Release();
            caller.join();
            syncer.join();
            ASSERT_TRUE(writeHeld);
            EXPECT_TRUE(answered);
            EXPECT_TRUE(synced);
            if (!c.want.empty()) {
                EXPECT_TRUE(disk.Sync("seg"));
            }
            EXPECT_TRUE(ReadFile(dir + "/seg") == c.want) << ReadFile(dir + "/seg").size() << " byte(s)";
        }
        EXPECT_EQ(fs::exists(dir + "/seg"), !c.want.empty());
        // The next start replays nothing of the ring over what the calls made.
        PosixJournalDisk disk(dir);
        EXPECT_FALSE(disk.ReplayedAtStart().lost);
        EXPECT_TRUE(ReadFile(dir + "/seg") == c.want) << ReadFile(dir + "/seg").size() << " byte(s)";
    }
}

} // namespace kavex::test::journal_ring_test

namespace kavex::test::journal_ring_test {

// A file begun while another holds bytes not yet on the medium (a new
// segment behind the old one's last block) is written only once the other
// is synced to its end, whatever writes it: its own sync, a ring full of
// its entries, a block too large for the ring, or its sync while another
// caller's sync of the older file is still under way (it waits for that).
TEST(JournalRing, AFileBegunBehindAnUnsyncedOneIsWrittenOnlyAfterItsSync)
{
    using Files = FaultyJournalFiles;
    struct Case {
        const char* what;
        std::function<void(PosixJournalDisk&, Files&)> write;  // writes "new" somehow
    };
    const std::string old(3000, 'o'), fresh(1000, 'n'), chunk(20000, 'c'), large(40000, 'l');
    const std::vector<Case> cases = {
        {"its own sync", [&](PosixJournalDisk& disk, Files&) { ASSERT_TRUE(disk.Sync("new")); }},
        {"a ring full of its entries",
         [&](PosixJournalDisk& disk, Files&) {
             for (int i = 0; i < 8; ++i)
                 ASSERT_TRUE(disk.Append("new", chunk.data(), chunk.size()));
         }},
        {"a block too large for the ring",
         [&](PosixJournalDisk& disk, Files&) { ASSERT_TRUE(disk.Append("new", large.data(), large.size())); }},
        {"its sync while the older file's sync is held",
         [&](PosixJournalDisk& disk, Files& files) {
             files.Hold(Files::kFdatasync);
             std::atomic<bool> oldSynced{false};
             std::thread older([&] { oldSynced = disk.Sync("old"); });
             for (int i = 0; i < 5000 && files.Held() == 0; ++i)
                 std::this_thread::sleep_for(std::chrono::milliseconds(2));
             std::thread newer([&] { EXPECT_TRUE(disk.Sync("new")); });
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             files.Release();
             older.join();
             newer.join();
             EXPECT_TRUE(oldSynced);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string dir = tmp / "journal";
        auto files = std::make_shared<Files>();
        {
            PosixJournalDisk disk(dir, files);
            ASSERT_TRUE(disk.Ringed());
            ASSERT_TRUE(disk.Append("old", old.data(), old.size()));
            ASSERT_TRUE(disk.Append("new", fresh.data(), fresh.size()));
            c.write(disk, *files);
            EXPECT_TRUE(disk.Sync("old"));
            EXPECT_TRUE(disk.Sync("new"));
        }
        const std::string real = fs::canonical(dir).string();
        EXPECT_GT(files->Count(Files::kPwrite), 0u);
        EXPECT_TRUE(files->SyncedBeforeWritten(real + "/old", real + "/new"));
        EXPECT_EQ(ReadFile(dir + "/old"), old);
        EXPECT_EQ(ReadFile(dir + "/new").substr(0, fresh.size()), fresh);
    }
}

// A power cut while the older file's sync runs: its bytes were written (the
// ring's head moved past their entries) but may not be on the medium, and
// the newer file's entries wait in the ring behind it. A start writes the
// newer file's entries only where the older file came back whole; else
// nothing of them, so the newer file never stands over the older's lost
// tail.
TEST(JournalRing, APowerCutInTheOlderFilesSyncWritesTheNewerOneOnlyBehindItsWholeTail)
{
    using Files = FaultyJournalFiles;
    const std::string old(3000, 'o'), fresh(1000, 'n');
    struct Case {
        const char* what;
        std::string oldOnMedium;  // what the medium kept of "old"
        std::string want;         // "new" after the start
        uint64_t unwritten;       // bytes the start reports as not written
    };
    const std::vector<Case> cases = {
        {"the older file's bytes lost", "", "", fresh.size()},
        {"the older file's bytes kept", old, fresh, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string dir = tmp / "journal";
        auto files = std::make_shared<Files>();
        std::string ring;
        {
            PosixJournalDisk disk(dir, files);
            ASSERT_TRUE(disk.Ringed());
            ASSERT_TRUE(disk.Append("old", old.data(), old.size()));
            ASSERT_TRUE(disk.Append("new", fresh.data(), fresh.size()));
            files->Hold(Files::kFdatasync);
            std::thread syncer([&] { EXPECT_TRUE(disk.Sync("old")); });
            for (int i = 0; i < 5000 && files->Held() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_GT(files->Held(), 0u);
            // The ring as the medium may hold it: every page as it stands.
            ring = ReadFile(dir + "/" + PosixJournalDisk::kRingName);
            files->Release();
            syncer.join();
        }
        WriteFile(dir + "/old", c.oldOnMedium);
        WriteFile(dir + "/new", "");
        WriteFile(dir + "/" + PosixJournalDisk::kRingName, ring);
        PosixJournalDisk disk(dir);
        EXPECT_FALSE(disk.ReplayedAtStart().lost);
        // What the ring held behind the order and could not be written is
        // reported: the journal's start then says its loss is not known.
        EXPECT_EQ(disk.ReplayedAtStart().unwrittenBytes, c.unwritten);
        EXPECT_EQ(ReadFile(dir + "/old"), c.oldOnMedium);
        EXPECT_TRUE(ReadFile(dir + "/new") == c.want) << ReadFile(dir + "/new").size() << " byte(s)";
    }
}

} // namespace kavex::test::journal_ring_test
