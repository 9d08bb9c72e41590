// What a host or anyone on the broker sends an edge node: NCMD, DCMD and
// STATE messages of any bytes. The first byte picks the topic (node
// command, a device's command, an unknown device's, the 3.0 and the legacy
// STATE), the rest is the payload, handed to an online node on a transport
// that takes every message.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzTempDir.h"
#include "sparkplug/EdgeNode.h"

namespace sp = Gateway::Sparkplug;

namespace {

struct NullTransport : sp::Transport {
    int id = 1;
    int Publish(const std::string&, const std::string&, int, bool) override { return id++; }
    void Subscribe(const std::string&, int) override {}
    void MoveToNextServer() override {}
};

struct NoBdSeq : sp::EdgeNode::BdSeqKeeper {
    uint64_t Load() override { return 0; }
    void Save(uint64_t) override {}
};

std::string g_dir;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_dir = MakeFuzzTempDir("sparkplug");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    static const char* const kTopics[] = {"spBv1.0/G/NCMD/E", "spBv1.0/G/DCMD/E/Relay", "spBv1.0/G/DCMD/E/Nobody",
                                          "spBv1.0/STATE/host", "STATE/host"};
    std::vector<sp::DeviceModel> devices = {
        {"Relay", {{"Trip", sp::DataType::Boolean, "", true}, {"Set", sp::DataType::Float, "", true}}}};
    sp::NodeSettings settings;
    settings.group = "G";
    settings.edgeNode = "E";
    settings.primaryHost = "host";
    settings.legacyState = (data[0] & 0x80) != 0;
    NoBdSeq bdSeq;
    sp::EdgeNode node(settings, devices,
                      std::make_unique<sp::ForwardStore>(16), bdSeq);
    node.SetWriteHandler([](uint32_t, uint32_t, const sp::Value&) { return sp::WriteResult::Accepted; });
    NullTransport transport;
    node.PrepareConnect(1);
    node.Connected(transport, 1);
    const std::string online = "{\"online\":true,\"timestamp\":1}";
    node.MessageArrived("spBv1.0/STATE/host", reinterpret_cast<const uint8_t*>(online.data()), online.size(), 2);
    node.MessageArrived(kTopics[data[0] % 5], data + 1, size - 1, 3);
    node.Change(0, 0, sp::Value::Boolean(true), sp::kQualityGood, 4);
    node.Step(5);
    return 0;
}
