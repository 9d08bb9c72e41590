// The built kavex-gw whose journal folder is cut from outside while a
// lib60870-C control centre (k = 12, w = 8) takes the event generator's
// counters from its IEC 104 slave: the segment being written is cut to
// nothing, later the newest segment is cut inside a record, and an older
// segment is deleted. The gateway stays up and keeps serving the centre,
// says so once per burst of refused writes, stops in order, and its next
// start comes up with no ERROR but the one that counts what the cuts took
// (setting aside no more than the record the cut tore);
// the centre never misses a value and never gets one out of order.
// And a segment copied under the next sequence's name between a stop and
// the next start (as a restore or a copy by hand leaves it) while the
// centre is away with a backlog: the start sets the copy aside and takes
// nothing of it, and the centre gets its backlog once.
#ifdef KAVEX_HAVE_LIB60870

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CounterCentre.h"
#include "GatewayProcess.h"
#include "Invariant.h"

namespace journal_cut_test {

using kavex::test::ChildProcess;
using kavex::test::counter_centre::Centre;
using kavex::test::counter_centre::Judge;
using kavex::test::counter_centre::Verdict;
namespace fs = std::filesystem;

namespace {

constexpr int kFirstCounter = 201;
constexpr int kCounters = 9;

// The segment files of a journal folder, oldest first (their names carry
// their first sequence, zero-padded).
std::vector<fs::path> Segments(const fs::path& folder)
{
    std::vector<fs::path> segments;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("seg-", 0) == 0 && entry.path().extension() == ".kvj")
            segments.push_back(entry.path());
    }
    std::sort(segments.begin(), segments.end());
    return segments;
}

// The log's lines that hold text.
std::vector<std::string> LinesWith(const std::string& log, const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos)
            lines.push_back(line);
    return lines;
}

// The lines without their time stamps.
std::vector<std::string> Messages(std::vector<std::string> lines)
{
    for (std::string& line : lines) {
        const std::size_t level = line.find(" ERROR ");
        if (level != std::string::npos)
            line.erase(0, level);
    }
    return lines;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// The sequence after the newest segment's last event (records: a check
// word, a 16-bit size, a type, 1 an event, and the sequence at byte 8, all
// little-endian); the segment's own first sequence when it holds none.
uint64_t NextSequence(const fs::path& newest)
{
    const std::string name = newest.filename().string();
    uint64_t next = std::stoull(name.substr(4, 20));
    std::string bytes;
    if (FILE* f = std::fopen(newest.c_str(), "rb")) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            bytes.append(buffer, n);
        std::fclose(f);
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t at = 0; at + 24 <= bytes.size();) {
        const std::size_t size = p[at + 4] | std::size_t(p[at + 5]) << 8;
        if (size < 24 || at + size > bytes.size())
            break;
        if (p[at + 6] == 1) {
            uint64_t sequence = 0;
            for (int i = 7; i >= 0; --i)
                sequence = sequence << 8 | p[at + 8 + static_cast<std::size_t>(i)];
            next = sequence + 1;
        }
        at += size;
    }
    return next;
}

class JournalCut : public kavex::test::GatewayProcess {
protected:
    fs::path Folder() const { return tmp / "demo/run/var/journal"; }
    static std::string Padded(uint64_t sequence)
    {
        char digits[24];
        std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(sequence));
        return digits;
    }
    uintmax_t copySize = 0;
};

} // namespace

