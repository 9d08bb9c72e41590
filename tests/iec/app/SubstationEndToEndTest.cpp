// Our 104 controlling station against a substation of lib60870-C (an
// independent IEC 60870-5-104 stack, a test peer only) over TCP on 127.0.0.1:
// it starts data transfer, interrogates, synchronises the device's clock,
// takes its values and events into the database and sends the database's
// commands; tshark judges every APDU we sent.
#ifdef KAVEX_HAVE_LIB60870

#include <map>

#include <gtest/gtest.h>

extern "C" {
#include "cs104_connection.h"
#include "cs104_slave.h"
#include "hal_time.h"
}

#include "LogCapture.h"
#include "Station104.h"
#include "TsharkApdus.h"
#include "iec/link104/PeerLoop.h"
#include "protocol/ProtocolFactory.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace substation_end_to_end_test {

using namespace kavex::test::iec;

namespace {

struct SubstationRecord {
    int interrogations = 0;
    // The next this many interrogations are confirmed and never answered:
    // no value, no termination.
    int ignoredInterrogations = 0;
    int clockSyncs = 0;
    std::vector<int> commandIoas;
    std::vector<bool> commandSelects;
    // Object addresses of the commands withdrawn (cause 8); each is
    // confirmed positively (cause 9).
    std::vector<int> deactivations;
    std::vector<float> setpoints;
    CS101_AppLayerParameters parameters = nullptr;
};

bool OnInterrogation(void* parameter, IMasterConnection connection, CS101_ASDU asdu, uint8_t qoi)
{
    auto* record = static_cast<SubstationRecord*>(parameter);
    ++record->interrogations;
    IMasterConnection_sendACT_CON(connection, asdu, qoi != IEC60870_QOI_STATION);
    if (record->ignoredInterrogations > 0) {
        --record->ignoredInterrogations;
        return true;
    }
    CS101_ASDU values = CS101_ASDU_create(record->parameters, false, CS101_COT_INTERROGATED_BY_STATION, 0, 1, false,
                                          false);
    for (int i = 0; i < 8; ++i) {
        InformationObject io =
            reinterpret_cast<InformationObject>(SinglePointInformation_create(nullptr, 100 + i, i % 2 == 0, 0));
        CS101_ASDU_addInformationObject(values, io);
        InformationObject_destroy(io);
    }
    IMasterConnection_sendASDU(connection, values);
    CS101_ASDU_destroy(values);
    IMasterConnection_sendACT_TERM(connection, asdu);
    return true;
}

bool OnClockSync(void* parameter, IMasterConnection, CS101_ASDU, CP56Time2a)
{
    ++static_cast<SubstationRecord*>(parameter)->clockSyncs;
    return true;
}

bool OnCommand(void* parameter, IMasterConnection connection, CS101_ASDU asdu)
{
    auto* record = static_cast<SubstationRecord*>(parameter);
    if (CS101_ASDU_getTypeID(asdu) == C_SE_NC_1) {
        InformationObject io = CS101_ASDU_getElement(asdu, 0);
        record->setpoints.push_back(SetpointCommandShort_getValue(reinterpret_cast<SetpointCommandShort>(io)));
        InformationObject_destroy(io);
        CS101_ASDU_setCOT(asdu, CS101_COT_ACTIVATION_CON);
        IMasterConnection_sendASDU(connection, asdu);
        return true;
    }
    if (CS101_ASDU_getTypeID(asdu) != C_SC_NA_1)
        return false;
    InformationObject io = CS101_ASDU_getElement(asdu, 0);
    if (CS101_ASDU_getCOT(asdu) == CS101_COT_DEACTIVATION) {
        record->deactivations.push_back(InformationObject_getObjectAddress(io));
        InformationObject_destroy(io);
        CS101_ASDU_setCOT(asdu, CS101_COT_DEACTIVATION_CON);
        IMasterConnection_sendASDU(connection, asdu);
        return true;
    }
    record->commandIoas.push_back(InformationObject_getObjectAddress(io));
    const bool select = SingleCommand_isSelect(reinterpret_cast<SingleCommand>(io));
    record->commandSelects.push_back(select);
    InformationObject_destroy(io);
    CS101_ASDU_setCOT(asdu, CS101_COT_ACTIVATION_CON);
    IMasterConnection_sendASDU(connection, asdu);
    if (!select) {
        CS101_ASDU_setCOT(asdu, CS101_COT_ACTIVATION_TERMINATION);
        IMasterConnection_sendASDU(connection, asdu);
    }
    return true;
}

// The substation reports a single point spontaneously with a time tag
// (milliseconds since 1970, UTC).
void SendSpontaneous(CS104_Slave server, CS101_AppLayerParameters parameters, int ioa, bool on, uint64_t ms)
{
    CS101_ASDU event = CS101_ASDU_create(parameters, false, CS101_COT_SPONTANEOUS, 0, 1, false, false);
    sCP56Time2a time;
    CP56Time2a_createFromMsTimestamp(&time, ms);
    InformationObject io =
        reinterpret_cast<InformationObject>(SinglePointWithCP56Time2a_create(nullptr, ioa, on, 0, &time));
    CS101_ASDU_addInformationObject(event, io);
    InformationObject_destroy(io);
    CS104_Slave_enqueueASDU(server, event);
    CS101_ASDU_destroy(event);
}

class SubstationEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (uint32_t i = 0; i < 8; ++i)
            station.masterObjects->addDigitalInput(station.core.objects.getDigitalInput(i), 100 + i, 0, "");
        station.masterObjects->addDigitalOutput(station.core.objects.getDigitalOutput(0), 2000, 0, false, false, "");
        station.masterObjects->addAnalogOutput(station.core.aout[0], 3000, 0, 0.0f, 200.0f, 0.0f, 200.0f, false, 2, "");
        ProtocolFactory::AddMasterLinksToIndexMaps(station.channel, station.setup);
        station.Start();
        // A slave protocol of the gateway on a channel of its own gives the
        // database its commands.
        commander.setEventBufferId(station.core.database->registerNewEventBuffer());
        station.core.protocols.push_back(&commander);

