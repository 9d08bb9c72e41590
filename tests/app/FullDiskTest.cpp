// The demo gateway whose log cannot be written: it keeps serving, stops in
// order, and says how many log lines it lost. Two ways to make the log
// unwritable: its files on /dev/full (every write fails with "No space left
// on device"), and its directory on a small file system filled up, which
// the test frees again while the gateway runs. The file system is a tmpfs
// mounted in a private mount namespace of the gateway's own, so nothing is
// mounted where the rest of the machine could see it.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "GatewayProcess.h"

#ifdef KAVEX_HAVE_LIB60870
#include "InterrogatingCentre.h"
using kavex::test::InterrogatingCentre;
#endif

namespace {

namespace fs = std::filesystem;
using kavex::test::ChildProcess;
using kavex::test::GatewayProcess;
using kavex::test::Replace;
using kavex::test::TempDir;
using kavex::test::WaitUntil;

// How long the control centre interrogates the gateway on its full disk. The
// faults this guards against struck on the first line that could not be
// written; the span covers many interrogations, several rounds of the demo's
// periodic tasks (each second, the event generator every 2 s) and the Modbus
// master's retry of its absent device (5 s after it gave it up).
constexpr auto kFullDiskSpan = std::chrono::seconds(8);
// The pause between two of those interrogations.
constexpr auto kInterrogationPause = std::chrono::milliseconds(250);

const char* const kLostLine = "Log lines lost because the log could not be written: ";

// Makes this process's mounts its own and mounts a tmpfs of 256 KiB on dir;
// false when that is not permitted here.
bool MountPrivateTmpfs(const char* dir)
{
    return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", dir, "tmpfs", 0, "size=256k") == 0;
}

// Whether a child may have a mount namespace of its own (it needs the
// right to mount).
bool PrivateMountsPermitted(const std::string& scratch)
{
    fs::create_directories(scratch);
    const pid_t child = fork();
    if (child == 0)
        _exit(MountPrivateTmpfs(scratch.c_str()) ? 0 : 1);
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Fills the file system of dir: writes zeros into dir/fill until no block is
// left, as dd does.
void Fill(const std::string& dir)
{
    const int fd = ::open((dir + "/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    static const char zeros[4096] = {};
    while (fd >= 0 && ::write(fd, zeros, sizeof zeros) > 0) {
    }
    // The last blocks a partial write leaves.
    while (fd >= 0 && ::write(fd, zeros, 1) > 0) {
    }
    if (fd >= 0)
        ::close(fd);
}

// The number the gateway printed at its end for the log lines it lost; -1
// when it printed none.
long LostLines(const std::string& console)
{
    const std::regex said(std::string(kLostLine) + "([0-9]+)");
    std::smatch match;
    return std::regex_search(console, match, said) ? std::stol(match[1]) : -1;
}

#ifdef KAVEX_HAVE_LIB60870

class FullDisk : public GatewayProcess {
protected:
    // Starts the demo gateway (inChild prepares its child) and connects a
    // control centre to its IEC 104 slave.
    void Start(const std::function<void()>& inChild = {})
    {
        for (const char* counter : {"app_start_count", "app_start_count_total", "boot_count"})
            tmp.Write(std::string("demo/run/var/stats/") + counter, "0\n");
        WritePlant(DemoPlantWithoutItsModbusDevice());
        gateway = std::make_unique<ChildProcess>(tmp.Path(), Args(), KAVEX_GW_BINARY, "out.txt", inChild);
        // The log tells nothing here: wait for the slave's listener itself.
        ASSERT_TRUE(WaitUntil([&] { return !kavex::test::ListeningAddresses(iec104Port).empty(); }, 30000))
            << gateway->Console();
        ASSERT_TRUE(centre.Connect(iec104Port)) << gateway->Console();
    }

    // A station interrogation that the gateway answers in time.
    bool Interrogate() { return centre.Interrogate(std::chrono::seconds(10)); }

    // Interrogates until the gateway has initialised and answers (refused
    // at once until then), then after each pause for the span; answers how
    // many were answered, ending at the first that is not.
    int InterrogateFor(std::chrono::seconds span)
    {
        bool first = false;
        for (int attempt = 0; attempt < 200 && !first; ++attempt) {
            first = Interrogate();
            if (!first)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!first)
            return 0;
        const auto end = std::chrono::steady_clock::now() + span;
        int answered = 1;
        while (std::chrono::steady_clock::now() < end && Interrogate()) {
            ++answered;
            std::this_thread::sleep_for(kInterrogationPause);
        }
        return answered;
    }

    // The stop file: an orderly stop with exit code 0.
    void StopByFile()
    {
        centre.Disconnect();
        tmp.Write("demo/run/var/reset_1", "");
        EXPECT_EQ(gateway->Wait(30000), 0) << gateway->Console();
        const std::string console = gateway->Console();
        EXPECT_EQ(console.find("terminate called"), std::string::npos) << console;
        lost = LostLines(console);
        RecordProperty("lost_log_lines", static_cast<int>(lost));
        std::cout << "log lines lost: " << lost << std::endl;
    }

    void TearDown() override
    {
        centre.Disconnect();
        gateway.reset();
        GatewayProcess::TearDown();
    }

    InterrogatingCentre centre;
    std::unique_ptr<ChildProcess> gateway;
    long lost = -1;
};

// The demo's log files on /dev/full: no line of the log is ever written.
TEST_F(FullDisk, LogFilesOnAFullDeviceCostLinesNotTheGateway)
{
    std::string conf = TempDir::Read(tmp / "demo/run/log-conf.xml");
    for (const char* file : {"demo/run/var/log/kavex-gw.log", "demo/run/var/log/events.csv"}) {
        ASSERT_NE(conf.find(file), std::string::npos) << file;
        conf = Replace(conf, file, "/dev/full");
    }
    tmp.Write("demo/run/log-conf.xml", conf);
    Start();
    if (HasFatalFailure())
        return;
    const int answered = InterrogateFor(kFullDiskSpan);
    EXPECT_GE(answered, 10) << gateway->Console();
    EXPECT_TRUE(Interrogate()) << gateway->Console();
    StopByFile();
    // Every INFO line of the start at least.
    EXPECT_GT(lost, 20) << gateway->Console();
}

// The log directory on a full file system of its own: the gateway serves
// all along; once room is made, the log goes on with one WARN that counts
// the lines lost; the events CSV keeps what it held before the disk filled.
TEST_F(FullDisk, AFullLogFileSystemIsAWarningNotAnAbort)
{
    const std::string logDir = tmp / "demo/run/var/log";
    if (!PrivateMountsPermitted(tmp / "probe"))
        GTEST_SKIP() << "mounting a tmpfs in a private mount namespace is not permitted here (unshare(CLONE_NEWNS) "
                        "or mount failed); LogFilesOnAFullDeviceCostLinesNotTheGateway covers the lost lines";
    const std::string eventsBefore = "event time;an event logged before the disk filled\n";
    Start([&] {
        if (!MountPrivateTmpfs("demo/run/var/log"))
            _exit(125);
        const int events = ::open("demo/run/var/log/events.csv", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (events < 0 || ::write(events, eventsBefore.data(), eventsBefore.size()) !=
                              static_cast<ssize_t>(eventsBefore.size()))
            _exit(125);
        ::close(events);
        Fill("demo/run/var/log");
    });
    if (HasFatalFailure())
        return;
    // The gateway's own view of its log directory.
    const std::string seen = "/proc/" + std::to_string(gateway->Pid()) + "/root" + logDir;
    ASSERT_TRUE(TempDir::Exists(seen + "/fill")) << gateway->Console();
    EXPECT_EQ(TempDir::Read(seen + "/kavex-gw.log"), "");

    const int answered = InterrogateFor(kFullDiskSpan);
    EXPECT_GE(answered, 10) << gateway->Console();
    // What the events CSV held is kept (lines that fit the space its last
    // block had left may follow).
    EXPECT_EQ(TempDir::Read(seen + "/events.csv").rfind(eventsBefore, 0), 0u);

    // Room again: the next line of the log is the one WARN with the count.
    ASSERT_EQ(::unlink((seen + "/fill").c_str()), 0);
    EXPECT_TRUE(Interrogate()) << gateway->Console();
    const std::regex warning("^[-0-9: .]+ WARN  Logging - Writing the log works again: ([0-9]+) lines were lost\n");
    std::smatch match;
    std::string log;
    EXPECT_TRUE(WaitUntil(
        [&] {
            log = TempDir::Read(seen + "/kavex-gw.log");
            return std::regex_search(log, match, warning);
        },
        20000))
        << log;
    const long lostBeforeRoom = match.empty() ? 0 : std::stol(match[1]);
    EXPECT_GT(lostBeforeRoom, 20) << log;
    EXPECT_EQ(log.find("works again", log.find("works again") + 1), std::string::npos) << log;
    EXPECT_EQ(TempDir::Read(seen + "/events.csv").rfind(eventsBefore, 0), 0u);

    StopByFile();
    EXPECT_GE(lost, lostBeforeRoom) << gateway->Console();
}

#else

TEST(FullDisk, NeedsLib60870)
{
    GTEST_SKIP() << "lib60870-C (shared/peers/lib60870) was not found beside the checkout: no control centre to ask";
}

#endif

} // namespace
