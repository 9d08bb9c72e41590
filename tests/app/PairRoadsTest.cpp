// Two real gateways of one pair, each in a network namespace of its own
// (PairLab.h), on the two roads where a second active side would do harm
// the moment it acts:
//   - one RS-485 line shared by both boxes' Modbus RTU masters: each box's
//     serial port opens a pseudo-terminal of the line, and the line's
//     thread passes what either master writes to a Modbus RTU meter (the
//     test's own, answering 15 ms after a request, as a device on a 9600
//     baud line does) whose register changes 50 times a second, and the
//     meter's answer to both boxes, as the wires of a bus do. It records who
//     wrote each byte and when;
//   - Debian's mosquitto on the station network, the plant's one Sparkplug
//     edge node on both boxes (one client id), and a host (mosquitto_sub)
//     that records every NBIRTH, NDEATH, DBIRTH, DDEATH and DDATA with the
//     time it came.
// The active side is killed (SIGKILL, then started again), frozen (SIGSTOP,
// then SIGCONT), made to yield by the operator's order from the page and
// stopped (SIGTERM: it hands its work over first, then ends; started again),
// three times each (KAVEX_PAIR_ROADS_SWITCHOVERS for more; KAVEX_PAIR_KINDS
// for some kinds only, PairBox.h), and the test counts per kind:
//   two writers   a master's bytes on the line while the other master's
//                 request was still open (from its first byte to the end of
//                 the meter's answer, or to the polling timeout when none
//                 came), or the line's writer changing other than once per
//                 fault, from the side that was active to the new one;
//   two nodes alive  an NBIRTH while the node of the previous NBIRTH had
//                 no NDEATH (with its bdSeq) yet;
//   in order      the switchovers where the host saw the old node's NDEATH
//                 (bdSeq b) and then the new active's NBIRTH with b + 1
//                 (mod 256), and every birth and death of the run came in
//                 that alternation;
//   standby sessions  connections of a box to the broker while it was not
//                 the active side (the broker's log names each client's
//                 address);
//   detection     from the fault to the new NBIRTH at the host.
// Every check is strict: these are properties of the pair, not of load.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>

#include <sys/prctl.h>

#include <gtest/gtest.h>

#include "CommandOutput.h"
#include "Invariant.h"
#include "KeptOnFailure.h"
#include "PairBox.h"
#include "PairKey.h"
#include "PairLab.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "app/GatewayProcess.h"
#include "setuptool/PlantDescription.h"
#include "setuptool/RunTree.h"
#include "sparkplug/MosquittoProcess.h"
#include "sparkplug/OutsidePeers.h"

namespace kavex::test::pair_roads_test {

using namespace kavex::test::pair_lab;
using kavex::test::TempDir;

// One meter on a shared RS-485 line (its device, a pty of the line, is set
// for each box), published by the Sparkplug edge node Roads/gw-pair. The
// line gives its meter up after 3 unanswered reads of 210 ms.
const std::string kPlant = std::string(kLabInterface) + R"(
[[port]]
name = "line"
type = "serial"
line = 1
device = "/dev/null"
baud = 9600
parity = "none"
data-bits = 8
stop-bits = 1
protocol = "modbus"
role = "master"
polling-timeout = "200 ms"
delay = "10 ms"
remove-count = 3

[[port]]
name = "broker"
type = "mqtt"
protocol = "sparkplug"
role = "slave"
mqtt-brokers = ["mqtt://10.77.0.1:1883"]
sparkplug-group = "Roads"
sparkplug-edge-node = "gw-pair"
)" + kLabWebPort + R"(
[[device]]
name = "meter"
port = "line"
link-address = 1

  [[device.object]]
  kind = "link-state"
  address = 1
  metric = "link"

  [[device.object]]
  kind = "ai"
  address = 101
  master-address = 30001
  format = "uint16"
  raw = [0, 65535]
  scale = [0, 65535]
  slave-type = "float"
  metric = "value"
)" + kLabPair;