TEST_F(JournalCut, ASegmentCutUnderTheRunningGatewayLosesNoValueAndTheRestartSaysOnlyWhatTheCutTook)
{
    WritePlant(kavex::test::counter_centre::BurstPlant(iec104Port, kFirstCounter, kCounters));
    // Nine counters every 2 ms: a segment fills in a few seconds.
    SetOption("test.generator-period-ms = 2");
    auto gateway = std::make_unique<ChildProcess>(tmp.Path(), Args());
    Centre centre;
    ASSERT_TRUE(centre.Connect(iec104Port, 0)) << gateway->Console();
    const auto takes = [&](std::size_t more) {
        const std::size_t target = centre.Readings() + more;
        return kavex::test::WaitUntil([&] { return centre.Readings() >= target; }, 60000);
    };
    ASSERT_TRUE(kavex::test::WaitUntil([&] { return Segments(Folder()).size() >= 3; }, 120000))
        << "segments: " << Segments(Folder()).size() << "\n"
        << gateway->Console();

    // What the demo tree makes the gateway say at every start (its missing
    // start counts), before any cut.
    const std::vector<std::string> usual = Messages(LinesWith(gateway->Console(), " ERROR "));
    // The segment being written, cut to nothing under the mapping (again
    // when the journal began a new segment right before the cut, and the
    // cut took a segment it no longer writes).
    for (int attempt = 0; attempt < 5 && gateway->Console().find("Event journal cannot") == std::string::npos;
         ++attempt) {
        ASSERT_EQ(::truncate(Segments(Folder()).back().c_str(), 0), 0);
        kavex::test::WaitUntil([&] { return gateway->Console().find("Event journal cannot") != std::string::npos; },
                               3000);
    }
    ASSERT_TRUE(takes(3000)) << gateway->State() << "\n" << gateway->Console();
    ASSERT_TRUE(kavex::test::WaitUntil([&] { return gateway->Console().find("Event journal writes again") != std::string::npos; }, 30000)) << gateway->Console();
    // Once it writes again: the newest segment cut inside a record (an odd
    // length, two thirds in).
    ASSERT_TRUE(kavex::test::WaitUntil([&] { return fs::file_size(Segments(Folder()).back()) > 4096; }, 60000));
    const fs::path newest = Segments(Folder()).back();
    ASSERT_EQ(::truncate(newest.c_str(), static_cast<off_t>(fs::file_size(newest) * 2 / 3) | 1), 0);
    ASSERT_TRUE(takes(3000)) << gateway->State() << "\n" << gateway->Console();
    // An older segment deleted: the oldest that holds records.
    const std::vector<fs::path> segments = Segments(Folder());
    const auto older = std::find_if(segments.begin(), segments.end() - 1,
                                    [](const fs::path& segment) { return fs::file_size(segment) > 0; });
    ASSERT_NE(older, segments.end() - 1);
    ASSERT_TRUE(fs::remove(*older));
    ASSERT_TRUE(takes(5000)) << gateway->State() << "\n" << gateway->Console();
    centre.Disconnect();
    gateway->Signal(SIGTERM);
    ASSERT_EQ(gateway->Wait(), 0) << gateway->Console();
    // The console has every WARN and ERROR (the log files roll over).
    const std::string first = gateway->Console();
    // One WARN per burst: the two cuts are two bursts at most, each ended
    // by the line that says the journal writes again.
    const std::vector<std::string> cannot = LinesWith(first, "Event journal cannot");
    const std::vector<std::string> again = LinesWith(first, "Event journal writes again");
    EXPECT_GE(cannot.size(), 1u) << first;
    EXPECT_LE(cannot.size(), 2u) << Joined(cannot);
    EXPECT_GE(again.size(), cannot.size()) << Joined(cannot) << Joined(again);
    EXPECT_EQ(Messages(LinesWith(first, " ERROR ")), usual) << first;

    // The next start: up and serving; the one ERROR it may say counts what
    // the cuts took.
    for (const char* suffix : {"", ".1", ".2"})
        std::remove((tmp.Path() + "/demo/run/var/log/kavex-gw.log" + suffix).c_str());
    gateway = std::make_unique<ChildProcess>(tmp.Path(), Args());
    ASSERT_TRUE(centre.Connect(iec104Port, 1)) << gateway->Console();
    ASSERT_TRUE(takes(3000)) << gateway->State() << "\n" << gateway->Console();
    centre.Disconnect();
    gateway->Signal(SIGTERM);
    EXPECT_EQ(gateway->Wait(), 0) << gateway->Console();
    const std::string second = gateway->Console();
    std::vector<std::string> errors = Messages(LinesWith(second, " ERROR "));
    errors.erase(std::remove_if(errors.begin(), errors.end(),
                                [](const std::string& line) {
                                    return line.find("Event journal damaged: ") != std::string::npos;
                                }),
                 errors.end());
    EXPECT_EQ(errors, usual) << second;
    EXPECT_LE(LinesWith(second, "Event journal damaged: ").size(), 1u) << second;
    // What the restart set aside is at most the record the cut tore: what
    // was written after the cut went to a new segment, not behind the torn
    // record (where the start would set aside the rest of the segment).
    for (const std::string& line : LinesWith(second, "Event journal damaged: ")) {
        const std::size_t at = line.find("Event journal damaged: ") + std::string("Event journal damaged: ").size();
        EXPECT_LT(std::stoull(line.substr(at)), 128u) << line;
    }
    const Verdict v = Judge(centre.Asdus(), 1);
    std::printf("[ journal cut ] %llu values, lost %llu, doubled %llu, repeated %llu, out of order %llu; "
                "first life: %zu WARN(s) \"cannot\"; restart: %s",
                (unsigned long long)v.values, (unsigned long long)v.lost, (unsigned long long)v.doubled,
                (unsigned long long)v.repeated, (unsigned long long)v.outOfOrder, cannot.size(),
                Joined(LinesWith(second, "Event journal")).c_str());
    KAVEX_INVARIANT(EXPECT_EQ(v.lost, 0u));
    KAVEX_INVARIANT(EXPECT_EQ(v.outOfOrder, 0u));
}

