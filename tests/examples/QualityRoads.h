#pragma once
// The table of quality: rows are a master's inputs under one fault each,
// columns the roads that show them. A road is a class that says how it reads
// an input's quality (Shows) and what its rule makes of the field's quality
// (Rule); a master is a class (in the table's test) that gives its plant,
// its inputs and its steps, each a fault made at the device and the field
// quality it stands for. A new road adds a class here, a new master a class
// there: the table is generated from them, never written out by hand.
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CentrePlant.h"
#include "IecPeers.h"
#include "OutsidePeers.h"
#include "RoadTables.h"
#include "SerialBus.h"
#include "Wait.h"

namespace kavex::test::examples::quality {

// An input of a master: its kind ("di", "dpi", "ai", "counter") and its
// address towards the centres and on the page.
struct Input {
    std::string kind;
    int address;
};

// The quality of an input's field: invalid (the device refuses the value or
// flags it) and not topical (its device is silent, away, or never read).
struct Field {
    bool invalid = false;
    bool notTopical = false;
};
constexpr Field kGood{false, false};
constexpr Field kInvalid{true, false};
constexpr Field kNotTopical{false, true};
constexpr Field kNeverRead{true, true};

// "good", "IV", "NT" or "IV NT".
inline std::string Cell(bool invalid, bool notTopical)
{
    if (!invalid && !notTopical)
        return "good";
    return invalid && notTopical ? "IV NT" : invalid ? "IV" : "NT";
}

class Road {
public:
    virtual ~Road() = default;
    virtual std::string Name() const = 0;
    // A step begins: its fault has just been made, standing for fields.
    virtual void NewStep(const std::vector<Field>& /*fields*/) {}
    // What the road shows now of the inputs (a cell each, or cells of its own).
    virtual std::vector<std::string> Shows(const std::vector<Input>& inputs) = 0;
    // What the road's rule makes of the inputs' field quality.
    virtual std::vector<std::string> Rule(const std::vector<Input>& inputs, const std::vector<Field>& fields) const = 0;
};

// An IEC 60870-5 control centre (104 or 101, on lib60870-C): its image of
// each object, as its station interrogations (at the step's start, then
// once a second, as a centre interrogates now and then, never without
// pause) and the spontaneous changes between them give it. IV (0x80) and NT (0x40) of
// a point's or measurand's quality descriptor; an integrated total's
// sequence octet has IV and no NT: IV carries either fault.
template <class Centre>
class IecCentreRoad : public Road {
public:
    IecCentreRoad(std::string name, Centre& centre) : m_name(std::move(name)), m_centre(centre) {}
    std::string Name() const override { return m_name; }
    void NewStep(const std::vector<Field>&) override { m_interrogate = true; }
    std::vector<std::string> Shows(const std::vector<Input>& inputs) override
    {
        const auto now = std::chrono::steady_clock::now();
        if (m_interrogate || now - m_interrogated > std::chrono::seconds(1)) {
            const int done = m_centre.image.With([&] { return m_centre.image.interrogationsDone; });
            m_centre.Interrogate();
            m_interrogate = !m_centre.image.Wait([&] { return m_centre.image.interrogationsDone > done; }, 10000);
            m_interrogated = now;
        }
        return m_centre.image.With([&] {
            std::vector<std::string> out;
            for (const Input& in : inputs) {
                const auto p = m_centre.image.last.find(in.address);
                if (p == m_centre.image.last.end()) {
                    // Not in the image yet (an interrogation refused while
                    // the gateway starts): asked again.
                    m_interrogate = true;
                    out.push_back("missing");
                    continue;
                }
                const bool counter = p->second.type == M_IT_NA_1 || p->second.type == M_IT_TB_1;
                const int bits = counter ? p->second.status : p->second.quality;
                out.push_back(Cell((bits & 0x80) != 0, !counter && (bits & 0x40) != 0));
            }
            return out;
        });
    }
    std::vector<std::string> Rule(const std::vector<Input>& inputs, const std::vector<Field>& fields) const override
    {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < inputs.size(); ++i)
            out.push_back(inputs[i].kind == "counter" ? Cell(fields[i].invalid || fields[i].notTopical, false)
                                                      : Cell(fields[i].invalid, fields[i].notTopical));
        return out;
    }

private:
    std::string m_name;
    Centre& m_centre;
    bool m_interrogate = true;
    std::chrono::steady_clock::time_point m_interrogated;
};

