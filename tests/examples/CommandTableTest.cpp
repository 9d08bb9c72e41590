// One table of commands, generated from one list: every output kind of a
// Modbus TCP device (libmodbus as the device) x every road that commands it
// (a 104 control centre on lib60870-C, the operator's page through curl) x
// every case (execute, select then execute, execute without select, cancel,
// a value of the wrong type or range, a device that refuses, answers twice,
// answers late or is silent) -> what reaches the device (the write frames
// libmodbus received) and what the commander gets (the centre's
// confirmations, the page's HTTP answer and the confirmation it shows).
//
// A road is a column: it says how it sends a step and how its answer reads.
// A new road adds a Road and one expected answer per row, not a test file.
// The rule per column is docs/commands.md's.
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "CentrePlant.h"
#include "ExamplePlant.h"
#include "IecPeers.h"
#include "LibmodbusSlave.h"
#include "PlantChecks.h"
#include "RoadTables.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace kavex::test::examples::command_table_test {
namespace {

using kavex::test::modbus::LibmodbusSlave;

// The outputs of the device, in the plant's order (a kind's database index
// is its place among the outputs of its kind).
struct Output {
    const char* name;
    bool digital;
    int address;       // towards the centre and on the page
    uint16_t element;  // coil or holding register at the device, 0-based
    int type;          // the centre's command type
    const char* keys;  // the object's plant keys
};

const Output kOutputs[] = {
    {"single", true, 301, 0, C_SC_NA_1, "kind = \"do\"\nmaster-address = 1\n"},
    {"single, select", true, 302, 1, C_SC_NA_1, "kind = \"do\"\nmaster-address = 2\nselect = true\n"},
    {"normalised", false, 401, 100, C_SE_NA_1,
     "kind = \"ao\"\nmaster-address = 40101\nformat = \"uint16\"\nslave-type = \"normalised\"\nscale = [0.0, 1000.0]\n"},
    {"normalised, select", false, 402, 101, C_SE_NA_1,
     "kind = \"ao\"\nmaster-address = 40102\nformat = \"uint16\"\nslave-type = \"normalised\"\n"
     "scale = [0.0, 1000.0]\nselect = true\n"},
    {"scaled", false, 403, 102, C_SE_NB_1,
     "kind = \"ao\"\nmaster-address = 40103\nformat = \"int16\"\nslave-type = \"scaled\"\n"},
    {"float through raw", false, 404, 103, C_SE_NC_1,
     "kind = \"ao\"\nmaster-address = 40104\nformat = \"uint16\"\nslave-type = \"float\"\nraw = [0.0, 100.0]\n"
     "scale = [0.0, 1000.0]\n"},
};
enum OutputName { Single, SingleSelect, Normalised, NormalisedSelect, Scaled, FloatRaw };

// After a case that must write nothing, the centre writes this set-point:
// once the device has it, nothing of the case is on its way any more.
constexpr int kMarkerAddress = 499;
constexpr uint16_t kMarkerElement = 199;

enum class Step { Select, Execute, Cancel };
enum class Device { Answers, Refuses, Twice, Late, Silent };

// One cell: what reaches the device (the value written; -1 nothing) and
// what the commander gets ("-": the road cannot say this command).
struct Cell {
    int written;
    std::string commander;
};

// One row: an output, the steps a commander takes with one value, how the
// device behaves, and per road its cell.
struct Row {
    const char* what;
    OutputName output;
    std::vector<Step> steps;
    double value;              // the centre's value (a digital output: 1 on, 0 off)
    const char* pageValue;     // what the page sends ("": the value as the page writes it)
    int centreType;            // the centre's command type (0: the output's)
    Device device;
    std::map<std::string, Cell> cells;
};

using S = Step;
const Row kRows[] = {
    {"execute", Single, {S::Execute}, 1, "", 0, Device::Answers,
     {{"104", {1, "7+ 10+"}}, {"page", {1, "200 exec done OK"}}}},
    {"select then execute", SingleSelect, {S::Select, S::Execute}, 1, "", 0, Device::Answers,
     {{"104", {1, "7+ 7+ 10+"}}, {"page", {1, "200 select OK, 200 exec done OK"}}}},
    // The page adds its own rule; a centre's direct execute keeps the
    // device side's (an execute without select is selected first).
    {"execute without select", SingleSelect, {S::Execute}, 1, "", 0, Device::Answers,
     {{"104", {1, "7+ 10+"}}, {"page", {-1, "409"}}}},
    {"select then cancel", SingleSelect, {S::Select, S::Cancel}, 0, "", 0, Device::Answers,
     {{"104", {-1, "7+ 9+"}}, {"page", {-1, "200 select OK, 200"}}}},
    // The same magnitude on every road: half of 0 ... 1000 is 500.
    {"execute", Normalised, {S::Execute}, 0.5, "", 0, Device::Answers,
     {{"104", {500, "7+ 10+"}}, {"page", {500, "200 exec done OK"}}}},
    {"select then execute", NormalisedSelect, {S::Select, S::Execute}, 0.25, "", 0, Device::Answers,
     {{"104", {250, "7+ 7+ 10+"}}, {"page", {250, "200 select OK, 200 exec done OK"}}}},
    {"execute without select", NormalisedSelect, {S::Execute}, 0.75, "", 0, Device::Answers,
     {{"104", {750, "7+ 10+"}}, {"page", {-1, "409"}}}},
    {"beyond the range", Normalised, {S::Execute}, 1.5, "", 0, Device::Answers,
     {{"104", {-1, "-"}}, {"page", {-1, "400"}}}},
    {"wrong type", Normalised, {S::Execute}, 0.5, "on", C_SE_NC_1, Device::Answers,
     {{"104", {-1, "44-"}}, {"page", {-1, "400"}}}},
    {"execute", Scaled, {S::Execute}, -1234, "", 0, Device::Answers,
     {{"104", {0xFB2E, "7+ 10+"}}, {"page", {0xFB2E, "200 exec done OK"}}}},
    {"a fraction", Scaled, {S::Execute}, 12.5, "", 0, Device::Answers,
     {{"104", {-1, "-"}}, {"page", {-1, "400"}}}},
    // 12.5 of the raw 0 ... 100 is 125 of the register's 0 ... 1000.
    {"execute", FloatRaw, {S::Execute}, 12.5, "", 0, Device::Answers,
     {{"104", {125, "7+ 10+"}}, {"page", {125, "200 exec done OK"}}}},
    {"beyond the raw range", FloatRaw, {S::Execute}, 150, "", 0, Device::Answers,
     {{"104", {-1, "7-"}}, {"page", {-1, "400"}}}},
    {"a refusing device", Normalised, {S::Execute}, 0.5, "", 0, Device::Refuses,
     {{"104", {500, "7+ 10-"}}, {"page", {500, "200 exec done NACK"}}}},
    {"a device answering twice", Normalised, {S::Execute}, 0.5, "", 0, Device::Twice,
     {{"104", {500, "7+ 10+"}}, {"page", {500, "200 exec done OK"}}}},
    {"a device answering late", Normalised, {S::Execute}, 0.5, "", 0, Device::Late,
     {{"104", {500, "7+ 10-"}}, {"page", {500, "200 exec done NACK"}}}},
    {"a silent device", Normalised, {S::Execute}, 0.5, "", 0, Device::Silent,
     {{"104", {500, "7+ 10-"}}, {"page", {500, "200 exec done NACK"}}}},
};

std::string Plant()
{
    std::string objects = DeviceObject(11, "kind = \"di\"\nmaster-address = 10\n");
    for (const Output& o : kOutputs)
        objects += DeviceObject(o.address, o.keys);
    objects += DeviceObject(kMarkerAddress,
                            "kind = \"ao\"\nmaster-address = 40200\nformat = \"int16\"\nslave-type = \"scaled\"\n");
    return RoadTablePlant("polling-timeout = \"500 ms\"\ndelay = \"20 ms\"\nremove-count = 100\n", objects);
}

// The write requests to one element among the frames (Modbus TCP: MBAP
// header, then the PDU): each written value, a coil as 1 or 0.
std::vector<int> Writes(const std::vector<LibmodbusSlave::Frame>& frames, std::size_t from, uint16_t element)
{
    std::vector<int> values;
    for (std::size_t i = from; i < frames.size(); ++i) {
        const auto& f = frames[i];
        if (f.size() < 12 || (f[7] != 5 && f[7] != 6) || ((f[8] << 8) | f[9]) != element)
            continue;
        const int value = (f[10] << 8) | f[11];
        values.push_back(f[7] == 5 ? (value == 0xFF00 ? 1 : 0) : value);
    }
    return values;
}

// A road that commands: sends a row's steps; reads what its commander got.
class Road {
public:
    virtual ~Road() = default;
    virtual std::string Name() const = 0;
    // Whether the road can say the row's command at all.
    virtual bool Says(const Row& row) const = 0;
    virtual void Begin(const Output& output) = 0;
    virtual void Send(const Output& output, const Row& row, Step step) = 0;
    // What the commander got for the row since Begin.
    virtual std::string Answers(const Output& output) = 0;
};

// The 104 control centre (lib60870-C): the command's confirmations, each
// as its cause and P/N ("7+", "10-", "44-").
class CentreRoad : public Road {
public:
    explicit CentreRoad(Centre104& centre) : m_centre(centre) {}
    std::string Name() const override { return "104"; }
    bool Says(const Row& row) const override
    {
        const Output& o = kOutputs[row.output];
        const int type = row.centreType ? row.centreType : o.type;
        // An NVA says -1 ... +1, an SVA whole numbers.
        return !(type == C_SE_NA_1 && (row.value < -1 || row.value > 1)) &&
               !(type == C_SE_NB_1 && row.value != static_cast<int>(row.value));
    }
    void Begin(const Output&) override
    {
        m_from = m_centre.image.With([&] { return m_centre.image.answers.size(); });
    }
    void Send(const Output& o, const Row& row, Step step) override
    {
        const bool select = step != Step::Execute;
        const int type = row.centreType ? row.centreType : o.type;
        InformationObject io = nullptr;
        switch (type) {
        case C_SC_NA_1:
            io = reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, o.address, row.value != 0, select, 0));
            break;
        case C_SE_NA_1:
            io = reinterpret_cast<InformationObject>(
                SetpointCommandNormalized_create(nullptr, o.address, static_cast<float>(row.value), select, 0));
            break;
        case C_SE_NB_1:
            io = reinterpret_cast<InformationObject>(
                SetpointCommandScaled_create(nullptr, o.address, static_cast<int>(row.value), select, 0));
            break;
        default:
            io = reinterpret_cast<InformationObject>(
                SetpointCommandShort_create(nullptr, o.address, static_cast<float>(row.value), select, 0));
            break;
        }
        const std::size_t before = m_centre.image.With([&] { return m_centre.image.answers.size(); });
        if (step == Step::Cancel)
            m_centre.Deactivate(io);
        else
            m_centre.Command(io);
        // The next step waits for this one's first answer.
        m_centre.image.Wait([&] { return m_centre.image.answers.size() > before; }, 5000);
    }
    std::string Answers(const Output& o) override
    {
        return m_centre.image.With([&] {
            std::string out;
            for (std::size_t i = m_from; i < m_centre.image.answers.size(); ++i) {
                const Confirmation& c = m_centre.image.answers[i];
                if (c.ioa == o.address)
                    out += (out.empty() ? "" : " ") + std::to_string(c.cot) + (c.negative ? "-" : "+");
            }
            return out;
        });
    }

