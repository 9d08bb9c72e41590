// One table of quality, generated from one list: every master (a row class
// below: Modbus TCP and RTU on libmodbus, a 104 substation and a 101 relay
// on lib60870-C, a 103 relay, a SPA-Bus relay and an IEC 62056-21 meter on
// the tests' byte-level devices) with its input kinds (DI, DPI, AI,
// counter, and outputs read back) x every fault its device can have (never
// read, silent, line down, a read refused, a value the device flags
// invalid, a command to a silent device, good again) x every road (a column
// class of QualityRoads.h: the 104 and 101 centres on lib60870-C through
// their interrogation, the operator's page and /metrics through curl, a
// Sparkplug host on mosquitto through protoc) -> what the road shows. No
// cell may show good where the field is not good. Each master is a test of
// its own, in five suites that ctest runs side by side. The rule per column
// is docs/commands.md's quality table.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RelaySimulator.h"

#include "LibmodbusSlave.h"
#include "MeterSimulator.h"
#include "PeerLoop.h"
#include "PtyPair.h"
#include "QualityRoads.h"
#include "iec/master103/Device103.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace kavex::test::examples::quality_table_test {
namespace {

using kavex::test::iec62056::MeterSimulator;
using kavex::test::modbus::LibmodbusSlave;
using kavex::test::spabus::RelaySimulator;
using namespace kavex::test::examples::quality;

// One object of a device: its address (towards the centres) and its keys.
std::string Object(const Input& in, const std::string& keys)
{
    const bool dpi = in.kind == "dpi";
    std::string out = "\n  [[device.object]]\n  kind = \"" + std::string(dpi ? "di" : in.kind) +
                      "\"\n  address = " + std::to_string(in.address) + "\n";
    if (dpi)
        out += "  slave-type = \"double\"\n";
    if (in.kind == "ai")
        out += "  slave-type = \"float\"\n";
    out += "  metric = \"" + MetricName(in) + "\"\n";
    std::istringstream lines(keys);
    for (std::string line; std::getline(lines, line);)
        out += "  " + line + "\n";
    return out;
}

// The keys of a serial master port on a line.
std::string SerialPort(const char* name, int line, const char* protocol, const std::string& more)
{
    return std::string("\n[[port]]\nname = \"") + name + "\"\ntype = \"serial\"\nline = " + std::to_string(line) +
           "\nbaud = 9600\nparity = \"even\"\ndata-bits = 8\nstop-bits = 1\nprotocol = \"" + protocol +
           "\"\nrole = \"master\"\n" + more;
}

// A row class: a master with one device, its inputs, and the steps of its
// faults. Prepare sets the device up as it is before the gateway starts
// (never read); the first step stands for that.
class Master {
public:
    virtual ~Master() = default;
    virtual std::vector<Input> Inputs() const = 0;
    // The master's ports and devices.
    virtual std::string Ports() const = 0;
    // listenPort: a free port for a listener of the test's.
    virtual void Prepare(const std::function<uint16_t()>& listenPort) = 0;
    virtual std::vector<Step> Steps() = 0;
    virtual std::map<std::string, uint16_t> TcpPorts() const { return {}; }
    virtual std::map<int, std::string> SerialLines() const { return {}; }
    // The 104 centre's command (the object is sent and destroyed), for
    // steps that command an output.
    std::function<void(InformationObject)> command;
    // The WARN and ERROR lines its faults provoke (texts they hold).
    virtual std::vector<std::string> Provoked() const
    {
        return {"Timeout", "not topical", "invalid", "Remove from polling", "Exception", "refused",
                "Failed to connect", "Response dropped", "not in the readout", "replies after the answer"};
    }
};

// A polled device's timing: a poll answered within 300 ms, out of polling
// after three failed polls and tried again after 2 s.
const char kPolling[] = "polling-timeout = \"300 ms\"\ndelay = \"20 ms\"\nremove-count = 3\nremove-time = \"2 s\"\n";

// ---- Modbus (libmodbus as the device): a coil as DI, a holding register
// as AI and an input register as counter.

class ModbusMaster : public Master {
public:
    std::vector<Input> Inputs() const override { return {{"di", 11}, {"ai", 101}, {"counter", 201}}; }
    std::string Objects() const
    {
        const auto in = Inputs();
        return Object(in[0], "master-address = 10") +
               Object(in[1], "master-address = 40001\nformat = \"int16\"") +
               Object(in[2], "master-address = 30001\nformat = \"uint16\"");
    }
    // The Modbus read of each input: function and first element.
    static constexpr uint8_t kFunction[3] = {1, 3, 4};
    static void Fill(LibmodbusSlave& device)
    {
        device.SetRecording(false);
        device.SetCoil(9, true);
        device.SetHoldingRegister(0, 1234);
        device.SetInputRegister(0, 77);
    }
    // The steps every Modbus device has: good, silent, each read refused.
    std::vector<Step> CommonSteps(const std::function<LibmodbusSlave&()>& device)
    {
        const auto in = Inputs();
        auto set = [device](bool silent, int refused) {
            return [device, silent, refused] {
                device().Lift();
                device().SetSilent(silent);
                if (refused >= 0)
                    device().AlwaysFail(kFunction[refused], 0 + (refused == 0 ? 9 : 0), 4);
            };
        };
        return {
            {"never read", All(in, kNeverRead), nullptr},
            {"good", All(in, kGood), set(false, -1)},
            {"the device is silent", All(in, kNotTopical), set(true, -1)},
            {"good again", All(in, kGood), set(false, -1)},
            {"the device refuses the DI's read", Only(in, 0, kInvalid), set(false, 0)},
            {"the device refuses the AI's read", Only(in, 1, kInvalid), set(false, 1)},
            {"the device refuses the counter's read", Only(in, 2, kInvalid), set(false, 2)},
            {"good once more", All(in, kGood), set(false, -1)},
        };
    }
};

class ModbusTcpMaster : public ModbusMaster {
public:
    std::string Ports() const override
    {
        return "\n[[port]]\nname = \"device\"\ntype = \"tcp-client\"\nremote-address = \"192.168.0.60\"\n"
               "tcp-port = 502\nprotocol = \"modbus\"\nrole = \"master\"\n" +
               std::string(kPolling) + "\n[[device]]\nname = \"device\"\nport = \"device\"\nlink-address = 1\n" +
               Objects();
    }
    void Prepare(const std::function<uint16_t()>& listenPort) override
    {
        m_port = listenPort();
        m_device = LibmodbusSlave::Tcp(1, m_port);
        Fill(*m_device);
        m_device->SetSilent(true);
    }
    std::map<std::string, uint16_t> TcpPorts() const override { return {{"device", m_port}}; }
    std::vector<Step> Steps() override
    {
        std::vector<Step> steps = CommonSteps([this]() -> LibmodbusSlave& { return *m_device; });
        const auto in = Inputs();
        // The device's server goes away (connections refused) and comes back.
        steps.push_back({"the line is down (connection refused)", All(in, kNotTopical), [this] { m_device.reset(); }});
        steps.push_back({"the line is up again", All(in, kGood), [this] {
                             m_device = LibmodbusSlave::Tcp(1, m_port);
                             Fill(*m_device);
                         }});
        return steps;
    }

private:
    std::unique_ptr<LibmodbusSlave> m_device;
    uint16_t m_port = 0;
};

// ---- Formulas fed from a faulty input: the Modbus TCP device's DI and AI,
// each an operand of a formula object (a DI and an AI); a formula's value
// has its operands' faults. Beside them a device the plant takes out of
// polling (in-use = false): its DI is never read.

class FormulaMaster : public ModbusTcpMaster {
public:
    std::vector<Input> Inputs() const override
    {
        std::vector<Input> in = ModbusTcpMaster::Inputs();
        in.insert(in.end(), {{"di", 901}, {"ai", 911}, {"di", 12}});
        return in;
    }
    std::string Ports() const override
    {
        const auto in = Inputs();
        return ModbusTcpMaster::Ports() + "\n[[device]]\nname = \"formulas\"\ntype = \"formulas\"\n" +
               Object(in[3], "formula = \"di:11 and di:11\"") + Object(in[4], "formula = \"ai:101 + ai:101\"") +
               "\n[[device]]\nname = \"not-polled\"\nport = \"device\"\nlink-address = 2\nin-use = false\n" +
               Object(in[5], "master-address = 1");
    }
    std::vector<Step> Steps() override
    {
        std::vector<Step> steps = ModbusTcpMaster::Steps();
        for (Step& s : steps) {
            // The device's three inputs, then what the others have of them.
            s.fields.resize(3);
            const Field di = s.fields[0], ai = s.fields[1];
            s.fields.insert(s.fields.end(), {di, ai, kNeverRead});
        }
        return steps;
    }
};

// ---- Outputs read back, and a double point, of a Modbus TCP device
// (libmodbus): a coil read as a double point towards the centres (the
// master reads one bit a point: on gives ON 10, off OFF 01), the coil a
// single output switches read back as a DI and the holding register a
// set-point writes read back as an AI. The centre commands both outputs
// while the device answers and while it is silent: a command never makes
// a read-back good, nor a silent device's.

class ModbusOutputsMaster : public Master {
public:
    std::vector<Input> Inputs() const override { return {{"dpi", 13}, {"di", 14}, {"ai", 121}}; }
    std::string Ports() const override
    {
        const auto in = Inputs();
        return "\n[[port]]\nname = \"device\"\ntype = \"tcp-client\"\nremote-address = \"192.168.0.60\"\n"
               "tcp-port = 502\nprotocol = \"modbus\"\nrole = \"master\"\n" +
               std::string(kPolling) + "\n[[device]]\nname = \"outputs\"\nport = \"device\"\nlink-address = 1\n" +
               Object(in[0], "master-address = 12") + Object(in[1], "master-address = 21") +
               Object(in[2], "master-address = 40021\nformat = \"int16\"") +
               "\n  [[device.object]]\n  kind = \"do\"\n  address = 21\n  master-address = 21\n"
               "\n  [[device.object]]\n  kind = \"ao\"\n  address = 131\n  master-address = 40021\n"
               "  format = \"int16\"\n  slave-type = \"float\"\n";
    }
    void Prepare(const std::function<uint16_t()>& listenPort) override
    {
        m_port = listenPort();
        m_device = LibmodbusSlave::Tcp(1, m_port);
        m_device->SetRecording(false);
        m_device->SetCoil(11, true);
        m_device->SetSilent(true);
    }
    std::map<std::string, uint16_t> TcpPorts() const override { return {{"device", m_port}}; }
    std::vector<Step> Steps() override
    {
        const auto in = Inputs();
        auto set = [this](bool silent, int refusedFunction, uint16_t element) {
            return [this, silent, refusedFunction, element] {
                m_device->Lift();
                m_device->SetSilent(silent);
                if (refusedFunction > 0)
                    m_device->AlwaysFail(static_cast<uint8_t>(refusedFunction), element, 4);
            };
        };
        // The 104 centre switches the output and sets the set-point.
        auto commandBoth = [this](bool on, float value) {
            return [this, on, value] {
                command(reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 21, on, false, 0)));
                command(reinterpret_cast<InformationObject>(SetpointCommandShort_create(nullptr, 131, value, false, 0)));
            };
        };
        // The device has what the centre commanded (the read-backs read it).
        auto commanded = commandBoth(true, 250.0f);
        auto commandedAndWritten = [this, commanded] {
            commanded();
            EXPECT_TRUE(WaitUntil([&] { return m_device->Coil(20) && m_device->HoldingRegister(20) == 250; }, 10000))
                << "the device did not get the commands";
        };
        return {
            {"never read", All(in, kNeverRead), nullptr},
            {"good", All(in, kGood), set(false, 0, 0)},
            {"the centre commands both outputs", All(in, kGood), commandedAndWritten},
            {"the device is silent", All(in, kNotTopical), set(true, 0, 0)},
            {"the centre commands the silent device", All(in, kNotTopical), commandBoth(false, 125.0f)},
            {"good again", All(in, kGood), set(false, 0, 0)},
            {"the device refuses the double point's read", Only(in, 0, kInvalid), set(false, 1, 11)},
            {"the device refuses the switched coil's read", Only(in, 1, kInvalid), set(false, 1, 20)},
            {"the device refuses the set-point register's read", Only(in, 2, kInvalid), set(false, 3, 20)},
            {"good once more", All(in, kGood), set(false, 0, 0)},
        };
    }
    std::vector<std::string> Provoked() const override
    {
        std::vector<std::string> provoked = Master::Provoked();
        provoked.insert(provoked.end(), {"Command", "command", "negative"});
        return provoked;
    }