// The operator's page (curl, one session): each object's isInvalid and
// isNotTopical, both as the field has them.
class PageRoad : public Road {
public:
    explicit PageRoad(const PageBrowser& browser) : m_browser(browser) {}
    std::string Name() const override { return "page"; }
    std::vector<std::string> Shows(const std::vector<Input>& inputs) override
    {
        const std::string states = m_browser.States();
        std::vector<std::string> out;
        for (const Input& in : inputs) {
            const char* type = in.kind == "ai" ? "AI" : in.kind == "counter" ? "CN" : "DI";
            std::smatch match;
            const std::regex element(std::string("<object type=\"") + type + "\" addressUp=\"" +
                                     std::to_string(in.address) +
                                     "\" isInvalid=\"(true|false)\" isNotTopical=\"(true|false)\"");
            out.push_back(std::regex_search(states, match, element) ? Cell(match[1] == "true", match[2] == "true")
                                                                   : "missing");
        }
        return out;
    }
    std::vector<std::string> Rule(const std::vector<Input>&, const std::vector<Field>& fields) const override
    {
        std::vector<std::string> out;
        for (const Field& f : fields)
            out.push_back(Cell(f.invalid, f.notTopical));
        return out;
    }

private:
    PageBrowser m_browser;
};

// /metrics (curl, with the login): the gauges of inputs invalid and not
// topical count what the field has (the plant holds only the row's inputs).
class MetricsRoad : public Road {
public:
    explicit MetricsRoad(const PageBrowser& browser) : m_browser(browser) {}
    std::string Name() const override { return "metrics"; }
    std::vector<std::string> Shows(const std::vector<Input>&) override
    {
        const std::string metrics = m_browser.Curl("", "/metrics");
        return {Gauge(metrics, "kavexgw_objects_invalid") + " IV, " + Gauge(metrics, "kavexgw_objects_not_topical") +
                " NT"};
    }
    std::vector<std::string> Rule(const std::vector<Input>&, const std::vector<Field>& fields) const override
    {
        int invalid = 0, notTopical = 0;
        for (const Field& f : fields) {
            invalid += f.invalid ? 1 : 0;
            notTopical += f.notTopical ? 1 : 0;
        }
        return {std::to_string(invalid) + " IV, " + std::to_string(notTopical) + " NT"};
    }

private:
    static std::string Gauge(const std::string& metrics, const std::string& name)
    {
        std::smatch match;
        return std::regex_search(metrics, match, std::regex("\n" + name + " ([0-9]+)")) ? match[1].str() : "?";
    }
    PageBrowser m_browser;
};

// The Sparkplug metric of an input: its kind and address ("ai 101").
inline std::string MetricName(const Input& in)
{
    return in.kind + " " + std::to_string(in.address);
}