private:
    Centre104& m_centre;
    std::size_t m_from = 0;
};

// The operator's page (curl, one session): each step's HTTP status and,
// for a command the page took, the confirmation the page then shows.
class PageRoad : public Road {
public:
    PageRoad(uint16_t port, const std::string& directory) : m_browser(port, directory + "/jar") {}
    std::string Name() const override { return "page"; }
    bool Says(const Row&) const override { return true; }
    void Begin(const Output&) override { m_steps.clear(); }
    void Send(const Output& o, const Row& row, Step step) override
    {
        const std::string token = Token();
        std::string value = row.pageValue;
        if (value.empty()) {
            std::ostringstream text;
            text << row.value;
            value = o.digital ? (row.value != 0 ? "on" : "off") : text.str();
        }
        const char* action = step == Step::Select ? "select" : step == Step::Execute ? "execute" : "cancel";
        const std::string body = "addressUp=" + std::to_string(o.address) + "&value=" + value + "&action=" + action +
                                 "&token=" + token + "&type=" + (o.digital ? "DO" : "AO") +
                                 "&id=" + std::to_string(Index(o));
        const std::string status = Curl("--data '" + body + "' -o /dev/null -w '%{http_code}'", "/");
        m_steps.push_back({status, step});
    }
    std::string Answers(const Output& o) override
    {
        std::string out;
        for (std::size_t i = 0; i < m_steps.size(); ++i) {
            out += (i ? ", " : "") + m_steps[i].first;
            if (m_steps[i].first == "200" && m_steps[i].second != Step::Cancel)
                out += " " + Confirmation(o, m_steps[i].second == Step::Select && i + 1 < m_steps.size());
        }
        return out;
    }

private:
    // The output's database index: its place among the outputs of its kind.
    static int Index(const Output& o)
    {
        int index = 0;
        for (const Output& other : kOutputs) {
            if (&other == &o)
                return index;
            index += other.digital == o.digital ? 1 : 0;
        }
        return -1;
    }
    std::string Curl(const std::string& arguments, const std::string& target)
    {
        return m_browser.Curl(arguments, target);
    }
    std::string Token()
    {
        std::smatch match;
        const std::string text = Curl("", "/qv7token.xml");
        return std::regex_search(text, match, std::regex("<qv7token>([0-9A-F]{8})<")) ? match[1].str() : "";
    }
    // The confirmation the page shows of the output's last command ("" none):
    // a select's as it was when the execute followed, else the final one.
    std::string Confirmation(const Output& o, bool selectOfLater)
    {
        if (selectOfLater)
            return m_selectConfirmation;
        std::string last;
        WaitUntil(
            [&] {
                last = Shown(o);
                return last.find("done") != std::string::npos || last.find("NACK") != std::string::npos ||
                       (m_steps.back().second == Step::Select && last == "select OK");
            },
            5000);
        return last;
    }

public:
    std::string Shown(const Output& o)
    {
        const std::string states = m_browser.States();
        std::smatch match;
        const std::regex element(std::string("<object type=\"") + (o.digital ? "DO" : "AO") + "\" addressUp=\"" +
                                 std::to_string(o.address) + "\"[^>]*confirmation=\"([^\"]*)\"");
        return std::regex_search(states, match, element) ? match[1].str() : "";
    }
    // Kept by the table after a select step, before the next step.
    std::string m_selectConfirmation;

private:
    PageBrowser m_browser;
    std::vector<std::pair<std::string, Step>> m_steps;
};