private:
    std::unique_ptr<LibmodbusSlave> m_device;
    uint16_t m_port = 0;
};

class ModbusRtuMaster : public ModbusMaster {
public:
    std::string Ports() const override
    {
        return SerialPort("rtu", 1, "modbus", kPolling) + "\n[[device]]\nport = \"rtu\"\nlink-address = 1\n" +
               Objects();
    }
    void Prepare(const std::function<uint16_t()>&) override
    {
        m_device = LibmodbusSlave::Rtu(m_line.StationDevice(0), 1);
        Fill(*m_device);
        m_device->SetSilent(true);
    }
    std::map<int, std::string> SerialLines() const override { return {{1, m_line.GatewayDevice()}}; }
    std::vector<Step> Steps() override { return CommonSteps([this]() -> LibmodbusSlave& { return *m_device; }); }

private:
    SerialBus m_line{1};
    std::unique_ptr<LibmodbusSlave> m_device;
};

// ---- IEC 60870-5 stations (lib60870-C): a single point, a double point,
// a measurand and an integrated total at addresses 1-4; the device flags a
// value invalid with IV.

std::vector<TableObject> StationObjects(int quality)
{
    return {{1, M_SP_NA_1, 1, quality},
            {2, M_DP_NA_1, 2, quality},
            {3, M_ME_NC_1, 42.5, quality},
            {4, M_IT_NA_1, 501, quality ? 0x80 : 0}};
}