// A Sparkplug host behind Debian's mosquitto (mosquitto_sub captures what
// the edge node publishes, protoc --decode reads it): each metric as a host
// keeps it from the node's births, data and deaths. A cell is "null" while
// the host has no value of the metric (its device not born yet, or born
// with is_null), "NT" while its device is dead (after DDEATH a host takes
// every metric of it as stale) or its Quality property is STALE (500), "IV"
// for BAD (0) and "good" for GOOD (192, or no Quality property).
// A device born in a step where a metric of it is not topical was born
// without an answer (a flapping device): its cells say so until the next
// step. A device that died is shown dead only once its master has polled
// it again in vain (TriedAgain), so a birth at that retry is seen.
class SparkplugRoad : public Road {
public:
    // log: the gateway's log so far; metrics: its /metrics.
    SparkplugRoad(const std::string& directory, uint16_t brokerPort, std::function<std::string()> log,
                  std::function<std::string()> metrics)
        : m_directory(MakeDirectory(directory)), m_capture(m_directory, brokerPort, "spBv1.0/#"), m_log(std::move(log)),
          m_metricsText(std::move(metrics))
    {
    }
    std::string Name() const override { return "sparkplug"; }
    void NewStep(const std::vector<Field>& fields) override
    {
        m_fields = fields;
        m_logAtStep = m_log().size();
        for (auto& [name, device] : m_devices)
            device.flapped = false;
    }
    std::vector<std::string> Shows(const std::vector<Input>& inputs) override
    {
        Update(inputs);
        std::vector<std::string> out;
        for (const Input& in : inputs) {
            const auto metric = m_metrics.find(MetricName(in));
            if (metric == m_metrics.end()) {
                out.push_back("null");
                continue;
            }
            const Device& device = m_devices[metric->second.device];
            if (device.flapped)
                out.push_back("born while silent");
            else if (device.dead)
                out.push_back(TriedAgain(device) ? "NT" : "dead, not tried again yet");
            else if (!device.born || metric->second.null)
                out.push_back("null");
            else if (metric->second.quality == 192)
                out.push_back("good");
            else if (metric->second.quality == 0)
                out.push_back("IV");
            else if (metric->second.quality == 500)
                out.push_back("NT");
            else
                out.push_back("quality " + std::to_string(metric->second.quality));
        }
        return out;
    }
    std::vector<std::string> Rule(const std::vector<Input>&, const std::vector<Field>& fields) const override
    {
        std::vector<std::string> out;
        for (const Field& f : fields)
            out.push_back(f.invalid && f.notTopical ? "null" : f.invalid ? "IV" : f.notTopical ? "NT" : "good");
        return out;
    }

private:
    struct Metric {
        std::string device;
        bool null = true;
        int quality = 0;
    };
    struct Device {
        bool born = false;
        bool dead = false;
        bool flapped = false;
        double timeoutsAtDeath = 0;
        std::map<uint64_t, std::string> aliases;
    };
    static std::string MakeDirectory(const std::string& directory)
    {
        std::filesystem::create_directories(directory);
        return directory;
    }
    // The master has tried the dead device again and it failed again: the
    // timeouts of /metrics grew since the death. A device whose connection
    // is refused (the master's "Failed to connect" in the step) is not
    // polled until it connects: nothing to wait for.
    bool TriedAgain(const Device& device) const
    {
        const std::string log = m_log();
        return log.find("Failed to connect", std::min(m_logAtStep, log.size())) != std::string::npos ||
               Timeouts() > device.timeoutsAtDeath;
    }
    double Timeouts() const
    {
        const std::string metrics = m_metricsText();
        double sum = 0;
        const std::regex sample("\nkavexgw_channel_timeouts_total\\{[^}]*\\} ([0-9.e+]+)");
        for (auto it = std::sregex_iterator(metrics.begin(), metrics.end(), sample); it != std::sregex_iterator(); ++it)
            sum += std::stod((*it)[1].str());
        return sum;
    }
    // The messages captured since the last look, as a host takes them.
    void Update(const std::vector<Input>& inputs)
    {
        const std::vector<sparkplug::Captured> all = m_capture.Messages();
        if (all.size() <= m_seen)
            return;
        const std::vector<sparkplug::Captured> fresh(all.begin() + static_cast<std::ptrdiff_t>(m_seen), all.end());
        m_seen = all.size();
        const std::vector<sparkplug::TextNode> payloads = sparkplug::DecodeWithProtoc(fresh, m_directory);
        std::map<std::string, bool> notTopical;
        for (std::size_t i = 0; i < inputs.size() && i < m_fields.size(); ++i)
            notTopical[MetricName(inputs[i])] = m_fields[i].notTopical;
        for (std::size_t i = 0; i < fresh.size() && i < payloads.size(); ++i) {
            // spBv1.0/group/TYPE/node[/device]
            std::vector<std::string> parts;
            std::istringstream topic(fresh[i].topic);
            for (std::string part; std::getline(topic, part, '/');)
                parts.push_back(part);
            if (parts.size() < 4)
                continue;
            const std::string& type = parts[2];
            if (type == "NBIRTH") {
                for (auto& [name, device] : m_devices)
                    device = Device{};
                continue;
            }
            if (parts.size() < 5)
                continue;
            Device& device = m_devices[parts[4]];
            if (type == "DDEATH") {
                device.born = false;
                device.dead = true;
                device.timeoutsAtDeath = Timeouts();
                continue;
            }
            if (type != "DBIRTH" && type != "DDATA")
                continue;
            if (type == "DBIRTH") {
                device.born = true;
                device.dead = false;
                device.aliases.clear();
            }
            for (const sparkplug::TextNode* m : payloads[i].All("metrics")) {
                std::string name;
                if (m->Has("name")) {
                    name = m->Text("name");
                    if (m->Has("alias"))
                        device.aliases[m->Number("alias")] = name;
                } else if (m->Has("alias")) {
                    const auto alias = device.aliases.find(m->Number("alias"));
                    if (alias != device.aliases.end())
                        name = alias->second;
                }
                if (name.empty())
                    continue;
                Metric& metric = m_metrics[name];
                metric.device = parts[4];
                metric.null = m->Text("is_null") == "true";
                metric.quality = sparkplug::QualityOf(*m);
                // The gateway's own objects (formula results) make a
                // device of no field device, born with the node.
                if (type == "DBIRTH" && notTopical[name] && parts[4] != "Gateway")
                    device.flapped = true;
            }
        }
    }

