// The PC demo as a user meets it: its binary setup is the one its
// description gives, and the demo gateway, beside the demo's Modbus device,
// serves the device's live values through its IEC 104 slave to a control
// centre (lib60870-C's CS104 client) on 127.0.0.1. The demo's fixed ports
// are moved to free ones (see GatewayProcess).
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "GatewayProcess.h"
#include "setup/binary/SetupRecordLayout.h"
#include "setuptool/PlantDescription.h"

#ifdef KAVEX_HAVE_LIB60870
#include "cs104_connection.h"
#endif

namespace {

using kavex::test::ChildProcess;
using kavex::test::GatewayProcess;
using kavex::test::TempDir;
using kavex::test::WaitUntil;

const std::string kDemo = std::string(KAVEX_SOURCE_DIR) + "/demo/";

// One HTTP/1.0 GET on 127.0.0.1: the whole answer, headers and body.
std::string HttpGet(uint16_t port, const std::string& target)
{
    kavex::test::PeerSocket peer = kavex::test::PeerSocket::Connect(port, 20000);
    if (!peer.IsValid() || !peer.Send("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"))
        return std::string();
    return peer.Read(1 << 20, 20000);
}

// The installed browser, or empty when there is none.
std::string Browser()
{
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"})
        if (::access(candidate, X_OK) == 0)
            return candidate;
    return std::string();
}

} // namespace

// demo/gwSetup.bin and demo/config.xml are what demo/tools/make-setup writes
// from demo/plant.toml: the committed files and their description agree.
TEST(DemoSetup, SetupFilesAreWrittenFromThePlantDescription)
{
    const auto built = ::Gateway::SetupTool::BuildPlantFile(kDemo + "plant.toml");
    EXPECT_EQ(std::string(built.setup.begin(), built.setup.end()), TempDir::Read(kDemo + "gwSetup.bin"))
        << "demo/gwSetup.bin is out of date: run demo/tools/make-setup";
    EXPECT_EQ(built.xml, TempDir::Read(kDemo + "config.xml"))
        << "demo/config.xml is out of date: run demo/tools/make-setup";
}

// The demo's Modbus master pauses 100 ms after each exchange: the delay of
// its port record in the binary setup, the only place the master reads it.
TEST(DemoSetup, ModbusMasterPausesOneHundredMillisecondsBetweenRequests)
{
    namespace L = ::Gateway::Setup::Layout;
    const auto built = ::Gateway::SetupTool::BuildPlantFile(kDemo + "plant.toml");
    const auto image = ::Gateway::SetupTool::SetupFileImage::Cut(built.setup);
    ASSERT_GT(image.ports.size(), 2u);
    EXPECT_EQ(L::Get(L::Port::protocolCode, image.ports[2].data()), 3u);  // the Modbus master
    EXPECT_EQ(L::Get(L::Port::communicationDelayMs, image.ports[2].data()), 100u);
}

#ifdef KAVEX_HAVE_LIB60870
namespace {

// What the control centre received, by information object address.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    bool interrogationDone = false;
    bool interrogationAnswered = false;    // answered, not refused
    // Command answers: (type, address, cause, negative), in arrival order.
    std::vector<std::tuple<int, int, int, bool>> commandAnswers;
    std::map<int, int> typeOf;             // address -> type id (from the interrogation)
    std::map<int, double> value;           // address -> last value
    std::map<int, int> quality;            // address -> last quality descriptor
    std::set<int> spontaneous;             // addresses sent spontaneously
    std::map<int, std::vector<double>> spontaneousValues;  // address -> values sent spontaneously, in order