        serverPort = Tcp::Listen().port; // a free port for the substation
        server = CS104_Slave_create(10, 10);
        CS104_Slave_setLocalAddress(server, "127.0.0.1");
        CS104_Slave_setLocalPort(server, serverPort);
        record.parameters = CS104_Slave_getAppLayerParameters(server);
        CS104_Slave_setInterrogationHandler(server, OnInterrogation, &record);
        CS104_Slave_setClockSyncHandler(server, OnClockSync, &record);
        CS104_Slave_setASDUHandler(server, OnCommand, &record);
        CS104_Slave_startThreadless(server);
        ASSERT_TRUE(CS104_Slave_isRunning(server));
        ASSERT_TRUE(station.Connected(Tcp::Connect(serverPort)));
        station.Initialise();
    }
    void TearDown() override
    {
        CS104_Slave_stopThreadless(server);
        CS104_Slave_destroy(server);
        ExpectCleanApdus(station.SentApdus(), "controlling station");
    }
    bool Run(const std::function<bool()>& done, int seconds = 5)
    {
        return RunUntil(
            [&] {
                CS104_Slave_tick(server);
                station.Pump();
            },
            done, seconds);
    }
    uint8_t DiValue(uint32_t index)
    {
        Database::SDigitalInput value;
        station.core.database->getDigitalInputValue(index, value);
        return value.value;
    }

    Station104 station{true};
    CChannel commanderChannel{&station.core, nullptr, SetupNode()};
    RigProtocol commander{&commanderChannel, nullptr};
    CS104_Slave server = nullptr;
    uint16_t serverPort = 0;
    SubstationRecord record;
};

} // namespace