    std::string m_directory;
    sparkplug::Capture m_capture;
    std::function<std::string()> m_log;
    std::function<std::string()> m_metricsText;
    std::size_t m_seen = 0;
    std::vector<Field> m_fields;
    std::size_t m_logAtStep = 0;
    std::map<std::string, Device> m_devices;
    std::map<std::string, Metric> m_metrics;
};

// One step of a master's row: a fault made at the device (apply) and the
// field quality of each input it stands for.
struct Step {
    std::string what;
    std::vector<Field> fields;
    std::function<void()> apply;
};

// The steps' table over the roads: each step applied, then every road asked
// until it shows what its rule makes of the step's fields (a fault shows
// once the master has marked it) or timeoutMs is up. The table's text goes
// to table; the cells that differ are answered, one line each.
inline std::string RunTable(const std::vector<Input>& inputs, const std::vector<Step>& steps,
                            const std::vector<Road*>& roads, std::string& table, int timeoutMs = 15000)
{
    auto joined = [](const std::vector<std::string>& cells) {
        std::string out;
        for (const std::string& c : cells)
            out += (out.empty() ? "" : ", ") + c;
        return out;
    };
    std::string mismatches;
    std::ostringstream text;
    for (const Step& step : steps) {
        if (step.apply)
            step.apply();
        for (Road* road : roads)
            road->NewStep(step.fields);
        for (Road* road : roads) {
            const std::vector<std::string> wanted = road->Rule(inputs, step.fields);
            // Asked again every 50 ms (each ask is a curl or a centre's
            // look at its image).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            std::vector<std::string> shown = road->Shows(inputs);
            while (shown != wanted && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                shown = road->Shows(inputs);
            }
            text << step.what << " | " << road->Name() << " | " << joined(shown) << "\n";
            if (shown != wanted)
                mismatches += step.what + ", " + road->Name() + ": " + joined(shown) + " (want " + joined(wanted) + ")\n";
        }
        // The later steps start from this one's state: the table ends at
        // the first step that does not hold.
        if (!mismatches.empty())
            break;
    }
    table = text.str();
    return mismatches;
}

// The same field for every input.
inline std::vector<Field> All(const std::vector<Input>& inputs, Field field)
{
    return std::vector<Field>(inputs.size(), field);
}
// Good but the input at index, which has field.
inline std::vector<Field> Only(const std::vector<Input>& inputs, std::size_t index, Field field)
{
    std::vector<Field> fields(inputs.size(), kGood);
    fields.at(index) = field;
    return fields;
}