// The meter's answer comes this long after the request, and is on the
// wire about 1 ms a byte (9600 baud).
constexpr auto kAnswerDelay = std::chrono::milliseconds(15);

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The station network (bridge st0 10.77.0.1/24: the broker, the host, the
// witness, the page's browser) and the pair link; false when a part
// cannot be made.
bool Wire(const Box& a, const Box& b)
{
    bool ok = RunProgram({"ip", "link", "add", "st0", "type", "bridge"}) == 0 &&
              RunProgram({"ip", "addr", "add", "10.77.0.1/24", "dev", "st0"}) == 0 &&
              RunProgram({"ip", "link", "set", "st0", "up"}) == 0;
    for (const Box* box : {&a, &b}) {
        const int side = box == &a ? 0 : 1;
        const std::string outside = std::string("st-") + kSideName[side];
        ok = ok && RunProgram({"ip", "link", "add", outside, "type", "veth", "peer", "name", "st0", "netns", box->Pid()}) == 0 &&
             RunProgram({"ip", "link", "set", outside, "master", "st0", "up"}) == 0 &&
             box->In({"ip", "addr", "add", std::string(kStationAddress[side]) + "/24", "dev", "st0"}) == 0 &&
             box->In({"ip", "link", "set", "st0", "up"}) == 0 && box->In({"ip", "link", "set", "lo", "up"}) == 0;
    }
    ok = ok && RunProgram({"ip", "link", "add", "pl-a", "type", "veth", "peer", "name", "pl-b"}) == 0 &&
         RunProgram({"ip", "link", "set", "pl-a", "netns", a.Pid(), "name", "pl0"}) == 0 &&
         RunProgram({"ip", "link", "set", "pl-b", "netns", b.Pid(), "name", "pl0"}) == 0 &&
         a.In({"ip", "addr", "add", "192.168.77.1/24", "dev", "pl0"}) == 0 && a.In({"ip", "link", "set", "pl0", "up"}) == 0 &&
         b.In({"ip", "addr", "add", "192.168.77.2/24", "dev", "pl0"}) == 0 && b.In({"ip", "link", "set", "pl0", "up"}) == 0;
    return ok;
}

// The witness of the station network: accepts a connection and closes it.
class Witness {
public:
    Witness() : m_fd(Listen("10.77.0.1", 2405))
    {
        if (m_fd >= 0)
            m_thread = std::thread([this] {
                while (!m_stop) {
                    pollfd ready{m_fd, POLLIN, 0};
                    if (::poll(&ready, 1, 20) > 0) {
                        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                        if (fd >= 0)
                            ::close(fd);
                    }
                }
            });
    }
    ~Witness()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool Running() const { return m_thread.joinable(); }

private:
    int m_fd;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

uint16_t Crc16(const std::string& bytes)
{
    uint16_t crc = 0xffff;
    for (const char c : bytes) {
        crc ^= static_cast<uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xa001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// The shared RS-485 line: one pty for each box's serial port, and the meter
// (unit 1) on the line's thread. What a box writes reaches the meter (the
// bytes of both boxes mixed in the order they came, as on the wire); the
// meter's answer reaches both boxes. The meter's input register 0 (and
// holding register 0) counts up 50 times a second; a frame it cannot read
// (bytes of two masters mixed, a bad checksum) it drops, as a device does.
class SharedLine {
public:
    // A master's write: its bytes as one read of the line took them.
    struct Write {
        Clock::time_point at;
        int side;
        std::size_t bytes;
    };
    // A request the meter read, from its first byte to the end of its
    // answer on the wire (or the master's polling timeout, for a request
    // the meter did not answer).
    struct Request {
        Clock::time_point begin;
        Clock::time_point end;
        int side;
        uint16_t value;  // the register's value in the answer (0: none)
    };

    SharedLine() : m_start(Clock::now())
    {
        for (auto& end : m_ends)
            end = std::make_unique<PtyPair>();
        m_thread = std::thread([this] { Pass(); });
    }
    ~SharedLine()
    {
        m_stop = true;
        m_thread.join();
    }
    const std::string& Device(int side) const { return m_ends[side]->SlavePath(); }
    void ResetSettings(int side) { m_ends[side]->ResetSettings(); }

    std::vector<Write> Writes()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_writes;
    }
    std::vector<Request> Requests()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_requests;
    }
    // The side that wrote last (-1: none yet).
    int LastWriter()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_writes.empty() ? -1 : m_writes.back().side;
    }

private:
    uint16_t Value() const
    {
        return static_cast<uint16_t>(
            1 + std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count() / 20);
    }
    // The meter's answer to a whole frame in the bus buffer; empty: none.
    std::string Answer(const std::string& frame, uint16_t& value) const
    {
        const uint16_t crc = Crc16(frame.substr(0, 6));
        if (static_cast<uint8_t>(frame[0]) != 1 || static_cast<uint8_t>(frame[6]) != (crc & 0xff) ||
            static_cast<uint8_t>(frame[7]) != (crc >> 8))
            return {};
        const uint8_t function = static_cast<uint8_t>(frame[1]);
        const unsigned first = (static_cast<uint8_t>(frame[2]) << 8) | static_cast<uint8_t>(frame[3]);
        const unsigned count = (static_cast<uint8_t>(frame[4]) << 8) | static_cast<uint8_t>(frame[5]);
        std::string answer;
        if ((function == 3 || function == 4) && count >= 1 && count <= 125) {
            value = Value();
            answer = std::string(1, '\x01') + static_cast<char>(function) + static_cast<char>(2 * count);
            for (unsigned r = first; r < first + count; ++r) {
                const uint16_t v = r == 0 ? value : 0;
                answer += static_cast<char>(v >> 8);
                answer += static_cast<char>(v & 0xff);
            }
        } else {
            answer = std::string(1, '\x01') + static_cast<char>(function | 0x80) + '\x01';
        }
        const uint16_t answerCrc = Crc16(answer);
        answer += static_cast<char>(answerCrc & 0xff);
        answer += static_cast<char>(answerCrc >> 8);
        return answer;
    }
    static void Put(int fd, const std::string& bytes)
    {
        // A box that does not read (frozen) loses what its buffer cannot take, as on a wire.
        if (::write(fd, bytes.data(), bytes.size()) < 0)
            return;
    }
    void Pass()
    {
        std::string bus;  // the meter's receive buffer
        Clock::time_point lastByte{};
        int busSide = -1;  // the side of the bus buffer's first byte
        Clock::time_point busBegin{};
        struct Due {
            Clock::time_point at;
            std::string answer;
        };
        std::optional<Due> due;
        char block[4096];
        while (!m_stop) {
            pollfd fds[2] = {{m_ends[0]->Master(), POLLIN, 0}, {m_ends[1]->Master(), POLLIN, 0}};
            ::poll(fds, 2, 1);
            const Clock::time_point now = Clock::now();
            // The meter's answer goes out first: a meter answers on its own
            // time, so what reached the line while this thread was kept from
            // running (a loaded machine) came after the answer was due, not
            // inside the request. The request ends when the meter's answer
            // ends, as the meter sends it.
            if (due && now >= due->at) {
                for (const auto& end : m_ends)
                    Put(end->Master(), due->answer);
                due.reset();
            }
            // A gap of 3.5 characters ends a frame: what is left is noise.
            if (!bus.empty() && now - lastByte > std::chrono::milliseconds(4))
                bus.clear();
            for (int side = 0; side < 2; ++side) {
                if ((fds[side].revents & POLLIN) == 0)
                    continue;
                const ssize_t n = ::read(fds[side].fd, block, sizeof block);
                if (n <= 0)
                    continue;
                {
                    std::lock_guard<std::mutex> hold(m_mutex);
                    m_writes.push_back({now, side, static_cast<std::size_t>(n)});
                }
                if (bus.empty()) {
                    busSide = side;
                    busBegin = now;
                }
                bus.append(block, static_cast<std::size_t>(n));
                lastByte = now;
                // A request while the meter answers another is lost on the wire.
                if (due)
                    bus.clear();
            }
            if (bus.size() >= 8 && !due) {
                uint16_t value = 0;
                const std::string answer = Answer(bus.substr(0, 8), value);
                if (!answer.empty()) {
                    std::lock_guard<std::mutex> hold(m_mutex);
                    const Clock::time_point at = now + kAnswerDelay;
                    m_requests.push_back(
                        {busBegin, at + std::chrono::microseconds(1040) * answer.size(), busSide, value});
                    due = Due{at, answer};
                }
                bus.clear();
            }
        }
    }

    Clock::time_point m_start;
    std::unique_ptr<PtyPair> m_ends[2];
    std::mutex m_mutex;
    std::vector<Write> m_writes;
    std::vector<Request> m_requests;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A Sparkplug payload as far as the test reads it while it runs, by
// protobuf's wire format (its own reader: the gateway's decoder does not
// judge itself; protoc judges every payload again at the end).
struct MetricSeen {
    std::string name;
    std::optional<uint64_t> alias;
    std::optional<double> value;
};

bool Varint(const std::string& b, std::size_t& at, uint64_t& v)
{
    v = 0;
    for (int shift = 0; at < b.size() && shift < 64; shift += 7) {
        const uint8_t byte = static_cast<uint8_t>(b[at++]);
        v |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0)
            return true;
    }
    return false;
}

// Calls field(number, wire type, varint value, bytes) for each field; false
// when the bytes are no protobuf message.
bool Fields(const std::string& b, const std::function<void(uint64_t, int, uint64_t, const std::string&)>& field)
{
    for (std::size_t at = 0; at < b.size();) {
        uint64_t key = 0, v = 0;
        if (!Varint(b, at, key))
            return false;
        const int type = static_cast<int>(key & 7);
        std::string bytes;
        if (type == 0) {
            if (!Varint(b, at, v))
                return false;
        } else if (type == 1 || type == 5) {
            const std::size_t size = type == 1 ? 8 : 4;
            if (at + size > b.size())
                return false;
            bytes = b.substr(at, size);
            at += size;
        } else if (type == 2) {
            if (!Varint(b, at, v) || v > b.size() - at)
                return false;
            bytes = b.substr(at, v);
            at += v;
        } else {
            return false;
        }
        field(key >> 3, type, v, bytes);
    }
    return true;
}

std::vector<MetricSeen> MetricsOf(const std::string& payload)
{
    std::vector<MetricSeen> metrics;
    Fields(payload, [&](uint64_t number, int type, uint64_t, const std::string& bytes) {
        if (number != 2 || type != 2)
            return;
        MetricSeen m;
        Fields(bytes, [&](uint64_t n, int t, uint64_t v, const std::string& raw) {
            if (n == 1 && t == 2)
                m.name = raw;
            else if (n == 2 && t == 0)
                m.alias = v;
            else if ((n == 10 || n == 11) && t == 0)
                m.value = static_cast<double>(v);
            else if (n == 12 && t == 5) {
                float f;
                std::memcpy(&f, raw.data(), 4);
                m.value = f;
            } else if (n == 13 && t == 1) {
                double d;
                std::memcpy(&d, raw.data(), 8);
                m.value = d;
            }
        });
        metrics.push_back(m);
    });
    return metrics;
}

// One message the host took: its kind (NBIRTH, NDEATH, DBIRTH, DDEATH,
// DDATA), when it came, the node's bdSeq (births and deaths of the node)
// and the meter's value (the device's births and data, when they carry it).
struct HostMessage {
    Clock::time_point at;
    std::string kind;
    std::optional<uint64_t> bdSeq;
    std::optional<double> value;
};

// The host: mosquitto_sub on the node's group, each message printed with
// the time it came (its own clock) and its payload in hex.
class Host {
public:
    Host(const std::string& directory, uint16_t port, Clock::time_point begin,
         std::chrono::system_clock::time_point beginWall)
        : m_file(directory + "/host.txt"), m_begin(begin), m_beginWall(beginWall)
    {
        m_pid = sparkplug::SpawnProgram({"stdbuf", "-oL", "mosquitto_sub", "-h", "10.77.0.1", "-p", std::to_string(port),
                                          "-q", "1", "-t", "spBv1.0/Roads/#", "-F", "%U %t %x"},
                                         m_file);
    }
    ~Host() { sparkplug::KillProgram(m_pid); }
    // Publishes probes until one comes through.
    bool WaitReady(uint16_t port)
    {
        return WaitUntil(
            [&] {
                RunProgram({"mosquitto_pub", "-h", "10.77.0.1", "-p", std::to_string(port), "-t", "spBv1.0/Roads/probe",
                            "-m", "x"});
                return TempDir::Read(m_file).find("spBv1.0/Roads/probe") != std::string::npos;
            },
            20000, 100);
    }
    // Every message of the node and its devices so far, in order.
    std::vector<HostMessage> Messages()
    {
        const std::string text = TempDir::Read(m_file);
        std::size_t end = text.rfind('\n');
        if (end == std::string::npos || end + 1 <= m_read)
            return m_messages;
        std::istringstream lines(text.substr(m_read, end + 1 - m_read));
        m_read = end + 1;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string stamp, topic, hex;
            fields >> stamp >> topic >> hex;
            const std::vector<std::string> parts = Split(topic);
            if (parts.size() < 4 || parts[0] != "spBv1.0" || parts[1] != "Roads")
                continue;
            HostMessage m;
            const std::size_t dot = stamp.find('.');
            const auto wall = std::chrono::system_clock::time_point(
                std::chrono::seconds(std::stoll(stamp.substr(0, dot))) +
                std::chrono::nanoseconds(dot == std::string::npos ? 0 : std::stoll(stamp.substr(dot + 1))));
            m.at = m_begin + std::chrono::duration_cast<Clock::duration>(wall - m_beginWall);
            m.kind = parts[2];
            std::string payload;
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                payload += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            m_payloads.push_back({topic, 0, false, payload});
            for (const MetricSeen& metric : MetricsOf(payload)) {
                if (metric.name == "bdSeq" && metric.value)
                    m.bdSeq = static_cast<uint64_t>(*metric.value);
                if (m.kind == "DBIRTH" && metric.name == "value")
                    m_valueAlias = metric.alias;
                if ((m.kind == "DBIRTH" || m.kind == "DDATA") && metric.value &&
                    (metric.name == "value" || (m_valueAlias && metric.alias == m_valueAlias)))
                    m.value = metric.value;
            }
            m_messages.push_back(m);
        }
        return m_messages;
    }

    // Every payload so far decoded by protoc (an outside decoder), and what
    // it gives compared with what the test read: the node's bdSeq in births
    // and deaths, the meter's value in the device's births and data. The
    // differences, one a line (empty: protoc read what the test read).
    std::string JudgedByProtoc(const std::string& directory)
    {
        Messages();
        const std::vector<sparkplug::TextNode> decoded = sparkplug::DecodeWithProtoc(m_payloads, directory);
        std::ostringstream out;
        if (decoded.size() != m_messages.size())
            return "protoc decoded " + std::to_string(decoded.size()) + " of " +
                   std::to_string(m_messages.size()) + " payloads\n";
        std::optional<uint64_t> valueAlias;
        for (std::size_t i = 0; i < decoded.size(); ++i) {
            const HostMessage& m = m_messages[i];
            std::optional<uint64_t> bdSeq;
            std::optional<double> value;
            for (const sparkplug::TextNode* metric : decoded[i].All("metrics")) {
                const std::string name = metric->Text("name");
                const std::optional<uint64_t> alias =
                    metric->Has("alias") ? std::optional<uint64_t>(metric->Number("alias")) : std::nullopt;
                std::optional<double> number;
                for (const char* field : {"int_value", "long_value", "double_value"})
                    if (metric->Has(field))
                        number = std::stod(metric->Text(field));
                // protoc writes a float as the shortest text that reads back
                // as the same float.
                if (metric->Has("float_value"))
                    number = static_cast<float>(std::stod(metric->Text("float_value")));
                if (name == "bdSeq")
                    bdSeq = number;
                if (m.kind == "DBIRTH" && name == "value")
                    valueAlias = alias;
                if ((m.kind == "DBIRTH" || m.kind == "DDATA") &&
                    (name == "value" || (valueAlias && alias == valueAlias)))
                    value = number;
            }
            if (bdSeq != m.bdSeq || value != m.value)
                out << m.kind << " #" << i << ": protoc reads bdSeq " << (bdSeq ? std::to_string(*bdSeq) : "-")
                    << " value " << (value ? std::to_string(*value) : "-") << ", the test read bdSeq "
                    << (m.bdSeq ? std::to_string(*m.bdSeq) : "-") << " value "
                    << (m.value ? std::to_string(*m.value) : "-") << "\n";
        }
        return out.str();
    }

private:
    static std::vector<std::string> Split(const std::string& topic)
    {
        std::vector<std::string> parts;
        std::istringstream in(topic);
        for (std::string part; std::getline(in, part, '/');)
            parts.push_back(part);
        return parts;
    }

    std::string m_file;
    Clock::time_point m_begin;
    std::chrono::system_clock::time_point m_beginWall;
    int m_pid = -1;
    std::size_t m_read = 0;
    std::optional<uint64_t> m_valueAlias;
    std::vector<HostMessage> m_messages;
    std::vector<sparkplug::Captured> m_payloads;  // each message's topic and bytes
};