TEST_F(JournalCut, ASegmentCopiedUnderTheNextSequenceAddsNothingAndTheBacklogComesOnce)
{
    WritePlant(kavex::test::counter_centre::BurstPlant(iec104Port, kFirstCounter, kCounters));
    // Nine counters every 20 ms: some 700 values in the 1.5 s the centre is
    // away before each stop.
    SetOption("test.generator-period-ms = 20");
    Centre centre;
    const auto takes = [&](std::size_t more) {
        const std::size_t target = centre.Readings() + more;
        return kavex::test::WaitUntil([&] { return centre.Readings() >= target; }, 60000);
    };
    // Each life: the centre connects, takes its backlog and more, goes away
    // while a backlog builds, and the gateway stops in order. Between lives
    // a segment is copied under the next sequence's name: the first (the
    // only one after the first life, the oldest after the second) and then
    // the newest (the one the third life began).
    const char* const copied[] = {"first", "first", "newest"};
    std::string lives;
    for (int life = 0; life <= 3; ++life) {
        for (const char* suffix : {"", ".1", ".2"})
            std::remove((tmp.Path() + "/demo/run/var/log/kavex-gw.log" + suffix).c_str());
        ChildProcess gateway(tmp.Path(), Args());
        ASSERT_TRUE(centre.Connect(iec104Port, life)) << gateway.Console();
        ASSERT_TRUE(takes(life == 0 ? 300 : 1500)) << gateway.State() << "\n" << gateway.Console();
        centre.Disconnect();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        gateway.Signal(SIGTERM);
        ASSERT_EQ(gateway.Wait(), 0) << gateway.Console();
        const std::string console = gateway.Console();
        lives += "life " + std::to_string(life) + ": " + Joined(LinesWith(console, "Event journal"));
        if (life > 0) {
            // The copy is set aside whole, and nothing is lost.
            const std::vector<std::string> damaged = LinesWith(console, "Event journal damaged: ");
            ASSERT_EQ(damaged.size(), 1u) << console;
            EXPECT_NE(damaged[0].find("Event journal damaged: " + std::to_string(copySize) +
                                      " byte(s) of 1 segment(s) set aside in damaged/, 0 event(s) lost; "),
                      std::string::npos)
                << damaged[0];
        }
        if (life == 3)
            break;
        const std::vector<fs::path> segments = Segments(Folder());
        ASSERT_FALSE(segments.empty());
        const fs::path from = std::string(copied[life]) == "first" ? segments.front() : segments.back();
        const fs::path to = Folder() / ("seg-" + Padded(NextSequence(segments.back())) + ".kvj");
        ASSERT_FALSE(fs::exists(to)) << to;
        fs::copy_file(from, to);
        copySize = fs::file_size(to);
        lives += "copied " + from.filename().string() + " to " + to.filename().string() + "\n";
    }
    const Verdict v = Judge(centre.Asdus(), 3);
    std::printf("[ journal copy ] %llu values, lost %llu, doubled %llu, repeated %llu, out of order %llu\n%s",
                (unsigned long long)v.values, (unsigned long long)v.lost, (unsigned long long)v.doubled,
                (unsigned long long)v.repeated, (unsigned long long)v.outOfOrder, lives.c_str());
    KAVEX_INVARIANT(EXPECT_EQ(v.lost, 0u)) << lives;
    KAVEX_INVARIANT(EXPECT_EQ(v.doubled, 0u)) << lives;
    KAVEX_INVARIANT(EXPECT_EQ(v.outOfOrder, 0u)) << lives;
}

} // namespace journal_cut_test

#endif