// The plant's roads: a 104 slave port ("scada", CentrePlant's), a 101 slave
// on serial line 8 ("scada101", link address 1, common address 1 in two
// octets, object addresses in three), the page's web server ("web",
// login operator / s3cret) and a Sparkplug edge node (Quality/gw-q) on the
// broker brokerUrl, then the master's ports and devices.
inline std::string RoadsPlant(const std::string& general, const std::string& masters, const std::string& brokerUrl)
{
    return PlantHead(GatewayAndInitialisation() + general) + ScadaPort() + R"(
[[port]]
name = "scada101"
type = "serial"
line = 8
baud = 9600
parity = "even"
data-bits = 8
stop-bits = 1
protocol = "iec101"
role = "slave"
balanced = false
link-address = 1
asdu-address = 1
asdu-address-length = 2
object-address-length = 3

[[port]]
name = "web"
type = "tcp-server"
tcp-port = 80
protocol = "web-server"
role = "slave"
web-user = "operator"
web-password-ha1 = "ed8e8cfce0fc3360a3d1d80588534fb9"

[[port]]
name = "broker"
type = "mqtt"
protocol = "sparkplug"
role = "slave"
mqtt-brokers = [")" + brokerUrl + R"("]
sparkplug-group = "Quality"
sparkplug-edge-node = "gw-q"
)" + masters;
}

// A plant with every road: the 104 centre (CentrePlant's), a 101 centre
// (lib60870-C's unbalanced master on serial line 8), the page, /metrics and
// a Sparkplug host on Debian's mosquitto.
class QualityPlant : public CentrePlant {
protected:
    // Builds and starts the plant of the master given (ports and devices),
    // with its TCP ports and serial lines, and connects the centres.
    void ServeRoads(const std::string& general, const std::string& masters, std::map<std::string, uint16_t> tcpPorts,
                    std::map<int, std::string> serialLines)
    {
        const uint16_t web = ListenPort();
        tcpPorts["web"] = web;
        serialLines[8] = centreLine.GatewayDevice();
        broker = std::make_unique<sparkplug::Broker>(tmp.Path());
        const PageBrowser browser(web, tmp.Path() + "/quality-jar");
        // The host listens before the node is born.
        auto host = std::make_unique<SparkplugRoad>(
            tmp.Path() + "/host", broker->Port(), [this] { return gateway ? gateway->Out() : std::string(); },
            [browser] { return browser.Curl("", "/metrics"); });
        ServeCentre(RoadsPlant(general, masters, broker->Url()), tcpPorts, serialLines);
        // A patient centre: the table is about what it shows, not its link.
        centre101 = std::make_unique<Centre101>(centreLine.StationDevice(0), 1, 1, 1, 2000);
        ASSERT_TRUE(WaitUntil([&] { return centre101->Ready(); }, 10000)) << gateway->Out();
        m_roads.push_back(std::make_unique<IecCentreRoad<Centre104>>("104", *centre));
        m_roads.push_back(std::make_unique<IecCentreRoad<Centre101>>("101", *centre101));
        m_roads.push_back(std::make_unique<PageRoad>(browser));
        m_roads.push_back(std::make_unique<MetricsRoad>(browser));
        m_roads.push_back(std::move(host));
    }
    std::vector<Road*> Roads()
    {
        std::vector<Road*> roads;
        for (const auto& r : m_roads)
            roads.push_back(r.get());
        return roads;
    }
    // Runs the table and checks every cell; the table is printed.
    void ExpectTable(const std::vector<Input>& inputs, const std::vector<Step>& steps, int timeoutMs = 15000)
    {
        std::string table;
        const std::string mismatches = RunTable(inputs, steps, Roads(), table, timeoutMs);
        // The log first: the table and the cells that differ end the message.
        EXPECT_EQ(mismatches, "") << gateway->Out() << "\n" << table << mismatches;
        std::cout << table;
    }
    void TearDown() override
    {
        m_roads.clear();
        centre101.reset();
        CentrePlant::TearDown();
        broker.reset();
    }

    SerialBus centreLine{1};
    std::unique_ptr<Centre101> centre101;
    std::unique_ptr<sparkplug::Broker> broker;

private:
    std::vector<std::unique_ptr<Road>> m_roads;
};

} // namespace kavex::test::examples::quality
