// Files that must survive (the start counters, the virtual objects' file)
// are replaced whole or not at all: on a full file system the old content
// stays. The file system is a small tmpfs filled up, mounted in a private
// mount namespace of a child process, so the machine sees no mount.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "TempDir.h"
#include "core/CoreSupport.h"

using kavex::test::TempDir;

namespace {

// Child exit codes.
constexpr int kKept = 0;
constexpr int kDamaged = 1;
constexpr int kNoPrivateMount = 77;

// In a child: mounts a full tmpfs on dir holding file = old, then tries to
// replace it by a text larger than the room that is left.
[[noreturn]] void ReplaceOnAFullFileSystem(const std::string& dir)
{
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
        _exit(kNoPrivateMount);
    const std::string file = dir + "/app_start_count";
    const std::string old = "41\n";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, old.data(), old.size()) != static_cast<ssize_t>(old.size()))
        _exit(kDamaged);
    ::close(fd);
    const int fill = ::open((dir + "/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    static const char zeros[4096] = {};
    while (::write(fill, zeros, sizeof zeros) > 0) {
    }
    while (::write(fill, zeros, 1) > 0) {
    }
    ::close(fill);

    // Three pages: more than writing over the old file's page would free.
    const bool replaced = Gateway::Core::ReplaceFile(file, std::string(3 * 4096, 'x'));
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        (void)entry;
        ++entries;
    }
    // The old file, the filler and no temporary file left behind.
    _exit(!replaced && TempDir::Read(file) == old && entries == 2 ? kKept : kDamaged);
}

} // namespace

TEST(ReplaceFile, AFullFileSystemKeepsTheLastGoodContent)
{
    TempDir tmp;
    const std::string dir = tmp / "stats";
    std::filesystem::create_directories(dir);
    const pid_t child = fork();
    if (child == 0)
        ReplaceOnAFullFileSystem(dir);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == kNoPrivateMount)
        GTEST_SKIP() << "mounting a tmpfs in a private mount namespace is not permitted here";
    EXPECT_EQ(WEXITSTATUS(status), kKept);
}
