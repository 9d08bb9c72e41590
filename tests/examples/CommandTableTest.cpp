// One table of commands, generated from one list: every output kind of a
// Modbus TCP device (libmodbus as the device: single and double coils,
// set-points normalised, scaled and float) x every road that commands it
// (a 104 control centre and a 101 control centre on lib60870-C, the
// operator's page through curl, a Sparkplug host's DCMD through Debian's
// mosquitto) x every case (execute, select then execute, execute without
// select, cancel, a value of the wrong type or range, a regulating step, a
// device that refuses, answers twice, answers late, is silent or loses its
// link) -> what reaches the device (the write frames libmodbus received)
// and what the commander gets (the centre's confirmations, the page's HTTP
// answer and the confirmation it then shows, the host's DDATA of the
// output).
//
// A road is a Road class and a column of cells; each road runs as a test of
// its own (a gateway of its own), so ctest runs the columns side by side.
// The rule per column is docs/commands.md's.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "CentrePlant.h"
#include "ExamplePlant.h"
#include "IecPeers.h"
#include "Invariant.h"
#include "LibmodbusSlave.h"
#include "OutsidePeers.h"
#include "PlantChecks.h"
#include "RoadTables.h"
#include "SerialBus.h"
#include "sparkplug/Payload.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace kavex::test::examples::command_table_test {
namespace {

using kavex::test::modbus::LibmodbusSlave;
namespace sp = kavex::test::sparkplug;

enum class Kind { Single, Double, Setpoint };

// The outputs of the device, in the plant's order (a kind's database index
// is its place among the outputs of its kind).
struct Output {
    const char* name;
    Kind kind;
    int address;       // towards the centres, on the page, and the metric "o<address>"
    uint16_t element;  // first coil or holding register at the device, 0-based
    int type;          // the centres' command type
    const char* keys;  // the object's plant keys
    bool digital() const { return kind != Kind::Setpoint; }
};

const Output kOutputs[] = {
    {"single", Kind::Single, 301, 0, C_SC_NA_1, "kind = \"do\"\nmaster-address = 1\n"},
    {"single, select", Kind::Single, 302, 1, C_SC_NA_1, "kind = \"do\"\nmaster-address = 2\nselect = true\n"},
    // Two coils each, written together (function 15): bit 0 off, bit 1 on.
    {"double", Kind::Double, 303, 2, C_DC_NA_1, "kind = \"do\"\nmaster-address = 3\ndouble = true\n"},
    {"double, select", Kind::Double, 304, 4, C_DC_NA_1,
     "kind = \"do\"\nmaster-address = 5\ndouble = true\nselect = true\n"},
    {"normalised", Kind::Setpoint, 401, 100, C_SE_NA_1,
     "kind = \"ao\"\nmaster-address = 40101\nformat = \"uint16\"\nslave-type = \"normalised\"\nscale = [0.0, 1000.0]\n"},
    {"normalised, select", Kind::Setpoint, 402, 101, C_SE_NA_1,
     "kind = \"ao\"\nmaster-address = 40102\nformat = \"uint16\"\nslave-type = \"normalised\"\n"
     "scale = [0.0, 1000.0]\nselect = true\n"},
    {"scaled", Kind::Setpoint, 403, 102, C_SE_NB_1,
     "kind = \"ao\"\nmaster-address = 40103\nformat = \"int16\"\nslave-type = \"scaled\"\n"},
    {"float through raw", Kind::Setpoint, 404, 103, C_SE_NC_1,
     "kind = \"ao\"\nmaster-address = 40104\nformat = \"uint16\"\nslave-type = \"float\"\nraw = [0.0, 100.0]\n"
     "scale = [0.0, 1000.0]\n"},
};
enum OutputName { Single, SingleSelect, Double, DoubleSelect, Normalised, NormalisedSelect, Scaled, FloatRaw };

// After each cell the centre writes this set-point: once the device has
// it, nothing of the cell is on its way any more.
constexpr int kMarkerAddress = 499;
constexpr uint16_t kMarkerElement = 199;

// LoseLink: the device's TCP connection closes on its next request, and the
// gateway connects again, before the next step. SelectUnanswered: a select
// the next step does not wait the answer of. SelectTimeOut: the centre's
// select time-out (the plant's select-timeout) passes. CentreLost: the 104
// centre's connection closes, and the centre connects again.
enum class Step { Select, Execute, Cancel, LoseLink, SelectUnanswered, SelectTimeOut, CentreLost };
// Drops: the device closes its connection on the write instead of answering.
// Busy: the device is silent, and the commander's steps go right after the
// gateway's next request to it, so the device side reads no command of the
// row until every step has come (a request waits the device's answer time).
enum class Device { Answers, Refuses, Twice, Late, Silent, Drops, Busy };

// How long the gateway waits for the device's answer to a request
// (polling-timeout): a silent device's command ends negatively after it.
constexpr int kDeviceAnswerMs = 500;
// The same on the 104 centre's road, whose own row loses the centre's
// connection while a silent device has its command: the wait outlasts by
// far what a loaded machine takes between the centre's confirmation and its
// close. At 500 ms a two-core run once saw the close 513 ms after the
// confirmation, and the command's negative termination (the device never
// answered) reached the centre before the close, as it should at that time.
constexpr int kDeviceAnswerWithCentreLostMs = 2000;

// The centres' select time-out in the plant (select-timeout), in seconds.
constexpr int kSelectTimeoutSeconds = 5;

// One cell: what reaches the device (each value written; -1 nothing) and
// what the commander gets ("-": the road cannot say this command).
struct Cell {
    int written;
    std::string commander;
};

// The columns: the IEC 60870-5-101 and -104 controlled stations keep one
// rule (the protocol's), proved by a centre on each; a row may give the 101
// or the 104 centre a cell of its own ("101", "104": a case only one of
// the links has, a connection lost).
const char* const kIec = "iec";

// One row: an output, the steps a commander takes with one value, how the
// device behaves, and per column its cell.
struct Row {
    const char* what;
    OutputName output;
    std::vector<Step> steps;
    double value;           // a centre's value (digital: 1 on, 0 off; a step: 2 higher, 1 lower)
    const char* wrongValue; // the page's and the host's value of another type ("": the row's value)
    int centreType;         // the centres' command type (0: the output's)
    Device device;
    std::map<std::string, Cell> cells;
    bool Has(Step step) const { return std::find(steps.begin(), steps.end(), step) != steps.end(); }
    // Only a centre says its select time, an unanswered select, its own
    // link lost.
    bool CentresOnly() const
    {
        return Has(Step::SelectUnanswered) || Has(Step::SelectTimeOut) || Has(Step::CentreLost);
    }
};

using S = Step;
const Row kRows[] = {
    {"execute", Single, {S::Execute}, 1, "", 0, Device::Answers,
     {{kIec, {1, "7+ 10+"}}, {"page", {1, "200 exec done OK"}}, {"sparkplug", {1, "DDATA true"}}, {"formulas", {1, "none"}}}},
    {"select then execute", SingleSelect, {S::Select, S::Execute}, 1, "", 0, Device::Answers,
     {{kIec, {1, "7+ 7+ 10+"}}, {"page", {1, "200 select OK, 200 exec done OK"}}, {"sparkplug", {-1, "-"}}, {"formulas", {-1, "-"}}}},
    // The page adds its own rule; a centre's or a host's direct execute
    // keeps the device side's (an execute without select is selected first).
    {"execute without select", SingleSelect, {S::Execute}, 1, "", 0, Device::Answers,
     {{kIec, {1, "7+ 10+"}}, {"page", {-1, "409"}}, {"sparkplug", {1, "DDATA true"}}, {"formulas", {-1, "-"}}}},
    {"select then cancel", SingleSelect, {S::Select, S::Cancel}, 0, "", 0, Device::Answers,
     {{kIec, {-1, "7+ 9+"}}, {"page", {-1, "200 select OK, 200"}}, {"sparkplug", {-1, "-"}}, {"formulas", {-1, "-"}}}},
    {"a text for a state", Single, {S::Execute}, 1, "yes", C_SE_NC_1, Device::Answers,
     {{kIec, {-1, "47-"}}, {"page", {-1, "400"}}, {"sparkplug", {-1, ""}}, {"formulas", {-1, "-"}}}},
    // A double command's two bits: on is 2 (10), off is 1 (01).
    {"execute on", Double, {S::Execute}, 1, "", 0, Device::Answers,
     {{kIec, {2, "7+ 10+"}}, {"page", {2, "200 exec done OK"}}, {"sparkplug", {2, "DDATA true"}}, {"formulas", {2, "none"}}}},
    {"select then execute off", DoubleSelect, {S::Select, S::Execute}, 0, "", 0, Device::Answers,
     {{kIec, {1, "7+ 7+ 10+"}}, {"page", {1, "200 select OK, 200 exec done OK"}}, {"sparkplug", {-1, "-"}}, {"formulas", {-1, "-"}}}},
    {"execute without select", DoubleSelect, {S::Execute}, 1, "", 0, Device::Answers,
     {{kIec, {2, "7+ 10+"}}, {"page", {-1, "409"}}, {"sparkplug", {2, "DDATA true"}}, {"formulas", {-1, "-"}}}},
    {"select then cancel", DoubleSelect, {S::Select, S::Cancel}, 1, "", 0, Device::Answers,
     {{kIec, {-1, "7+ 9+"}}, {"page", {-1, "200 select OK, 200"}}, {"sparkplug", {-1, "-"}}, {"formulas", {-1, "-"}}}},
    // A regulating step reaches a double output as its two bits (higher 10,
    // lower 01); only the centres can say one.
    {"regulating step higher", Double, {S::Execute}, 2, "", C_RC_NA_1, Device::Answers,
     {{kIec, {2, "7+ 10+"}}, {"page", {-1, "-"}}, {"sparkplug", {-1, "-"}}, {"formulas", {-1, "-"}}}},
    {"regulating step lower, select", DoubleSelect, {S::Select, S::Execute}, 1, "", C_RC_NA_1, Device::Answers,
     {{kIec, {1, "7+ 7+ 10+"}}, {"page", {-1, "-"}}, {"sparkplug", {-1, "-"}}, {"formulas", {-1, "-"}}}},
    // The same magnitude on every road: half of 0 ... 1000 is 500.
    {"execute", Normalised, {S::Execute}, 0.5, "", 0, Device::Answers,
     {{kIec, {500, "7+ 10+"}}, {"page", {500, "200 exec done OK"}}, {"sparkplug", {500, "DDATA 0.5"}}, {"formulas", {500, "none"}}}},
    {"select then execute", NormalisedSelect, {S::Select, S::Execute}, 0.25, "", 0, Device::Answers,
     {{kIec, {250, "7+ 7+ 10+"}}, {"page", {250, "200 select OK, 200 exec done OK"}}, {"sparkplug", {-1, "-"}}, {"formulas", {-1, "-"}}}},
    {"execute without select", NormalisedSelect, {S::Execute}, 0.75, "", 0, Device::Answers,
     {{kIec, {750, "7+ 10+"}}, {"page", {-1, "409"}}, {"sparkplug", {750, "DDATA 0.75"}}, {"formulas", {-1, "-"}}}},
    {"beyond the range", Normalised, {S::Execute}, 1.5, "", 0, Device::Answers,
     {{kIec, {-1, "-"}}, {"page", {-1, "400"}}, {"sparkplug", {-1, ""}}, {"formulas", {-1, "-"}}}},
    {"wrong type", Normalised, {S::Execute}, 0.5, "on", C_SE_NC_1, Device::Answers,
     {{kIec, {-1, "44-"}}, {"page", {-1, "400"}}, {"sparkplug", {-1, ""}}, {"formulas", {-1, "-"}}}},
    {"execute", Scaled, {S::Execute}, -1234, "", 0, Device::Answers,
     {{kIec, {0xFB2E, "7+ 10+"}}, {"page", {0xFB2E, "200 exec done OK"}}, {"sparkplug", {0xFB2E, "DDATA -1234"}}, {"formulas", {-1, "-"}}}},
    {"a fraction", Scaled, {S::Execute}, 12.5, "", 0, Device::Answers,
     {{kIec, {-1, "-"}}, {"page", {-1, "400"}}, {"sparkplug", {-1, ""}}, {"formulas", {-1, "-"}}}},
    // 12.5 of the raw 0 ... 100 is 125 of the register's 0 ... 1000.
    {"execute", FloatRaw, {S::Execute}, 12.5, "", 0, Device::Answers,
     {{kIec, {125, "7+ 10+"}}, {"page", {125, "200 exec done OK"}}, {"sparkplug", {125, "DDATA 12.5"}}, {"formulas", {-1, "-"}}}},
    {"beyond the raw range", FloatRaw, {S::Execute}, 150, "", 0, Device::Answers,
     {{kIec, {-1, "7-"}}, {"page", {-1, "400"}}, {"sparkplug", {-1, ""}}, {"formulas", {-1, "-"}}}},
    {"a refusing device", Normalised, {S::Execute}, 0.5, "", 0, Device::Refuses,
     {{kIec, {500, "7+ 10-"}}, {"page", {500, "200 exec done NACK"}}, {"sparkplug", {500, ""}}, {"formulas", {500, "none"}}}},
    {"a device answering twice", Normalised, {S::Execute}, 0.5, "", 0, Device::Twice,
     {{kIec, {500, "7+ 10+"}}, {"page", {500, "200 exec done OK"}}, {"sparkplug", {500, "DDATA 0.5"}}, {"formulas", {-1, "-"}}}},
    {"a device answering late", Normalised, {S::Execute}, 0.5, "", 0, Device::Late,
     {{kIec, {500, "7+ 10-"}}, {"page", {500, "200 exec done NACK"}}, {"sparkplug", {500, ""}}, {"formulas", {-1, "-"}}}},
    {"a silent device", Normalised, {S::Execute}, 0.5, "", 0, Device::Silent,
     {{kIec, {500, "7+ 10-"}}, {"page", {500, "200 exec done NACK"}}, {"sparkplug", {500, ""}},
      {"formulas", {-1, "-"}}}},
    // The device's link is lost before it answers: the command ends
    // negatively and is not written again on the next connection.
    {"the link lost before the answer", Normalised, {S::Execute}, 0.5, "", 0, Device::Drops,
     {{kIec, {500, "7+ 10-"}}, {"page", {500, "200 exec done NACK"}}, {"sparkplug", {500, ""}}, {"formulas", {500, "none"}}}},
    {"the link lost between select and execute", NormalisedSelect, {S::Select, S::LoseLink, S::Execute}, 0.25, "", 0,
     Device::Answers,
     {{kIec, {250, "7+ 7+ 10+"}}, {"page", {250, "200 select OK, 200 exec done OK"}}, {"sparkplug", {-1, "-"}}, {"formulas", {-1, "-"}}}},
    // The select rule every road meets in the database: an execute sent
    // before the select's confirmation is refused (negative confirmation)
    // and ends the select, whose own confirmation still comes; nothing is
    // written. (The page's case: WebCommandRules, with a fake clock.)
    {"an execute before the select's confirmation", SingleSelect, {S::SelectUnanswered, S::Execute}, 1, "", 0,
     Device::Busy,
     {{kIec, {-1, "7- 7+"}}, {"page", {-1, "-"}}, {"sparkplug", {-1, "-"}}, {"formulas", {-1, "-"}}}},
    {"an execute before the select's confirmation", NormalisedSelect, {S::SelectUnanswered, S::Execute}, 0.25, "", 0,
     Device::Busy,
     {{kIec, {-1, "7- 7+"}}, {"page", {-1, "-"}}, {"sparkplug", {-1, "-"}}, {"formulas", {-1, "-"}}}},
    // A confirmed select waits select-timeout for its execute; a later
    // execute is refused and nothing is written.
    {"the select timed out", DoubleSelect, {S::Select, S::SelectTimeOut, S::Execute}, 1, "", 0, Device::Answers,
     {{kIec, {-1, "7+ 7-"}}, {"page", {-1, "-"}}, {"sparkplug", {-1, "-"}}, {"formulas", {-1, "-"}}}},
    // The 104 centre's own connection is lost while its set-point waits for
    // the device (silent): the command's termination is not sent to the
    // centre's next connection as its own. (A 101 line has no connection.)
    // The device's answer time outlasts the close; the marker after the row
    // is written once the device's wait has ended (the master sends one
    // request at a time), so the termination has been made by then.
    {"the centre's connection lost before the termination", Normalised, {S::Execute, S::CentreLost}, 0.5, "", 0,
     Device::Silent,
     {{kIec, {500, "7+"}}, {"101", {-1, "-"}}, {"page", {-1, "-"}}, {"sparkplug", {-1, "-"}}, {"formulas", {-1, "-"}}}},
};

// The plant: the device with its outputs and the marker, the 104 centre's
// and the page's ports, and the road's own port (added text).
std::string Plant(const std::string& roadPort, bool metrics, const std::string& extraObjects = "",
                  int deviceAnswerMs = kDeviceAnswerMs)
{
    auto keys = [metrics](const std::string& k, int address) {
        return metrics ? k + "metric = \"o" + std::to_string(address) + "\"\n" : k;
    };
    std::string objects = DeviceObject(11, keys("kind = \"di\"\nmaster-address = 10\n", 11));
    for (const Output& o : kOutputs)
        objects += DeviceObject(o.address, keys(o.keys, o.address));
    objects += DeviceObject(
        kMarkerAddress,
        keys("kind = \"ao\"\nmaster-address = 40200\nformat = \"int16\"\nslave-type = \"scaled\"\n", kMarkerAddress));
    return RoadTablePlant("polling-timeout = \"" + std::to_string(deviceAnswerMs) +
                              " ms\"\ndelay = \"20 ms\"\nremove-count = 100\n" + roadPort,
                          objects + extraObjects,
                          "select-timeout = " + std::to_string(kSelectTimeoutSeconds) + "\n");
}

// A road that commands: sends a row's steps; reads what its commander got.
class Road {
public:
    virtual ~Road() = default;
    // The column whose rule the road keeps.
    virtual std::string Column() const = 0;
    // The road's own column where a row gives it one ("" none).
    virtual std::string OwnColumn() const { return ""; }
    // Whether the road can say the row's command at all.
    virtual bool Says(const Row& row) const = 0;
    // Before the row: the road readies its commander (nothing of the row sent).
    virtual void Begin(const Output& output, const Row& row) = 0;
    virtual void Send(const Output& output, const Row& row, Step step) = 0;
    // What the commander got for the row since Begin.
    virtual std::string Answers(const Output& output) = 0;
};

// A control centre on lib60870-C (104 or 101): the command's confirmations,
// each as its cause and P/N ("7+", "10-", "44-").
template <class Centre>
class CentreRoad : public Road {
public:
    explicit CentreRoad(Centre& centre) : m_centre(centre) {}
    std::string Column() const override { return kIec; }
    std::string OwnColumn() const override { return std::is_same_v<Centre, Centre104> ? "104" : "101"; }
    bool Says(const Row& row) const override
    {
        if (row.Has(Step::CentreLost) && !std::is_same_v<Centre, Centre104>)
            return false;
        const int type = TypeOf(row);
        // An NVA says -1 ... +1, an SVA whole numbers.
        return !(type == C_SE_NA_1 && (row.value < -1 || row.value > 1)) &&
               !(type == C_SE_NB_1 && row.value != static_cast<int>(row.value));
    }
    void Begin(const Output&, const Row&) override
    {
        m_from = m_centre.image.With([&] { return m_centre.image.answers.size(); });
    }
    void Send(const Output& o, const Row& row, Step step) override
    {
        const bool select = step != Step::Execute;
        InformationObject io = nullptr;
        switch (TypeOf(row)) {
        case C_SC_NA_1:
            io = reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, o.address, row.value != 0, select, 0));
            break;
        case C_DC_NA_1:
            io = reinterpret_cast<InformationObject>(
                DoubleCommand_create(nullptr, o.address, row.value != 0 ? 2 : 1, select, 0));
            break;
        case C_RC_NA_1:
            io = reinterpret_cast<InformationObject>(StepCommand_create(
                nullptr, o.address, static_cast<StepCommandValue>(static_cast<int>(row.value)), select, 0));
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
        const std::size_t before = m_centre.image.With([&] { return CountOf(o); });
        if constexpr (std::is_same_v<Centre, Centre101>) {
            // A 101 master sends its next user data once the station's link
            // has confirmed the last (its confirmation, not the command's).
            if (m_unanswered)
                WaitUntil([&] { return m_centre.Ready(); }, 2000);
        }
        m_unanswered = step == Step::SelectUnanswered;
        if (step == Step::Cancel)
            m_centre.Deactivate(io);
        else
            m_centre.Command(io);
        if (step == Step::SelectUnanswered)
            return;
        // The next step waits for this one's first answer (of this output:
        // the marker's termination may still come).
        m_centre.image.Wait([&] { return CountOf(o) > before; }, 5000);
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
    // The answers for the output (the image's lock held).
    std::size_t CountOf(const Output& o) const
    {
        std::size_t n = 0;
        for (const Confirmation& c : m_centre.image.answers)
            n += c.ioa == o.address ? 1 : 0;
        return n;
    }
    // The row's command type, else the output's; a text for a state is a
    // set-point sent to a digital output's address.
    static int TypeOf(const Row& row) { return row.centreType ? row.centreType : kOutputs[row.output].type; }

