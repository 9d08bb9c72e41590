#pragma once
// One box of a pair's laboratory (PairLab.h): the process that holds the
// box's network namespace, and the gateway started in it.
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "CommandOutput.h"
#include "PairKey.h"
#include "PairLab.h"
#include "TempDir.h"
#include "app/GatewayProcess.h"
#include "setuptool/PlantDescription.h"
#include "setuptool/RunTree.h"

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
    // The namespace's descriptor (after Held()), for a thread of the test
    // to enter it (setns) and act from the box's addresses.
    int Namespace() const { return m_namespace; }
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
    std::string ProcessState() const { return m_gateway ? m_gateway->State() : "no process"; }
    void Kill()
    {
        m_gateway->Signal(SIGKILL);
        m_gateway->Wait();
    }
    // Waits for the gateway to end by itself (a signal sent before) and
    // answers its exit code (ChildProcess::Wait).
    int Wait() { return m_gateway->Wait(); }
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

// The veth pairs and bridges of PairLab.h (the station network, the field
// network and the pair link); false when one cannot be made.
inline bool WireLab(const Box& a, const Box& b)
{
    bool ok = true;
    const auto run = [&](std::vector<std::string> command) { ok = ok && RunProgram(std::move(command)) == 0; };
    for (const char* bridge : {"st0", "fd0"}) {
        run({"ip", "link", "add", bridge, "type", "bridge"});
        run({"ip", "addr", "add", std::string(bridge) == "st0" ? "10.77.0.1/24" : "10.78.0.1/24", "dev", bridge});
        run({"ip", "link", "set", bridge, "up"});
    }
    for (const Box* box : {&a, &b}) {
        const std::string host = box == &a ? "11" : "12";
        const std::string side = box == &a ? "a" : "b";
        for (const char* net : {"st", "fd"}) {
            const std::string outside = std::string(net) + "-" + side, inside = std::string(net) + "0";
            run({"ip", "link", "add", outside, "type", "veth", "peer", "name", inside, "netns", box->Pid()});
            run({"ip", "link", "set", outside, "master", inside, "up"});
            ok = ok && box->In({"ip", "addr", "add", (std::string(net) == "st" ? "10.77.0." : "10.78.0.") + host + "/24",
                                "dev", inside}) == 0;
            ok = ok && box->In({"ip", "link", "set", inside, "up"}) == 0;
        }
        ok = ok && box->In({"ip", "link", "set", "lo", "up"}) == 0;
    }
    run({"ip", "link", "add", "pl-a", "type", "veth", "peer", "name", "pl-b"});
    run({"ip", "link", "set", "pl-a", "netns", a.Pid(), "name", "pl0"});
    run({"ip", "link", "set", "pl-b", "netns", b.Pid(), "name", "pl0"});
    ok = ok && a.In({"ip", "addr", "add", "192.168.77.1/24", "dev", "pl0"}) == 0 &&
         a.In({"ip", "link", "set", "pl0", "up"}) == 0;
    ok = ok && b.In({"ip", "addr", "add", "192.168.77.2/24", "dev", "pl0"}) == 0 &&
         b.In({"ip", "link", "set", "pl0", "up"}) == 0;
    return ok;
}

// A box's log configuration (the run tree's log-conf.xml) for a lab run:
// one log file for the whole run (the waits look for a line after a place
// in the file, which a roll-over at 2 MB would move), and the pair's DEBUG
// lines in it: a path lost again within a burst of losses, and made again,
// is logged at DEBUG, and the waits look for each one.
inline void LabLogConfiguration(const std::string& conf)
{
    std::string text = TempDir::Read(conf);
    for (std::size_t at; (at = text.find("\"2MB\"")) != std::string::npos;)
        text.replace(at, 5, "\"1GB\"");
    const std::size_t root = text.find("  <root>");
    if (root != std::string::npos)
        text.insert(root, "  <logger name=\"Pair\"><level value=\"debug\"/></logger>\n");
    std::ofstream(conf) << text;
}

// Each side's name and address on the station network (PairLab.h's drawing).
const char* const kSideName[2] = {"a", "b"};
const char* const kStationAddress[2] = {"10.77.0.11", "10.77.0.12"};

