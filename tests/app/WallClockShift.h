#pragma once
// The wall clock of a gateway under test, stepped from the test: the
// preloaded library WallClockShift.c adds a word of a shared file to every
// wall-clock reading of the gateway's process. Nothing sets a clock of the
// machine. The test's executable names the library (KAVEX_WALL_CLOCK_SHIFT).
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kavex::test {

// The shift is a word of the file at the path (made here); Set takes it
// in milliseconds.
class WallClockShift {
public:
    explicit WallClockShift(const std::string& path) : m_path(path)
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0 && ::ftruncate(fd, sizeof(int64_t)) == 0) {
            void* map = ::mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED)
                m_word = static_cast<int64_t*>(map);
        }
        if (fd >= 0)
            ::close(fd);
    }
    ~WallClockShift()
    {
        if (m_word != nullptr)
            ::munmap(m_word, sizeof(int64_t));
    }
    WallClockShift(const WallClockShift&) = delete;
    WallClockShift& operator=(const WallClockShift&) = delete;
    bool Usable() const { return m_word != nullptr; }
    void Set(int64_t ms) { __atomic_store_n(m_word, ms * 1000, __ATOMIC_RELAXED); }
    // The gateway's environment entries that load it.
    std::vector<std::string> Environment() const
    {
        return {std::string("LD_PRELOAD=") + KAVEX_WALL_CLOCK_SHIFT, "KAVEX_WALL_CLOCK_SHIFT_FILE=" + m_path};
    }

private:
    std::string m_path;
    int64_t* m_word = nullptr;
};

} // namespace kavex::test