    Centre& m_centre;
    std::size_t m_from = 0;
    bool m_unanswered = false;  // the last step a select not waited for
};

// The operator's page (curl, one session): each step's HTTP status and,
// for a command the page took, the confirmation the page then shows.
class PageRoad : public Road {
public:
    PageRoad(uint16_t port, const std::string& directory) : m_browser(port, directory + "/jar") {}
    std::string Column() const override { return "page"; }
    bool Says(const Row& row) const override { return row.centreType != C_RC_NA_1 && !row.CentresOnly(); }
    void Begin(const Output&, const Row&) override { m_steps.clear(); }
    void Send(const Output& o, const Row& row, Step step) override
    {
        const std::string token = Token();
        std::string value = row.wrongValue;
        if (value.empty()) {
            std::ostringstream text;
            text << row.value;
            value = o.digital() ? (row.value != 0 ? "on" : "off") : text.str();
        }
        const char* action = step == Step::Select ? "select" : step == Step::Execute ? "execute" : "cancel";
        const std::string body = "addressUp=" + std::to_string(o.address) + "&value=" + value + "&action=" + action +
                                 "&token=" + token + "&type=" + (o.digital() ? "DO" : "AO") +
                                 "&id=" + std::to_string(Index(o));
        const std::string status = m_browser.Curl("--data '" + body + "' -o /dev/null -w '%{http_code}'", "/");
        m_steps.push_back({status, step});
        if (step == Step::Select) {
            // The select's confirmation as the page shows it before the
            // next step.
            WaitUntil([&] { return Shown(o).find("select") != std::string::npos; }, 5000);
            m_selectConfirmation = Shown(o);
        }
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
            index += other.digital() == o.digital() ? 1 : 0;
        }
        return -1;
    }
    std::string Token()
    {
        std::smatch match;
        const std::string text = m_browser.Curl("", "/qv7token.xml");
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
    std::string Shown(const Output& o)
    {
        const std::string states = m_browser.States();
        std::smatch match;
        const std::regex element(std::string("<object type=\"") + (o.digital() ? "DO" : "AO") + "\" addressUp=\"" +
                                 std::to_string(o.address) + "\"[^>]*confirmation=\"([^\"]*)\"");
        return std::regex_search(states, match, element) ? match[1].str() : "";
    }

    PageBrowser m_browser;
    std::vector<std::pair<std::string, Step>> m_steps;
    std::string m_selectConfirmation;
};

// A Sparkplug host (mosquitto_pub of a DCMD, mosquitto_sub and protoc as
// its eyes): Sparkplug has no select and no negative answer; a command's
// result is the output's new value in one DDATA ("DDATA 0.5"), a refused
// command leaves no DDATA. Each DCMD carries the marker set-point after
// the command, so the device has the command (or nothing) once it has the
// marker.
class SparkplugRoad : public Road {
public:
    SparkplugRoad(sp::Broker& broker, sp::Capture& capture, LibmodbusSlave& device, const std::string& directory)
        : m_broker(broker), m_capture(capture), m_device(device), m_directory(directory)
    {
        for (const sp::TextNode& birth : sp::DecodeWithProtoc(m_capture.With("DBIRTH/gw/device"), m_directory))
            for (const sp::TextNode* m : birth.All("metrics"))
                m_aliases[m->Text("name")] = m->Number("alias");
    }
    std::string Column() const override { return "sparkplug"; }
    bool Says(const Row& row) const override
    {
        return row.steps.size() == 1 && row.steps[0] == Step::Execute && row.centreType != C_RC_NA_1;
    }
    void Begin(const Output&, const Row&) override { m_from = m_capture.With("DDATA/gw/device").size(); }
    void Send(const Output& o, const Row& row, Step) override
    {
        namespace G = ::Gateway::Sparkplug;
        G::Payload p;
        p.timestamp = 1;
        G::Metric command;
        command.name = "o" + std::to_string(o.address);
        if (*row.wrongValue != '\0') {
            command.value.type = G::DataType::String;
            command.value.text = row.wrongValue;
        } else if (o.digital()) {
            command.value = G::Value::Boolean(row.value != 0);
        } else {
            command.value = G::Value::Double(row.value);
        }
        G::Metric marker;
        marker.name = "o" + std::to_string(kMarkerAddress);
        marker.value = G::Value::Double(++m_marker);
        p.metrics = {command, marker};
        const std::size_t from = m_device.Requests().size();
        sp::PublishWithClient(m_broker.Port(), "spBv1.0/G/DCMD/gw/device", G::Encode(p), false, m_directory);
        // The device received the marker's write (answered or not).
        WaitUntil([&] {
            const std::vector<int> writes = Writes(m_device.Requests(), from, kMarkerElement);
            return std::find(writes.begin(), writes.end(), m_marker) != writes.end();
        }, 10000);
    }
    std::string Answers(const Output& o) override
    {
        const auto messages = m_capture.With("DDATA/gw/device");
        if (messages.size() <= m_from)
            return "";
        const std::vector<sp::Captured> mine(messages.begin() + static_cast<std::ptrdiff_t>(m_from), messages.end());
        const uint64_t alias = m_aliases["o" + std::to_string(o.address)];
        std::string out;
        for (const sp::TextNode& data : sp::DecodeWithProtoc(mine, m_directory))
            for (const sp::TextNode* m : data.All("metrics"))
                if (m->Number("alias") == alias) {
                    std::string value = m->Text("boolean_value");
                    for (const char* key : {"float_value", "double_value"})
                        if (value.empty())
                            value = m->Text(key);
                    out += (out.empty() ? "DDATA " : " DDATA ") + value;
                }
        return out;
    }

private:
    sp::Broker& m_broker;
    sp::Capture& m_capture;
    LibmodbusSlave& m_device;
    std::string m_directory;
    std::map<std::string, uint64_t> m_aliases;
    std::size_t m_from = 0;
    int m_marker = 10000;
};

// The formulas: a result object of the formulas device commands the
// output its master-address names whenever its value changes (a DI result
// a digital output, an AI result a set-point of the result's value). The
// commander is the device's input the formula reads (a silent device's
// change is never read); it gets no answer ("none"). An AI result carries
// the fraction of its input's range: the set-point's input has the
// output's range, and its value is the engineering value a centre's
// set-point of the row means (0.5 of 0 ... 1000 is 500).
struct FormulaInput {
    OutputName output;
    bool coil;         // a coil the formula's DI reads, else an input register its AI reads
    uint16_t element;  // 0-based
    int address;       // the input's address, and the plant's objects for it
};
const FormulaInput kFormulaInputs[] = {
    {Single, true, 11, 12},
    {Double, true, 12, 13},
    {Normalised, false, 0, 14},
};

std::string FormulaObjects()
{
    std::string text = DeviceObject(12, "kind = \"di\"\nmaster-address = 12\n") +
                       DeviceObject(13, "kind = \"di\"\nmaster-address = 13\n") +
                       DeviceObject(14, "kind = \"ai\"\nmaster-address = 30001\nformat = \"int16\"\n"
                                           "raw = [0.0, 1000.0]\nscale = [0.0, 1000.0]\n") +
                       "\n[[device]]\nname = \"formulas\"\ntype = \"formulas\"\n";
    auto result = [](int address, const char* kind, int input, int output) {
        return DeviceObject(address, std::string("kind = \"") + kind + "\"\nformula = \"" + kind + ":" +
                                         std::to_string(input) + "\"\nmaster-address = " + std::to_string(output) +
                                         "\nexecution = 1\nfirst-control = true\n");
    };
    return text + result(901, "di", 12, 301) + result(902, "di", 13, 303) + result(911, "ai", 14, 401);
}

class FormulaRoad : public Road {
public:
    explicit FormulaRoad(LibmodbusSlave& device) : m_device(device) {}
    std::string Column() const override { return "formulas"; }
    bool Says(const Row& row) const override
    {
        // A formula commands at most every 5 s (its repeat time): the column
        // runs the device faults that end a command (a refusal, a lost link),
        // not every one.
        const bool fault = row.device == Device::Answers || row.device == Device::Refuses || row.device == Device::Drops;
        return Input(row.output) != nullptr && row.steps.size() == 1 && row.steps[0] == Step::Execute &&
               row.centreType == 0 && *row.wrongValue == '\0' && row.value >= -1 && row.value <= 1 && fault;
    }
    void Begin(const Output& o, const Row& row) override
    {
        const FormulaInput* input = Input(row.output);
        if (input == nullptr || !Says(row) || m_inputs[input->address] != Value(o, row))
            return;
        // The input already holds the row's value: it goes to its rest
        // first (and the formula commands the rest value), so the row's
        // value is a change again.
        const std::size_t from = m_device.Requests().size();
        Set(*input, 0);
        const int rest = o.kind == Kind::Double ? 1 : 0;
        WaitUntil([&] {
            const std::vector<int> writes = Writes(m_device.Requests(), from, o.element);
            return std::find(writes.begin(), writes.end(), rest) != writes.end();
        }, 10000);
    }
    void Send(const Output& o, const Row& row, Step) override { Set(*Input(row.output), Value(o, row)); }
    std::string Answers(const Output&) override { return "none"; }

private:
    static const FormulaInput* Input(OutputName output)
    {
        for (const FormulaInput& input : kFormulaInputs)
            if (input.output == output)
                return &input;
        return nullptr;
    }
    // The input's value for the row: a state, or the engineering value of
    // the output's 0 ... 1000.
    static int Value(const Output& o, const Row& row)
    {
        return o.digital() ? (row.value != 0 ? 1 : 0) : static_cast<int>(row.value * 1000);
    }
    void Set(const FormulaInput& input, int value)
    {
        if (input.coil)
            m_device.SetCoil(input.element, value != 0);
        else
            m_device.SetInputRegister(input.element, static_cast<uint16_t>(value));
        m_inputs[input.address] = value;
    }

