#pragma once
// Debian's mosquitto broker as a child process on a free port of 127.0.0.1,
// for the Sparkplug tests and benchmarks alike (no test framework here).
// Its configuration, written into the caller's folder, is all it reads:
// one loopback listener, anonymous clients, no persistence, no log, plus
// what the caller adds.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavex::test::sparkplug {

// A free TCP port of 127.0.0.1.
inline uint16_t FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A TCP connection to the port of 127.0.0.1 succeeds.
inline bool LoopbackListening(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Starts the program (argv[0] searched on PATH) with stdout to outFile
// ("": /dev/null) and stderr to /dev/null; answers its process id.
inline int SpawnProgram(const std::vector<std::string>& argv, const std::string& outFile = "")
{
    const int pid = ::fork();
    if (pid == 0) {
        const int out = outFile.empty() ? ::open("/dev/null", O_WRONLY)
                                        : ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(out, 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Kills the process (SIGKILL: its sockets are closed when this returns).
inline void KillProgram(int& pid)
{
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

class MosquittoProcess {
public:
    // port 0: a free one. With a log file, the broker logs everything
    // (connections with their protocol level and flags, disconnections,
    // wills) to it.
    MosquittoProcess(std::string directory, uint16_t port = 0, std::string extraConfig = "", std::string logFile = "")
        : m_directory(std::move(directory)), m_extra(std::move(extraConfig)), m_log(std::move(logFile)),
          m_port(port == 0 ? FreeLoopbackPort() : port)
    {
    }
    ~MosquittoProcess() { Kill(); }
    MosquittoProcess(const MosquittoProcess&) = delete;
    MosquittoProcess& operator=(const MosquittoProcess&) = delete;

    // Starts the broker; answers whether it listens within the time.
    bool Start(int timeoutMs = 10000)
    {
        const std::string config = m_directory + "/mosquitto-" + std::to_string(m_port) + ".conf";
        {
            std::ofstream out(config);
            out << "listener " << m_port << " 127.0.0.1\n"
                << "allow_anonymous true\n"
                << "persistence false\n"
                << (m_log.empty() ? "log_dest none\n" : "log_dest stdout\nlog_type all\n")
                << m_extra;
        }
        // A log it writes line by line, so each line is there once done.
        m_pid = m_log.empty() ? SpawnProgram({"mosquitto", "-c", config})
                              : SpawnProgram({"stdbuf", "-oL", "mosquitto", "-c", config}, m_log);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!LoopbackListening(m_port)) {
            if (std::chrono::steady_clock::now() > deadline || ::waitpid(m_pid, nullptr, WNOHANG) != 0)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    void Kill() { KillProgram(m_pid); }
    bool Restart()
    {
        Kill();
        return Start();
    }
    uint16_t Port() const { return m_port; }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(m_port); }

private:
    std::string m_directory;
    std::string m_extra;
    std::string m_log;
    uint16_t m_port;
    int m_pid = -1;
};

} // namespace kavex::test::sparkplug
