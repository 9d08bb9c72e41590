// The addresses the packet filter never blocks: loopback, the box's own (an
// injected list), and what the plant names; every other address may be.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "system/SysCall.h"
#include "system/grants/KeptAddresses.h"
#include "system/grants/MachineGrants.h"

namespace kept_addresses_test {

using namespace Gateway::System;

class KeptAddresses : public ::testing::Test {
protected:
    KeptAddresses()
    {
        m_before = SetOwnAddressReader([] { return std::vector<std::string>{"192.168.7.2", "fe80::1", "10.9.9.9"}; });
    }
    ~KeptAddresses() override
    {
        ForgetPlantAddresses(&m_centres);
        ForgetPlantAddresses(&m_pair);
        ForgetPlantAddresses(&m_web);
        SetOwnAddressReader(m_before);
    }
    int m_centres = 0, m_pair = 0, m_web = 0;
    OwnAddressReader m_before;
};

TEST_F(KeptAddresses, LoopbackOwnAndPlantNamedAddressesAreKeptOthersNot)
{
    NamePlantAddress(&m_centres, "10.1.0.0", "a client the plant admits on port 2404");
    NamePlantAddress(&m_centres, "172.16.4.20", "a client the plant admits on port 2405");
    NamePlantAddress(&m_centres, "0.0.0.0", "every client");  // admits all: names nothing
    NamePlantAddress(&m_centres, "", "nothing");
    NamePlantAddress(&m_pair, "192.168.50.2", "the pair's side b");
    NamePlantAddress(&m_pair, "2001:db8::7", "the pair's witness");
    NamePlantAddress(&m_web, "192.168.100.0", "a client the plant admits on port 443");

    const std::string loopback = "a loopback address", own = "one of this box's own addresses";
    const struct {
        const char* address;
        std::optional<std::string> reason;
    } cases[] = {
        {"127.0.0.1", loopback},
        {"127.12.0.9", loopback},
        {"::1", loopback},
        {"::ffff:127.0.0.1", loopback},
        {"192.168.7.2", own},
        {"::ffff:192.168.7.2", own},
        {"fe80::1", own},
        {"10.1.77.3", std::string("a client the plant admits on port 2404")},
        {"10.2.77.3", std::nullopt},
        {"172.16.4.20", std::string("a client the plant admits on port 2405")},
        {"172.16.4.21", std::nullopt},
        {"192.168.50.2", std::string("the pair's side b")},
        {"2001:db8::7", std::string("the pair's witness")},
        {"2001:db8::8", std::nullopt},
        // The ignored owner's mask (the web server's own) keeps nothing.
        {"192.168.100.5", std::nullopt},
        {"192.168.7.3", std::nullopt},
        {"8.8.8.8", std::nullopt},
        {"0.0.0.0", std::string("the unspecified address")},
        {"not an address", std::string("not an address")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(KeptAddressReason(c.address, &m_web), c.reason);
    }
    // Without an owner ignored, the web server's mask counts as well.
    EXPECT_EQ(KeptAddressReason("192.168.100.5"), std::string("a client the plant admits on port 443"));
    // An owner's addresses go with it.
    ForgetPlantAddresses(&m_pair);
    EXPECT_EQ(KeptAddressReason("192.168.50.2"), std::nullopt);
    EXPECT_EQ(KeptAddressReason("10.1.0.1"), std::string("a client the plant admits on port 2404"));
}

// The real reader asks the kernel: the loopback interface's address is among
// the box's own on any machine that has one.
TEST_F(KeptAddresses, TheKernelsListHoldsTheBoxsAddresses)
{
    SetOwnAddressReader({});
    const OwnAddressReader real = SetOwnAddressReader({});
    const std::vector<std::string> own = real();
    EXPECT_FALSE(own.empty());
}

// The block itself: one iptables rule at the top of the INPUT chain through
// the program runner (recorded, never run) where "network" is granted; without the grant nothing runs and
// the refusal is warned.
TEST(PacketFilterBlock, RunsIptablesOnlyWhereTheNetworkIsGranted)
{
    for (const bool granted : {true, false}) {
        SCOPED_TRACE(granted ? "network granted" : "nothing granted");
        ScopedMachineGrants grants(granted ? MachineGrants{MachineAction::Network} : MachineGrants{});
        std::vector<std::vector<std::string>> calls;
        const ProgramRunner before = SetProgramRunner([&](const ProgramCall& call, std::string*) {
            calls.push_back(call.argv);
            return 4;
        });
        kavex::test::LogCapture log("Gateway.MachineActions");
        const std::optional<int> status = BlockInPacketFilter("192.0.2.7");
        SetProgramRunner(before);
        if (granted) {
            EXPECT_EQ(status, 4);
            EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"/usr/sbin/iptables", "-t", "filter", "-I",
                                                                      "INPUT", "1", "-s", "192.0.2.7", "-j",
                                                                      "DROP"}}));
        } else {
            EXPECT_EQ(status, std::nullopt);
            EXPECT_TRUE(calls.empty());
            EXPECT_EQ(log.Count("Blocking 192.0.2.7 in the packet filter refused: \"network\" is not granted by "
                                "the plant (machine-actions)",
                                "WARN"),
                      1u);
        }
    }
}

} // namespace kept_addresses_test
