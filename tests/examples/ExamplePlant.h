#pragma once
// An example plant of examples/ run as a user runs it: kavex-setup builds
// its plant description into the binary setup and the XML setup, and the
// built kavex-gw starts on them in the demo's tree (GatewayProcess: option
// file with path.root and the data directory in a temporary directory,
// machine actions only logged, servers on 127.0.0.1).
//
// What a plant cannot know in advance is put in by the test (see
// examples/README.md): the TCP port of each [[port]] that has one (a free
// port of this machine instead of 2404, 502 or 80, and 127.0.0.1 as the
// address a TCP client dials and the one a server's client mask admits), and the device of each serial line (a
// pseudo-terminal), which the board's hardware description names.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/GatewayProcess.h"

namespace kavex::test::examples {

namespace fs = std::filesystem;

// The plant description with the TCP port of each named [[port]] replaced
// (tcp-port = N) and, where it dials out, its remote-address made
// 127.0.0.1, and where it admits clients by a mask, the mask 127.0.0.1. Throws when a named port is missing or has no tcp-port line.
// A port's second address of its peer is given as "NAME.standby": its
// standby-tcp-port becomes that port and its standby-address 127.0.0.1.
inline std::string WithTestPorts(const std::string& plant, const std::map<std::string, uint16_t>& tcpPorts)
{
    std::vector<std::string> lines;
    {
        std::istringstream in(plant);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    auto key = [](const std::string& line) {
        const auto start = line.find_first_not_of(" \t");
        const auto equals = line.find('=');
        if (start == std::string::npos || equals == std::string::npos || line[start] == '#')
            return std::string();
        std::string k = line.substr(start, equals - start);
        return k.substr(0, k.find_last_not_of(" \t") + 1);
    };
    auto value = [](const std::string& line) {
        const auto quote = line.find('"');
        return line.substr(quote + 1, line.find('"', quote + 1) - quote - 1);
    };
    std::map<std::string, uint16_t> pending = tcpPorts;
    for (std::size_t begin = 0; begin < lines.size(); ++begin) {
        if (lines[begin].rfind("[[port]]", 0) != 0)
            continue;
        std::size_t end = begin + 1;
        while (end < lines.size() && lines[end].rfind("[", 0) != 0)
            ++end;
        std::string name;
        for (std::size_t i = begin + 1; i < end; ++i)
            if (key(lines[i]) == "name")
                name = value(lines[i]);
        const auto port = pending.find(name);
        if (port == pending.end())
            continue;
        const auto standby = pending.find(name + ".standby");
        bool replaced = false, standbyReplaced = false;
        for (std::size_t i = begin + 1; i < end; ++i) {
            const std::string k = key(lines[i]);
            if (standby != pending.end() && k == "standby-tcp-port") {
                lines[i] = "standby-tcp-port = " + std::to_string(standby->second);
                standbyReplaced = true;
            } else if (k == "standby-address") {
                lines[i] = "standby-address = \"127.0.0.1\"";
            } else if (k == "tcp-port") {
                lines[i] = "tcp-port = " + std::to_string(port->second);
                replaced = true;
            } else if (k == "remote-address") {
                lines[i] = "remote-address = \"127.0.0.1\"";
            } else if (k == "client-mask") {
                lines[i] = "client-mask = \"127.0.0.1\"";
            }
        }
        if (!replaced)
            throw std::runtime_error("port " + name + " has no tcp-port");
        pending.erase(port);
        if (standby != pending.end()) {
            if (!standbyReplaced)
                throw std::runtime_error("port " + name + " has no standby-tcp-port");
            pending.erase(standby);
        }
    }
    if (!pending.empty())
        throw std::runtime_error("no [[port]] named " + pending.begin()->first);
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

// A PC board's hardware description whose serial lines (by number) are the
// devices given; the other ports of the board (at least 4) are virtual.
inline std::string HardwareWithSerialLines(const std::map<int, std::string>& lines)
{
    const int count = lines.empty() ? 4 : std::max(4, lines.rbegin()->first);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Hardware device=\"PC\">\n"
                      "  <Ports defaultcount=\"" + std::to_string(count) + "\">\n";
    for (int index = 1; index <= count; ++index) {
        const auto line = lines.find(index);
        xml += "    <Port index=\"" + std::to_string(index) + "\" " +
               (line == lines.end() ? std::string("type=\"VirtualPort\"")
                                    : "type=\"SerialPort\" name=\"" + line->second +
                                          "\" portfinder=\"FixedSerialPortFinder\"") +
               " timeSyncCorrectionMs=\"0\"/>\n";
    }
    return xml + "  </Ports>\n  <Channels enableSystemChannel=\"0\"/>\n</Hardware>\n";
}

class ExamplePlant : public kavex::test::GatewayProcess {
protected:
    // Builds examples/<example>/plant.toml (with its point lists) with the
    // test's TCP ports into the demo tree's binary and XML setup, and maps
    // the serial lines to their devices. kavex-setup's output is kept in
    // setupOutput.
    void Build(const std::string& example, const std::map<std::string, uint16_t>& tcpPorts,
               const std::map<int, std::string>& serialLines = {})
    {
        const fs::path source = fs::path(KAVEX_SOURCE_DIR) / "examples" / example;
        ASSERT_TRUE(fs::exists(source / "plant.toml")) << source;
        for (const auto& entry : fs::directory_iterator(source))
            if (entry.path().extension() == ".csv")
                tmp.Write("plant/" + entry.path().filename().string(), TempDir::Read(entry.path().string()));
        BuildText(TempDir::Read((source / "plant.toml").string()), tcpPorts, serialLines);
    }

    // Builds a plant description given as text, as Build does an example's.
    void BuildText(const std::string& description, const std::map<std::string, uint16_t>& tcpPorts,
                   const std::map<int, std::string>& serialLines = {})
    {
        std::string plant;
        ASSERT_NO_THROW(plant = WithTestPorts(description, tcpPorts));
        const std::string plantPath = tmp.Write("plant/plant.toml", plant);
        tmp.Write("demo/run/hardware.xml", HardwareWithSerialLines(serialLines));
        kavex::test::ChildProcess setup(tmp.Path(),
                                        {"build", plantPath, "-o", tmp / "demo/run/gwSetup.bin", "--xml",
                                         tmp / "demo/run/config.xml"},
                                        KAVEX_SETUP_BINARY, "setup.txt");
        const int code = setup.Wait(30000);
        setupOutput = setup.Console();
        ASSERT_EQ(code, 0) << setupOutput;
    }

    // Starts the gateway and waits until it has configured its channels and
    // each of the TCP servers given listens, on 127.0.0.1 only. environment:
    // entries ("NAME=value") added to the gateway's environment.
    void Start(const std::vector<uint16_t>& servers = {}, const std::vector<std::string>& environment = {})
    {
        // The counters the data directory holds from the first start on.
        for (const char* counter : {"app_start_count", "app_start_count_total", "boot_count"})
            tmp.Write(std::string("demo/run/var/stats/") + counter, "0\n");
        gateway = std::make_unique<kavex::test::ChildProcess>(tmp.Path(), Args(), KAVEX_GW_BINARY, "out.txt",
                                                              std::function<void()>(), environment);
        ASSERT_TRUE(gateway->Prints("Configure() done")) << gateway->Out();
        for (const uint16_t port : servers) {
            ASSERT_TRUE(WaitUntil([&] { return !kavex::test::ListeningAddresses(port).empty(); }, 10000))
                << port << "\n" << gateway->Out();
            EXPECT_EQ(kavex::test::ListeningAddresses(port), std::vector<std::string>{"0100007F"}) << port;
        }
    }

    // The gateway stops cleanly on SIGTERM. A plant that kavex-setup checks
    // starts and runs without a single ERROR or WARN line but those a test
    // provokes on purpose (each named by a text its line holds).
    void Stop(const std::vector<std::string>& provoked = {})
    {
        ASSERT_TRUE(gateway);
        std::string unexpected;
        std::istringstream lines(Errors(gateway->Out()));
        for (std::string line; std::getline(lines, line);) {
            bool expected = false;
            for (const std::string& text : provoked)
                expected = expected || line.find(text) != std::string::npos;
            if (!expected)
                unexpected += line + "\n";
        }
        EXPECT_EQ(unexpected, "") << gateway->Out();
        gateway->Signal(SIGTERM);
        EXPECT_EQ(gateway->Wait(), 0) << gateway->Out();
    }

    // The ERROR and WARN lines of a log.
    static std::string Errors(const std::string& out)
    {
        std::istringstream lines(out);
        std::string errors;
        for (std::string line; std::getline(lines, line);)
            if (line.find(" ERROR ") != std::string::npos || line.find(" WARN ") != std::string::npos)
                errors += line + "\n";
        return errors;
    }

    std::string setupOutput;
    std::unique_ptr<kavex::test::ChildProcess> gateway;
};

} // namespace kavex::test::examples
