// The time module master on a pair of link buffers with three tunnelled
// ports, the clock stepped by hand.
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "ModuleTestLink.h"
#include "coprocessor/clock/TimeConversions.h"
#include "coprocessor/module/RtcMasterModule.h"
#include "port/FakePort.h"
#include "port/serial/SerialPortConfTemplate.h"
#include "port/setup/NoPortSetup.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace rtc_master_module_test {

namespace {

using namespace kavex::test::module;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using SerialSetup = libcpp::Configuration::SerialPortConfTemplate<Gateway::Port::SerialPortSetup>;

const char* const LoggerName = "test.module.rtc";
const char* const ModuleLoggerName = "test.module.rtc.RtcSlave";

// A tunnelled port whose setup can change (a port that binds late).
class TunnelPort : public Gateway::Port::FakePort {
public:
    TunnelPort(Gateway::Port::PortSetup* setup, Gateway::Port::IoBuffer* buffers)
        : FakePort(setup, buffers), m_setup(setup)
    {
    }
    Gateway::Port::PortSetup* GetPortSetup() override { return m_setup; }
    const Gateway::Port::PortSetup* GetPortSetup() const override { return m_setup; }
    void SetPortSetup(Gateway::Port::PortSetup* setup) { m_setup = setup; }

private:
    Gateway::Port::PortSetup* m_setup;
};

struct TimeSyncCall {
    ptime moduleTime;
    ptime requestTime;
    ptime receiveTime;
    bool valid;
};

class TestRtc : public protocol::Qv7::RtcMasterModule<uint8_t> {
public:
    explicit TestRtc(LinkBuffers& link)
        : RtcMasterModule(30, 512)
        , m_link(link)
        , m_logger(log4cxx::Logger::getLogger(LoggerName))
        , m_moduleLogger(log4cxx::Logger::getLogger(ModuleLoggerName))
    {
        protocol::Qv7::Qv7RtcModuleConf::Init conf;
        conf.gpsPort = 1;
        Configure(&conf);
    }

    log4cxx::LoggerPtr& GetLogger() override { return m_logger; }
    const log4cxx::LoggerPtr& GetLogger() const override { return m_logger; }
    Gateway::Port::IoBuffer* GetLinkIoBuffer() override { return &m_link.io; }

    std::vector<TimeSyncCall> syncs;
    std::vector<Gateway::Port::Port*> ports;
    int lowPower = 0;

protected:
    void TimeSyncToCore(const ptime& moduleTime, const ptime& requestTime, const ptime& receiveTime,
                        bool valid) override
    {
        syncs.push_back({moduleTime, requestTime, receiveTime, valid});
    }
    log4cxx::LoggerPtr& GetModuleLogger() override { return m_moduleLogger; }
    Gateway::Port::Port* GetVirtualPort(uint32_t index) override
    {
        return index < ports.size() ? ports[index] : nullptr;
    }
    uint32_t GetVirtualPortCount() override { return static_cast<uint32_t>(ports.size()); }
    time_duration GetSyncInterval() override { return boost::posix_time::milliseconds(333); }
    void LowPower() override { ++lowPower; }

private:
    LinkBuffers& m_link;
    log4cxx::LoggerPtr m_logger;
    log4cxx::LoggerPtr m_moduleLogger;
};

class RtcMasterModuleTest : public ::testing::Test {
protected:
    RtcMasterModuleTest()
    {
        for (int i = 0; i < 3; ++i) {
            portBuffers.push_back(std::make_unique<LinkBuffers>());
            ports.push_back(std::make_unique<TunnelPort>(setups[i].get(), &portBuffers[i]->io));
            rtc.ports.push_back(ports[i].get());
        }
    }

    // One exchange: the master sends (answers the bytes it sent), the module
    // answers with the packet, the poll delay passes.
    ByteVector Exchange(const ByteVector& answer)
    {
        EXPECT_EQ(0, rtc.Process());
        const ByteVector sent = link.Sent();
        link.ModuleSends(Frame(WithCrc(answer)));
        EXPECT_EQ(1, rtc.Process());
        clock.AdvanceMs(11);
        return sent;
    }
    ByteVector Identify(const char* version) { return Exchange(Hex(std::string("00 01 CC ") + version)); }