    static bool OnAsdu(void* self, int, CS101_ASDU asdu)
    {
        auto& r = *static_cast<Received*>(self);
        std::lock_guard<std::mutex> hold(r.mutex);
        const int type = CS101_ASDU_getTypeID(asdu);
        const int cot = CS101_ASDU_getCOT(asdu);
        if (type == C_IC_NA_1) {
            // Until the gateway is initialised an interrogation is refused
            // with a negative confirmation: that ends it too.
            if (cot == CS101_COT_ACTIVATION_TERMINATION || CS101_ASDU_isNegative(asdu)) {
                r.interrogationDone = true;
                r.interrogationAnswered = cot == CS101_COT_ACTIVATION_TERMINATION;
            }
            r.changed.notify_all();
            return true;
        }
        if (type == C_SC_NA_1 || type == C_SE_NA_1) {
            InformationObject io = CS101_ASDU_getElement(asdu, 0);
            r.commandAnswers.emplace_back(type, io ? InformationObject_getObjectAddress(io) : 0, cot,
                                          CS101_ASDU_isNegative(asdu));
            if (io)
                InformationObject_destroy(io);
            r.changed.notify_all();
            return true;
        }
        for (int i = 0; i < CS101_ASDU_getNumberOfElements(asdu); ++i) {
            InformationObject io = CS101_ASDU_getElement(asdu, i);
            if (io == nullptr)
                continue;
            const int address = InformationObject_getObjectAddress(io);
            double v = 0;
            switch (type) {
            case M_SP_NA_1:
            case M_SP_TB_1:
                v = SinglePointInformation_getValue(reinterpret_cast<SinglePointInformation>(io));
                r.quality[address] = SinglePointInformation_getQuality(reinterpret_cast<SinglePointInformation>(io));
                break;
            case M_ME_NC_1:
            case M_ME_TF_1: v = MeasuredValueShort_getValue(reinterpret_cast<MeasuredValueShort>(io)); break;
            case M_IT_NA_1:
            case M_IT_TB_1:
                v = BinaryCounterReading_getValue(
                    IntegratedTotals_getBCR(reinterpret_cast<IntegratedTotals>(io)));
                break;
            default: break;
            }
            if (cot == CS101_COT_INTERROGATED_BY_STATION)
                r.typeOf[address] = type;
            if (cot == CS101_COT_SPONTANEOUS) {
                r.spontaneous.insert(address);
                r.spontaneousValues[address].push_back(v);
            }
            r.value[address] = v;
            InformationObject_destroy(io);
        }
        r.changed.notify_all();
        return true;
    }

    template <class Condition>
    bool Wait(Condition condition, int seconds = 20)
    {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::seconds(seconds), [&] { return condition(); });
    }
};

} // namespace