class StationMaster : public Master {
public:
    std::vector<Input> Inputs() const override { return {{"di", 1}, {"dpi", 2}, {"ai", 3}, {"counter", 4}}; }
    std::string Objects() const
    {
        std::string out;
        int ioa = 1;
        for (const Input& in : Inputs())
            out += Object(in, "master-address = " + std::to_string(ioa++));
        return out;
    }
    // The station flags every value (or none) invalid: a change of each
    // carries it.
    template <class Station>
    static void Flag(Station& station, bool invalid)
    {
        for (const TableObject& o : StationObjects(invalid ? IEC60870_QUALITY_INVALID : 0)) {
            station.table.SetQuality(o.ioa, o.quality);
            station.Change(o.ioa, o.value);
        }
    }
};

class Substation104Master : public StationMaster {
public:
    std::string Ports() const override
    {
        return "\n[[port]]\nname = \"substation\"\ntype = \"tcp-client\"\nremote-address = \"192.168.0.60\"\n"
               "tcp-port = 2404\nprotocol = \"iec104\"\nrole = \"master\"\npolling-timeout = \"1 s\"\n"
               "\n[[device]]\nport = \"substation\"\nasdu-address = 7\nobject-address-length = 3\n" +
               Objects();
    }
    // Never read: the substation does not listen yet.
    void Prepare(const std::function<uint16_t()>& listenPort) override { m_port = listenPort(); }
    std::map<std::string, uint16_t> TcpPorts() const override { return {{"substation", m_port}}; }
    std::vector<Step> Steps() override
    {
        const auto in = Inputs();
        auto start = [this] {
            m_station = std::make_unique<Substation104>(m_port, StationObjects(0), 7);
            WaitUntil([&] { return m_station->Running(); });
        };
        return {
            {"never read (the line is down)", All(in, kNeverRead), nullptr},
            {"good", All(in, kGood), start},
            {"the substation flags its values invalid", All(in, kInvalid), [this] { Flag(*m_station, true); }},
            {"good again", All(in, kGood), [this] { Flag(*m_station, false); }},
            {"the line is down (connection refused)", All(in, kNotTopical), [this] { m_station.reset(); }},
            {"the line is up again", All(in, kGood), start},
        };
    }

private:
    uint16_t m_port = 0;
    std::unique_ptr<Substation104> m_station;
};

