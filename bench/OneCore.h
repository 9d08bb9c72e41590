#pragma once
// The board the gateway runs on has one slow core: there, time is processor
// time. These helpers let a benchmark run as the board runs (this process,
// the gateway it starts and the peer it measures against all pinned to one
// and the same core) and read the processor time each of them spent, so a
// benchmark can report processor time per unit of work beside wall time.
//
//   bench::OneCore pin;           // pins this process and its later children
//   bench::CpuMeter gw(pid);      // a child's processor time from /proc
//   ... work ...
//   double s = gw.Seconds();      // user + system seconds spent since start
//
// The one-core mode is chosen by the environment variable KAVEX_BENCH_CORES:
// "1" pins every process of a run to one core (the last one the process may
// use); unset or anything else leaves the scheduler free, as before.
#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {

// True when this run is the one-core mode.
inline bool OneCoreMode()
{
    const char* cores = std::getenv("KAVEX_BENCH_CORES");
    return cores != nullptr && std::strcmp(cores, "1") == 0;
}

// The core a one-core run uses: the highest one this process may run on.
inline int OneCoreIndex()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
        if (CPU_ISSET(cpu, &set))
            return cpu;
    return 0;
}

// Pins a process (0: this one) to one core. Children forked afterwards
// inherit the mask, so a gateway or peer started later shares the core.
inline bool PinToCore(int cpu, pid_t pid = 0)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(pid, sizeof set, &set) == 0;
}

// Pins this process to one core for its lifetime when the run is the
// one-core mode; a label for the output says which mode ran.
class OneCore {
public:
    OneCore() : m_pinned(OneCoreMode() && PinToCore(OneCoreIndex())) {}
    bool Pinned() const { return m_pinned; }
    const char* Label() const { return m_pinned ? "one core" : "all cores"; }

private:
    bool m_pinned;
};

// Processor time (user + system, in seconds) a process has spent, read from
// /proc/<pid>/stat; -1 when the process is gone or the file cannot be read.
// Includes every thread of the process; children it waited for are not in it.
inline double ProcessCpuSeconds(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        return -1;
    char buf[1024];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command name is in parentheses and may hold spaces: fields start
    // after the last ')'.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr)
        return -1;
    unsigned long utime = 0, stime = 0;
    // Fields after ')': state(3) ... utime(14) stime(15).
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// This process's own processor time in seconds, with nanosecond resolution.
inline double SelfCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The calling thread's own processor time in seconds (a benchmark takes its
// client threads' share out of the process's figure).
inline double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Processor time a process spends from construction on (pid 0: this one).
// /proc's figures count in clock ticks (10 ms on most kernels): measure
// windows long enough, or many units of work, for that grain to vanish.
class CpuMeter {
public:
    explicit CpuMeter(pid_t pid = 0) : m_pid(pid), m_start(Now()) {}
    void Restart() { m_start = Now(); }
    double Seconds() const { return Now() - m_start; }

private:
    double Now() const { return m_pid == 0 ? SelfCpuSeconds() : ProcessCpuSeconds(m_pid); }
    pid_t m_pid;
    double m_start;
};

} // namespace bench