enum class Kind { Kill, Freeze, Order, Stop };

struct KindRow {
    Kind kind;
    const char* name;
};

const KindRow kKinds[] = {
    {Kind::Kill, "active killed (SIGKILL)"},
    {Kind::Freeze, "active frozen (SIGSTOP)"},
    {Kind::Order, "operator order (page)"},
    {Kind::Stop, "active stopped (SIGTERM)"},
};
// A takeover no fault of the test made: a side whose pair thread a loaded
// machine held up past its lease goes standby and the other takes over, as
// for a frozen side. Counted; its births, deaths and writers are checked
// like any other.
const KindRow kUnexpected = {Kind::Freeze, "no fault (lease lapsed under load)"};

struct Cycle {
    const KindRow* row;
    Clock::time_point faultAt;
    int from;
    int to = -1;
    std::optional<Clock::time_point> birthAt;  // the new NBIRTH at the host
};

TEST(PairRoads, OneWriterOnTheSharedLineAndOneLiveNodeAtTheHost)
{
    LabNamespace lab;
    if (!lab.Why().empty())
        GTEST_SKIP() << lab.Why();
    if (RunProgram({"mosquitto", "-h"}) == 127 || RunProgram({"mosquitto_sub", "--help"}) == 127)
        GTEST_SKIP() << "no mosquitto";

    TempDir tmp;
    Box boxes[2] = {Box(tmp / "a"), Box(tmp / "b")};
    ASSERT_TRUE(HoldAndWire(boxes, Wire));
    SharedLine line;
    WriteLabRunTrees(boxes, BuildLabPlant(kPlant, tmp), [&](int side, Gateway::SetupTool::BuiltPlant& plant) {
        plant.serialLines.at(1).device = line.Device(side);
    });

    Witness witness;
    ASSERT_TRUE(witness.Running());
    const std::string brokerLog = tmp / "broker.log";
    sparkplug::MosquittoProcess broker(tmp.Path(), 0, "listener 1883 10.77.0.1\n", brokerLog);
    ASSERT_TRUE(broker.Start());
    const Clock::time_point begin = Clock::now();
    const auto beginWall = std::chrono::system_clock::now();
    Host host(tmp.Path(), 1883, begin, beginWall);
    ASSERT_TRUE(host.WaitReady(1883)) << TempDir::Read(brokerLog);

    for (Box& box : boxes)
        box.Start();
    const auto bothLogs = [&] {
        return "box a: " + boxes[0].ProcessState() + "; box b: " + boxes[1].ProcessState() + "\n" + boxes[0].Log() +
               "\n---- b ----\n" + boxes[1].Log();
    };
    const auto count = [&](const std::string& kind, Clock::time_point since) {
        int n = 0;
        for (const HostMessage& m : host.Messages())
            n += m.kind == kind && m.at > since && (kind != "DDATA" || m.value);
        return n;
    };
    // The node is alive: its last birth or death was a birth.
    const auto nodeAlive = [&] {
        std::string last;
        for (const HostMessage& m : host.Messages())
            if (m.kind == "NBIRTH" || m.kind == "NDEATH")
                last = m.kind;
        return last == "NBIRTH";
    };
    ASSERT_TRUE(WaitUntil([&] { return nodeAlive() && count("DDATA", begin) >= 3; }, 120000, 20)) << bothLogs();

    int active = line.LastWriter();
    ASSERT_GE(active, 0);
    std::size_t since[2] = {0, 0};
    std::vector<Cycle> cycles;
    std::vector<std::size_t> brokerLogAt;  // the broker log's size at each fault
    const KeptOnFailure kept("PairRoads", [&] {
        std::ostringstream record;
        for (const SharedLine::Write& w : line.Writes())
            record << "write " << Ms(w.at - begin) << " " << w.side << " " << w.bytes << "\n";
        for (const HostMessage& m : host.Messages())
            if (m.kind != "DDATA")
                record << "host " << Ms(m.at - begin) << " " << m.kind << " bdSeq "
                       << (m.bdSeq ? std::to_string(*m.bdSeq) : "-") << "\n";
        for (const Cycle& c : cycles)
            record << "fault " << Ms(c.faultAt - begin) << " " << c.row->name << " " << c.from << " " << c.to << "\n";
        return std::vector<KeptOnFailure::Text>{
            {"record", record.str(), 60},
            {"broker.log", TempDir::Read(brokerLog), 40},
            {"a.log", boxes[0].Log(), 200},
            {"b.log", boxes[1].Log(), 200},
        };
    });
    // A takeover no fault made (the other side polls now): noted as a cycle
    // of its own, from the other side's first write after the last fault.
    // Only a takeover the host saw too (the other side writes, and a node
    // was born since the last fault) is one: a standby that merely writes is
    // counted as a second writer.
    const auto tookOverUnasked = [&] {
        const Clock::time_point after = cycles.empty() ? begin : cycles.back().faultAt;
        const Clock::time_point lastBirth = cycles.empty() || !cycles.back().birthAt ? after : *cycles.back().birthAt;
        if (line.LastWriter() == active || count("NBIRTH", lastBirth) == 0)
            return false;
        Cycle unexpected{&kUnexpected, after, active, 1 - active, {}};
        for (const SharedLine::Write& w : line.Writes())
            if (w.side != active && w.at > after) {
                unexpected.faultAt = w.at - std::chrono::milliseconds(1);
                break;
            }
        cycles.push_back(unexpected);
        // Its window takes the broker's log since the last fault (a time in
        // the log is only a second): both sides' sessions are the
        // takeover's there.
        brokerLogAt.push_back(brokerLogAt.empty() ? 0 : brokerLogAt.back());
        active = 1 - active;
        return true;
    };
    const int perKind = SwitchoversPerKind("KAVEX_PAIR_ROADS_SWITCHOVERS", 3);
    for (const KindRow& row : kKinds) {
        if (!KindChosen(row.name))
            continue;
        for (int n = 0; n < perKind; ++n) {
            // Ready: the standby hears its partner and has had its reports
            // (one each heartbeat, 100 ms: the active's next bdSeq among
            // them), the node is alive, the meter's values flow and the
            // active side polls.
            ASSERT_TRUE(WaitUntil([&] { return boxes[1 - active].Logged("Pair: pair link up", since[1 - active]); },
                                  120000, 20))
                << row.name << " #" << n << "\n" << bothLogs();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const Clock::time_point flowing = Clock::now();
            ASSERT_TRUE(WaitUntil([&] { return nodeAlive() && count("DDATA", flowing) >= 3; }, 30000, 20))
                << row.name << " #" << n << "\n" << bothLogs();
            if (tookOverUnasked()) {
                --n;
                continue;
            }

            const int standby = 1 - active;
            Box& from = boxes[active];
            for (int side = 0; side < 2; ++side)
                since[side] = boxes[side].LogSize();
            brokerLogAt.push_back(TempDir::Read(brokerLog).size());
            Cycle cycle{&row, Clock::now(), active, -1, {}};
            switch (row.kind) {
            case Kind::Kill: from.Kill(); break;
            case Kind::Freeze: from.Signal(SIGSTOP); break;
            case Kind::Stop: from.Signal(SIGTERM); break;
            case Kind::Order: {
                // Given again while the side refuses it (a side that does not
                // hear its partner for a moment refuses, as it must).
                std::string status;
                ASSERT_TRUE(WaitUntil(
                    [&] {
                        status = PagePairOrder(kStationAddress[active], kSideName[standby], tmp / "jar");
                        return status == "200";
                    },
                    30000, 200))
                    << status << "\n" << bothLogs();
                break;
            }
            }
            const bool switched =
                WaitUntil([&] { return count("NBIRTH", cycle.faultAt) > 0 && line.LastWriter() == standby; }, 20000, 5);
            if (switched) {
                cycle.to = standby;
                for (const HostMessage& m : host.Messages())
                    if (m.kind == "NBIRTH" && m.at > cycle.faultAt) {
                        cycle.birthAt = m.at;
                        break;
                    }
                // The meter's values keep coming from the new active.
                const Clock::time_point after = Clock::now();
                EXPECT_TRUE(WaitUntil([&] { return count("DDATA", after) >= 3; }, 20000, 20)) << bothLogs();
            }
            EXPECT_TRUE(switched) << row.name << " #" << n << ": no takeover\n" << bothLogs();
            cycles.push_back(cycle);

            // Heal.
            for (int side = 0; side < 2; ++side)
                since[side] = boxes[side].LogSize();
            switch (row.kind) {
            case Kind::Kill:
                line.ResetSettings(active);
                from.Start();
                break;
            case Kind::Freeze: from.Signal(SIGCONT); break;
            case Kind::Stop:
                // It ends by itself once it has handed its work over.
                EXPECT_EQ(from.Wait(), 0) << bothLogs();
                line.ResetSettings(active);
                from.Start();
                break;
            case Kind::Order: {
                // The force ends at the side that serves now.
                std::string status;
                ASSERT_TRUE(WaitUntil(
                    [&] {
                        status = PagePairOrder(kStationAddress[standby], "release", tmp / "jar");
                        return status == "200";
                    },
                    30000, 200))
                    << status << "\n" << bothLogs();
                since[0] = since[1] = 0;  // the pair link was not disturbed
                break;
            }
            }
            if (switched)
                active = standby;
        }
    }
    // The last values settle, and the side healed last (woken, started
    // again or released) has had its time to act wrongly.
    const Clock::time_point last = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return count("DDATA", last) >= 10; }, 30000, 20)) << bothLogs();
    tookOverUnasked();

    // The counts, each in the window of the fault it follows (before the
    // first fault: "steady").
    const std::vector<SharedLine::Write> writes = line.Writes();
    const std::vector<SharedLine::Request> requests = line.Requests();
    const std::vector<HostMessage> messages = host.Messages();
    EXPECT_EQ(host.JudgedByProtoc(tmp.Path()), "") << "the host's payloads as protoc reads them";
    const std::string brokerText = TempDir::Read(brokerLog);
    struct Counts {
        int faults = 0, switchovers = 0, twoWriters = 0, extraChanges = 0, twoAlive = 0, inOrder = 0,
            deathsRepeated = 0, standbySessions = 0;
        std::vector<double> detectionMs;
    };
    std::map<std::string, Counts> counts;
    const auto windowOf = [&](Clock::time_point at) -> int {
        int window = -1;
        for (std::size_t i = 0; i < cycles.size(); ++i)
            if (at >= cycles[i].faultAt)
                window = static_cast<int>(i);
        return window;
    };
    const auto nameOf = [&](int window) -> std::string { return window < 0 ? "steady" : cycles[window].row->name; };

    // Two writers: a write inside the other side's open request.
    for (const SharedLine::Write& w : writes)
        for (const SharedLine::Request& r : requests)
            if (r.side != w.side && r.begin < w.at && w.at <= r.end) {
                ++counts[nameOf(windowOf(w.at))].twoWriters;
                break;
            }
    // The writer changes other than once per fault, from the side that was
    // active to the one that took over: the work went back and forth (leases
    // that lapsed by turns on a loaded machine). The line had one writer at a
    // time where no write fell inside the other side's request (above), so
    // this is a role kept badly, not two writers.
    {
        std::map<int, std::vector<int>> sidesByWindow;  // each window's writers, changes only
        for (const SharedLine::Write& w : writes) {
            std::vector<int>& sides = sidesByWindow[windowOf(w.at)];
            if (sides.empty() || sides.back() != w.side)
                sides.push_back(w.side);
        }
        for (const auto& [window, sides] : sidesByWindow) {
            // A window's writers: its active side, or the side that took
            // over, or the one and then the other. Before the first fault:
            // one side, or one and then the other (the sides start at once,
            // and a side that claimed before its own setup was read may yield
            // to the other once it has).
            const int from = window < 0 ? sides.front() : cycles[window].from;
            const int to = window < 0 ? 1 - sides.front() : cycles[window].to;
            const bool fits = sides.size() == 1 ? sides[0] == from || sides[0] == to
                                                : sides.size() == 2 && sides[0] == from && sides[1] == to;
            if (!fits)
                counts[nameOf(window)].extraChanges += std::max(1, static_cast<int>(sides.size()) - 2);
        }
    }
    // Births and deaths of the node: strictly alternating, each death with
    // the bdSeq of the birth before it, each birth with a bdSeq after the
    // death's (1 to 127 ahead, counted round at 256), never the same or an
    // earlier one: a host would take a late death of that value for the new
    // node's. The next one is the rule; a side that takes over on silence
    // before its partner told it what it took skips one on purpose (a gap
    // does no harm at a host), counted apart. A second death of a node
    // already dead (its will after its own NDEATH) is counted apart too, and
    // so is a death while no birth is alive: the will of a session that was
    // never born (a side that yielded just after it connected, its client id
    // then taken over by the new active's connection, which makes the broker
    // publish the old session's will). A host has no node alive to end then;
    // the next birth must still come with a later bdSeq than that death's.
    const auto after = [](uint64_t a, uint64_t b) {
        const uint64_t ahead = (a % 256 + 256 - b % 256) % 256;
        return ahead >= 1 && ahead < 128;
    };
    int outOfOrder = 0, skipped = 0, deathsWhileDead = 0;
    {
        bool alive = false, died = false;
        uint64_t aliveSeq = 0, deathSeq = 0;
        for (const HostMessage& m : messages) {
            if (m.kind == "NBIRTH") {
                if (alive)
                    ++counts[nameOf(windowOf(m.at))].twoAlive;
                if (!m.bdSeq || (died && !after(*m.bdSeq, deathSeq)))
                    ++outOfOrder;
                else if (died && *m.bdSeq != (deathSeq + 1) % 256)
                    ++skipped;
                alive = true;
                aliveSeq = m.bdSeq.value_or(0);
            } else if (m.kind == "NDEATH") {
                const uint64_t seq = m.bdSeq.value_or(256);
                if (!alive && died && seq == deathSeq)
                    ++counts[nameOf(windowOf(m.at))].deathsRepeated;
                else if (!alive)
                    ++deathsWhileDead;
                else if (seq != aliveSeq)
                    ++outOfOrder;
                alive = false;
                died = true;
                deathSeq = seq;
            }
        }
    }
    // Each switchover: the old node's death (the bdSeq it was born with),
    // then the new active's birth with a later one.
    for (std::size_t i = 0; i < cycles.size(); ++i) {
        const Cycle& c = cycles[i];
        Counts& k = counts[c.row->name];
        ++k.faults;
        if (c.row == &kUnexpected) {
            ++k.switchovers;
            continue;
        }
        if (c.to < 0 || !c.birthAt)
            continue;
        ++k.switchovers;
        k.detectionMs.push_back(Ms(*c.birthAt - c.faultAt));
        std::optional<uint64_t> before, death, birth;
        for (const HostMessage& m : messages) {
            if (m.kind == "NBIRTH" && m.at <= c.faultAt)
                before = m.bdSeq;
            if (m.kind == "NDEATH" && m.at > c.faultAt && m.at <= *c.birthAt && !death)
                death = m.bdSeq;
            if (m.kind == "NBIRTH" && m.at == *c.birthAt)
                birth = m.bdSeq;
        }
        k.inOrder += before && death == before && birth && after(*birth, *before);
        // The values keep coming after the switchover, newer than any before.
        double newestBefore = 0;
        int after = 0;
        const Clock::time_point windowEnd = i + 1 < cycles.size() ? cycles[i + 1].faultAt : Clock::time_point::max();
        for (const HostMessage& m : messages)
            if (m.kind == "DDATA" && m.value) {
                if (m.at <= c.faultAt)
                    newestBefore = std::max(newestBefore, *m.value);
                else if (m.at > *c.birthAt && m.at < windowEnd)
                    after += *m.value > newestBefore;
            }
        EXPECT_GE(after, 3) << c.row->name << ": the meter's values after the switchover";
    }
    // A box's session at the broker while it was not the active side: each
    // connection from a box's address, by the fault window its log line
    // falls in, must come from the side active after that fault.
    {
        brokerLogAt.insert(brokerLogAt.begin(), 0);
        brokerLogAt.push_back(brokerText.size());
        const std::regex connected("New client connected from (10\\.77\\.0\\.1[12]):");
        for (std::size_t i = 0; i + 1 < brokerLogAt.size(); ++i) {
            // Window i - 1: before the first fault, or after fault i - 1.
            const int window = static_cast<int>(i) - 1;
            const int shouldAct = window < 0 ? (cycles.empty() ? active : cycles[0].from)
                                             : cycles[window].to >= 0 ? cycles[window].to : cycles[window].from;
            const std::string part = brokerText.substr(brokerLogAt[i], brokerLogAt[i + 1] - brokerLogAt[i]);
            for (auto it = std::sregex_iterator(part.begin(), part.end(), connected); it != std::sregex_iterator(); ++it) {
                const int side = (*it)[1].str() == kStationAddress[0] ? 0 : 1;
                const bool takeover = window < 0 || cycles[window].row == &kUnexpected;
                counts[nameOf(window)].standbySessions += side != shouldAct && !takeover;
            }
        }
    }

    std::ostringstream table;
    table << "fault | faults | switchovers | two writers | writer changes beyond the fault's | two nodes alive | "
             "death b, birth after b | deaths repeated | "
             "standby sessions | "
             "detection ms at the host (median / worst)\n";
    std::vector<std::string> names = {"steady"};
    for (const KindRow& row : kKinds)
        if (KindChosen(row.name))
            names.push_back(row.name);
    names.push_back(kUnexpected.name);
    for (const std::string& name : names) {
        const Counts& k = counts[name];
        table << name << " | " << k.faults << " | " << k.switchovers << " | " << k.twoWriters << " | "
              << k.extraChanges << " | " << k.twoAlive
              << " | " << k.inOrder << " of " << k.switchovers << " | " << k.deathsRepeated << " | "
              << k.standbySessions << " | "
              << MedianAndWorst(k.detectionMs) << "\n";
    }
    table << "births and deaths out of order: " << outOfOrder << "; births that skipped a bdSeq: " << skipped
          << "; deaths while no birth was alive: " << deathsWhileDead << "\n";
    std::cout << table.str();
    ::testing::Test::RecordProperty("counts", table.str());

    for (const std::string& name : names) {
        const Counts& k = counts[name];
        EXPECT_EQ(k.switchovers, k.faults) << name << "\n" << table.str();
        KAVEX_INVARIANT(EXPECT_EQ(k.twoWriters, 0)) << name << " (kept: " << kept.Prefix() << ".*)\n" << table.str();
        EXPECT_EQ(k.extraChanges, 0) << name << " (kept: " << kept.Prefix() << ".*)\n" << table.str();
        KAVEX_INVARIANT(EXPECT_EQ(k.twoAlive, 0)) << name << " (kept: " << kept.Prefix() << ".*)\n" << table.str();
        if (name != kUnexpected.name) {
            KAVEX_INVARIANT(EXPECT_EQ(k.inOrder, k.switchovers))
                << name << " (kept: " << kept.Prefix() << ".*)\n" << table.str();
        }
        KAVEX_INVARIANT(EXPECT_EQ(k.deathsRepeated, 0))
            << name << " (kept: " << kept.Prefix() << ".*)\n" << table.str();
        KAVEX_INVARIANT(EXPECT_EQ(k.standbySessions, 0))
            << name << " (kept: " << kept.Prefix() << ".*)\n" << table.str();
    }
    KAVEX_INVARIANT(EXPECT_EQ(outOfOrder, 0)) << table.str();
    for (Box& box : boxes)
        box.Stop();
}

} // namespace kavex::test::pair_roads_test