class Relay101Master : public StationMaster {
public:
    std::string Ports() const override
    {
        return SerialPort("relays101", 2, "iec101",
                          "balanced = false\nlink-address-length = 1\ncause-of-transmission-length = 1\n"
                          "polling-timeout = \"300 ms\"\nremove-count = 3\nremove-time = \"2 s\"\n") +
               "\n[[device]]\nport = \"relays101\"\nlink-address = 3\nasdu-address = 3\nobject-address-length = 3\n" +
               Objects();
    }
    // Never read: the relay is not on its line yet.
    void Prepare(const std::function<uint16_t()>&) override {}
    std::map<int, std::string> SerialLines() const override { return {{2, m_line.GatewayDevice()}}; }
    std::vector<Step> Steps() override
    {
        const auto in = Inputs();
        auto start = [this] { m_relay = std::make_unique<Relay101>(m_line.StationDevice(0), 3, StationObjects(0), 3); };
        return {
            {"never read (the relay is silent)", All(in, kNeverRead), nullptr},
            {"good", All(in, kGood), start},
            {"the relay flags its values invalid", All(in, kInvalid), [this] { Flag(*m_relay, true); }},
            {"good again", All(in, kGood), [this] { Flag(*m_relay, false); }},
            {"the relay's line is cut", All(in, kNotTopical), [this] { m_line.cut = true; }},
            {"the line is whole again", All(in, kGood), [this] { m_line.cut = false; }},
        };
    }

private:
    SerialBus m_line{1};
    std::unique_ptr<Relay101> m_relay;
};

