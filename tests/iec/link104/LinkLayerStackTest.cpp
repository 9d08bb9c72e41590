// The four link layers as the stack uses them: made by their makers from
// the configuration record, one step through main on the connection
// buffers the channel's bytes go through.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "LogCapture.h"
#include "iec/CIecDataLayer.h"
#include "iec/IecStack.h"
#include "iec/ft12/CIec101LinkLayers.h"
#include "iec/link104/CIec104LinkLayer.h"
#include "iec/link104/LinkLayerMakers.h"
#include "iec/link104/TestLink.h"

using kavex::test::FakeClock;
using kavex::test::LogCapture;
using kavex::test::iec::Bytes;
using kavex::test::iec::Hex;

namespace {

// The bytes of one channel step into a buffer, one link step, and what the
// link put into the buffer's send ring.
std::string Step(CIecLinkLayer& link, uint32_t port, const std::string& received, const std::string& offer = "",
                 CIecLinkLayer::ELinkLayerMessage* result = nullptr)
{
    CPortBuffer* buffer = link.GetPortBuffer(port);
    // A step stands for a live channel, so the port is marked connected before its bytes go in. An
    // empty string puts in zero bytes and makes the step a plain poll.
    buffer->SetConnected(true);
    auto rx = Bytes(received);
    buffer->PutReceivedData(static_cast<uint32_t>(rx.size()), rx.data());
    uint8_t asdu[256];
    uint32_t length = 0;
    auto tx = Bytes(offer);
    // The received ASDU is dropped here: callers judge a step by its result and by the bytes left
    // in the send ring.
    const auto r = link.main(0, asdu, &length, 252, tx.data(), static_cast<uint32_t>(tx.size()), true);
    if (result)
        *result = r;
    uint8_t out[600];
    const uint32_t n = buffer->GetSendData(sizeof out, out);
    return Hex(std::vector<uint8_t>(out, out + n));
}

TEST(LinkLayerStack, The104LayerServesEachPortsBuffer)
{
    FakeClock clock;
    CIec104LinkLayer link(500, 20, 20, false, 12, 8);
    EXPECT_EQ(link.GetPortBufferCount(), 1u);
    // Called for its effect: asking for port 2 makes the buffers up to that index, so the count
    // goes from 1 to 3.
    link.GetPortBuffer(2);
    EXPECT_EQ(link.GetPortBufferCount(), 3u);
    // The 104 length octet goes up to 253 and also counts the four control octets: 253 - 4 = 249.
    EXPECT_EQ(link.GetMaxAsduLength(), 249u);

    EXPECT_EQ(Step(link, 1, "68 04 07 00 00 00"), "68 04 0B 00 00 00");
    CIecLinkLayer::ELinkLayerMessage r{};
    // Length 0E is 14: four control octets plus the ten of the ASDU. Both sequence numbers are
    // still 0.
    EXPECT_EQ(Step(link, 1, "", "01 01 03 00 01 00 64 00 00 01", &r), "68 0E 00 00 00 00 01 01 03 00 01 00 64 00 00 01");
    EXPECT_EQ(r, CIecLinkLayer::ConfirmedPositive);
    EXPECT_TRUE(link.IsCommunicationOk());
    // The other ports' buffers saw nothing.
    EXPECT_EQ(Step(link, 0, ""), "");
    // A closed connection is reported, its buffer marked not connected.
    CPortBuffer* buffer = link.GetPortBuffer(1);
    auto bad = Bytes("68 04 01 00 08 00");  // acknowledges frames never sent
    buffer->PutReceivedData(static_cast<uint32_t>(bad.size()), bad.data());
    uint8_t asdu[256];
    uint32_t length = 0;
    EXPECT_EQ(link.main(0, asdu, &length, 252, nullptr, 0, true), CIecLinkLayer::ConnectionClosed);
    EXPECT_FALSE(buffer->IsConnected());
}

TEST(LinkLayerStack, UnusableWindowsAreRefusedOnTheLinkLogger)
{
    // The capture has to stand before the link is made, as the constructor itself logs the
    // refusal.
    LogCapture log("Gateway.link");
    CIec104LinkLayer link(500, 20, 20, true, 0, 1);
    EXPECT_EQ(link.Link().GetParameters().k, 12u);
    EXPECT_TRUE(log.Contains("Invalid 104 link parameter: k 0 outside 1..32767, using 12"));
}

TEST(LinkLayerStack, SerialLayersAnswerOnTheirSingleBuffer)
{
    FakeClock clock;
    CIec101UBLinkLayerSlave slave(7, 1, 0);
    EXPECT_EQ(slave.GetName(), "101 UB Slave");
    EXPECT_EQ(slave.GetPortBuffer(5), slave.GetPortBuffer(0));
    // Request for link status (49) and its answer (0B). The checksum adds control and address: 49
    // + 07 = 50, 0B + 07 = 12.
    EXPECT_EQ(Step(slave, 0, "10 49 07 50 16"), "10 0B 07 12 16");
    EXPECT_EQ(slave.GetMaxAsduLength(), 253u);

    CIec101UBLinkLayerMaster master(7, 2, 500, 0, false);
    EXPECT_EQ(master.GetName(), "101 UB Master");
    // With two address octets the low one goes first, 07 00. The second also costs one octet of
    // ASDU: 255 - 1 - 2 = 252, against 253 for the slave above.
    EXPECT_EQ(Step(master, 0, ""), "10 49 07 00 50 16");
    EXPECT_EQ(master.GetMaxAsduLength(), 252u);

    CIec101BalancedLinkLayer balanced(3, 1, 500, 20, 3, true);
    // C9 is the same status request with the direction bit 80 set: 80 + 49 = C9, and C9 + 03 = CC.
    EXPECT_EQ(Step(balanced, 0, ""), "10 C9 03 CC 16");
}

TEST(LinkLayerStack, UnbalancedMasterSaysItRefusesAZeroPollingTimeout)
{
    FakeClock clock;
    LogCapture log("Gateway.link");
    CIec101UBLinkLayerMaster master(7, 1, 0, 0, false);
    EXPECT_TRUE(log.Contains("Polling timeout 0 ms refused, using 1500 ms"));
}

TEST(LinkLayerStack, MakersBuildTheLayerOfEachType)
{
    FakeClock clock;
    Iec::RegisterLinkLayers();
    RegisterIecDataLayer(0, [](const SIecConf& c, const SIecStackSettings&, const SIecStackParts& p) {
        return new CIecDataLayer(p.linkLayer, p.coreToProtocol, p.protocolToCore, p.master, p.slave, c.protocol);
    });
    struct Case {
        uint32_t type;
        // What the layer sends unasked in its first step; empty for the types that wait for the
        // other side to begin.
        const char* firstFrame;
    } cases[] = {
        {0, ""}, {1, "10 49 01 4A 16"}, {10, "10 49 01 4A 16"}, {20, ""}, {21, "68 04 07 00 00 00"},
    };
    for (const auto& k : cases) {
        SIecConf conf;
        conf.type = k.type;
        conf.setTimeoutRemoveTime(20);
        conf.setTimeoutRemoveCount(3);
        void* handle = iec_create(&conf, sizeof conf);
        ASSERT_NE(handle, nullptr) << k.type;
        // The cast from void* is unchecked. It holds because the maker registered above returns a
        // CIecDataLayer.
        CIecLinkLayer* link = static_cast<CIecDataLayer*>(handle)->GetLinkLayer();
        EXPECT_EQ(Step(*link, 0, ""), k.firstFrame) << k.type;
        EXPECT_EQ(dynamic_cast<CIec104LinkLayer*>(link) != nullptr, k.type >= 20) << k.type;
        iec_destroy(handle);
    }
    // The registrations outlast this test's scope, so each type used here is given a null maker
    // again.
    for (const auto& k : cases)
        RegisterIecLinkLayer(k.type, nullptr);
    RegisterIecDataLayer(0, nullptr);
}

} // namespace