class CommandTable : public CentrePlant {};

} // namespace

TEST_F(CommandTable, EveryOutputEveryRoadEveryCase)
{
    std::unique_ptr<LibmodbusSlave> device = LibmodbusSlave::Tcp(1);
    const uint16_t web = ListenPort();
    ServeCentre(Plant(), {{"device", device->Port()}, {"web", web}});
    EXPECT_TRUE(WaitUntil([&] { return device->RequestCount() > 0; }, 10000)) << gateway->Out();

    CentreRoad centreRoad(*centre);
    PageRoad pageRoad(web, tmp.Path());
    std::vector<Road*> roads = {&centreRoad, &pageRoad};
    int marker = 1;
    // The marker set-point through the centre, until the device has it.
    auto settle = [&] {
        ++marker;
        centre->Command(reinterpret_cast<InformationObject>(
            SetpointCommandScaled_create(nullptr, kMarkerAddress, marker, false, 0)));
        return WaitUntil([&] { return device->HoldingRegister(kMarkerElement) == marker; }, 10000);
    };
    ASSERT_TRUE(settle()) << gateway->Out();

    std::ostringstream table;
    std::string mismatches;
    for (const Row& row : kRows) {
        const Output& o = kOutputs[row.output];
        for (Road* road : roads) {
            const auto found = row.cells.find(road->Name());
            ASSERT_NE(found, row.cells.end()) << row.what << ": no cell for road " << road->Name();
            const Cell& cell = found->second;
            if (!road->Says(row)) {
                EXPECT_EQ(cell.commander, "-") << o.name << ", " << row.what << ", " << road->Name();
                continue;
            }
            const uint8_t function = o.digital ? 5 : 6;
            device->Lift();
            switch (row.device) {
            case Device::Answers: break;
            case Device::Refuses: device->AlwaysFail(function, o.element, 4); break;
            case Device::Twice: device->Misbehave(LibmodbusSlave::Misbehaviour::Twice, function, o.element); break;
            case Device::Late: device->Misbehave(LibmodbusSlave::Misbehaviour::Late, function, o.element); break;
            case Device::Silent: device->SetSilent(true); break;
            }
            const std::size_t from = device->Requests().size();
            road->Begin(o);
            for (std::size_t i = 0; i < row.steps.size(); ++i) {
                road->Send(o, row, row.steps[i]);
                if (row.steps[i] == Step::Select && road == &pageRoad) {
                    WaitUntil([&] { return pageRoad.Shown(o).find("select") != std::string::npos; }, 5000);
                    pageRoad.m_selectConfirmation = pageRoad.Shown(o);
                }
            }
            // The device keeps its behaviour until the write it must get has
            // come (and, silent, until the command's answer is due).
            if (cell.written >= 0)
                WaitUntil([&] { return !Writes(device->Requests(), from, o.element).empty(); }, 5000);
            if (row.device == Device::Silent)
                WaitUntil([&] { return road->Answers(o).find("NACK") != std::string::npos ||
                                       road->Answers(o).find("10-") != std::string::npos; },
                          5000);
            device->SetSilent(false);
            device->Lift();
            EXPECT_TRUE(settle()) << "marker after " << o.name << ", " << row.what << ", " << road->Name();
            // What the commander got: its final answer (waited for, as a
            // termination may follow the marker's own).
            std::string got;
            WaitUntil([&] { return (got = road->Answers(o)) == cell.commander; }, 3000);
            const std::vector<int> writes = Writes(device->Requests(), from, o.element);
            std::string written = writes.empty() ? "nothing" : "";
            for (int w : writes)
                written += (written.empty() ? "" : " ") + std::to_string(w);
            const std::string wanted = cell.written < 0 ? "nothing" : std::to_string(cell.written);
            table << o.name << " | " << row.what << " | " << road->Name() << " | device: " << written
                  << " | commander: " << got << "\n";
            if (got != cell.commander || written != wanted)
                mismatches += std::string(o.name) + ", " + row.what + ", " + road->Name() + ": device " + written +
                              " (want " + wanted + "), commander \"" + got + "\" (want \"" + cell.commander +
                              "\")\n";
        }
    }
    EXPECT_EQ(mismatches, "") << table.str() << gateway->Out();
    std::cout << table.str();
    Stop({"Exception: 4", "not topical", "Set-point", "Negative confirmation", "Response dropped", "Timeout"});
}

} // namespace kavex::test::examples::command_table_test