    LibmodbusSlave& m_device;
    std::map<int, int> m_inputs;
};

const char* const kRoads[] = {"104", "101", "page", "sparkplug", "formulas"};

class CommandTable : public CentrePlant, public ::testing::WithParamInterface<const char*> {
protected:
    // Runs every row on the road; the device given, the gateway serving.
    void RunTable(Road& road, LibmodbusSlave& device)
    {
        int marker = 1;
        // The marker set-point through the 104 centre, until the device has
        // it (the first while the gateway may still be starting).
        auto settle = [&](int boundMs = 10000) {
            ++marker;
            centre->Command(reinterpret_cast<InformationObject>(
                SetpointCommandScaled_create(nullptr, kMarkerAddress, marker, false, 0)));
            return WaitUntil([&] { return device.HoldingRegister(kMarkerElement) == marker; }, boundMs);
        };
        ASSERT_TRUE(settle(30000)) << gateway->Out();

        std::ostringstream table;
        std::string mismatches;
        std::string wrongWrites;
        for (const Row& row : kRows) {
            const Output& o = kOutputs[row.output];
            auto found = row.cells.find(road.OwnColumn());
            if (found == row.cells.end())
                found = row.cells.find(road.Column());
            ASSERT_NE(found, row.cells.end()) << row.what << ": no cell for column " << road.Column();
            const Cell& cell = found->second;
            if (!road.Says(row)) {
                EXPECT_EQ(cell.commander, "-") << o.name << ", " << row.what << ", " << GetParam();
                table << o.name << " | " << row.what << " | " << GetParam() << " | -\n";
                continue;
            }
            road.Begin(o, row);
            const uint8_t function = o.kind == Kind::Single ? 5 : o.kind == Kind::Double ? 15 : 6;
            device.Lift();
            switch (row.device) {
            case Device::Answers: break;
            case Device::Refuses: device.AlwaysFail(function, o.element, 4); break;
            case Device::Twice: device.Misbehave(LibmodbusSlave::Misbehaviour::Twice, function, o.element); break;
            case Device::Late: device.Misbehave(LibmodbusSlave::Misbehaviour::Late, function, o.element); break;
            case Device::Silent: device.SetSilent(true); break;
            case Device::Drops: device.Misbehave(LibmodbusSlave::Misbehaviour::Drop, function, o.element); break;
            case Device::Busy: {
                device.SetSilent(true);
                const std::size_t before = device.RequestCount();
                EXPECT_TRUE(WaitUntil([&] { return device.RequestCount() > before; },
                                      std::max(5000, 3 * m_deviceAnswerMs)));
                break;
            }
            }
            const std::size_t from = device.Requests().size();
            for (const Step step : row.steps) {
                if (step == Step::SelectTimeOut) {
                    // The time itself is what the step waits for.
                    std::this_thread::sleep_for(std::chrono::seconds(kSelectTimeoutSeconds + 1));
                    continue;
                }
                if (step == Step::CentreLost) {
                    // The centre goes away; once the gateway has seen its
                    // connection end, it connects again.
                    auto closed = [&] {
                        const std::string out = gateway->Out();
                        std::size_t n = 0;
                        for (std::size_t at = 0; (at = out.find("Close connection", at)) != std::string::npos; ++at)
                            ++n;
                        return n;
                    };
                    const std::size_t before = closed();
                    centre->Close();
                    EXPECT_TRUE(WaitUntil([&] { return closed() > before; }, 5000)) << gateway->Out();
                    EXPECT_TRUE(centre->Connect()) << gateway->Out();
                    continue;
                }
                if (step != Step::LoseLink) {
                    road.Send(o, row, step);
                    continue;
                }
                // The connection closes on the device's next request; the
                // gateway connects again and polls.
                device.Misbehave(LibmodbusSlave::Misbehaviour::Drop, 0, 0);
                EXPECT_TRUE(WaitUntil([&] { return device.Misbehaved(); }, 5000));
                const std::size_t dropped = device.RequestCount();
                EXPECT_TRUE(WaitUntil([&] { return device.RequestCount() > dropped + 1; }, 10000)) << gateway->Out();
            }
            // The device keeps its behaviour until the write it must get has
            // come (and, silent, until the command's answer is due).
            // (A formula's command may wait for its repeat time, 5 s.)
            if (cell.written >= 0)
                WaitUntil([&] { return !Writes(device.Requests(), from, o.element).empty(); }, 15000);
            if (row.device == Device::Silent || row.device == Device::Busy)
                WaitUntil([&] { return road.Answers(o) == cell.commander; },
                          std::max(5000, 3 * m_deviceAnswerMs));
            device.SetSilent(false);
            device.Lift();
            EXPECT_TRUE(settle()) << "marker after " << o.name << ", " << row.what << ", " << GetParam();
            // What the commander got: its final answer (waited for, as a
            // termination may follow the marker's own).
            std::string got;
            WaitUntil([&] { return (got = road.Answers(o)) == cell.commander; }, 3000);
            const std::vector<int> writes = Writes(device.Requests(), from, o.element);
            std::string written = writes.empty() ? "nothing" : "";
            for (int w : writes)
                written += (written.empty() ? "" : " ") + std::to_string(w);
            const std::string wanted = cell.written < 0 ? "nothing" : std::to_string(cell.written);
            table << o.name << " | " << row.what << " | " << GetParam() << " | device: " << written
                  << " | commander: " << got << "\n";
            const std::string cellName = std::string(o.name) + ", " + row.what + ", " + GetParam();
            // A write the cell does not want (another value, a second write, or
            // one where nothing may be written) is a command carried out wrongly
            // whatever the machine's load; a missing write or another answer may
            // be a late one.
            const bool wrongWrite = written != wanted && written != "nothing";
            if (wrongWrite)
                wrongWrites += cellName + ": device " + written + " (want " + wanted + ")\n";
            else if (got != cell.commander || written != wanted)
                mismatches += cellName + ": device " + written + " (want " + wanted + "), commander \"" + got +
                              "\" (want \"" + cell.commander + "\")\n";
        }
        KAVEX_INVARIANT(EXPECT_EQ(wrongWrites, "")) << table.str() << gateway->Out();
        EXPECT_EQ(mismatches, "") << table.str() << gateway->Out();
        std::cout << table.str();
        // The cells that did not hold, last (a runner that keeps an output's
        // end keeps them).
        if (!mismatches.empty() || !wrongWrites.empty())
            std::cout << "Cells that do not hold:\n" << wrongWrites << mismatches;
    }
    // The plant's wait for the device's answer (polling-timeout).
    int m_deviceAnswerMs = kDeviceAnswerMs;
    // What the table provokes on purpose in the log.
    // (the device's refusal, late and missing answers; one line per burst
    // of refused commands; the Sparkplug node's refused metrics and results).
    const std::vector<std::string> provoked = {"Exception: 4",          "Response dropped",     "Timeout",
                                               "Commands refused on",   "Command refused on",   "Command for metric",
                                               "Command for device/"};
};

} // namespace

