/*
 * Runs the programs the Sparkplug tests check the edge node against, each as a child process: a
 * mosquitto broker, the mosquitto command line clients and protoc. A capture lets mosquitto_sub
 * write what passes the broker to a text file, which is read anew on each query. DecodeWithProtoc
 * hands the captured payloads to protoc and parses the text it prints into TextNode trees;
 * EncodeWithProtoc goes the other way, from text to payload bytes. The protoc files have fixed
 * names, so two such calls must not run at once on the same directory.
 */
#include "OutsidePeers.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "Wait.h"

#ifndef KAVEX_SPARKPLUG_PROTO_DIR
#error "KAVEX_SPARKPLUG_PROTO_DIR names the folder of sparkplug_b.proto"
#endif

namespace kavex::test::sparkplug {

uint16_t FreePort()
{
    return FreeLoopbackPort();
}

bool Listening(uint16_t port)
{
    return LoopbackListening(port);
}

// A program that cannot be executed still gets a process id; its child exits with 127, which shows
// only as Running() being false.
Child::Child(const std::vector<std::string>& argv, const std::string& outFile) : m_pid(SpawnProgram(argv, outFile)) {}

Child::~Child()
{
    Kill();
}

void Child::Kill()
{
    KillProgram(m_pid);
}

bool Child::Running()
{
    // waitpid answers 0 while the child lives. The first call after its exit reaps it and gets its
    // id, later calls get -1, so both count as not running.
    return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0;
}

Broker::Broker(const std::string& directory, uint16_t port, const std::string& extraConfig, const std::string& logFile)
    : m_process(directory, port, extraConfig, logFile)
{
    EXPECT_TRUE(m_process.Start()) << "mosquitto did not start";
}

void Broker::Restart()
{
    // The port stays the same, so clients find the new broker at the old address.
    EXPECT_TRUE(m_process.Restart()) << "mosquitto did not start again";
}

Capture::Capture(const std::string& directory, uint16_t port, const std::string& filter)
    : m_file(directory + "/capture-" + std::to_string(FreePort()) + ".txt")
{
    // Topic, QoS, retain and the payload in hex, one message a line.
    m_child = std::make_unique<Child>(std::vector<std::string>{"mosquitto_sub", "-h", "127.0.0.1", "-p",
                                                               std::to_string(port), "-t", filter, "-t",
                                                               "probe/#", "-F", "%t %q %r %x", "-q", "1"},
                                      m_file);
    // Must be set before WaitReady, whose probes write their payload files into this directory.
    m_directory = directory;
    EXPECT_TRUE(WaitReady(port)) << "mosquitto_sub did not subscribe";
}

bool Capture::WaitReady(uint16_t port)
{
    // A new number for each wait, so that the line of an earlier probe cannot end this one.
    const std::string probe = "probe/" + std::to_string(++m_probes);
    // The probe is published again in each round, because it is not retained: one sent before the
    // subscription stands is never delivered. The space after the topic keeps probe/1 from
    // matching the line of probe/12.
    return WaitUntil([&] {
        PublishWithClient(port, probe, "x", false, m_directory);
        return TempDir::Read(m_file).find(probe + " ") != std::string::npos;
    }, 15000);
}

std::vector<Captured> Capture::Messages()
{
    std::vector<Captured> out;
    std::istringstream in(TempDir::Read(m_file));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Captured c;
        std::string hex;
        fields >> c.topic >> c.qos >> c.retain >> hex;
        // Probes, and what hosts send (commands, STATE), are not the node's.
        if (c.topic.rfind("probe/", 0) == 0 || c.topic.find("CMD/") != std::string::npos ||
            c.topic.find("STATE/") != std::string::npos)
            continue;
        // Two hex digits make a byte: "0a1f" gives 0x0a and 0x1f. An empty payload leaves hex
        // empty and the loop does nothing.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            c.payload.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        out.push_back(c);
    }
    return out;
}

// Unlike Messages, this keeps commands and STATE, so positions in the two lists need not match.
std::vector<std::string> Capture::Topics()
{
    std::vector<std::string> out;
    std::istringstream in(TempDir::Read(m_file));
    for (std::string line; std::getline(in, line);) {
        const std::string topic = line.substr(0, line.find(' '));
        if (topic.rfind("probe/", 0) != 0)
            out.push_back(topic);
    }
    return out;
}

std::vector<Captured> Capture::With(const std::string& text)
{
    std::vector<Captured> out;
    for (Captured& c : Messages())
        if (c.topic.find(text) != std::string::npos)
            out.push_back(c);
    return out;
}

// The first child of that name; the pointer leads into this node and is good only while its
// children stay unchanged.
const TextNode* TextNode::Get(const std::string& key) const
{
    for (const auto& [k, v] : children)
        if (k == key)
            return &v;
    return nullptr;
}

std::vector<const TextNode*> TextNode::All(const std::string& key) const
{
    std::vector<const TextNode*> out;
    for (const auto& [k, v] : children)
        if (k == key)
            out.push_back(&v);
    return out;
}

// Empty both for a missing field and for one that is a block. Only the outer quotes go; escapes
// stay as protoc printed them.
std::string TextNode::Text(const std::string& key) const
{
    const TextNode* n = Get(key);
    if (n == nullptr)
        return {};
    std::string t = n->text;
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"')
        t = t.substr(1, t.size() - 2);
    return t;
}