// Whether both boxes hold their namespaces (their holders may take a while
// to start on a loaded machine) and the lab's networks are made (WireLab,
// or the test's own wiring).
inline bool HoldAndWire(Box (&boxes)[2], bool (*wire)(const Box&, const Box&) = WireLab)
{
    return WaitUntil([&] { return boxes[0].Held() && boxes[1].Held(); }, 20000) && wire(boxes[0], boxes[1]);
}

// The plant built with the pair key's line (the key a file in tmp).
inline Gateway::SetupTool::BuiltPlant BuildLabPlant(const std::string& plant, const TempDir& tmp)
{
    return Gateway::SetupTool::BuildPlant(plant + "key-file = \"" + kavex::test::WritePairKey(tmp) + "\"\n",
                                          "plant.toml", tmp.Path() + "/");
}

// Each box's run tree in its folder: the built plant (changed for the side
// by perSide, where given), its servers on its station address, its side of
// the pair, the machine's actions only logged (but where the plant grants
// "network" alone: the box's gateway runs in the box's own network
// namespace, so what that grant lets it change is the box's), and the lab's log
// configuration (one log file for the whole run, a box logs some 150 lines
// a second, with the pair's DEBUG lines).
inline void WriteLabRunTrees(Box (&boxes)[2], const Gateway::SetupTool::BuiltPlant& built,
                             const std::function<void(int, Gateway::SetupTool::BuiltPlant&)>& perSide = {})
{
    for (int side = 0; side < 2; ++side) {
        Gateway::SetupTool::BuiltPlant plant = built;
        if (perSide)
            perSide(side, plant);
        Gateway::SetupTool::RunTreeOptions options;
        options.runDir = boxes[side].Dir();
        options.logOnly = !(plant.machineActions ==
                            Gateway::System::MachineGrants{Gateway::System::MachineAction::Network});
        options.listen = kStationAddress[side];
        options.pairSide = kSideName[side];
        Gateway::SetupTool::WriteRunTree(plant, options);
        LabLogConfiguration(boxes[side].Dir() + "/log-conf.xml");
    }
}

// The checks of the faults the pair tests found and that were mended since
// (see where each test uses it): required unless KAVEX_PAIR_STRICT=0, which
// only counts them in the tables (to compare a run with the old code).
inline bool Strict()
{
    const char* text = std::getenv("KAVEX_PAIR_STRICT");
    return text == nullptr || std::string(text) != "0";
}

// The number of faults of each kind a run makes: the variable's value when
// it is a positive number, else the test's own.
inline int SwitchoversPerKind(const char* variable, int byDefault)
{
    const char* text = std::getenv(variable);
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : byDefault;
}

// KAVEX_PAIR_KINDS: only the kinds of fault whose name holds one of its
// comma-separated words ("field line,order"); every kind unless set. A
// long run gives each kind a process of its own, so that the kinds run side
// by side.
inline bool KindChosen(const std::string& name)
{
    const char* text = std::getenv("KAVEX_PAIR_KINDS");
    if (text == nullptr || *text == '\0')
        return true;
    std::istringstream words(text);
    for (std::string word; std::getline(words, word, ',');)
        if (!word.empty() && name.find(word) != std::string::npos)
            return true;
    return false;
}

// "median / worst" of the times, in whole ms; "-" for none.
inline std::string MedianAndWorst(std::vector<double> v)
{
    if (v.empty())
        return "-";
    std::sort(v.begin(), v.end());
    std::ostringstream out;
    out << std::fixed << std::setprecision(0) << v[v.size() / 2] << " / " << v.back();
    return out.str();
}

// The page of a side (at its station address): an order to the pair as a
// logged-in operator with the session's form token; the HTTP status.
inline std::string PagePairOrder(const std::string& address, const std::string& value, const std::string& jar)
{
    const std::string base = "http://" + address;
    const std::string curl = "curl -s --max-time 10 --digest -u operator:s3cret -c " + jar + " -b " + jar + " ";
    std::smatch match;
    const std::string tokenText = kavex::test::CommandOutput(curl + "'" + base + "/qv7token.xml'");
    const std::string token =
        std::regex_search(tokenText, match, std::regex("<qv7token>([0-9A-F]{8})<")) ? match[1].str() : "";
    return kavex::test::CommandOutput(curl + "--data 'type=PAIR&value=" + value + "&token=" + token +
                                      "' -o /dev/null -w '%{http_code}' '" + base + "/'");
}

} // namespace kavex::test::pair_lab
