// The demo gateway's log costs a system call per block, not per line: an
// interrogation of many objects logs a line per object at INFO, and the
// thread that writes those lines (the log writer, the process's only thread
// at the lowest priority) reaches the demo's log file, behind the full-disk
// guard, with a write per two kilobytes and more. Its write calls and bytes are
// read from the kernel's I/O counters of that thread (/proc/PID/task/TID/io).
#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "GatewayProcess.h"

#ifdef KAVEX_HAVE_LIB60870
#include "InterrogatingCentre.h"
using kavex::test::InterrogatingCentre;
#endif

namespace {

using kavex::test::ChildProcess;
using kavex::test::GatewayProcess;
using kavex::test::Replace;
using kavex::test::TempDir;
using kavex::test::WaitUntil;

#ifdef KAVEX_HAVE_LIB60870

// Objects of no device that the demo's IEC 104 slave serves besides the
// demo's own, each a line of the interrogation's log.
constexpr int kObjects = 3000;

// The most backups of a log file the logging library keeps.
constexpr int kBackups = 12;

// The thread of the process that runs at nice 19 (the log writer); 0 when
// there is none.
pid_t LogWriterThread(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return 0;
    pid_t found = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        // Field 19 of stat is the nice value; the name (field 2) is in
        // parentheses and may hold spaces.
        const std::string stat = TempDir::Read(tasks + "/" + entry->d_name + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 19 && fields >> field; ++i) {
        }
        if (field == "19")
            found = static_cast<pid_t>(std::stol(entry->d_name));
    }
    closedir(dir);
    return found;
}

// The write calls and the bytes a thread has written so far.
struct Writes {
    long calls = -1;
    long bytes = -1;
};

Writes WritesOf(pid_t pid, pid_t thread)
{
    std::istringstream io(
        TempDir::Read("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/io"));
    Writes writes;
    std::string name;
    long value = 0;
    while (io >> name >> value) {
        if (name == "syscw:")
            writes.calls = value;
        else if (name == "wchar:")
            writes.bytes = value;
    }
    return writes;
}

class LogWrites : public GatewayProcess {
protected:
    // The demo's plant with kObjects digital inputs more, its setup files
    // written over the demo's, with the ports the fixture moved. No Modbus
    // device runs: the master gives it up at once.
    void WriteSetup()
    {
        std::string plant = DemoPlantWithoutItsModbusDevice();
        for (int i = 1; i <= kObjects; ++i)
            plant += "\n[[object]]\nkind = \"di\"\naddress = " + std::to_string(10000 + i) + "\n";
        WritePlant(plant);
    }

    // A station interrogation that the gateway answers in time.
    bool Interrogate() { return centre.Interrogate(std::chrono::seconds(30)); }

    // Waits until the log files hold at least lines object lines and the
    // thread has then written nothing for a second (it runs at the lowest
    // priority: on a busy machine it may wait long for a processor).
    Writes Quiet(pid_t thread, long lines)
    {
        WaitUntil([&] { return ObjectLines() >= lines; }, 120000);
        Writes before = WritesOf(gateway->Pid(), thread);
        for (int i = 0; i < 120; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const Writes now = WritesOf(gateway->Pid(), thread);
            if (now.calls == before.calls)
                return now;
            before = now;
        }
        return before;
    }

    // The per-object lines of the interrogations in the demo's log files.
    long ObjectLines() const
    {
        long lines = 0;
        for (int backup = 0; backup <= kBackups; ++backup) {
            std::ifstream log(tmp / "demo/run/var/log/kavex-gw.log" +
                              (backup == 0 ? std::string() : "." + std::to_string(backup)));
            for (std::string line; std::getline(log, line);)
                lines += line.find(" - snd sts ") != std::string::npos;
        }
        return lines;
    }

    // The demo's log file rolls over every 128 KB (several times in an
    // interrogation) and keeps the most backups the library keeps.
    void RollOften()
    {
        const std::string path = tmp / "demo/run/log-conf.xml";
        std::string conf = TempDir::Read(path);
        const std::string size = "<param name=\"MaxFileSize\" value=\"2MB\"/>";
        const std::string backups = "<param name=\"MaxBackupIndex\" value=\"2\"/>";
        ASSERT_NE(conf.find(size), std::string::npos);
        ASSERT_NE(conf.find(backups), std::string::npos);
        conf = Replace(conf, size, "<param name=\"MaxFileSize\" value=\"128KB\"/>");
        conf = Replace(conf, backups, "<param name=\"MaxBackupIndex\" value=\"" + std::to_string(kBackups) + "\"/>");
        tmp.Write("demo/run/log-conf.xml", conf);
    }

    void ThreeInterrogationsInBlocks();

    void TearDown() override
    {
        centre.Disconnect();
        gateway.reset();
        GatewayProcess::TearDown();
    }

    InterrogatingCentre centre;
    std::unique_ptr<ChildProcess> gateway;
};

void LogWrites::ThreeInterrogationsInBlocks()
{
    WriteSetup();
    if (HasFatalFailure())
        return;
    gateway = std::make_unique<ChildProcess>(tmp.Path(), Args());
    ASSERT_TRUE(WaitUntil([&] { return !kavex::test::ListeningAddresses(iec104Port).empty(); }, 30000))
        << gateway->Console();
    ASSERT_TRUE(centre.Connect(iec104Port)) << gateway->Console();
    // Until the gateway has initialised an interrogation is refused.
    ASSERT_TRUE(WaitUntil([&] { return Interrogate(); }, 30000)) << gateway->Console();
    const pid_t writer = LogWriterThread(gateway->Pid());
    ASSERT_NE(writer, 0) << "no thread of the gateway runs at nice 19";

    const Writes before = Quiet(writer, kObjects);
    const long linesBefore = ObjectLines();
    ASSERT_GE(before.calls, 0) << "no I/O counters for the log writer";
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Interrogate()) << gateway->Console();
    const Writes after = Quiet(writer, linesBefore + 3 * kObjects);
    const long lines = ObjectLines() - linesBefore;
    const long calls = after.calls - before.calls, bytes = after.bytes - before.bytes;
    RecordProperty("write_calls", static_cast<int>(calls));
    RecordProperty("bytes_written", static_cast<int>(bytes));
    std::cout << lines << " object lines, " << bytes << " bytes in " << calls << " write calls" << std::endl;
    EXPECT_GE(lines, 3 * kObjects);
    EXPECT_GT(calls, 0);
    // Twice the kilobyte: the logging library's own writer writes a
    // kilobyte at a time.
    EXPECT_GE(bytes, calls * 2048) << lines << " lines, " << bytes << " bytes in " << calls << " write calls";
}

TEST_F(LogWrites, AnInterrogationsLinesReachTheLogFileInBlocks) { ThreeInterrogationsInBlocks(); }

// A log file that rolls over in the middle of the interrogation's lines gets
// the lines after the rollover in blocks too.
TEST_F(LogWrites, AnInterrogationsLinesReachALogFileThatRollsOverInBlocks)
{
    RollOften();
    if (HasFatalFailure())
        return;
    ThreeInterrogationsInBlocks();
}

#else

TEST(LogWrites, NeedsLib60870)
{
    GTEST_SKIP() << "lib60870-C (shared/peers/lib60870) was not found beside the checkout: no control centre to ask";
}

#endif

} // namespace
