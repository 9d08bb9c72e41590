#pragma once
// The outside judges of the Sparkplug tests: Debian's mosquitto broker on a
// free loopback port (its configuration in the test's temporary directory,
// persistence off), mosquitto_sub capturing every message with its QoS and
// retain flag, and protoc --decode reading the captured payloads with the
// gateway's .proto. None of them is the project's own code.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MosquittoProcess.h"

namespace kavex::test::sparkplug {

// A free TCP port of 127.0.0.1.
uint16_t FreePort();

// A host's STATE message (Sparkplug 3.0's JSON form).
inline std::string StateJson(bool online, uint64_t timestamp)
{
    return std::string("{\"online\" : ") + (online ? "true" : "false") + ", \"timestamp\" : " +
           std::to_string(timestamp) + "}";
}

class Child {
public:
    // Starts the program (argv[0] searched on PATH) with stdout to outFile
    // ("" : /dev/null) and stderr to /dev/null.
    Child(const std::vector<std::string>& argv, const std::string& outFile = "");
    ~Child();
    void Kill();
    bool Running();

private:
    int m_pid = -1;
};

class Broker {
public:
    // Starts mosquitto on a free port (or the port given) of 127.0.0.1;
    // with a log file, logging everything to it.
    explicit Broker(const std::string& directory, uint16_t port = 0, const std::string& extraConfig = "",
                    const std::string& logFile = "");
    uint16_t Port() const { return m_process.Port(); }
    std::string Url() const { return m_process.Url(); }
    void Kill() { m_process.Kill(); }
    void Restart();

private:
    MosquittoProcess m_process;
};

// Reachable: a TCP connection to the port succeeds.
bool Listening(uint16_t port);

struct Captured {
    std::string topic;
    int qos = 0;
    bool retain = false;
    std::string payload;  // raw bytes
};

// mosquitto_sub on spBv1.0/# and STATE topics, ready when the constructor
// returns (a probe message has come through).
class Capture {
public:
    Capture(const std::string& directory, uint16_t port, const std::string& filter = "spBv1.0/#");
    // Publishes probes until one comes through (the subscriber is back).
    bool WaitReady(uint16_t port);
    std::vector<Captured> Messages();
    // The topics of everything captured, the hosts' STATE and commands
    // too (not the probes), in order.
    std::vector<std::string> Topics();
    // Messages whose topic contains the text.
    std::vector<Captured> With(const std::string& text);

private:
    std::string m_directory;
    std::string m_file;
    std::unique_ptr<Child> m_child;
    int m_probes = 0;
};

// A node of protoc's text output: a scalar (text) or a message (children).
struct TextNode {
    std::string text;
    std::vector<std::pair<std::string, TextNode>> children;
    const TextNode* Get(const std::string& key) const;
    std::vector<const TextNode*> All(const std::string& key) const;
    bool Has(const std::string& key) const { return Get(key) != nullptr; }
    std::string Text(const std::string& key) const;
    uint64_t Number(const std::string& key) const;
};

// Every payload decoded by protoc --decode, in order; fails the test when
// protoc refuses them.
std::vector<TextNode> DecodeWithProtoc(const std::vector<Captured>& messages, const std::string& directory);

// The bytes protoc --encode makes of a payload written in protobuf's text
// format (an outside encoder: commands as a host could send them, well
// formed or not).
std::string EncodeWithProtoc(const std::string& text, const std::string& directory);

// The metric's quality property (192 when it has none).
int QualityOf(const TextNode& metric);

// mosquitto_pub of one message (payload bytes from a file).
void PublishWithClient(uint16_t port, const std::string& topic, const std::string& payload, bool retain,
                       const std::string& directory);

} // namespace kavex::test::sparkplug