// STARTDT, then the interrogation that the refresh asks for; the values
// land in the database.
TEST_F(SubstationEndToEnd, InterrogationFillsTheDatabase)
{
    ASSERT_TRUE(Run([&] { return DiValue(7) == 1 && DiValue(6) == 2; }));
    EXPECT_EQ(record.interrogations, 1);
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(DiValue(i), i % 2 == 0 ? 2 : 1) << i;
}

TEST_F(SubstationEndToEnd, ClockSynchronisationOfTheDevice)
{
    ASSERT_TRUE(Run([&] { return record.interrogations == 1; }));
    coreToProt::SEventSendTimesync request(true);
    station.protocol->PutEvent(coreToProt::SEND_TIMESYNC, request.image(), sizeof request);
    ASSERT_TRUE(Run([&] { return record.clockSyncs == 1; }));
}

// Spontaneous events of the device reach the database with their time.
TEST_F(SubstationEndToEnd, EventsOfTheDeviceWithTheirTime)
{
    ASSERT_TRUE(Run([&] { return DiValue(0) == 2; }));
    SendSpontaneous(server, record.parameters, 100, false, 1584267630456ULL); // 2020-03-15 10:20:30.456 UTC
    ASSERT_TRUE(Run([&] { return DiValue(0) == 1; }));
    Database::SDigitalInput value;
    station.core.database->getDigitalInputValue(0, value);
    EXPECT_EQ(value.time, boost::posix_time::ptime(boost::gregorian::date(2020, 3, 15),
                                                   boost::posix_time::time_duration(10, 20, 30) +
                                                       boost::posix_time::milliseconds(456)));
}

// A command of the database goes to the device (a direct execute: the
// database's internal select is answered by the station itself, as the link
// asks for no select) and its confirmation and termination return to the
// commanding protocol.
TEST_F(SubstationEndToEnd, DatabaseCommandReachesTheDevice)
{
    ASSERT_TRUE(Run([&] { return record.interrogations == 1; }));
    commander.AddDigitalOutputCommand(0, 2, false, true, false, 0);
    std::vector<int32_t> responses;
    ASSERT_TRUE(Run([&] {
        Database::SDigitalOutputResponse response;
        if (commander.GetDigitalOutputResponse(response) >= 0)
            responses.push_back(response.responseType);
        return !responses.empty() && responses.back() == Database::ResponseExecDoneOk;
    }));
    EXPECT_EQ(record.commandIoas, (std::vector<int>{2000}));
    EXPECT_EQ(record.commandSelects, (std::vector<bool>{false}));
}

// A set-point of the database goes to the device as a short float in the
// link's scale (the database's internal select answered by the station, as
// the link asks for none); the device's confirmation returns to the
// commanding protocol in the database's terms.
TEST_F(SubstationEndToEnd, DatabaseSetpointReachesTheDevice)
{
    ASSERT_TRUE(Run([&] { return record.interrogations == 1; }));
    commander.AddAnalogOutputCommand(0, 0.5f, false, true, true);
    Database::SAnalogOutputResponse response;
    int32_t index = -1;
    ASSERT_TRUE(Run([&] {
        if (index < 0)
            index = commander.GetAnalogOutputResponse(response);
        return index >= 0;
    }));
    EXPECT_EQ(record.setpoints, (std::vector<float>{100.0f}));
    EXPECT_EQ(response.responseType, Database::ResponseExecOk);
    EXPECT_FLOAT_EQ(response.value, 0.5f);
}