// ---- An IEC 60870-5-103 relay (the tests' byte-level device, link and
// common address 5): a double-point indication FUN 160 INF 16, a measurand
// of FUN 160 INF 148 (its word's bit 1 the device's error flag) and a
// counter FUN 160 INF 200.

class Relay103Master : public Master {
public:
    Relay103Master()
    {
        m_device.states[{160, 16}] = 2;
        m_device.silent = true;
    }
    ~Relay103Master() override { m_loop.Stop(); }
    std::vector<Input> Inputs() const override { return {{"dpi", 8001}, {"ai", 8101}, {"counter", 8201}}; }
    std::string Ports() const override
    {
        const auto in = Inputs();
        return SerialPort("relays103", 3, "iec103", "polling-timeout = \"300 ms\"\nremove-count = 3\nremove-time = \"2 s\"\n") +
               "\n[[device]]\nport = \"relays103\"\nlink-address = 5\nasdu-address = 5\nasdu-address-length = 1\n" +
               Object(in[0], "master-address = 4256") +
               Object(in[1], "master-address = 38048\nmaster-index = 0\nscale = [0.0, 1000.0]") +
               Object(in[2], "master-address = 51360");
    }
    void Prepare(const std::function<uint16_t()>&) override { m_loop.Start([this] { Serve(); }); }
    std::map<int, std::string> SerialLines() const override { return {{3, m_line.SlavePath()}}; }
    std::vector<Step> Steps() override
    {
        const auto in = Inputs();
        // The device answers; its counter comes as class 1 data when it
        // starts answering and behind each interrogation, its measurand
        // with every class 2 poll.
        auto answering = [this](uint16_t flags) {
            return [this, flags] {
                m_loop.Do([&] {
                    m_flags = flags;
                    if (m_device.silent)
                        m_device.QueueClass1(m_device.Counter(1, 160, 200, 801, 0, 0, 0));
                    m_device.silent = false;
                });
            };
        };
        return {
            {"never read (the relay is silent)", All(in, kNeverRead), nullptr},
            {"good", All(in, kGood), answering(0)},
            {"the relay flags its measurand in error", Only(in, 1, kInvalid), answering(0x02)},
            {"good again", All(in, kGood), answering(0)},
            {"the relay is silent", All(in, kNotTopical), [this] { m_loop.Do([&] { m_device.silent = true; }); }},
            {"the relay answers again", All(in, kGood), answering(0)},
        };
    }

private:
    void Serve()
    {
        pollfd ready{m_line.Master(), POLLIN, 0};
        if (::poll(&ready, 1, 5) <= 0)
            return;
        uint8_t block[512];
        const ssize_t n = ::read(m_line.Master(), block, sizeof block);
        if (n <= 0)
            return;
        // A class 2 poll (fixed frame, function 11) finds the measurand.
        if (n >= 5 && block[0] == 0x10 && (block[1] & 0x0F) == 11 && !m_device.silent)
            m_device.QueueClass2(m_device.Measurands(2, 160, 148, {static_cast<uint16_t>(0x1000 | m_flags)}));
        const auto answer = m_device.Take(iec103::Device103::Bytes(block, block + n));
        // An interrogation (ASDU 7) brings the counter too, behind its
        // answer: a late interrogation that marked it not topical (the
        // centres' interrogations are passed on to the relay) is made good.
        if (n >= 7 && block[0] == 0x68 && block[6] == 7 && !m_device.silent)
            m_device.QueueClass1(m_device.Counter(1, 160, 200, 801, 0, 0, 0));
        if (!answer.empty() && ::write(m_line.Master(), answer.data(), answer.size()) < 0)
            return;  // the gateway's side has gone: nothing to answer
    }

