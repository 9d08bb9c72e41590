// One table of quality, generated from one list: every input kind of a
// Modbus TCP device (libmodbus as the device: a coil, a holding register
// and an input register read as DI, AI and counter) x every fault (never
// read, the device refuses a read, the device is silent, and good again)
// x every road that shows it (a 104 control centre on lib60870-C through
// its interrogation; the operator's page through curl) -> what the road
// shows. No cell may show good where the field is not good.
//
// A road is a column: it says how it reads an object's quality. A new road
// (or a new master, as another row set) adds a column, not a test file.
// The rule per column is docs/commands.md's quality table.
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
namespace kavex::test::examples::quality_table_test {
namespace {

using kavex::test::modbus::LibmodbusSlave;

struct Input {
    const char* kind;   // di, ai, counter
    const char* page;   // the page's type
    int address;        // towards the centre and on the page
    uint8_t function;   // the Modbus read that fetches it
    uint16_t element;   // its first element, 0-based
    const char* keys;
};

const Input kInputs[] = {
    {"di", "DI", 11, 1, 9, "kind = \"di\"\nmaster-address = 10\n"},
    {"ai", "AI", 101, 3, 0, "kind = \"ai\"\nmaster-address = 40001\nformat = \"int16\"\nslave-type = \"float\"\n"},
    {"counter", "CN", 201, 4, 0, "kind = \"counter\"\nmaster-address = 30001\nformat = \"uint16\"\n"},
};

enum class Fault { NeverRead, Good, Refused, Silent };

// One row: a fault of one input (or of the whole device: input -1) and,
// per road, what each input shows ("good", "IV", "NT").
struct Row {
    const char* what;
    Fault fault;
    int input;  // the refused input; -1: the whole device
    std::map<std::string, std::vector<const char*>> shows;  // per road, per input in kInputs' order
};

const Row kRows[] = {
    // Never read: an object starts invalid and not topical (its initial
    // flags) until its first good read. The 104 integrated total has IV and
    // no NT: IV carries not topical.
    {"never read", Fault::NeverRead, -1,
     {{"104", {"IV NT", "IV NT", "IV"}}, {"page", {"IV NT", "IV NT", "IV NT"}}}},
    {"good", Fault::Good, -1, {{"104", {"good", "good", "good"}}, {"page", {"good", "good", "good"}}}},
    {"the device is silent", Fault::Silent, -1, {{"104", {"NT", "NT", "IV"}}, {"page", {"NT", "NT", "NT"}}}},
    {"good again", Fault::Good, -1, {{"104", {"good", "good", "good"}}, {"page", {"good", "good", "good"}}}},
    {"the device refuses the DI's read", Fault::Refused, 0,
     {{"104", {"IV", "good", "good"}}, {"page", {"IV", "good", "good"}}}},
    {"the device refuses the AI's read", Fault::Refused, 1,
     {{"104", {"good", "IV", "good"}}, {"page", {"good", "IV", "good"}}}},
    {"the device refuses the counter's read", Fault::Refused, 2,
     {{"104", {"good", "good", "IV"}}, {"page", {"good", "good", "IV"}}}},
};

std::string Plant()
{
    std::string objects;
    for (const Input& in : kInputs)
        objects += DeviceObject(in.address, in.keys);
    return RoadTablePlant("polling-timeout = \"300 ms\"\ndelay = \"20 ms\"\nremove-count = 3\nremove-time = \"2 s\"\n",
                          objects);
}

// A road that shows inputs: what it shows of each, in kInputs' order.
class Road {
public:
    virtual ~Road() = default;
    virtual std::string Name() const = 0;
    virtual std::vector<std::string> Shows() = 0;
};

// The 104 centre's station interrogation (it carries the integrated totals
// too): IV (0x80) and NT (0x40) of a point's or measurand's quality
// descriptor, IV of an integrated total's sequence octet.
class CentreRoad : public Road {
public:
    explicit CentreRoad(Centre104& centre) : m_centre(centre) {}
    std::string Name() const override { return "104"; }
    std::vector<std::string> Shows() override
    {
        const int done = m_centre.image.With([&] {
            m_centre.image.interrogated.clear();
            return m_centre.image.interrogationsDone;
        });
        m_centre.Interrogate();
        m_centre.image.Wait([&] { return m_centre.image.interrogationsDone > done; }, 10000);
        return m_centre.image.With([&] {
            std::vector<std::string> out;
            for (const Input& in : kInputs) {
                const auto p = m_centre.image.interrogated.find(in.address);
                if (p == m_centre.image.interrogated.end()) {
                    out.push_back("missing");
                    continue;
                }
                const bool counter = p->second.type == M_IT_NA_1 || p->second.type == M_IT_TB_1;
                const int bits = counter ? p->second.status : p->second.quality;
                std::string text = (bits & 0x80) ? "IV" : "";
                if (!counter && (bits & 0x40))
                    text += text.empty() ? "NT" : " NT";
                out.push_back(text.empty() ? "good" : text);
            }
            return out;
        });
    }

private:
    Centre104& m_centre;
};

// The operator's page: each object's isInvalid and isNotTopical.
class PageRoad : public Road {
public:
    // One session (its cookie jar in directory), as a browser keeps.
    PageRoad(uint16_t port, const std::string& directory) : m_browser(port, directory + "/quality-jar") {}
    std::string Name() const override { return "page"; }
    std::vector<std::string> Shows() override
    {
        const std::string states = m_browser.States();
        std::vector<std::string> out;
        for (const Input& in : kInputs) {
            std::smatch match;
            const std::regex element(std::string("<object type=\"") + in.page + "\" addressUp=\"" +
                                     std::to_string(in.address) +
                                     "\" isInvalid=\"(true|false)\" isNotTopical=\"(true|false)\"");
            if (!std::regex_search(states, match, element)) {
                out.push_back("missing");
                continue;
            }
            std::string text = match[1] == "true" ? "IV" : "";
            if (match[2] == "true")
                text += text.empty() ? "NT" : " NT";
            out.push_back(text.empty() ? "good" : text);
        }
        return out;
    }

private:
    PageBrowser m_browser;
};

std::string Joined(const std::vector<std::string>& cells)
{
    std::string out;
    for (const std::string& c : cells)
        out += (out.empty() ? "" : ", ") + c;
    return out;
}

class QualityTable : public CentrePlant {};

} // namespace

TEST_F(QualityTable, EveryInputEveryFaultEveryRoad)
{
    std::unique_ptr<LibmodbusSlave> device = LibmodbusSlave::Tcp(1);
    device->SetRecording(false);
    device->SetCoil(9, true);
    device->SetHoldingRegister(0, 1234);
    device->SetInputRegister(0, 77);
    // Never read: the device is silent from the start.
    device->SetSilent(true);
    const uint16_t web = ListenPort();
    ServeCentre(Plant(), {{"device", device->Port()}, {"web", web}});

    CentreRoad centreRoad(*centre);
    PageRoad pageRoad(web, tmp.Path());
    std::vector<Road*> roads = {&centreRoad, &pageRoad};
    std::ostringstream table;
    std::string mismatches;
    for (const Row& row : kRows) {
        device->Lift();
        device->SetSilent(row.fault == Fault::Silent || row.fault == Fault::NeverRead);
        if (row.fault == Fault::Refused)
            device->AlwaysFail(kInputs[row.input].function, kInputs[row.input].element, 4);
        for (Road* road : roads) {
            const auto found = row.shows.find(road->Name());
            ASSERT_NE(found, row.shows.end()) << row.what << ": no cell for road " << road->Name();
            std::vector<std::string> wanted(found->second.begin(), found->second.end());
            // A fault shows once the master has marked it (its reads fail
            // remove-count times, a refusal at once): asked until then.
            std::vector<std::string> shown;
            WaitUntil([&] { return (shown = road->Shows()) == wanted; }, 15000);
            table << row.what << " | " << road->Name() << " | " << Joined(shown) << "\n";
            if (shown != wanted)
                mismatches += std::string(row.what) + ", " + road->Name() + ": " + Joined(shown) + " (want " +
                              Joined(wanted) + ")\n";
        }
    }
    EXPECT_EQ(mismatches, "") << table.str() << gateway->Out();
    std::cout << table.str();
    Stop({"Timeout", "not topical", "invalid", "Remove from polling", "Exception"});
}

} // namespace kavex::test::examples::quality_table_test