// The demo: the gateway polls the Modbus device and serves its objects
// through the IEC 104 slave. A station interrogation answers every object
// of the demo's setup with the type its setup gives; the device's link is
// up, and the device's changing registers reach the control centre as
// spontaneous values, and so do the event generator's and the formulas'
// results. The gateway logs no error. The web server serves the demo's page
// and the same objects in its state document.
TEST_F(GatewayProcess, DemoServesTheModbusDeviceThroughItsIec104Slave)
{
    ChildProcess device(tmp.Path(), {std::to_string(modbusPort), "1"}, KAVEX_MODBUS_DEMO_DEVICE, "device.txt");
    ASSERT_TRUE(WaitUntil([&] { return TempDir::Read(tmp / "device.txt").find("Modbus TCP device on") != std::string::npos; },
                          20000))
        << TempDir::Read(tmp / "device.txt");
    // The counters scripts/demo lays out with the data directory.
    for (const char* counter : {"app_start_count", "app_start_count_total", "boot_count"})
        tmp.Write(std::string("demo/run/var/stats/") + counter, "0\n");
    ChildProcess gateway(tmp.Path(), Args());
    ASSERT_TRUE(gateway.Prints("Configure() done")) << gateway.Out();
    // The servers listen a moment after the configuration.
    ASSERT_TRUE(gateway.Prints("Socket listener created for 127.0.0.1:" + std::to_string(iec104Port)))
        << gateway.Out();

    // Every server of the demo listens on the loopback address only.
    ASSERT_TRUE(gateway.Prints("Daemon started on port: " + std::to_string(webPort))) << gateway.Out();
    for (const uint16_t port : {iec104Port, webPort})
        EXPECT_EQ(kavex::test::ListeningAddresses(port), std::vector<std::string>{"0100007F"}) << port;

    Received received;
    std::unique_ptr<sCS104_Connection, void (*)(CS104_Connection)> connection(
        CS104_Connection_create("127.0.0.1", iec104Port), CS104_Connection_destroy);
    CS104_Connection client = connection.get();
    CS104_Connection_setConnectTimeout(client, 5000);
    CS104_Connection_setASDUReceivedHandler(client, &Received::OnAsdu, &received);
    ASSERT_TRUE(CS104_Connection_connect(client)) << gateway.Out();
    CS104_Connection_sendStartDT(client);
    // The device's link failure (address 1, the device's status input) is
    // off and valid once its first poll is answered: interrogate until then.
    bool linkUp = false;
    for (int attempt = 0; attempt < 20 && !linkUp; ++attempt) {
        {
            std::lock_guard<std::mutex> hold(received.mutex);
            received.interrogationDone = false;
            received.typeOf.clear();
        }
        CS104_Connection_sendInterrogationCommand(client, CS101_COT_ACTIVATION, 1, IEC60870_QOI_STATION);
        ASSERT_TRUE(received.Wait([&] { return received.interrogationDone; })) << gateway.Out();
        std::lock_guard<std::mutex> hold(received.mutex);
        linkUp = received.interrogationAnswered && received.typeOf.count(1) != 0 && received.value[1] == 0 && received.quality[1] == IEC60870_QUALITY_GOOD;
        if (!linkUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(linkUp) << gateway.Out();
    {
        std::lock_guard<std::mutex> hold(received.mutex);
        const std::map<int, int> expected = {
            {1, M_SP_NA_1},   {11, M_SP_NA_1},  {12, M_SP_NA_1},  {13, M_SP_NA_1},  {14, M_SP_NA_1},
            {21, M_SP_NA_1},  {22, M_SP_NA_1},  {31, M_SP_NA_1},  {41, M_SP_NA_1},  {311, M_SP_NA_1},
            {312, M_SP_NA_1}, {101, M_ME_NC_1}, {102, M_ME_NC_1}, {103, M_ME_NC_1}, {111, M_ME_NC_1},
            {112, M_ME_NC_1}, {121, M_ME_NC_1}, {131, M_ME_NC_1}, {411, M_ME_NC_1}, {201, M_IT_NA_1}};
        EXPECT_EQ(received.typeOf, expected);
    }
    // The demo starts without a single error or warning line; its console
    // shows warnings and errors only, its log file the rest.
    {
        const std::string out = gateway.Out();
        EXPECT_EQ(out.find(" ERROR "), std::string::npos) << out;
        EXPECT_EQ(out.find(" WARN "), std::string::npos) << out;
        const std::string console = gateway.Console();
        EXPECT_EQ(console.find(" INFO "), std::string::npos) << console;
        EXPECT_NE(Log().find(" INFO  Gateway.Setup - Configure() done"), std::string::npos) << Log();
    }
    // A formula's result follows its operands: the generator's wave inverted.
    EXPECT_TRUE(received.Wait([&] {
        return received.value.count(121) != 0 && received.value.count(131) != 0 && received.value[121] != 0 &&
               received.value[131] == -received.value[121];
    })) << "121: " << received.value[121] << " 131: " << received.value[131];
    // The generator's wave runs between -100 and 100 in steps of 10 (a
    // tenth of its normalised range, scaled 0:100), one step every 2 s.
    EXPECT_TRUE(received.Wait([&] { return received.spontaneousValues[121].size() >= 2; }));
    {
        std::lock_guard<std::mutex> hold(received.mutex);
        const std::vector<double>& wave = received.spontaneousValues[121];
        for (std::size_t i = 0; i < wave.size(); ++i) {
            EXPECT_GE(wave[i], -100.0) << i;
            EXPECT_LE(wave[i], 100.0) << i;
            EXPECT_NEAR(wave[i], 10.0 * std::round(wave[i] / 10.0), 1e-3) << i;
            if (i > 0) {
                EXPECT_NEAR(std::fabs(wave[i] - wave[i - 1]), 10.0, 1e-3) << i;
            }
        }
    }
    // Input register 0 counts the device's seconds: it changes every second
    // and is sent without being asked; so is the event generator's digital
    // input, which toggles every 2 seconds: it is sent both ON and OFF.
    EXPECT_TRUE(received.Wait([&] { return received.spontaneous.count(111) != 0; })) << gateway.Out();
    EXPECT_TRUE(received.Wait([&] {
        const std::vector<double>& toggles = received.spontaneousValues[31];
        return std::count(toggles.begin(), toggles.end(), 0.0) != 0 && std::count(toggles.begin(), toggles.end(), 1.0) != 0;
    })) << gateway.Out();

    // Commands go through the database to the Modbus master, which writes
    // them into the device; its answer returns as confirmation and
    // termination: a single command with select before operate, one
    // executed directly, and a normalised set-point; the device then holds
    // the commanded values, which the gateway reads back from it.
    auto command = [&](InformationObject io) {
        CS104_Connection_sendProcessCommandEx(client, CS101_COT_ACTIVATION, 1, io);
        InformationObject_destroy(io);
    };
    auto answered = [&](int type, int address, int cause) {
        return received.Wait([&] {
            for (const auto& a : received.commandAnswers)
                if (std::get<0>(a) == type && std::get<1>(a) == address && std::get<2>(a) == cause)
                    return true;
            return false;
        });
    };
    command(reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 301, true, true, 0)));
    EXPECT_TRUE(answered(C_SC_NA_1, 301, CS101_COT_ACTIVATION_CON)) << gateway.Out();
    command(reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 301, true, false, 0)));
    EXPECT_TRUE(answered(C_SC_NA_1, 301, CS101_COT_ACTIVATION_TERMINATION)) << gateway.Out();
    command(reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 302, true, false, 0)));
    EXPECT_TRUE(answered(C_SC_NA_1, 302, CS101_COT_ACTIVATION_TERMINATION)) << gateway.Out();
    command(reinterpret_cast<InformationObject>(SetpointCommandNormalized_create(nullptr, 401, 0.5f, false, 0)));
    EXPECT_TRUE(answered(C_SE_NA_1, 401, CS101_COT_ACTIVATION_CON)) << gateway.Out();
    {
        std::lock_guard<std::mutex> hold(received.mutex);
        for (const auto& a : received.commandAnswers)
            EXPECT_FALSE(std::get<3>(a)) << "negative answer, type " << std::get<0>(a) << " address "
                                         << std::get<1>(a) << " cause " << std::get<2>(a);
    }
    // The device now holds what was commanded: the gateway reads it back.
    EXPECT_TRUE(received.Wait([&] {
        return received.value[311] == 1 && received.value[312] == 1 && received.value[411] == 500;
    })) << "311: " << received.value[311] << " 312: " << received.value[312] << " 411: " << received.value[411];
    connection.reset();

    // The web server serves the demo's page and, to it, the same objects.
    const std::string page = HttpGet(webPort, "/");
    EXPECT_EQ(page.substr(0, page.find("\r\n")).substr(8), " 200 OK") << page.substr(0, 200);
    EXPECT_NE(page.find("<title>kavex-gw PC demo</title>"), std::string::npos);
    const std::string states = HttpGet(webPort, "/qv7event.xml?gi=true&qh=0");
    for (const char* object : {"type=\"DI\" addressUp=\"1\"", "type=\"AI\" addressUp=\"111\"",
                               "type=\"CN\" addressUp=\"201\""})
        EXPECT_NE(states.find(object), std::string::npos) << object << "\n" << states;
    // Each commanded output shows its last command and the device's
    // confirmation of it (the set-point 0.5 as its normalised value came).
    for (const char* output :
         {"type=\"DO\" addressUp=\"301\"[^>]* command=\"execute\" confirmation=\"exec( done)? OK\">2</object>",
          "type=\"DO\" addressUp=\"302\"[^>]* command=\"execute\" confirmation=\"exec( done)? OK\">2</object>",
          "type=\"AO\" addressUp=\"401\"[^>]* command=\"execute\" confirmation=\"exec( done)? OK\">0\\.5[0-9]*</object>"})
        EXPECT_TRUE(std::regex_search(states, std::regex(output))) << output << "\n" << states;

    // A real browser runs the page's script against the gateway: the page
    // lists the objects by name from the state document.
    const std::string browser = Browser();
    if (browser.empty()) {
        std::cout << "[ INFO     ] no browser installed: the demo page's script was not run\n";
    } else {
        ChildProcess page(tmp.Path(),
                     {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
                      "--disable-background-networking", "--disable-sync", "--disable-dev-shm-usage",
                      "--user-data-dir=" + (tmp / "browser"), "--virtual-time-budget=3000", "--dump-dom",
                      "http://127.0.0.1:" + std::to_string(webPort) + "/"},
                     browser, "dom.html");
        EXPECT_EQ(page.Wait(60000), 0);
        const std::string dom = TempDir::Read(tmp / "dom.html");
        EXPECT_NE(dom.find("kavex-gw PC demo: 23 objects"), std::string::npos) << dom;
        for (const char* name : {"Modbus device link failure", "Input register 0 (seconds)", "Generator: counter",
                                 "Coil 0 and coil 1", "Holding register 100"})
            EXPECT_NE(dom.find(name), std::string::npos) << name;
        // The commanded outputs with their value, command and confirmation.
        for (const char* output : {"Coil 100</td><td class=\"value\">on</td><td>execute: exec( done)? OK</td>",
                                   "Coil 101</td><td class=\"value\">on</td><td>execute: exec( done)? OK</td>",
                                   "Holding register 100</td><td class=\"value\">0\\.5[0-9]*</td><td>execute: exec( done)? OK</td>"})
            EXPECT_TRUE(std::regex_search(dom, std::regex(output))) << output << "\n" << dom;
        EXPECT_EQ(dom.find(">not commanded<"), std::string::npos) << dom;
    }

    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();
    device.Signal(SIGTERM);
    EXPECT_EQ(device.Wait(), 0) << TempDir::Read(tmp / "device.txt");
}
#else
TEST_F(GatewayProcess, DemoServesTheModbusDeviceThroughItsIec104Slave)
{
    GTEST_SKIP() << "lib60870-C (shared/peers/lib60870) was not found beside the checkout: no control centre to ask";
}
#endif