    PtyPair m_line;
    iec103::Device103 m_device{5, 5};
    uint16_t m_flags = 0;
    PeerLoop m_loop;
};

// ---- A SPA-Bus relay (slave number 1): a digital input 1I1, a double
// indication 2I1 (data type double: 1 is ON), an analog input 0I1 and a
// counter 0C1. A read the relay refuses gets its N answer. Silent, it
// answers nothing; it may also answer its event reads only, the reads of
// its values going unanswered.

class SpaBusMaster : public Master {
public:
    ~SpaBusMaster() override { m_loop.Stop(); }
    std::vector<Input> Inputs() const override
    {
        return {{"di", 1301}, {"dpi", 1302}, {"ai", 1101}, {"counter", 1201}};
    }
    std::string Ports() const override
    {
        const auto in = Inputs();
        return SerialPort("spa", 4, "spabus", kPolling) + "\n[[device]]\nport = \"spa\"\nlink-address = 1\n" +
               Object(in[0], "object-address = 1\nmaster-address = 1\ndata-category = \"I\"") +
               Object(in[1], "object-address = 2\nmaster-address = 1\ndata-category = \"I\"\ndata-type = \"double\"") +
               Object(in[2], "format-code = 73\nmaster-address = 1") + Object(in[3], "sub-type = 67\nmaster-address = 1");
    }
    void Prepare(const std::function<uint16_t()>&) override
    {
        m_loop.Start([this] {
            if (m_mute)
                m_line.Receive(1, 5);  // silent: what the gateway sends is lost
            else
                m_relay.Serve(5);
        });
    }
    std::map<int, std::string> SerialLines() const override { return {{4, m_line.SlavePath()}}; }
    std::vector<Step> Steps() override
    {
        const auto in = Inputs();
        static const char* const kItems[4] = {"1I1", "2I1", "0I1", "0C1"};
        // mute: no answer at all; valuesSilent: the value reads unanswered.
        auto set = [this](bool mute, bool valuesSilent, int refused) {
            return [this, mute, valuesSilent, refused] {
                m_loop.Do([&] {
                    m_relay.items = {{"1I1", "1"}, {"2I1", "1"}, {"0I1", "11.5"}, {"0C1", "21"}};
                    if (refused >= 0)
                        m_relay.items.erase(kItems[refused]);
                    m_relay.misbehaviour.reads = -1;
                    m_relay.misbehaviour.silent = valuesSilent;
                    m_mute = mute;
                });
            };
        };
        return {
            {"never read (the relay is silent)", All(in, kNeverRead), nullptr},
            {"good", All(in, kGood), set(false, false, -1)},
            {"the relay is silent", All(in, kNotTopical), set(true, false, -1)},
            {"good again", All(in, kGood), set(false, false, -1)},
            {"the relay answers its event reads only", All(in, kNotTopical), set(false, true, -1)},
            {"good after the value reads", All(in, kGood), set(false, false, -1)},
            {"the relay refuses the DI's read", Only(in, 0, kInvalid), set(false, false, 0)},
            {"the relay refuses the double indication's read", Only(in, 1, kInvalid), set(false, false, 1)},
            {"the relay refuses the AI's read", Only(in, 2, kInvalid), set(false, false, 2)},
            {"the relay refuses the counter's read", Only(in, 3, kInvalid), set(false, false, 3)},
            {"good once more", All(in, kGood), set(false, false, -1)},
        };
    }

private:
    PtyPair m_line;
    RelaySimulator m_relay{m_line, "1"};
    std::atomic<bool> m_mute{true};
    PeerLoop m_loop;
};

// ---- An IEC 62056-21 meter (device address 17): a voltage as AI and an
// energy register as counter. A readout without an input's line is the
// meter not giving that value.

