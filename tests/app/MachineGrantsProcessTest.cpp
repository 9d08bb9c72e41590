// The plant's machine grants in the running gateway, judged by a control
// centre that speaks IEC 104 byte by byte: a reset that acts on the machine
// is refused negatively unless granted; a reset that is carried out is
// confirmed before the gateway stops; the grants and the capabilities kept
// are in the log.
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>

#include <gtest/gtest.h>

#include "GatewayProcess.h"

namespace {

using kavex::test::ChildProcess;
using kavex::test::GatewayProcess;
using kavex::test::PeerSocket;
using kavex::test::WaitUntil;

// A centre on the demo's 104 slave: data transfer started, I frames
// counted, each received I frame acknowledged at once.
class Centre {
public:
    explicit Centre(uint16_t port) : m_peer(PeerSocket::Connect(port, 20000)) {}

    bool Start()
    {
        return m_peer.IsValid() && m_peer.Send(std::string("\x68\x04\x07\x00\x00\x00", 6)) &&
               m_peer.Read(6, 20000) == std::string("\x68\x04\x0B\x00\x00\x00", 6);
    }
    // A reset process command with the qualifier (common address 1).
    bool Reset(uint8_t qualifier)
    {
        return SendAsdu(std::string("\x69\x01\x06\x00\x01\x00\x00\x00\x00", 9) + static_cast<char>(qualifier));
    }
    // The next ASDU of the type, skipping others (the demo's changing
    // values); empty when none came in time or the connection ended.
    std::string AwaitAsdu(uint8_t type, int timeoutMs = 20000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string head = m_peer.Read(2, 2000);
            if (head.size() < 2)
                continue;
            const std::string body = m_peer.Read(static_cast<uint8_t>(head[1]), 2000);
            if (body.size() != static_cast<uint8_t>(head[1]) || (body[0] & 1) != 0)
                continue;  // an S or U frame
            ++m_received;
            const std::string asdu = body.substr(4);
            if (!asdu.empty() && static_cast<uint8_t>(asdu[0]) == type)
                return asdu;
        }
        return std::string();
    }
    bool WaitClosed() const { return m_peer.WaitClosed(20000); }

private:
    bool SendAsdu(const std::string& asdu)
    {
        std::string frame = {'\x68', static_cast<char>(asdu.size() + 4), static_cast<char>((m_sent << 1) & 0xFF),
                             static_cast<char>(m_sent >> 7), static_cast<char>((m_received << 1) & 0xFF),
                             static_cast<char>(m_received >> 7)};
        ++m_sent;
        return m_peer.Send(frame + asdu);
    }

    PeerSocket m_peer;
    uint16_t m_sent = 0;
    uint16_t m_received = 0;
};

// The Cap* lines of every thread of the process, by thread id.
std::map<std::string, std::map<std::string, unsigned long long>> ThreadCapabilities(pid_t pid)
{
    std::map<std::string, std::map<std::string, unsigned long long>> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return threads;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("Cap", 0) == 0)
                threads[entry->d_name][line.substr(0, line.find(':'))] =
                    std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    }
    closedir(dir);
    return threads;
}

std::string Asdu(const char* cause, uint8_t qualifier)
{
    return std::string("\x69\x01", 2) + cause + std::string("\x00\x01\x00\x00\x00\x00", 6) +
           static_cast<char>(qualifier);
}

// The demo grants nothing: the restarts (1, and 3 with the setup cleared),
// reboot (100), power-off (101) and the service address (102) are each
// confirmed negatively, with a warning naming the key, and nothing is done
// (not even logged as the demo's log-only mode would); the reset of the
// event buffer (2) needs no grant and restarts nothing: it is confirmed and
// the gateway serves on, logs its grants and capabilities, and no thread of
// it holds a capability its grants do not need.
TEST_F(GatewayProcess, MachineResetsNotGrantedAreRefusedNegatively)
{
    ChildProcess gateway(tmp.Path(), Args());
    ASSERT_TRUE(gateway.Prints("Socket listener created for 127.0.0.1:" + std::to_string(iec104Port)))
        << gateway.Out();
    Centre centre(iec104Port);
    ASSERT_TRUE(centre.Start()) << gateway.Out();
    for (const uint8_t qualifier : {1, 3, 100, 101, 102}) {
        ASSERT_TRUE(centre.Reset(qualifier));
        EXPECT_EQ(centre.AwaitAsdu(0x69), Asdu("\x47", qualifier)) << int(qualifier) << "\n" << Log();
    }
    ASSERT_TRUE(centre.Reset(2));
    EXPECT_EQ(centre.AwaitAsdu(0x69), Asdu("\x07", 2)) << Log();
    EXPECT_NE(Log().find("Machine actions granted (machine-actions): none"), std::string::npos) << Log();
    EXPECT_NE(Log().find("Capabilities kept: "), std::string::npos) << Log();
    EXPECT_NE(Log().find("the machine action is not granted by the plant (machine-actions)"), std::string::npos)
        << Log();
    EXPECT_EQ(Log().find("Not run (log only)"), std::string::npos) << Log();
    EXPECT_TRUE(WaitUntil([&] { return Log().find("Reset process command 2: ") != std::string::npos; }, 20000))
        << Log();
    // Every thread holds at most CAP_NET_BIND_SERVICE (the drop came before
    // the first thread); run as root, the bounding set is narrowed too.
    std::ifstream own("/proc/self/status");
    std::string line;
    unsigned long long ownPermitted = 0;
    while (std::getline(own, line))
        if (line.rfind("CapPrm:", 0) == 0)
            ownPermitted = std::stoull(line.substr(7), nullptr, 16);
    const unsigned long long bindService = 1ULL << 10;
    const auto threads = ThreadCapabilities(gateway.Pid());
    EXPECT_GT(threads.size(), 2u);
    for (const auto& [thread, caps] : threads) {
        for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"})
            EXPECT_EQ(caps.at(set), ownPermitted & bindService) << thread << " " << set;
        if ((ownPermitted & (1ULL << 8)) != 0) {  // CAP_SETPCAP
            EXPECT_EQ(caps.at("CapBnd"), bindService) << thread;
        }
    }
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();
}

// A reset that is carried out reaches the centre's socket as its positive
// confirmation before the gateway stops: a restart (1) and a reboot (100)
// that the option grants ("reboot"), the reboot done in the demo's log-only
// mode after the orderly stop.
TEST_F(GatewayProcess, ResetIsConfirmedBeforeTheGatewayStops)
{
    SetOption("machine.actions = reboot");
    for (const uint8_t qualifier : {1, 100}) {
        ChildProcess gateway(tmp.Path(), Args());
        ASSERT_TRUE(gateway.Prints("Socket listener created for 127.0.0.1:" + std::to_string(iec104Port)))
            << gateway.Out();
        Centre centre(iec104Port);
        ASSERT_TRUE(centre.Start()) << gateway.Out();
        ASSERT_TRUE(centre.Reset(qualifier));
        EXPECT_EQ(centre.AwaitAsdu(0x69), Asdu("\x07", qualifier)) << int(qualifier) << "\n" << Log();
        EXPECT_TRUE(centre.WaitClosed()) << int(qualifier);
        EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();
        if (qualifier == 100) {
            EXPECT_NE(Log().find("Machine actions granted (machine-actions): reboot"), std::string::npos) << Log();
            EXPECT_NE(Log().find("Not run (log only): reboot"), std::string::npos) << Log();
        }
    }
}

} // namespace