// The substation confirms an interrogation and then sends nothing, while
// the connection lives: the interrogation ends after its bound (three
// polling timeouts) with a warning, the objects that got no value go not
// topical, and the next refresh interrogates again, which brings their good
// quality back.
TEST_F(SubstationEndToEnd, AnInterrogationWithoutAnswerEndsAndItsObjectsGoNotTopical)
{
    kavex::test::LogCapture log;
    const auto notTopical = [&] {
        int n = 0;
        for (uint32_t i = 0; i < 8; ++i) {
            Database::SDigitalInput value;
            station.core.database->getDigitalInputValue(i, value);
            n += value.notTopical ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(Run([&] { return record.interrogations == 1 && notTopical() == 0; }));
    record.ignoredInterrogations = 1;
    station.protocol->RefreshAllValues();
    ASSERT_TRUE(Run([&] { return record.interrogations == 2; }));
    ASSERT_TRUE(Run([&] { return notTopical() == 8; }));
    EXPECT_TRUE(log.Contains("GI brought no answer within 1500 ms: ended, 8 objects without value not topical"));
    EXPECT_EQ(DiValue(6), 2);  // the values are kept

    log.Clear();
    station.protocol->RefreshAllValues();
    ASSERT_TRUE(Run([&] { return record.interrogations == 3 && notTopical() == 0; }));
    EXPECT_FALSE(log.Contains("GI already in progress"));
}

// The controlling station tells whoever awaits it (the core, which forwards
// a control centre's interrogation) when its own interrogation has ended:
// at the substation's termination, or, when the substation confirms and
// then stays silent, at the bound and not before.
TEST_F(SubstationEndToEnd, TellsTheEndOfItsInterrogation)
{
    // The interrogation after STARTDT, then one asked for.
    int ended = 0;
    station.protocol->AwaitInterrogationEnd([&] { ++ended; });
    ASSERT_TRUE(Run([&] { return ended == 1; }));
    EXPECT_EQ(record.interrogations, 1);
    EXPECT_EQ(DiValue(7), 1);
    station.protocol->AwaitInterrogationEnd([&] { ++ended; });
    station.protocol->RefreshAllValues();
    ASSERT_TRUE(Run([&] { return ended == 2; }));
    EXPECT_EQ(record.interrogations, 2);

    kavex::test::LogCapture log;
    record.ignoredInterrogations = 1;
    station.protocol->AwaitInterrogationEnd([&] { ++ended; });
    station.protocol->RefreshAllValues();
    ASSERT_TRUE(Run([&] { return record.interrogations == 3; }));
    EXPECT_EQ(ended, 2);
    ASSERT_TRUE(Run([&] { return ended == 3; }));
    EXPECT_TRUE(log.ContainsFragment("GI brought no answer within 1500 ms"));
}

// The connection to the substation drops and is made again: after its
// STARTDT the controlling station interrogates again, so the substation's
// objects do not stay not topical until each changes.
TEST_F(SubstationEndToEnd, InterrogatesAgainAfterAReconnection)
{
    ASSERT_TRUE(Run([&] { return record.interrogations == 1; }));
    station.port->socket.Close();
    station.port->NotifyClosed();
    for (int i = 0; i < 50; ++i) {
        CS104_Slave_tick(server);
        station.Pump();
    }
    ASSERT_TRUE(station.Connected(Tcp::Connect(serverPort)));
    ASSERT_TRUE(Run([&] { return record.interrogations == 2; }, 10)) << record.interrogations;
}

// The road through the gateway: an event of the substation reaches the
// control centre through our controlled station on another channel, and the
// control centre's command reaches the substation through our controlling
// station, with its confirmation and termination coming back.
TEST(GatewayRoad, EventsUpAndCommandsDownThroughTheGateway)
{
    kavex::test::LogCapture log;
    struct Dump {
        kavex::test::LogCapture& log;
        ~Dump()
        {
            if (getenv("E2E_LOG"))
                for (const auto& m : log.Messages())
                    std::cerr << m << "\n";
        }
    } dump{log};
    Station104 master(true, "10.0.0.1", nullptr, "device");
    Station104 slave(false, "10.0.0.1", &master.core, "centre");
    for (uint32_t i = 0; i < 4; ++i) {
        master.masterObjects->addDigitalInput(master.core.objects.getDigitalInput(i), 100 + i, 0, "");
        slave.slaveObjects->addDigitalInput(master.core.objects.getDigitalInput(i), 500 + i, 1);
    }
    master.masterObjects->addDigitalOutput(master.core.objects.getDigitalOutput(0), 2000, 0, false, false, "");
    slave.slaveObjects->addDigitalOutput(master.core.objects.getDigitalOutput(0), 6000, 0, false);
    // A breaker operated by select and execute.
    master.masterObjects->addDigitalOutput(master.core.objects.getDigitalOutput(1), 2001, 0, false, true, "");
    slave.slaveObjects->addDigitalOutput(master.core.objects.getDigitalOutput(1), 6001, 0, true);
    ProtocolFactory::AddMasterLinksToIndexMaps(master.channel, master.setup);
    master.Start();
    slave.Start();

    SubstationRecord substation;
    const uint16_t serverPort = Tcp::Listen().port;
    CS104_Slave server = CS104_Slave_create(10, 10);
    std::unique_ptr<sCS104_Slave, void (*)(CS104_Slave)> serverOwner(server, [](CS104_Slave s) {
        CS104_Slave_stopThreadless(s);
        CS104_Slave_destroy(s);
    });
    CS104_Slave_setLocalAddress(server, "127.0.0.1");
    CS104_Slave_setLocalPort(server, serverPort);
    substation.parameters = CS104_Slave_getAppLayerParameters(server);
    CS104_Slave_setInterrogationHandler(server, OnInterrogation, &substation);
    CS104_Slave_setASDUHandler(server, OnCommand, &substation);
    CS104_Slave_startThreadless(server);
    ASSERT_TRUE(master.Connected(Tcp::Connect(serverPort)));

    Tcp listener = Tcp::Listen();
    CS104_Connection centre = CS104_Connection_create("127.0.0.1", listener.port);
    std::unique_ptr<sCS104_Connection, void (*)(CS104_Connection)> centreOwner(centre, [](CS104_Connection c) {
        CS104_Connection_stopThreadless(c);
        CS104_Connection_destroy(c);
    });
    std::vector<std::pair<int, int>> seen; // type, cause with its P/N bit (0x40)
    std::vector<int> eventIoas;
    std::map<int, int> quality;  // address -> last quality descriptor of a single point
    struct Seen {
        std::vector<std::pair<int, int>>* asdus;
        std::vector<int>* ioas;
        std::map<int, int>* quality;
    } handlerState{&seen, &eventIoas, &quality};
    // The control centre confirms every frame at once: the database hands out
    // an object's next event only when the last is confirmed.
    sCS104_APCIParameters apci = *CS104_Connection_getAPCIParameters(centre);
    apci.w = 1;
    CS104_Connection_setAPCIParameters(centre, &apci);
    CS104_Connection_setASDUReceivedHandler(
        centre,
        [](void* p, int, CS101_ASDU asdu) {
            auto* s = static_cast<Seen*>(p);
            s->asdus->emplace_back(CS101_ASDU_getTypeID(asdu),
                                   CS101_ASDU_getCOT(asdu) | (CS101_ASDU_isNegative(asdu) ? 0x40 : 0));
            const int type = CS101_ASDU_getTypeID(asdu);
            if (type == M_SP_TB_1 || type == M_SP_NA_1)
                for (int i = 0; i < CS101_ASDU_getNumberOfElements(asdu); ++i) {
                    InformationObject io = CS101_ASDU_getElement(asdu, i);
                    if (type == M_SP_TB_1)
                        s->ioas->push_back(InformationObject_getObjectAddress(io));
                    (*s->quality)[InformationObject_getObjectAddress(io)] =
                        SinglePointInformation_getQuality(reinterpret_cast<SinglePointInformation>(io));
                    InformationObject_destroy(io);
                }
            return true;
        },
        &handlerState);
    ASSERT_TRUE(CS104_Connection_startThreadless(centre));
    ASSERT_TRUE(RunUntil([] {}, [&] { return slave.Connected(listener.Accept()); }, 3));
    master.Initialise();
    slave.Initialise();
    CS104_Connection_sendStartDT(centre);
    auto run = [&](const std::function<bool()>& done) {
        return RunUntil(
            [&] {
                CS104_Slave_tick(server);
                CS104_Connection_run(centre, 1);
                master.Pump();
                slave.Pump();
            },
            done, 5);
    };
    auto diValue = [&](uint32_t index) {
        Database::SDigitalInput value;
        master.core.database->getDigitalInputValue(index, value);
        return value.value;
    };
    ASSERT_TRUE(run([&] { return diValue(2) == 2; }));

    // Up: a spontaneous change of the substation's point 102 (ON after the
    // interrogation, now OFF).
    SendSpontaneous(server, substation.parameters, 102, false, Hal_getTimeInMs());
    ASSERT_TRUE(run([&] { return std::count(eventIoas.begin(), eventIoas.end(), 502) > 0; }));

    // Down: the control centre switches output 6000.
    InformationObject command = reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 6000, true, false, 0));
    CS104_Connection_sendProcessCommandEx(centre, CS101_COT_ACTIVATION, 1, command);
    InformationObject_destroy(command);
    ASSERT_TRUE(run([&] {
        return std::count(seen.begin(), seen.end(), std::make_pair(int(C_SC_NA_1), int(CS101_COT_ACTIVATION_TERMINATION))) > 0;
    }));
    EXPECT_EQ(substation.commandIoas, (std::vector<int>{2000}));
    EXPECT_GT(std::count(seen.begin(), seen.end(), std::make_pair(int(C_SC_NA_1), int(CS101_COT_ACTIVATION_CON))), 0);

    // A select withdrawn: the centre selects breaker 6001, then deactivates
    // the select. The substation confirms the withdrawal positively (cause
    // 9), and the centre gets the substation's own P/N bit: positive.
    const auto count = [&](int cause) {
        return std::count(seen.begin(), seen.end(), std::make_pair(int(C_SC_NA_1), cause));
    };
    const auto confirmationsBefore = count(CS101_COT_ACTIVATION_CON);
    command = reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 6001, true, true, 0));
    CS104_Connection_sendProcessCommandEx(centre, CS101_COT_ACTIVATION, 1, command);
    InformationObject_destroy(command);
    ASSERT_TRUE(run([&] { return count(CS101_COT_ACTIVATION_CON) > confirmationsBefore; }));
    command = reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 6001, true, true, 0));
    CS104_Connection_sendProcessCommandEx(centre, CS101_COT_DEACTIVATION, 1, command);
    InformationObject_destroy(command);
    ASSERT_TRUE(run([&] {
        return count(CS101_COT_DEACTIVATION_CON) + count(0x40 | CS101_COT_DEACTIVATION_CON) > 0;
    }));
    EXPECT_EQ(substation.deactivations, (std::vector<int>{2001}));
    EXPECT_EQ(count(CS101_COT_DEACTIVATION_CON), 1);
    EXPECT_EQ(count(0x40 | CS101_COT_DEACTIVATION_CON), 0);

    // Quality: the substation confirms an interrogation and sends nothing.
    // Once its bound has passed the control centre receives the points not
    // topical; the next refresh, answered, brings their good quality back.
    const auto allQuality = [&](int expected) {
        for (int ioa = 500; ioa < 504; ++ioa)
            if (quality.count(ioa) == 0 || quality[ioa] != expected)
                return false;
        return true;
    };
    ASSERT_TRUE(run([&] { return allQuality(IEC60870_QUALITY_GOOD); }));
    substation.ignoredInterrogations = 1;
    master.protocol->RefreshAllValues();
    ASSERT_TRUE(run([&] { return allQuality(IEC60870_QUALITY_NON_TOPICAL); }));
    master.protocol->RefreshAllValues();
    ASSERT_TRUE(run([&] { return allQuality(IEC60870_QUALITY_GOOD); }));
    EXPECT_EQ(substation.interrogations, 3);

    ExpectCleanApdus(master.SentApdus(), "controlling station");
    ExpectCleanApdus(slave.SentApdus(), "controlled station");
}

} // namespace substation_end_to_end_test

#endif