uint64_t TextNode::Number(const std::string& key) const
{
    const std::string t = Text(key);
    // All ones stands for a missing field, which tells it from a printed 0.
    return t.empty() ? ~0ull : std::stoull(t);
}

namespace {

// Each nested block is read by a recursive call on the same stream, which returns at its closing
// brace, so the caller goes on right behind it. "p {", "seq: 3", "}" becomes a child p holding a
// child seq with the text 3.
void ParseText(std::istream& in, TextNode& into)
{
    for (std::string line; std::getline(in, line);) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos)
            continue;
        line = line.substr(start);
        if (line == "}")
            return;
        // A string value ends with a quote, so one holding " {" is not taken for a block.
        if (line.size() > 2 && line.compare(line.size() - 2, 2, " {") == 0) {
            TextNode child;
            ParseText(in, child);
            into.children.emplace_back(line.substr(0, line.size() - 2), std::move(child));
            continue;
        }
        // The first colon ends the key; later ones belong to the value.
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos)
            continue;
        TextNode leaf;
        leaf.text = line.substr(colon + 2);
        into.children.emplace_back(line.substr(0, colon), std::move(leaf));
    }
}

} // namespace

std::vector<TextNode> DecodeWithProtoc(const std::vector<Captured>& messages, const std::string& directory)
{
    // Each payload as field 1 of the capture message: tag, length, bytes.
    std::string all;
    for (const Captured& m : messages) {
        // Field 1 with wire type 2 (length-delimited): 1 << 3 | 2 = 0x0a.
        all.push_back(0x0a);
        uint64_t n = m.payload.size();
        // The length as a varint, low seven bits first, the high bit set while more follow: 300
        // becomes 0xac 0x02. The loop runs at least once, so an empty payload still gets its
        // length byte and its place in the result.
        do {
            uint8_t b = n & 0x7f;
            n >>= 7;
            all.push_back(static_cast<char>(b | (n ? 0x80 : 0)));
        } while (n);
        all += m.payload;
    }
    const std::string in = directory + "/capture.bin", out = directory + "/capture.txt";
    {
        std::ofstream f(in, std::ios::binary);
        f << all;
    }
    const std::string command = std::string("protoc --decode=kavex.spbtest.Capture -I") + KAVEX_SPARKPLUG_PROTO_DIR +
                                " -I" + KAVEX_SPARKPLUG_TEST_DIR + " " + KAVEX_SPARKPLUG_TEST_DIR + "/capture.proto < " +
                                in + " > " + out + " 2>" + directory + "/protoc.err";
    // protoc reads and writes only files of the test's directory.
    const int rc = std::system(command.c_str());
    EXPECT_EQ(rc, 0) << "protoc refused the payloads: " << TempDir::Read(directory + "/protoc.err");
    std::ifstream text(out);
    TextNode root;
    ParseText(text, root);
    std::vector<TextNode> payloads;
    // The order is kept, so payload i belongs to message i.
    for (auto& [k, v] : root.children)
        if (k == "p")
            payloads.push_back(v);
    EXPECT_EQ(payloads.size(), messages.size());
    return payloads;
}

std::string EncodeWithProtoc(const std::string& text, const std::string& directory)
{
    const std::string in = directory + "/encode.txt", out = directory + "/encode.bin";
    {
        std::ofstream f(in);
        f << text;
    }
    const std::string command = std::string("protoc --encode=kavex.spb.Payload -I") + KAVEX_SPARKPLUG_PROTO_DIR + " " +
                                KAVEX_SPARKPLUG_PROTO_DIR + "/sparkplug_b.proto < " + in + " > " + out + " 2>" +
                                directory + "/protoc.err";
    const int rc = std::system(command.c_str());
    EXPECT_EQ(rc, 0) << "protoc could not encode " << text << ": " << TempDir::Read(directory + "/protoc.err");
    return TempDir::Read(out);
}

// Answers 192 when the metric carries no Quality property.
int QualityOf(const TextNode& metric)
{
    const TextNode* props = metric.Get("properties");
    if (props == nullptr)
        return 192;
    const auto keys = props->All("keys");
    const auto values = props->All("values");
    // Keys and values are parallel lists: value i belongs to key i. The key is compared with its
    // quotes, as only Text() strips them.
    for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i)
        if (keys[i]->text == "\"Quality\"")
            return static_cast<int>(values[i]->Number("int_value"));
    return 192;
}

void PublishWithClient(uint16_t port, const std::string& topic, const std::string& payload, bool retain,
                       const std::string& directory)
{
    // The payload goes through a file because an argument would end at its first zero byte.
    const std::string file = directory + "/pub-" + std::to_string(FreePort()) + ".bin";
    {
        std::ofstream f(file, std::ios::binary);
        f << payload;
    }
    std::vector<std::string> argv{"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic,
                                  "-q", "1", "-f", file};
    if (retain)
        argv.push_back("-r");
    // Returns once the client has exited; its exit status is not looked at.
    const int pid = SpawnProgram(argv, "");
    ::waitpid(pid, nullptr, 0);
}

} // namespace kavex::test::sparkplug
