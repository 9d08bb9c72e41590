#pragma once
// What a server process spends on a unit of work, read from outside, the
// same way for the gateway and for its peer:
//
// - processor time from the process's own processor clock
//   (clock_getcpuclockid), in nanoseconds, threads that have ended included
//   (a peer that runs each connection on a thread of its own has its whole
//   connection counted, its end too);
// - wake-ups: voluntary and involuntary context switches of every thread
//   (/proc/PID/task/*/status); a thread that ends keeps the count it had at
//   its last reading (what it did between that reading and its end is not
//   seen: in favour of a server that ends threads);
// - the end of a connection as the server sees it: the server no longer
//   holds a socket it did not hold before the connection.
//
// A unit of work is read once the server has settled: the connection's
// socket released and then several windows in a row in which the server
// woke and spent no more than it does idle. A tail of periodic wake-ups
// (a timer of the closed connection every few milliseconds) never passes
// for idle, so it cannot be cut off; what the server spends over the
// settling time at its idle rate is taken out again.
#include <dirent.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace bench {

// How long a gateway's start-up phase lasts (see WaitPastStartUp).
constexpr double kStartUpSeconds = 32;

// Processor seconds all threads of a process have spent, ended threads
// included; -1 when the process is gone.
inline double ProcessClockSeconds(pid_t pid)
{
    clockid_t id{};
    timespec ts{};
    if (clock_getcpuclockid(pid, &id) != 0 || clock_gettime(id, &ts) != 0)
        return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The thread ids of a process (its /proc/PID/task entries).
inline std::set<long> ThreadsOf(pid_t pid)
{
    std::set<long> threads;
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return threads;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
            threads.insert(std::strtol(entry->d_name, nullptr, 10));
    closedir(dir);
    return threads;
}

// Context switches, voluntary and involuntary, of every thread a process has
// had since the counter was made: live threads as they stand, ended ones as
// they were last read.
class WakeCounter {
public:
    explicit WakeCounter(pid_t pid) : m_pid(pid) {}
    unsigned long long Read()
    {
        for (long tid : ThreadsOf(m_pid)) {
            const unsigned long long n = SwitchesOf(tid);
            if (n > 0)
                m_last[tid] = n;
        }
        unsigned long long total = 0;
        for (const auto& thread : m_last)
            total += thread.second;
        return total;
    }

private:
    unsigned long long SwitchesOf(long tid) const
    {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/task/" + std::to_string(tid) + "/status");
        std::string line;
        unsigned long long n = 0;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                n += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        return n;
    }
    pid_t m_pid;
    std::map<long, unsigned long long> m_last;
};

// The socket inodes a process holds open.
inline std::set<unsigned long> SocketsOf(pid_t pid)
{
    std::set<unsigned long> sockets;
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return sockets;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[64] = {};
        if (readlink((path + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0 &&
            std::strncmp(target, "socket:[", 8) == 0)
            sockets.insert(std::strtoul(target + 8, nullptr, 10));
    }
    closedir(dir);
    return sockets;
}

// What a server spends idle, per second.
struct IdleRate {
    double cpu = 0;
    double wakes = 0;
};

// A reading of a server: processor seconds, wake-ups, and when.
struct Reading {
    double cpu = 0;
    double wakes = 0;
    std::chrono::steady_clock::time_point at;
};

// Processor and wake-ups of a server between two readings, less what it
// spends idle over as long.
struct Spent {
    double cpu = 0;
    double wakes = 0;
};

class ServerMeter {
public:
    explicit ServerMeter(pid_t pid) : m_pid(pid), m_wakes(pid) {}
    pid_t Pid() const { return m_pid; }
    Reading Read()
    {
        Reading r;
        r.at = std::chrono::steady_clock::now();
        r.cpu = ProcessClockSeconds(m_pid);
        r.wakes = static_cast<double>(m_wakes.Read());
        return r;
    }
    Spent Between(const Reading& from, const Reading& to, const IdleRate& idle) const
    {
        const double seconds = std::chrono::duration<double>(to.at - from.at).count();
        return {to.cpu - from.cpu - idle.cpu * seconds, to.wakes - from.wakes - idle.wakes * seconds};
    }

    // Waits (at most 10 s) until the server holds no socket beyond held
    // (every connection it served since is released) and then for
    // kQuietWindows windows of kWindow in a row in which it woke no more than
    // its idle rate plus one and spent no more than its idle rate plus
    // 20 us; answers the reading at the end. False in timedOut when the
    // limit ran out first.
    Reading Settle(const IdleRate& idle, const std::set<unsigned long>* held, bool* timedOut = nullptr)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool released = held == nullptr;
        int quiet = 0;
        Reading last = Read();
        while (std::chrono::steady_clock::now() < until) {
            if (!released) {
                released = true;
                for (unsigned long socket : SocketsOf(m_pid))
                    released = released && held->count(socket) > 0;
                if (!released) {
                    // Looked at every 5 ms: a meter that woke more often
                    // would preempt the server it measures on a shared
                    // core (each preemption counts as a wake-up of it).
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    last = Read();
                    continue;
                }
            }
            std::this_thread::sleep_for(kWindow);
            const Reading now = Read();
            const double seconds = std::chrono::duration<double>(now.at - last.at).count();
            const bool still = now.wakes - last.wakes <= idle.wakes * seconds + 1 &&
                               now.cpu - last.cpu <= idle.cpu * seconds + 20e-6;
            quiet = still ? quiet + 1 : 0;
            last = now;
            if (quiet >= kQuietWindows) {
                if (timedOut != nullptr)
                    *timedOut = false;
                return now;
            }
        }
        if (timedOut != nullptr)
            *timedOut = true;
        return last;
    }

    static constexpr std::chrono::milliseconds kWindow{20};
    static constexpr int kQuietWindows = 5;

private:
    pid_t m_pid;
    WakeCounter m_wakes;
};

// The seconds a process has run; -1 when it is gone.
inline double AgeOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t name = text.rfind(')');
    std::ifstream uptimeFile("/proc/uptime");
    double uptime = -1;
    if (name == std::string::npos || !(uptimeFile >> uptime))
        return -1;
    // Fields after the name: state is the 3rd, starttime (clock ticks after
    // boot) the 22nd.
    std::istringstream fields(text.substr(name + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22)
            return uptime - std::strtod(field.c_str(), nullptr) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return -1;
}

// Waits until a gateway has run past its start-up phase: in its first 30 s
// an unbound virtual port of the board tries to bind every 10 ms, and an
// idle rate taken then is too high (the figures reckoned beyond it too low,
// and a tail could pass for idle). A peer that has no such phase is not
// waited for.
inline void WaitPastStartUp(pid_t gateway)
{
    const double age = AgeOf(gateway);
    if (age >= 0 && age < kStartUpSeconds)
        std::this_thread::sleep_for(std::chrono::duration<double>(kStartUpSeconds - age));
}

} // namespace bench
