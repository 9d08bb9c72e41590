#pragma once
// The edge node's transport in memory: every message it publishes, decoded,
// with its QoS; the node then runs on the test's own time.
#include <string>
#include <vector>

#include "sparkplug/EdgeNode.h"

namespace kavex::test::sparkplug {

namespace sp = Gateway::Sparkplug;

struct FakeTransport : sp::Transport {
    struct Message {
        std::string topic;
        sp::Payload payload;
        int id;
        int qos;
    };
    std::vector<Message> sent;
    std::vector<std::string> subscribed;
    int next = 1;
    int moves = 0;
    int Publish(const std::string& topic, const std::string& payload, int qos, bool) override
    {
        auto decoded = sp::Decode(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
        sent.push_back({topic, decoded.value_or(sp::Payload{}), next, qos});
        return next++;
    }
    void Subscribe(const std::string& topic, int) override { subscribed.push_back(topic); }
    void MoveToNextServer() override { ++moves; }
    // The messages whose topic holds the text.
    std::vector<Message> With(const std::string& text) const
    {
        std::vector<Message> out;
        for (const Message& m : sent)
            if (m.topic.find(text) != std::string::npos)
                out.push_back(m);
        return out;
    }
};

struct MemoryBdSeq : sp::EdgeNode::BdSeqKeeper {
    uint64_t next = 0;
    uint64_t Load() override { return next; }
    void Save(uint64_t n) override { next = n; }
};

} // namespace kavex::test::sparkplug