class MeterMaster : public Master {
public:
    ~MeterMaster() override { m_loop.Stop(); }
    std::vector<Input> Inputs() const override { return {{"ai", 3101}, {"counter", 3201}}; }
    std::string Ports() const override
    {
        const auto in = Inputs();
        return SerialPort("meter", 5, "iec62056-21",
                          "polling-timeout = \"1500 ms\"\ndelay = \"200 ms\"\nremove-count = 2\nremove-time = \"2 s\"\n") +
               "\n[[device]]\nport = \"meter\"\nlink-address = 17\n" + Object(in[0], "iec61850 = \"32.7.0\"") +
               Object(in[1], "iec61850 = \"1.8.0\"");
    }
    void Prepare(const std::function<uint16_t()>&) override
    {
        m_loop.Start([this] {
            const int which = m_serving;
            if (which < 0)
                m_line.Receive(1, 5);  // silent: what the gateway sends is lost
            else
                m_meters[which].Serve(5);
        });
    }
    std::map<int, std::string> SerialLines() const override { return {{5, m_line.SlavePath()}}; }
    std::vector<Step> Steps() override
    {
        const auto in = Inputs();
        auto serve = [this](int which) { return [this, which] { m_serving = which; }; };
        return {
            {"never read (the meter is silent)", All(in, kNeverRead), nullptr},
            {"good", All(in, kGood), serve(0)},
            {"the meter is silent", All(in, kNotTopical), serve(-1)},
            {"good again", All(in, kGood), serve(0)},
            {"the readout lacks the voltage", Only(in, 0, kInvalid), serve(1)},
            {"the readout lacks the energy", Only(in, 1, kInvalid), serve(2)},
            {"good once more", All(in, kGood), serve(0)},
        };
    }

private:
    PtyPair m_line;
    // The full readout, one without the voltage, one without the energy.
    MeterSimulator m_meters[3] = {
        {m_line, "17", "/KVX5EM100\r\n", "1.8.0(0012345*kWh)\r\n32.7.0(230.1*V)\r\n"},
        {m_line, "17", "/KVX5EM100\r\n", "1.8.0(0012345*kWh)\r\n"},
        {m_line, "17", "/KVX5EM100\r\n", "32.7.0(230.1*V)\r\n"}};
    std::atomic<int> m_serving{-1};
    PeerLoop m_loop;
};

class QualityTable : public QualityPlant {
protected:
    void Run(Master& master, int timeoutMs = 15000)
    {
        master.Prepare([this] { return ListenPort(); });
        master.command = [this](InformationObject io) { centre->Command(io); };
        ServeRoads("", master.Ports(), master.TcpPorts(), master.SerialLines());
        if (HasFatalFailure())
            return;
        ExpectTable(master.Inputs(), master.Steps(), timeoutMs);
        Stop(master.Provoked());
    }
};

// Five suites, so ctest runs them side by side (one test each per master):
// the Modbus rows, the IEC 60870-5 stations, the SPA-Bus relay, the meter,
// the outputs read back.
class QualityTableIec : public QualityTable {};
class QualityTableSpaBus : public QualityTable {};
class QualityTableSerial : public QualityTable {};
class QualityTableOutputs : public QualityTable {};

} // namespace

TEST_F(QualityTable, EveryInputEveryFaultEveryRoad)
{
    ModbusTcpMaster master;
    Run(master);
}

TEST_F(QualityTable, FormulasAndADeviceOutOfPolling)
{
    FormulaMaster master;
    Run(master);
}

TEST_F(QualityTable, ModbusRtu)
{
    ModbusRtuMaster master;
    Run(master);
}

TEST_F(QualityTableOutputs, ModbusOutputsReadBackAndADoublePoint)
{
    ModbusOutputsMaster master;
    Run(master);
}

TEST_F(QualityTableIec, Substation104)
{
    Substation104Master master;
    Run(master);
}

TEST_F(QualityTableIec, Relay101)
{
    Relay101Master master;
    Run(master);
}

TEST_F(QualityTableIec, Relay103)
{
    Relay103Master master;
    Run(master);
}

// A silent relay's objects go not topical together when the relay is taken
// out of polling (each request is sent five times: some 6 s); those of a
// relay that answers its event reads only, as each object's own reads fail,
// or together at its removal: up to some 15 s.
TEST_F(QualityTableSpaBus, SpaBus)
{
    SpaBusMaster master;
    Run(master, 30000);
}

TEST_F(QualityTableSerial, Meter62056)
{
    MeterMaster master;
    Run(master);
}

} // namespace kavex::test::examples::quality_table_test