TEST_P(CommandTable, EveryOutputEveryCase)
{
    const std::string name = GetParam();
    std::unique_ptr<LibmodbusSlave> device = LibmodbusSlave::Tcp(1);
    const uint16_t web = ListenPort();
    const std::map<std::string, uint16_t> ports = {{"device", device->Port()}, {"web", web}};
    // The road's peers live until the gateway has stopped.
    std::unique_ptr<SerialBus> line;
    std::unique_ptr<Centre101> centre101;
    std::unique_ptr<sp::Broker> broker;
    std::unique_ptr<sp::Capture> capture;
    std::unique_ptr<Road> road;
    if (name == "101") {
        line = std::make_unique<SerialBus>(1);
        ServeCentre(Plant("\n[[port]]\nname = \"scada101\"\ntype = \"serial\"\nline = 3\ndevice = \"/dev/ttyUSB2\"\n"
                          "baud = 9600\nparity = \"even\"\ndata-bits = 8\nstop-bits = 1\nprotocol = \"iec101\"\n"
                          "role = \"slave\"\nbalanced = false\nlink-address = 1\nasdu-address = 1\n"
                          "asdu-address-length = 2\nobject-address-length = 3\nselect-timeout = " +
                              std::to_string(kSelectTimeoutSeconds) + "\n",
                          false),
                    ports, {{3, line->GatewayDevice()}});
        // The centre waits up to 2 s for the station's answer before it
        // repeats a request: on a loaded machine a shorter wait brought a
        // refusal's mirror to it twice.
        centre101 = std::make_unique<Centre101>(line->StationDevice(0), 1, 1, 1, 2000);
        ASSERT_TRUE(WaitUntil([&] { return centre101->Ready(); }, 10000)) << gateway->Out();
        road = std::make_unique<CentreRoad<Centre101>>(*centre101);
    } else if (name == "sparkplug") {
        broker = std::make_unique<sp::Broker>(tmp.Path());
        capture = std::make_unique<sp::Capture>(tmp.Path(), broker->Port(), "spBv1.0/G/#");
        ServeCentre(Plant("\n[[port]]\nname = \"broker\"\ntype = \"mqtt\"\nprotocol = \"sparkplug\"\nrole = \"slave\"\n"
                          "mqtt-brokers = [\"" + broker->Url() + "\"]\nsparkplug-group = \"G\"\n"
                          "sparkplug-edge-node = \"gw\"\n",
                          true),
                    ports);
        ASSERT_TRUE(WaitUntil([&] { return !capture->With("DBIRTH/gw/device").empty(); }, 15000)) << gateway->Out();
        road = std::make_unique<SparkplugRoad>(*broker, *capture, *device, tmp.Path());
    } else if (name == "formulas") {
        ServeCentre(Plant("", false, FormulaObjects()), ports);
        road = std::make_unique<FormulaRoad>(*device);
    } else {
        if (name == "104")
            m_deviceAnswerMs = kDeviceAnswerWithCentreLostMs;
        ServeCentre(Plant("", false, "", m_deviceAnswerMs), ports);
        if (name == "page")
            road = std::make_unique<PageRoad>(web, tmp.Path());
        else
            road = std::make_unique<CentreRoad<Centre104>>(*centre);
    }
    RunTable(*road, *device);
    Stop(provoked);
    centre101.reset();
}