    kavex::test::FakeClock clock;
    kavex::test::LogCapture log{LoggerName};
    LinkBuffers link;
    std::unique_ptr<SerialSetup> setups[3] = {
        std::make_unique<SerialSetup>(3, 9600, 8, 2, 1, 0, false),
        std::make_unique<SerialSetup>(4, 19200, 7, 1, 2, 0, false),
        std::make_unique<SerialSetup>(5, 115200, 8, 0, 1, 2, false),
    };
    std::vector<std::unique_ptr<LinkBuffers>> portBuffers;
    std::vector<std::unique_ptr<TunnelPort>> ports;
    TestRtc rtc{link};
};

ByteVector Head(const ByteVector& line, std::size_t n) { return ByteVector(line.begin(), line.begin() + n); }

const ByteVector PortConfigPacket1 =
    Hex("08 15 00 80 25 00 00 02 08 01 02 00 15 01 00 4B 00 00 01 07 02 02 00");
const ByteVector PortConfigPacket2 = Hex("08 15 02 00 C2 01 00 00 08 01 02 00 30 01");

TEST_F(RtcMasterModuleTest, IdentificationLeadsToThePortAndGpsConfiguration)
{
    EXPECT_EQ(Hex("C0 08 99 7F C0"), Identify("05"));
    EXPECT_EQ(5, rtc.GetSwVersion());
    // The first two port configurations share a packet, the third and the
    // GPS port kind take the next one.
    EXPECT_EQ(Frame(WithCrc(PortConfigPacket1)), Exchange(Hex("00 AA")));
    EXPECT_EQ(Frame(WithCrc(PortConfigPacket2)), Exchange(Hex("00 AA")));
    EXPECT_EQ(Hex("C0 08 11 45 C0"), Exchange(Hex("00 AA")));
    EXPECT_TRUE(log.Contains("SendConfiguration() port 0 3 9600 8E1 FC: None Echo: Off"));
    EXPECT_TRUE(log.Contains("Payload: payload::IDENTIFICATION (1)"));
}

TEST_F(RtcMasterModuleTest, ModuleOfVersionOneGetsNoGpsPortKind)
{
    Identify("01");
    Exchange(Hex("00 AA"));
    EXPECT_EQ(Frame(WithCrc(Hex("08 15 02 00 C2 01 00 00 08 01 02 00"))), Exchange(Hex("00 AA")));
}

TEST_F(RtcMasterModuleTest, PortWithoutSerialSetupIsConfiguredOnceItHasOne)
{
    Gateway::Port::NoPortSetup unbound;
    ports[1]->SetPortSetup(&unbound);
    Identify("05");
    EXPECT_TRUE(log.Contains("SendConfiguration() port 1 exception: std::bad_cast"));
    EXPECT_EQ(Frame(WithCrc(Hex("08 15 00 80 25 00 00 02 08 01 02 00 15 02 00 C2 01 00 00 08 01 02 00 30 01"))),
              Exchange(Hex("00 AA")));
    // Still not bound: a poll only.
    EXPECT_EQ(Hex("C0 08 11 45 C0"), Exchange(Hex("00 AA")));
    ports[1]->SetPortSetup(setups[1].get());
    EXPECT_EQ(Frame(WithCrc(Hex("08 11 15 01 00 4B 00 00 01 07 02 02 00"))), Exchange(Hex("00 AA")));
    EXPECT_EQ(Hex("C0 08 11 45 C0"), Exchange(Hex("00 AA")));
}

TEST_F(RtcMasterModuleTest, PortDataFromTheModule)
{
    Identify("05");
    struct Case {
        const char* answer;
        ByteVector port[3];
        const char* error;
    };
    const Case cases[] = {
        {"00 12 01 03 41 42 43 55", {{}, Hex("41 42 43"), {}}, nullptr},
        {"00 12 01 00 55", {{}, {}, {}}, nullptr},
        {"00 12 00 01 C0 12 02 02 DB 01 55", {Hex("C0"), {}, Hex("DB 01")}, nullptr},
        // A port number without a tunnelled port: logged, the packet goes on.
        {"00 12 07 02 41 42 55", {{}, {}, {}}, "Receive data on port 7, error no such port"},
        // A count that runs past the end of the packet.
        {"00 12 01 09 41 42 55", {{}, {}, {}},
         "payload::COM_PORT_DATA of 12 bytes runs past the end of the packet (6 bytes left), dropped"},
        {"00 12 01", {{}, {}, {}},
         "payload::COM_PORT_DATA of 3 bytes runs past the end of the packet (2 bytes left), dropped"},
    };
    for (const Case& c : cases) {
        log.Clear();
        const int lowPower = rtc.lowPower;
        Exchange(Hex(c.answer));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(c.port[i], portBuffers[i]->Received()) << c.answer << " port " << i;
        if (c.error) {
            EXPECT_TRUE(log.Contains(c.error)) << c.answer;
        } else {
            EXPECT_FALSE(log.ContainsFragment("error")) << c.answer;
        }
        // The marker payload behind the data is read unless the data was cut off.
        EXPECT_EQ(std::string(c.answer).find("09") == std::string::npos && std::string(c.answer) != "00 12 01" ? 1 : 0,
                  rtc.lowPower - lowPower)
            << c.answer;
    }
}

TEST_F(RtcMasterModuleTest, DebugTextOfModulePortThree)
{
    kavex::test::LogCapture moduleLog(ModuleLoggerName);
    Identify("05");
    Exchange(Hex("00 12 03 05 61 62 0A 63 64"));
    EXPECT_EQ((std::vector<std::string>{"ab"}), moduleLog.Messages());
    Exchange(Hex("00 12 03 02 65 0A"));
    EXPECT_EQ((std::vector<std::string>{"ab", "cde"}), moduleLog.Messages());

    // More than 1000 characters without a line end are logged as they are.
    moduleLog.Clear();
    ByteVector chunk = Hex("00 12 03 FA");
    chunk.insert(chunk.end(), 250, 0x78);
    for (int i = 0; i < 4; ++i)
        Exchange(chunk);
    EXPECT_TRUE(moduleLog.Messages().empty());
    Exchange(Hex("00 12 03 01 79"));
    ASSERT_EQ(1u, moduleLog.Messages().size());
    EXPECT_EQ(std::string(1000, 'x') + "y", moduleLog.Messages()[0]);
}

TEST_F(RtcMasterModuleTest, PortOutputGoesOutInPiecesThatFitAPacket)
{
    Identify("05");
    Exchange(Hex("00 AA"));
    Exchange(Hex("00 AA"));
    ByteVector data;
    for (int i = 0; i < 100; ++i)
        data.push_back(static_cast<uint8_t>(i));
    for (uint8_t byte : data)
        portBuffers[0]->out->Push(byte);
    portBuffers[2]->out->Push(0x77);

    ByteVector carried;
    std::vector<std::size_t> pieces;
    for (int exchange = 0; exchange < 10 && (rtc.QueuedPackets() > 0 || !portBuffers[0]->out->IsEmpty()); ++exchange) {
        const ByteVector line = Exchange(Hex("00 AA"));
        // The line holds no END or ESC inside: the data bytes are below 0xC0.
        const ByteVector packet(line.begin() + 1, line.end() - 1);
        ASSERT_EQ(ReferenceCrc8(ByteVector(packet.begin(), packet.end() - 1)), packet.back());
        EXPECT_LE(packet.size(), 30u);
        std::size_t k = 1;
        while (k + 1 < packet.size()) {
            if (packet[k] == 0x11) {
                ++k;
                continue;
            }
            ASSERT_EQ(0x12, packet[k]);
            const uint8_t port = packet[k + 1];
            const uint8_t n = packet[k + 2];
            const ByteVector bytes(packet.begin() + k + 3, packet.begin() + k + 3 + n);
            if (port == 0) {
                carried.insert(carried.end(), bytes.begin(), bytes.end());
                pieces.push_back(n);
            } else {
                EXPECT_EQ(2, port);
                EXPECT_EQ(Hex("77"), bytes);
            }
            k += 3 + n;
        }
    }
    EXPECT_EQ(data, carried);
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(24u, pieces[0]);  // behind the header and a poll
    for (std::size_t n : pieces)
        EXPECT_LE(n, 25u);
}

TEST_F(RtcMasterModuleTest, TimeRequestsAndAnswers)
{
    Identify("05");
    // The first request waits for the configured period of 10 s.
    EXPECT_EQ(Frame(WithCrc(PortConfigPacket1)), Exchange(Hex("00 AA")));
    clock.AdvanceMs(9000);
    EXPECT_EQ(Frame(WithCrc(PortConfigPacket2)), Exchange(Hex("00 AA")));
    clock.AdvanceMs(1000);
    clock.Advance(123456);
    const ptime sendTime = protocol::Qv7::UniversalNow();
    const ByteVector request = Exchange(Hex("00 AA"));
    EXPECT_EQ(Hex("C0 08 20"), Head(request, 3));
    const ptime requested = rtc.GetRequestTime();
    // The local stamps are whole seconds, as the module's time is.
    EXPECT_EQ(sendTime - boost::posix_time::microseconds(sendTime.time_of_day().fractional_seconds()), requested);
    EXPECT_EQ(0, requested.time_of_day().fractional_seconds());

    // 2016-04-28 12:50:10.250 with GPS valid gives the module time plus one
    // second.
    clock.AdvanceMs(50);
    EXPECT_EQ(0, rtc.Process());
    link.Sent();
    clock.AdvanceMs(5);
    link.ModuleSends(Frame(WithCrc(Hex("00 21 07 E0 04 1C 0C 32 0A 00 FA 01 55"))));
    ASSERT_EQ(1, rtc.Process());
    ASSERT_EQ(1u, rtc.syncs.size());
    EXPECT_EQ(time_from_string("2016-04-28 12:50:11.250"), rtc.syncs[0].moduleTime);
    EXPECT_EQ(requested, rtc.syncs[0].requestTime);
    // 66 ms later, in the same whole second.
    EXPECT_EQ(requested, rtc.syncs[0].receiveTime);
    EXPECT_TRUE(rtc.syncs[0].valid);
    EXPECT_EQ(1, rtc.lowPower);  // 11 bytes: the marker behind them is read
    EXPECT_TRUE(log.Contains("Payload: payload::TIME_NOW (33)"));

    // From now on a request every 333 ms.
    clock.AdvanceMs(311);
    EXPECT_EQ(Hex("C0 08 11 45 C0"), Exchange(Hex("00 AA")));
    clock.AdvanceMs(30);
    EXPECT_EQ(Hex("C0 08 20"), Head(Exchange(Hex("00 AA")), 3));
}

TEST_F(RtcMasterModuleTest, TimeOfOldModuleSoftwareHasNoFlags)
{
    Identify("02");
    Exchange(Hex("00 21 07 E0 04 1C 0C 32 0A 00 FA 55"));
    ASSERT_EQ(1u, rtc.syncs.size());
    EXPECT_TRUE(rtc.syncs[0].valid);
    EXPECT_EQ(1, rtc.lowPower);  // 10 bytes: the next byte is the next payload
}

TEST_F(RtcMasterModuleTest, ImpossibleTimesAreLoggedAndLeaveTheRequestPeriod)
{
    Identify("05");
    struct Case {
        const char* answer;
        const char* error;  // the start of the error line
    };
    const Case cases[] = {
        {"00 21 07 DC 04 1C 0C 32 0A 00 FA 01", "GPS time error, 2012-04-28 12:50:10:250, invalid time"},
        {"00 21 07 E0 04 1F 0C 32 0A 00 FA 01", "GPS time error, 2016-04-31 12:50:10:250, "},
        {"00 21 07 E0 0D 01 0C 32 0A 00 FA 01", "GPS time error, 2016-13-01 12:50:10:250, "},
        {"00 21 00 00 04 1C 0C 32 0A 00 FA 01", "GPS time error, 0-04-28 12:50:10:250, "},
        {"00 21 07 E0 04 1C 19 32 0A 00 FA 01", "GPS time error, 2016-04-28 25:50:10:250, time of day out of range"},
        {"00 21 07 E0 04 1C 0C 32 0A 03 E8 01", "GPS time error, 2016-04-28 12:50:10:1000, time of day out of range"},
        {"00 21 07 E0 04 1C 0C 32",
         "payload::TIME_NOW of 11 bytes runs past the end of the packet (7 bytes left), dropped"},
    };
    for (const Case& c : cases) {
        log.Clear();
        Exchange(Hex(c.answer));
        EXPECT_TRUE(log.ContainsFragment(c.error)) << c.answer;
    }
    EXPECT_FALSE(log.ContainsFragment("invalid time")) << "a date library message";
    EXPECT_TRUE(rtc.syncs.empty());
    // No request yet: the period of 10 s still runs.
    clock.AdvanceMs(5000);
    EXPECT_EQ(Hex("C0 08 11 45 C0"), Exchange(Hex("00 AA")));

    // The last second of 2012 plus one second is in 2013.
    Exchange(Hex("00 21 07 DC 0C 1F 17 3B 3B 01 F4 01"));
    ASSERT_EQ(1u, rtc.syncs.size());
    EXPECT_EQ(time_from_string("2013-01-01 00:00:00.500"), rtc.syncs[0].moduleTime);
}

TEST_F(RtcMasterModuleTest, PowerOnAsksForIdentificationAgain)
{
    Identify("05");
    Exchange(Hex("00 A0"));
    EXPECT_TRUE(log.Contains("Payload: payload::POWER_ON (160)"));
    // The request rides in the packet that was next in the queue.
    const ByteVector line = Exchange(Hex("00 AA"));
    EXPECT_EQ(0x99, line[line.size() - 3]);
}

TEST_F(RtcMasterModuleTest, RepeatedIdentificationsAndPowerOnsDoNotMakeTheQueueGrow)
{
    using Rtc = protocol::Qv7::RtcMasterModule<uint8_t>;
    Identify("05");
    // Each answer holds one packet's worth of identifications or of power-on
    // reports; each exchange takes only one packet from the queue.
    ByteVector identifications = Hex("00");
    ByteVector powerOns = Hex("00");
    for (int i = 0; i < 80; ++i) {
        identifications.insert(identifications.end(), {0x01, 0xCC, 0x05});
        powerOns.insert(powerOns.end(), {0xA0, 0xA0, 0xA0});
    }
    for (const ByteVector* answer : {&identifications, &powerOns}) {
        for (int i = 0; i < 20; ++i) {
            Exchange(*answer);
            ASSERT_LE(rtc.QueuedPackets(), Rtc::MaxQueuedConfiguration + 2);
        }
    }
    EXPECT_TRUE(log.ContainsFragment("SendConfiguration() skipped, "));
    // One identification per answer: the queue stays bounded as well.
    for (int i = 0; i < 100; ++i) {
        Identify("05");
        ASSERT_LE(rtc.QueuedPackets(), Rtc::MaxQueuedConfiguration + 2);
    }
    // Plain answers empty the queue again, and the next identification is
    // configured as usual.
    for (int i = 0; i < 40 && rtc.QueuedPackets() > 1; ++i)
        Exchange(Hex("00 AA"));
    ASSERT_LE(rtc.QueuedPackets(), 1u);
    Identify("05");
    EXPECT_EQ(Frame(WithCrc(PortConfigPacket1)), Exchange(Hex("00 AA")));
}

TEST_F(RtcMasterModuleTest, SilentModuleDoesNotMakeTheQueueGrow)
{
    Identify("05");
    for (int step = 0; step < 400; ++step) {
        for (int i = 0; i < 3; ++i)
            portBuffers[i]->out->Push(static_cast<uint8_t>(step));
        rtc.Process();
        clock.AdvanceMs(100);
        ASSERT_LE(rtc.QueuedPackets(), protocol::Qv7::RtcMasterModule<uint8_t>::MaxQueuedPackets + 3);
    }
    // The bytes not taken wait in their port's buffer.
    EXPECT_GT(portBuffers[0]->out->Size(), 0u);
}

} // namespace

} // namespace rtc_master_module_test
