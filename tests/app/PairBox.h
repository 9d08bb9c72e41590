#pragma once
// One box of a pair's laboratory (PairLab.h): the process that holds the
// box's network namespace, and the gateway started in it.
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "PairLab.h"
#include "TempDir.h"
#include "app/GatewayProcess.h"

namespace kavex::test::pair_lab {

// One box: the process that holds its namespace, and its gateway.
class Box {
public:
    explicit Box(std::string dir) : m_dir(std::move(dir))
    {
        std::filesystem::create_directories(m_dir);
        // Gone with the test, however it ends: a box left behind would hold
        // its namespace and run on.
        m_holder = std::make_unique<ChildProcess>(m_dir, std::vector<std::string>{"--net", "--", "sleep", "infinity"},
                                                  "/usr/bin/unshare", "namespace.txt",
                                                  [] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    }
    ~Box()
    {
        m_gateway.reset();
        m_holder.reset();
        if (m_namespace >= 0)
            ::close(m_namespace);
    }

    // Whether the holder has its own namespace.
    bool Held()
    {
        const std::string pid = Pid();
        if (NamespaceOf(pid).empty() || NamespaceOf(pid) == NamespaceOf("thread-self"))
            return false;
        if (m_namespace < 0)
            m_namespace = ::open(("/proc/" + pid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        return m_namespace >= 0;
    }
    std::string Pid() const { return std::to_string(m_holder->Pid()); }
    // A command run in the box's namespace.
    int In(std::vector<std::string> command) const
    {
        command.insert(command.begin(), {"nsenter", "-t", Pid(), "-n"});
        return RunProgram(command);
    }

    void Start()
    {
        const int ns = m_namespace;
        m_gateway = std::make_unique<ChildProcess>(m_dir, std::vector<std::string>{"-c", m_dir + "/kavex-gw.conf"},
                                                   KAVEX_GW_BINARY, "out.txt", [ns] {
                                                       ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                                                       if (::setns(ns, CLONE_NEWNET) != 0)
                                                           _exit(126);
                                                   });
    }
    void Signal(int number) { m_gateway->Signal(number); }
    void Kill()
    {
        m_gateway->Signal(SIGKILL);
        m_gateway->Wait();
    }
    void Stop()
    {
        if (!m_gateway)
            return;
        m_gateway->Signal(SIGCONT);
        m_gateway->Signal(SIGTERM);
        m_gateway->Wait();
    }
    // The log, oldest first (the files it rolled over to too, should it
    // have), then what the process printed.
    std::string Log() const
    {
        const std::string log = m_dir + "/var/log/kavex-gw.log";
        return TempDir::Read(log + ".2") + TempDir::Read(log + ".1") + TempDir::Read(log) +
               TempDir::Read(m_dir + "/out.txt");
    }
    std::size_t LogSize() const { return TempDir::Read(m_dir + "/var/log/kavex-gw.log").size(); }
    bool Logged(const std::string& text, std::size_t since) const
    {
        const std::string log = TempDir::Read(m_dir + "/var/log/kavex-gw.log");
        return log.size() > since && log.find(text, since) != std::string::npos;
    }
    const std::string& Dir() const { return m_dir; }

private:
    std::string m_dir;
    std::unique_ptr<ChildProcess> m_holder;
    std::unique_ptr<ChildProcess> m_gateway;
    int m_namespace = -1;
};

} // namespace kavex::test::pair_lab