// A formula's AI result commands a set-point by the magnitude rule every
// road keeps, judged at the device (the holding registers libmodbus was
// written): the result is the fraction of its own range (its object's
// scale: [0, max] symmetric, another minimum min ... max as 0 ... 1) the
// output gets of its range (its register scale, whatever its raw); a result
// beyond its range is refused (nothing written, one WARN per burst), never
// limited, and commands again once it is within; a result without a range
// commands its value itself. One row per result, each with an output of
// its own; every result reads the input register 30002 (raw 0 ... 1000 as
// 0 ... 100), 25 and then 10.
namespace formula_setpoints {

struct Case {
    const char* what;
    const char* formula;
    const char* resultScale;  // the result's scale ("" none)
    const char* outputRange;  // the output's raw and scale
    double result[2];         // the result of each input
    int written[2];           // the register written for it (-1 nothing)
};

const double kInputs[] = {25, 10};
const Case kCases[] = {
    {"of 0 ... 100 (symmetric), whatever the output's raw", "ai:15 * 2", "[0.0, 100.0]",
     "raw = [0.0, 1000.0]\nscale = [0.0, 4000.0]\n", {50, 20}, {2000, 800}},
    {"of 20 ... 120 (as 0 ... 1)", "ai:15 * 2 + 20", "[20.0, 120.0]", "scale = [0.0, 1000.0]\n", {70, 40},
     {500, 200}},
    {"its range's end, then within", "ai:15 * 4", "[0.0, 100.0]", "scale = [0.0, 4000.0]\n", {100, 40},
     {4000, 1600}},
    {"of the output's own range: its engineering value", "ai:15 * 40", "[0.0, 4000.0]",
     "raw = [0.0, 4000.0]\nscale = [0.0, 4000.0]\n", {1000, 400}, {1000, 400}},
    {"beyond its range, then within", "ai:15 * 6", "[0.0, 100.0]", "scale = [0.0, 4000.0]\n", {150, 60},
     {-1, 2400}},
    {"within its range, then below it", "ai:15 * 2 + 20", "[50.0, 150.0]", "scale = [0.0, 1000.0]\n", {70, 40},
     {200, -1}},
    {"without a range: its value itself", "ai:15", "", "scale = [0.0, 4000.0]\n", {25, 10}, {25, 10}},
};

// The outputs' registers, from 40111 on: holding register 110 + the row.
constexpr uint16_t kFirstOutput = 110;

// The device's input, the outputs (the device's only AOs: a row's database
// index is its place) and the formulas device with one result per row.
std::string Objects()
{
    std::string outputs = DeviceObject(15, "kind = \"ai\"\nmaster-address = 30002\nformat = \"uint16\"\n"
                                           "raw = [0.0, 1000.0]\nscale = [0.0, 100.0]\n");
    std::string results = "\n[[device]]\nname = \"formulas\"\ntype = \"formulas\"\n";
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const Case& c = kCases[i];
        const int output = 410 + static_cast<int>(i);
        outputs += DeviceObject(output, "kind = \"ao\"\nmaster-address = " + std::to_string(40001 + kFirstOutput + i) +
                                            "\nformat = \"uint16\"\nslave-type = \"float\"\n" + c.outputRange);
        results += DeviceObject(920 + static_cast<int>(i),
                                std::string("kind = \"ai\"\nformula = \"") + c.formula + "\"\n" +
                                    (*c.resultScale ? std::string("scale = ") + c.resultScale + "\n" : "") +
                                    "master-address = " + std::to_string(output) +
                                    "\nexecution = 1\nfirst-control = true\n");
    }
    return outputs + results;
}

// The gateway's WARN lines that hold the text, each once (its console and
// its log file both have it).
std::set<std::string> Warnings(const std::string& out, const std::string& text)
{
    std::set<std::string> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.find(" WARN ") != std::string::npos && line.find(text) != std::string::npos)
            found.insert(line);
    return found;
}

} // namespace formula_setpoints

class FormulaSetpoints : public CentrePlant {};

TEST_F(FormulaSetpoints, AResultCommandsTheFractionOfItsOwnRangeAtTheDevice)
{
    using namespace formula_setpoints;
    std::unique_ptr<LibmodbusSlave> device = LibmodbusSlave::Tcp(1);
    device->SetInputRegister(1, static_cast<uint16_t>(kInputs[0] * 10));
    ServeCentre(RoadTablePlant("polling-timeout = \"500 ms\"\ndelay = \"20 ms\"\n", Objects()),
                {{"device", device->Port()}, {"web", ListenPort()}});
    std::size_t from = 0;
    for (std::size_t phase = 0; phase < std::size(kInputs); ++phase) {
        SCOPED_TRACE("input " + std::to_string(static_cast<int>(kInputs[phase])));
        if (phase > 0) {
            from = device->Requests().size();
            device->SetInputRegister(1, static_cast<uint16_t>(kInputs[phase] * 10));
        }
        // The results of an input are commanded in one step (the second
        // input's once 5 s have passed since the first's: a result commands
        // at most every 5 s); the one refused is told once its burst is over
        // (1 s later), when the others have long been written. One refusal
        // an input: its burst's line names it.
        std::string refused;
        for (std::size_t i = 0; i < std::size(kCases); ++i) {
            if (kCases[i].written[phase] >= 0)
                continue;
            ASSERT_EQ(refused, "") << "one refusal an input";
            std::ostringstream text;
            text << "Command refused on the formulas: AO " << i << " execute " << kCases[i].result[phase]
                 << ": outside the result's range";
            refused = text.str();
        }
        auto written = [&](std::size_t i) {
            return Writes(device->Requests(), from, static_cast<uint16_t>(kFirstOutput + i));
        };
        EXPECT_TRUE(WaitUntil(
            [&] {
                for (std::size_t i = 0; i < std::size(kCases); ++i)
                    if (kCases[i].written[phase] >= 0 && written(i).empty())
                        return false;
                return Warnings(gateway->Out(), refused).size() == 1;
            },
            20000))
            << gateway->Out();
        for (std::size_t i = 0; i < std::size(kCases); ++i) {
            const Case& c = kCases[i];
            const std::vector<int> want =
                c.written[phase] < 0 ? std::vector<int>{} : std::vector<int>{c.written[phase]};
            EXPECT_EQ(written(i), want) << c.what;
        }
        EXPECT_EQ(Warnings(gateway->Out(), refused).size(), 1u) << refused << "\n" << gateway->Out();
    }
    // One WARN per burst: one refusal each, never a count.
    EXPECT_EQ(Warnings(gateway->Out(), "refused on the formulas").size(), 2u) << gateway->Out();
    Stop({"Command refused on the formulas"});
}

INSTANTIATE_TEST_SUITE_P(Roads, CommandTable, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             const std::string name = info.param;
                             if (name == "104" || name == "101")
                                 return "Iec" + name;
                             return std::string(1, static_cast<char>(std::toupper(name[0]))) + name.substr(1);
                         });

} // namespace kavex::test::examples::command_table_test
