// Our 104 controlled station serving a control centre of lib60870-C (an
// independent IEC 60870-5-104 stack, a test peer only) over TCP on 127.0.0.1:
// the whole station (adapter, 104 link layer, application layer, channel,
// database) against the peer's client, with tshark judging every APDU we
// sent.
#ifdef KAVEX_HAVE_LIB60870

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <tuple>

extern "C" {
#include "cs104_connection.h"
#include "hal_time.h"
}

#include "LogCapture.h"
#include "Station104.h"
#include "TsharkApdus.h"
#include "iec/link104/PeerLoop.h"
#include "system/ActingGate.h"
#include "iec/PairSide.h"
#include "system/PairOrders.h"
#include "system/grants/MachineGrants.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace control_centre_end_to_end_test {

using namespace kavex::test::iec;

namespace {

struct Received {
    int type;
    int cot;
    int oa;
    bool negative;
    std::vector<int> ioas;
    std::vector<int> values; // single points: 0/1; commands: the state
    std::vector<bool> selects; // single commands: S/E
    std::vector<std::pair<bool, bool>> counters; // integrated totals: (CY, CA)
    // Integrated totals whole: value, CY, CA, IV.
    std::vector<std::tuple<int, bool, bool, bool>> totals;
    // Single points: the quality descriptor; integrated totals: the
    // sequence number.
    std::vector<int> qualities;
    std::vector<int> sequences;
};

struct CentreRecord {
    std::vector<Received> asdus;
    bool started = false;

    std::vector<Received> Of(int type, int cot) const
    {
        std::vector<Received> out;
        for (const auto& r : asdus)
            if (r.type == type && r.cot == cot)
                out.push_back(r);
        return out;
    }
};

bool OnAsdu(void* parameter, int, CS101_ASDU asdu)
{
    auto* record = static_cast<CentreRecord*>(parameter);
    Received r{CS101_ASDU_getTypeID(asdu),
               CS101_ASDU_getCOT(asdu),
               CS101_ASDU_getOA(asdu),
               CS101_ASDU_isNegative(asdu),
               {},
               {},
               {},
               {},
               {},
               {},
               {}};
    for (int i = 0; i < CS101_ASDU_getNumberOfElements(asdu); ++i) {
        InformationObject io = CS101_ASDU_getElement(asdu, i);
        r.ioas.push_back(InformationObject_getObjectAddress(io));
        if (r.type == M_SP_NA_1 || r.type == M_SP_TB_1) {
            r.values.push_back(SinglePointInformation_getValue(reinterpret_cast<SinglePointInformation>(io)));
            r.qualities.push_back(SinglePointInformation_getQuality(reinterpret_cast<SinglePointInformation>(io)));
        }
        if (r.type == C_SC_NA_1)
            r.selects.push_back(SingleCommand_isSelect(reinterpret_cast<SingleCommand>(io)));
        if (r.type == C_SE_NC_1)
            r.selects.push_back(SetpointCommandShort_isSelect(reinterpret_cast<SetpointCommandShort>(io)));
        if (r.type == M_IT_NA_1 || r.type == M_IT_TB_1) {
            BinaryCounterReading bcr = IntegratedTotals_getBCR(reinterpret_cast<IntegratedTotals>(io));
            r.counters.emplace_back(BinaryCounterReading_hasCarry(bcr), BinaryCounterReading_isAdjusted(bcr));
            r.totals.emplace_back(BinaryCounterReading_getValue(bcr), BinaryCounterReading_hasCarry(bcr),
                                  BinaryCounterReading_isAdjusted(bcr), BinaryCounterReading_isInvalid(bcr));
            r.sequences.push_back(BinaryCounterReading_getSequenceNumber(bcr));
        }
        InformationObject_destroy(io);
    }
    record->asdus.push_back(r);
    return true;
}

void OnConnection(void* parameter, CS104_Connection, CS104_ConnectionEvent event)
{
    if (event == CS104_CONNECTION_STARTDT_CON_RECEIVED)
        static_cast<CentreRecord*>(parameter)->started = true;
}

// The database outputs' owner: a master protocol on a channel of its own that
// answers every command of the database at once, as a device would.
class OutputOwner {
public:
    explicit OutputOwner(RigCore& core) : channel(&core, nullptr, SetupNode()), protocol(&channel, nullptr)
    {
        channel.AddIndexToDoMap(7, 0);
        channel.AddIndexToAoMap(8, 0);
        protocol.setEventBufferId(core.database->registerNewEventBuffer());
        core.protocols.push_back(&protocol);
    }
    void Serve()
    {
        Database::SDigitalOutputCommand command;
        const int32_t number = protocol.GetDigitalOutputCommand(command);
        if (number >= 0) {
            commands.push_back(command);
            protocol.AckDigitalOutputCommand(static_cast<uint32_t>(number));
            if (command.commandType != Database::CommandExecute) {
                // A withdrawn select (deactivation) is confirmed as such.
                protocol.AddDigitalOutputResponse(static_cast<uint32_t>(number), command.value,
                                                  Database::ResponseSelectOk, command.activation);
            } else {
                protocol.AddDigitalOutputResponse(static_cast<uint32_t>(number), command.value,
                                                  Database::ResponseExecOk, true);
                protocol.AddDigitalOutputResponse(static_cast<uint32_t>(number), command.value,
                                                  Database::ResponseExecDoneOk, true);
            }
        }
        Database::SAnalogOutputCommand setpoint;
        const int32_t ao = protocol.GetAnalogOutputCommand(setpoint);
        if (ao >= 0) {
            setpoints.push_back(setpoint);
            protocol.AckAnalogOutputCommand(static_cast<uint32_t>(ao));
            // A direct execute reaches the owner as an internal select first.
            protocol.AddAnalogOutputResponse(static_cast<uint32_t>(ao), setpoint.value, setpoint.normalized,
                                             setpoint.commandType == Database::CommandExecute
                                                 ? Database::ResponseExecOk
                                                 : Database::ResponseSelectOk);
        }
    }

    // Takes the next command as a device's master does, without answering
    // it yet (Answer gives the device's answer later). An internal select
    // is confirmed at once and the execute behind it taken, unless
    // selectOnly. Unless consumed, the command is left unacknowledged, as a
    // master that consumes a command only with its device's answer leaves
    // it. Answers whether a command was taken.
    bool Take(bool digital, bool selectOnly = false, bool consumed = true)
    {
        for (;;) {
            int32_t number = -1;
            int32_t type = 0;
            float value = 0.0f;
            bool normalized = false;
            if (digital) {
                Database::SDigitalOutputCommand command;
                number = protocol.GetDigitalOutputCommand(command);
                if (number < 0)
                    return false;
                commands.push_back(command);
                if (consumed)
                    protocol.AckDigitalOutputCommand(static_cast<uint32_t>(number));
                type = command.commandType;
                value = command.value;
            } else {
                Database::SAnalogOutputCommand command;
                number = protocol.GetAnalogOutputCommand(command);
                if (number < 0)
                    return false;
                setpoints.push_back(command);
                if (consumed)
                    protocol.AckAnalogOutputCommand(static_cast<uint32_t>(number));
                type = command.commandType;
                value = command.value;
                normalized = command.normalized;
            }
            taken = Taken{digital, static_cast<uint32_t>(number), type, value, normalized};
            if (type != Database::CommandInternalSelect || selectOnly)
                return true;
            Answer(true);
        }
    }
    // The device's answer to the command taken: positive, or negative (it
    // refused it, or its time ran out).
    void Answer(bool positive)
    {
        const bool select = taken.type != Database::CommandExecute;
        if (taken.digital) {
            const auto value = static_cast<uint8_t>(taken.value);
            if (select) {
                protocol.AddDigitalOutputResponse(taken.number, value,
                                                  positive ? Database::ResponseSelectOk : Database::ResponseSelectNack, true);
            } else if (positive) {
                protocol.AddDigitalOutputResponse(taken.number, value, Database::ResponseExecOk, true);
                protocol.AddDigitalOutputResponse(taken.number, value, Database::ResponseExecDoneOk, true);
            } else {
                protocol.AddDigitalOutputResponse(taken.number, value, Database::ResponseExecNack, true);
            }
        } else {
            protocol.AddAnalogOutputResponse(taken.number, taken.value, taken.normalized,
                                             select ? (positive ? Database::ResponseSelectOk : Database::ResponseSelectNack)
                                                    : (positive ? Database::ResponseExecOk : Database::ResponseExecNack));
        }
    }

    CChannel channel;
    RigProtocol protocol;
    std::vector<Database::SDigitalOutputCommand> commands;
    std::vector<Database::SAnalogOutputCommand> setpoints;
    struct Taken {
        bool digital = true;
        uint32_t number = 0;
        int32_t type = 0;
        float value = 0.0f;
        bool normalized = false;
    } taken;
};

class ControlCentreEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (window != 0) {
            const std::string device = "<Device><Protocol><Type isMaster=\"0\"/><PortName>scada</PortName>"
                                       "<TimeSync isEnabled=\"1\"/><k>" +
                                       std::to_string(window) + "</k><w>1</w></Protocol></Device>";
            station.deviceNode = SetupNode(XMLNode::parseString(device.c_str(), "Device"));
        }
        for (uint32_t i = 0; i < points; ++i)
            station.slaveObjects->addDigitalInput(station.core.objects.getDigitalInput(i), 100 + i, 1);
        station.slaveObjects->addDigitalOutput(station.core.objects.getDigitalOutput(0), 2000, 0, true);
        station.slaveObjects->addCounterInput(station.core.objects.getCounterInput(0), 500);
        station.slaveObjects->addAnalogOutput(station.core.aout[0], 3000, 0.0f, 200.0f, false);
        station.Start();
        station.Initialise();

        listener = Tcp::Listen();
        client = CS104_Connection_create("127.0.0.1", listener.port);
        if (window != 0) {
            // The centre confirms every frame at once: the station's window
            // of one frame never waits for the centre's t2; or, acknowledging
            // late, only after its t2 or a hundred frames.
            sCS104_APCIParameters apci = *CS104_Connection_getAPCIParameters(client);
            apci.w = acknowledgesLate ? 100 : 1;
            if (acknowledgesLate)
                apci.t2 = 30;
            CS104_Connection_setAPCIParameters(client, &apci);
        }
        StartCentre();
    }
    // The centre connects and starts data transfer.
    void StartCentre()
    {
        CS104_Connection_setASDUReceivedHandler(client, OnAsdu, &record);
        CS104_Connection_setConnectionHandler(client, OnConnection, &record);
        ASSERT_TRUE(CS104_Connection_startThreadless(client));
        ASSERT_TRUE(RunUntil([] {}, [&] { return station.Connected(listener.Accept()); }, 3));
        CS104_Connection_sendStartDT(client);
        ASSERT_TRUE(Run([&] { return record.started; }));
    }
    // A new connection of the centre to the side, which acts again: the old
    // connection ends first.
    void ReconnectToTheActingSide()
    {
        CS104_Connection_stopThreadless(client);
        CS104_Connection_destroy(client);
        client = nullptr;
        ASSERT_TRUE(RunUntil([&] { station.Pump(); }, [&] { return !station.port->socket.Open(); }, 3));
        for (int i = 0; i < 20; ++i)
            station.Pump();
        record = CentreRecord{};
        Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
        client = CS104_Connection_create("127.0.0.1", listener.port);
        StartCentre();
    }
    void TearDown() override
    {
        if (client) {
            CS104_Connection_stopThreadless(client);
            CS104_Connection_destroy(client);
        }
        if (getenv("E2E_LOG"))
            for (const auto& m : log.Messages())
                std::cerr << m << "\n";
        // Every APDU we sent passes tshark's dissector without a mark.
        ExpectCleanApdus(station.SentApdus(), "controlled station");
    }
    bool Run(const std::function<bool()>& done, int seconds = 5)
    {
        return RunUntil(
            [&] {
                CS104_Connection_run(client, 1);
                station.Pump();
                owner.Serve();
            },
            done, seconds);
    }
    void SetDi(uint32_t index, bool on)
    {
        Database::SDigitalInput value;
        value.value = on ? 2 : 1;
        value.single = true;
        value.time = boost::posix_time::microsec_clock::universal_time();
        station.core.database->addDigitalInput(index, value, true, station.protocol->getEventLogger());
    }

    // Configured single points (addresses 100 on) and the station's k (0:
    // the default setup's 12).
    uint32_t points = 40;
    uint32_t window = 0;
    // The centre acknowledges only after 30 s or 100 frames (with a window).
    bool acknowledgesLate = false;
    kavex::test::LogCapture log;
    Station104 station{false};
    OutputOwner owner{station.core};
    Tcp listener;
    CS104_Connection client = nullptr;
    CentreRecord record;
};

// All 80 points of the rig on a station with a window of one frame: the
// interrogation asks the core for the next points while the first answers
// are still being sent.
class ControlCentreSmallWindow : public ControlCentreEndToEnd {
protected:
    ControlCentreSmallWindow()
    {
        points = 80;
        window = 1;
    }
};

// A station of k = 12 and a centre that acknowledges late: the station's
// window fills with frames the centre has not confirmed.
class ControlCentreLateAcknowledging : public ControlCentreEndToEnd {
protected:
    ControlCentreLateAcknowledging()
    {
        window = 12;
        acknowledgesLate = true;
    }
};

} // namespace

// Station interrogation: the confirmation, every configured point with the
// interrogation's cause, then the termination.
TEST_F(ControlCentreEndToEnd, StationInterrogation)
{
    CS104_Connection_sendInterrogationCommand(client, CS101_COT_ACTIVATION, 1, IEC60870_QOI_STATION);
    ASSERT_TRUE(Run([&] { return !record.Of(C_IC_NA_1, CS101_COT_ACTIVATION_TERMINATION).empty(); }));
    EXPECT_EQ(record.Of(C_IC_NA_1, CS101_COT_ACTIVATION_CON).size(), 1u);
    std::set<int> ioas;
    for (const auto& r : record.Of(M_SP_NA_1, CS101_COT_INTERROGATED_BY_STATION))
        ioas.insert(r.ioas.begin(), r.ioas.end());
    ASSERT_EQ(ioas.size(), 40u);
    EXPECT_EQ(*ioas.begin(), 100);
    EXPECT_EQ(*ioas.rbegin(), 139);
    // The order on the wire: (end of initialisation,) confirmation, values,
    // termination.
    auto first = record.asdus.begin();
    if (first->type == M_EI_NA_1)
        ++first;
    EXPECT_EQ(first->type, C_IC_NA_1);
    EXPECT_EQ(record.asdus.back().cot, CS101_COT_ACTIVATION_TERMINATION);
}

// More points than one round of requests to the core: every point arrives
// once, in the configured order, before the termination.
TEST_F(ControlCentreSmallWindow, InterrogationBeyondOneRound)
{
    CS104_Connection_sendInterrogationCommand(client, CS101_COT_ACTIVATION, 1, IEC60870_QOI_STATION);
    ASSERT_TRUE(Run([&] { return !record.Of(C_IC_NA_1, CS101_COT_ACTIVATION_TERMINATION).empty(); }));
    std::vector<int> ioas;
    for (const auto& r : record.Of(M_SP_NA_1, CS101_COT_INTERROGATED_BY_STATION))
        ioas.insert(ioas.end(), r.ioas.begin(), r.ioas.end());
    std::vector<int> expected;
    for (int i = 0; i < 80; ++i)
        expected.push_back(100 + i);
    EXPECT_EQ(ioas, expected);
    EXPECT_EQ(record.asdus.back().cot, CS101_COT_ACTIVATION_TERMINATION);
}

// Spontaneous events with their time tags, each delivered once.
TEST_F(ControlCentreEndToEnd, SpontaneousEventsWithTimeTags)
{
    for (uint32_t i = 0; i < 5; ++i)
        SetDi(i, true);
    ASSERT_TRUE(Run([&] {
        size_t n = 0;
        for (const auto& r : record.Of(M_SP_TB_1, CS101_COT_SPONTANEOUS))
            n += r.ioas.size();
        return n >= 5;
    }));
    Run([] { return false; }, 1);
    std::multiset<int> ioas;
    for (const auto& r : record.Of(M_SP_TB_1, CS101_COT_SPONTANEOUS))
        ioas.insert(r.ioas.begin(), r.ioas.end());
    EXPECT_EQ(ioas, (std::multiset<int>{100, 101, 102, 103, 104}));
}

// An event burst of more events than one ASDU holds: one channel step sends
// several I frames, as many as the window (k = 12) and the port's buffer take
// and never more; every event reaches the centre once.
TEST_F(ControlCentreEndToEnd, EventBurstGoesOutInOneStep)
{
    for (uint32_t i = 0; i < 40; ++i)
        SetDi(i, true);
    auto iFrames = [&] {
        size_t n = 0;
        for (const auto& apdu : station.SentApdus())
            n += apdu.size() > 6 && (apdu[2] & 1) == 0;
        return n;
    };
    auto events = [&] {
        std::multiset<int> ioas;
        for (const auto& r : record.Of(M_SP_TB_1, CS101_COT_SPONTANEOUS))
            ioas.insert(r.ioas.begin(), r.ioas.end());
        return ioas;
    };
    size_t most = 0;
    ASSERT_TRUE(RunUntil(
        [&] {
            CS104_Connection_run(client, 1);
            const size_t before = iFrames();
            station.Pump();
            most = std::max(most, iFrames() - before);
        },
        [&] { return events().size() >= 40u; }, 5));
    Run([] { return false; }, 1);
    EXPECT_GT(most, 1u);
    EXPECT_LE(most, 12u);
    std::multiset<int> expected;
    for (int i = 0; i < 40; ++i)
        expected.insert(100 + i);
    EXPECT_EQ(events(), expected);
}

TEST_F(ControlCentreEndToEnd, ClockSynchronisationConfirmed)
{
    Gateway::System::ScopedMachineGrants granted({Gateway::System::MachineAction::Clock});
    sCP56Time2a time;
    CP56Time2a_createFromMsTimestamp(&time, Hal_getTimeInMs());
    CS104_Connection_sendClockSyncCommand(client, 1, &time);
    ASSERT_TRUE(Run([&] { return !record.Of(C_CS_NA_1, CS101_COT_ACTIVATION_CON).empty(); }));
    EXPECT_FALSE(record.Of(C_CS_NA_1, CS101_COT_ACTIVATION_CON).front().negative);
    // The station is a time-sync source: the time reached the core.
    EXPECT_EQ(station.core.timeSyncs.size(), 1u);
}

// Without the plant's clock grant the centre (lib60870) reads the station's
// confirmation as negative, and no time reaches the core.
TEST_F(ControlCentreEndToEnd, ClockSynchronisationWithoutTheGrantIsNegative)
{
    Gateway::System::ScopedMachineGrants none(Gateway::System::MachineGrants{});
    sCP56Time2a time;
    CP56Time2a_createFromMsTimestamp(&time, Hal_getTimeInMs());
    CS104_Connection_sendClockSyncCommand(client, 1, &time);
    ASSERT_TRUE(Run([&] { return !record.Of(C_CS_NA_1, CS101_COT_ACTIVATION_CON).empty(); }));
    EXPECT_TRUE(record.Of(C_CS_NA_1, CS101_COT_ACTIVATION_CON).front().negative);
    EXPECT_TRUE(station.core.timeSyncs.empty());
}

// Select before operate, then execute: the command reaches the database and
// the protocol that owns the output; its answers return as confirmation and
// termination.
TEST_F(ControlCentreEndToEnd, SingleCommandSelectBeforeOperate)
{
    auto send = [&](bool select) {
        InformationObject command = reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 2000, true, select, 0));
        CS104_Connection_sendProcessCommandEx(client, CS101_COT_ACTIVATION, 1, command);
        InformationObject_destroy(command);
    };
    send(true);
    ASSERT_TRUE(Run([&] { return !record.Of(C_SC_NA_1, CS101_COT_ACTIVATION_CON).empty(); }));
    send(false);
    ASSERT_TRUE(Run([&] { return !record.Of(C_SC_NA_1, CS101_COT_ACTIVATION_TERMINATION).empty(); }));
    EXPECT_EQ(record.Of(C_SC_NA_1, CS101_COT_ACTIVATION_CON).size(), 2u);
    for (const auto& r : record.Of(C_SC_NA_1, CS101_COT_ACTIVATION_CON))
        EXPECT_FALSE(r.negative);
    ASSERT_EQ(owner.commands.size(), 2u);
    EXPECT_EQ(owner.commands[0].commandType, Database::CommandSelect);
    EXPECT_EQ(owner.commands[1].commandType, Database::CommandExecute);
    EXPECT_EQ(owner.commands[1].value, 2);
}

// A select withdrawn with cause 8 is confirmed with cause 9, the command's
// S/E bit kept as received.
TEST_F(ControlCentreEndToEnd, WithdrawnSelectKeepsItsSelectBit)
{
    auto send = [&](int cot) {
        InformationObject command = reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 2000, true, true, 0));
        CS104_Connection_sendProcessCommandEx(client, static_cast<CS101_CauseOfTransmission>(cot), 1, command);
        InformationObject_destroy(command);
    };
    send(CS101_COT_ACTIVATION);
    ASSERT_TRUE(Run([&] { return !record.Of(C_SC_NA_1, CS101_COT_ACTIVATION_CON).empty(); }));
    send(CS101_COT_DEACTIVATION);
    ASSERT_TRUE(Run([&] { return !record.Of(C_SC_NA_1, CS101_COT_DEACTIVATION_CON).empty(); }));
    const Received confirmation = record.Of(C_SC_NA_1, CS101_COT_DEACTIVATION_CON).front();
    EXPECT_FALSE(confirmation.negative);
    EXPECT_EQ(confirmation.selects, std::vector<bool>{true});
}

// A request the station cannot serve is mirrored with the P/N bit and the
// cause that says why, and nothing is operated: a command to an unknown
// object address or to an input's address (47), a type the station does not
// serve (44), a cause a command does not take (45), another station's common
// address (46), a set-point to an unknown address (47), a set-point of
// another type than its output's (44), a clock synchronisation that is no
// activation (45). A deactivation with nothing to stop (a command or
// set-point carried out, no interrogation running) is confirmed negatively.
TEST_F(ControlCentreEndToEnd, RequestsItCannotServeAreMirroredNegatively)
{
    struct Case {
        const char* what;
        int type;
        int ioa;
        int cot;
        int ca;
        int expected;
    };
    const Case cases[] = {
        {"unknown object address", C_SC_NA_1, 2999, CS101_COT_ACTIVATION, 1, CS101_COT_UNKNOWN_IOA},
        {"an input's address", C_SC_NA_1, 100, CS101_COT_ACTIVATION, 1, CS101_COT_UNKNOWN_IOA},
        {"unknown type", C_BO_NA_1, 2000, CS101_COT_ACTIVATION, 1, CS101_COT_UNKNOWN_TYPE_ID},
        {"unknown cause", C_SC_NA_1, 2000, CS101_COT_REQUEST, 1, CS101_COT_UNKNOWN_COT},
        {"unknown common address", C_SC_NA_1, 2000, CS101_COT_ACTIVATION, 7, CS101_COT_UNKNOWN_CA},
        {"set-point to an unknown address", C_SE_NC_1, 3999, CS101_COT_ACTIVATION, 1, CS101_COT_UNKNOWN_IOA},
        {"set-point of another type", C_SE_NA_1, 3000, CS101_COT_ACTIVATION, 1, CS101_COT_UNKNOWN_TYPE_ID},
        {"clock synchronisation, spontaneous", C_CS_NA_1, 0, CS101_COT_SPONTANEOUS, 1, CS101_COT_UNKNOWN_COT},
        {"deactivation of a command", C_SC_NA_1, 2000, CS101_COT_DEACTIVATION, 1, CS101_COT_DEACTIVATION_CON},
        {"deactivation of a set-point", C_SE_NC_1, 3000, CS101_COT_DEACTIVATION, 1, CS101_COT_DEACTIVATION_CON},
        {"deactivation, no interrogation", C_IC_NA_1, 0, CS101_COT_DEACTIVATION, 1, CS101_COT_DEACTIVATION_CON},
    };
    sCP56Time2a time;
    CP56Time2a_createFromMsTimestamp(&time, Hal_getTimeInMs());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InformationObject io = nullptr;
        if (c.type == C_SC_NA_1)
            io = reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, c.ioa, true, false, 0));
        else if (c.type == C_BO_NA_1)
            io = reinterpret_cast<InformationObject>(Bitstring32Command_create(nullptr, c.ioa, 0x55));
        else if (c.type == C_SE_NA_1)
            io = reinterpret_cast<InformationObject>(SetpointCommandNormalized_create(nullptr, c.ioa, 0.5f, false, 0));
        else if (c.type == C_CS_NA_1)
            io = reinterpret_cast<InformationObject>(ClockSynchronizationCommand_create(nullptr, c.ioa, &time));
        else if (c.type == C_IC_NA_1)
            io = reinterpret_cast<InformationObject>(InterrogationCommand_create(nullptr, c.ioa, IEC60870_QOI_STATION));
        else
            io = reinterpret_cast<InformationObject>(SetpointCommandShort_create(nullptr, c.ioa, 5.0f, false, 0));
        record.asdus.clear();
        CS104_Connection_sendProcessCommandEx(client, static_cast<CS101_CauseOfTransmission>(c.cot), c.ca, io);
        InformationObject_destroy(io);
        ASSERT_TRUE(Run([&] { return !record.Of(c.type, c.expected).empty(); }));
        const Received mirror = record.Of(c.type, c.expected).front();
        EXPECT_TRUE(mirror.negative);
        EXPECT_EQ(mirror.ioas, std::vector<int>{c.ioa});
    }
    Run([] { return false; }, 1);
    EXPECT_TRUE(owner.commands.empty());
    EXPECT_TRUE(owner.setpoints.empty());
}

// Every answer to a centre's request carries the request's originator
// address back (a centre with several front-ends routes answers by it):
// confirmations and terminations, an interrogation's values, the refusal of
// a type the station does not serve. Each request goes with an address of
// its own.
TEST_F(ControlCentreEndToEnd, AnswersCarryTheRequestsOriginatorAddressBack)
{
    auto process = [&](InformationObject io) {
        CS104_Connection_sendProcessCommandEx(client, CS101_COT_ACTIVATION, 1, io);
        InformationObject_destroy(io);
    };
    struct Case {
        const char* name;
        std::function<void()> send;
        std::vector<std::pair<int, int>> answers;  // (type, cause)
    };
    const std::vector<Case> cases = {
        {"station interrogation",
         [&] { CS104_Connection_sendInterrogationCommand(client, CS101_COT_ACTIVATION, 1, IEC60870_QOI_STATION); },
         {{C_IC_NA_1, CS101_COT_ACTIVATION_CON},
          {M_SP_NA_1, CS101_COT_INTERROGATED_BY_STATION},
          {C_IC_NA_1, CS101_COT_ACTIVATION_TERMINATION}}},
        {"clock synchronisation",
         [&] {
             sCP56Time2a time;
             CP56Time2a_createFromMsTimestamp(&time, Hal_getTimeInMs());
             CS104_Connection_sendClockSyncCommand(client, 1, &time);
         },
         {{C_CS_NA_1, CS101_COT_ACTIVATION_CON}}},
        {"test command",
         [&] {
             sCP56Time2a time;
             CP56Time2a_createFromMsTimestamp(&time, Hal_getTimeInMs());
             CS104_Connection_sendTestCommandWithTimestamp(client, 1, 0x1234, &time);
         },
         {{C_TS_TA_1, CS101_COT_ACTIVATION_CON}}},
        {"single command",
         [&] { process(reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 2000, true, false, 0))); },
         {{C_SC_NA_1, CS101_COT_ACTIVATION_CON}, {C_SC_NA_1, CS101_COT_ACTIVATION_TERMINATION}}},
        {"set-point",
         [&] { process(reinterpret_cast<InformationObject>(SetpointCommandShort_create(nullptr, 3000, 5.0f, false, 0))); },
         {{C_SE_NC_1, CS101_COT_ACTIVATION_CON}}},
        {"counter interrogation, not served",
         [&] { CS104_Connection_sendCounterInterrogationCommand(client, CS101_COT_ACTIVATION, 1, 5); },
         {{C_CI_NA_1, CS101_COT_UNKNOWN_TYPE_ID}}},
        {"read, not served", [&] { CS104_Connection_sendReadCommand(client, 1, 100); },
         {{C_RD_NA_1, CS101_COT_UNKNOWN_TYPE_ID}}},
        {"deactivation of no interrogation",
         [&] { CS104_Connection_sendInterrogationCommand(client, CS101_COT_DEACTIVATION, 1, IEC60870_QOI_STATION); },
         {{C_IC_NA_1, CS101_COT_DEACTIVATION_CON}}},
    };
    uint8_t oa = 3;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CS104_Connection_setOriginatorAddress(client, ++oa);
        const std::size_t from = record.asdus.size();
        k.send();
        auto answered = [&] {
            for (const auto& [type, cot] : k.answers) {
                bool found = false;
                for (std::size_t i = from; i < record.asdus.size(); ++i)
                    found = found || (record.asdus[i].type == type && record.asdus[i].cot == cot);
                if (!found)
                    return false;
            }
            return true;
        };
        ASSERT_TRUE(Run(answered));
        for (std::size_t i = from; i < record.asdus.size(); ++i) {
            const Received& r = record.asdus[i];
            for (const auto& [type, cot] : k.answers)
                if (r.type == type && r.cot == cot) {
                    EXPECT_EQ(r.oa, oa) << "type " << type << ", cause " << cot;
                }
        }
    }
}

// A counter with the overflow flag leaves with CY (0x20 of the sequence
// octet), an adjusted one with CA (0x40), as lib60870 reads them.
TEST_F(ControlCentreEndToEnd, CounterCarryAndAdjustedBits)
{
    auto store = [&](int32_t value, bool overflow, bool adjusted) {
        Database::SCounterInput counter;
        counter.value = value;
        counter.overflow = overflow;
        counter.adjusted = adjusted;
        counter.time = boost::posix_time::microsec_clock::universal_time();
        station.core.database->addCounterInput(0, counter, true, station.protocol->getEventLogger());
    };
    auto counters = [&] {
        std::vector<std::pair<bool, bool>> out;
        for (const auto& r : record.asdus)
            if (r.cot == CS101_COT_SPONTANEOUS)
                out.insert(out.end(), r.counters.begin(), r.counters.end());
        return out;
    };
    store(5, true, false);
    ASSERT_TRUE(Run([&] { return counters().size() == 1; }));
    store(6, false, true);
    ASSERT_TRUE(Run([&] { return counters().size() == 2; }));
    const std::vector<std::pair<bool, bool>> expected{{true, false}, {false, true}};
    EXPECT_EQ(counters(), expected);
}

// A counter's changes stored faster than the centre takes them wait in the
// database as a backlog: each leaves in its own turn, oldest first, with its
// own value and its own carry, adjusted and invalid bits, as lib60870 reads
// them.
TEST_F(ControlCentreEndToEnd, CounterBacklogKeepsEachReadingsValueAndBits)
{
    using Total = std::tuple<int, bool, bool, bool>;
    const std::vector<Total> made{{-7, false, false, false},
                                  {100000, true, false, false},
                                  {100001, false, true, false},
                                  {5, true, true, true},
                                  {2147483647, false, false, true}};
    for (const auto& [value, carry, adjusted, invalid] : made) {
        Database::SCounterInput counter;
        counter.value = value;
        counter.overflow = carry;
        counter.adjusted = adjusted;
        counter.invalid = invalid;
        counter.time = boost::posix_time::microsec_clock::universal_time();
        station.core.database->addCounterInput(0, counter, true, station.protocol->getEventLogger());
    }
    auto totals = [&] {
        std::vector<Total> out;
        for (const auto& r : record.asdus)
            if (r.cot == CS101_COT_SPONTANEOUS)
                out.insert(out.end(), r.totals.begin(), r.totals.end());
        return out;
    };
    ASSERT_TRUE(Run([&] { return totals().size() >= made.size(); }));
    Run([] { return false; }, 1);
    EXPECT_EQ(totals(), made);
}

// What the database holds of a value's substitution and blocking, and of a
// counter reading's sequence number, is what lib60870 reads from the
// station: in the interrogation's answer (SB and BL beside the state, the
// sequence number beside the carry, adjusted and invalid bits) and in the
// events, where each reading of a counter's backlog keeps its own number;
// a value without them arrives without them.
TEST_F(ControlCentreEndToEnd, SubstitutedBlockedAndTheCounterSequenceReachTheCentre)
{
    auto storeDi = [&](uint32_t index, bool on, bool substituted, bool blocked) {
        Database::SDigitalInput value;
        value.value = on ? 2 : 1;
        value.single = true;
        value.substituted = substituted;
        value.blocked = blocked;
        value.time = boost::posix_time::microsec_clock::universal_time();
        station.core.database->addDigitalInput(index, value, true, station.protocol->getEventLogger());
    };
    auto storeCounter = [&](int32_t value, uint8_t sequence, bool carry, bool adjusted, bool invalid) {
        Database::SCounterInput counter;
        counter.value = value;
        counter.sequence = sequence;
        counter.overflow = carry;
        counter.adjusted = adjusted;
        counter.invalid = invalid;
        counter.time = boost::posix_time::microsec_clock::universal_time();
        station.core.database->addCounterInput(0, counter, true, station.protocol->getEventLogger());
    };
    storeDi(0, true, true, true);
    storeDi(1, false, true, false);
    storeDi(2, true, false, true);
    storeDi(3, true, false, false);
    storeCounter(1000, 17, true, false, true);
    // What these stores made arrives first as events: the interrogation
    // below reads the image.
    ASSERT_TRUE(Run([&] { return record.Of(M_IT_TB_1, CS101_COT_SPONTANEOUS).size() == 1; }));

    CS104_Connection_sendInterrogationCommand(client, CS101_COT_ACTIVATION, 1, IEC60870_QOI_STATION);
    ASSERT_TRUE(Run([&] { return !record.Of(C_IC_NA_1, CS101_COT_ACTIVATION_TERMINATION).empty(); }));
    std::map<int, int> quality;
    for (const auto& r : record.Of(M_SP_NA_1, CS101_COT_INTERROGATED_BY_STATION))
        for (std::size_t i = 0; i < r.ioas.size(); ++i)
            quality[r.ioas[i]] = r.qualities[i];
    EXPECT_EQ(quality[100], IEC60870_QUALITY_SUBSTITUTED | IEC60870_QUALITY_BLOCKED);
    EXPECT_EQ(quality[101], IEC60870_QUALITY_SUBSTITUTED);
    EXPECT_EQ(quality[102], IEC60870_QUALITY_BLOCKED);
    EXPECT_EQ(quality[103], 0);
    const auto totals = record.Of(M_IT_NA_1, CS101_COT_INTERROGATED_BY_STATION);
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_EQ(totals[0].sequences, std::vector<int>{17});
    EXPECT_EQ(totals[0].totals, (std::vector<std::tuple<int, bool, bool, bool>>{{1000, true, false, true}}));

    // Events: a point whose substitution ends, one that becomes blocked, and
    // a counter's backlog of three readings under their own numbers.
    storeDi(1, false, false, false);
    storeDi(3, true, false, true);
    storeCounter(1001, 18, false, true, false);
    storeCounter(1002, 31, false, false, false);
    storeCounter(1003, 0, true, true, false);
    std::vector<int> sequences;
    std::map<int, std::vector<int>> events;  // each point's events' quality, oldest first
    ASSERT_TRUE(Run([&] {
        sequences.clear();
        events.clear();
        for (const auto& r : record.Of(M_IT_TB_1, CS101_COT_SPONTANEOUS))
            sequences.insert(sequences.end(), r.sequences.begin(), r.sequences.end());
        for (const auto& r : record.Of(M_SP_TB_1, CS101_COT_SPONTANEOUS))
            for (std::size_t i = 0; i < r.ioas.size(); ++i)
                events[r.ioas[i]].push_back(r.qualities[i]);
        return sequences.size() >= 4 && events[101].size() >= 2 && events[103].size() >= 2;
    }));
    EXPECT_EQ(sequences, (std::vector<int>{17, 18, 31, 0}));
    EXPECT_EQ(events[100], std::vector<int>{IEC60870_QUALITY_SUBSTITUTED | IEC60870_QUALITY_BLOCKED});
    EXPECT_EQ(events[101], (std::vector<int>{IEC60870_QUALITY_SUBSTITUTED, 0}));
    EXPECT_EQ(events[102], std::vector<int>{IEC60870_QUALITY_BLOCKED});
    EXPECT_EQ(events[103], (std::vector<int>{0, IEC60870_QUALITY_BLOCKED}));
}

// A set-point reaches the database and the owner; its confirmation returns
// with the value the control centre sent.
TEST_F(ControlCentreEndToEnd, SetpointReachesTheOwnerAndIsConfirmed)
{
    InformationObject setpoint =
        reinterpret_cast<InformationObject>(SetpointCommandShort_create(nullptr, 3000, 50.0f, false, 0));
    CS104_Connection_sendProcessCommandEx(client, CS101_COT_ACTIVATION, 1, setpoint);
    InformationObject_destroy(setpoint);
    ASSERT_TRUE(Run([&] { return !record.Of(C_SE_NC_1, CS101_COT_ACTIVATION_CON).empty(); }));
    EXPECT_FALSE(record.Of(C_SE_NC_1, CS101_COT_ACTIVATION_CON).front().negative);
    ASSERT_FALSE(owner.setpoints.empty());
    EXPECT_EQ(owner.setpoints.back().commandType, Database::CommandExecute);
    EXPECT_FLOAT_EQ(owner.setpoints.back().value, 0.25f); // 50 of the link's raw range 0..200
}

// The link is lost in the middle of an event burst: the station has sent a
// window of event frames that the control centre never took; after the
// reconnection and STARTDT every event arrives, none of them twice.
TEST_F(ControlCentreEndToEnd, LinkLossInAnEventBurst)
{
    for (uint32_t i = 0; i < 30; ++i)
        SetDi(i, i % 2 == 0);
    for (int i = 0; i < 200; ++i) {
        station.Pump();
        owner.Serve();
    }
    size_t eventFrames = 0;
    for (const auto& apdu : station.SentApdus())
        eventFrames += apdu.size() > 6 && apdu[6] == M_SP_TB_1;
    EXPECT_GE(eventFrames, 2u); // event frames went out, never confirmed
    CS104_Connection_stopThreadless(client);
    CS104_Connection_destroy(client);
    client = nullptr;
    ASSERT_TRUE(RunUntil([&] { station.Pump(); }, [&] { return !station.port->socket.Open(); }, 3));
    for (int i = 0; i < 20; ++i)
        station.Pump();

    CentreRecord second;
    client = CS104_Connection_create("127.0.0.1", listener.port);
    CS104_Connection_setASDUReceivedHandler(client, OnAsdu, &second);
    CS104_Connection_setConnectionHandler(client, OnConnection, &second);
    ASSERT_TRUE(CS104_Connection_startThreadless(client));
    ASSERT_TRUE(RunUntil([] {}, [&] { return station.Connected(listener.Accept()); }, 3));
    CS104_Connection_sendStartDT(client);
    auto received = [&] {
        std::multiset<int> ioas;
        for (const auto& r : second.Of(M_SP_TB_1, CS101_COT_SPONTANEOUS))
            ioas.insert(r.ioas.begin(), r.ioas.end());
        return ioas;
    };
    ASSERT_TRUE(Run([&] { return received().size() >= 30; }));
    Run([] { return false; }, 1);
    std::multiset<int> expected;
    for (int i = 0; i < 30; ++i)
        expected.insert(100 + i);
    EXPECT_EQ(received(), expected);
}

// One side of a pair, active, takes the centre's order to force the other
// side, and yields in the very step it takes it (the pair's order desk takes
// the lease away before the confirmation is even queued). The order was
// taken: its confirmation and termination still reach the centre, once
// each. A request the centre sent right behind it reaches a side that may
// no longer act: it gets one negative confirmation and nothing is carried
// out (a command reaches no output, a clock synchronisation sets no time, a
// reset process restarts nothing), though the plant grants each. So does a
// command the centre sends only once it has the order's termination (a few
// ms behind the order, when the order's answers have already left).
TEST_F(ControlCentreEndToEnd, TheOrderThatMakesThisSideYieldIsConfirmedOnce)
{
    Gateway::System::ScopedMachineGrants granted(
        {Gateway::System::MachineAction::Clock, Gateway::System::MachineAction::Reboot});
    struct Restore {
        ~Restore()
        {
            Gateway::System::ClearPairOrders();
            Gateway::System::ClearActingGate();
        }
    } restore;
    Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
    Gateway::System::PairForceObjects objects;
    objects.address[0] = 4001;
    objects.address[1] = 4002;
    objects.centres = {station.protocol->getPortName()};
    std::vector<Gateway::System::PairOrder> orders;
    Gateway::System::SetPairOrders(objects, [&](const Gateway::System::PairOrder& order) {
        orders.push_back(order);
        // The pair thread steps at once: this side yields.
        Gateway::System::SetActingLease(0);
        return Gateway::System::PairOrderAnswer{Gateway::System::PairOrderVerdict::Done, ""};
    });
    // What the centre sends right behind the order: nothing, or a request
    // of this type (a single command to output 2000, a clock
    // synchronisation, a reset process that restarts the gateway).
    const struct {
        const char* what;
        int behind;
        bool afterTermination = false;  // sent once the order's termination came
    } cases[] = {{"the order alone", 0},
                 {"a command right behind the order", C_SC_NA_1},
                 {"a clock synchronisation right behind the order", C_CS_NA_1},
                 {"a reset process right behind the order", C_RP_NA_1},
                 {"a command once the order's answers came", C_SC_NA_1, true}};
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!first) {
            ASSERT_NO_FATAL_FAILURE(ReconnectToTheActingSide());
        }
        first = false;
        orders.clear();
        InformationObject force = reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 4002, true, false, 0));
        CS104_Connection_sendProcessCommandEx(client, CS101_COT_ACTIVATION, 1, force);
        InformationObject_destroy(force);
        const auto answers = [&](int ioa, int cot) {
            size_t n = 0;
            for (const auto& r : record.Of(C_SC_NA_1, cot))
                n += r.ioas == std::vector<int>{ioa};
            return n;
        };
        if (c.afterTermination) {
            ASSERT_TRUE(Run([&] { return answers(4002, CS101_COT_ACTIVATION_TERMINATION) > 0; }, 3));
        }
        if (c.behind == C_SC_NA_1) {
            InformationObject command =
                reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 2000, true, false, 0));
            CS104_Connection_sendProcessCommandEx(client, CS101_COT_ACTIVATION, 1, command);
            InformationObject_destroy(command);
        } else if (c.behind == C_CS_NA_1) {
            sCP56Time2a time;
            CP56Time2a_createFromMsTimestamp(&time, Hal_getTimeInMs());
            CS104_Connection_sendClockSyncCommand(client, 1, &time);
        } else if (c.behind == C_RP_NA_1) {
            InformationObject reset =
                reinterpret_cast<InformationObject>(ResetProcessCommand_create(nullptr, 0, IEC60870_QRP_GENERAL_RESET));
            CS104_Connection_sendProcessCommandEx(client, CS101_COT_ACTIVATION, 1, reset);
            InformationObject_destroy(reset);
        }
        // The answers to the request behind the order, of its type.
        const auto behindAnswers = [&](int cot) {
            size_t n = 0;
            for (const auto& r : record.Of(c.behind, cot))
                n += c.behind != C_SC_NA_1 || r.ioas == std::vector<int>{2000};
            return n;
        };
        Run([&] {
            return answers(4002, CS101_COT_ACTIVATION_TERMINATION) > 0 &&
                   (c.behind == 0 || behindAnswers(CS101_COT_ACTIVATION_CON) > 0);
        }, 3);
        // Time for an answer too many.
        for (int i = 0; i < 100; ++i) {
            CS104_Connection_run(client, 1);
            station.Pump();
            owner.Serve();
        }
        ASSERT_EQ(orders.size(), 1u);
        EXPECT_TRUE(orders[0].force);
        EXPECT_EQ(orders[0].side, 1);
        EXPECT_EQ(answers(4002, CS101_COT_ACTIVATION_CON), 1u);
        EXPECT_EQ(answers(4002, CS101_COT_ACTIVATION_TERMINATION), 1u);
        for (const auto& r : record.asdus) {
            if (r.ioas == std::vector<int>{4002}) {
                EXPECT_FALSE(r.negative);
            }
        }
        if (c.behind != 0) {
            EXPECT_EQ(behindAnswers(CS101_COT_ACTIVATION_CON), 1u);
            EXPECT_EQ(behindAnswers(CS101_COT_ACTIVATION_TERMINATION), 0u);
            for (const auto& r : record.Of(c.behind, CS101_COT_ACTIVATION_CON))
                EXPECT_TRUE(r.negative || r.ioas == std::vector<int>{4002});
        }
        EXPECT_TRUE(owner.commands.empty()) << "nothing is operated by a side that may not act";
        EXPECT_TRUE(station.core.timeSyncs.empty()) << "a side that may not act sets no time";
        EXPECT_TRUE(station.core.restarts.empty()) << "a side that may not act restarts nothing";
        void* core = static_cast<IGatewayCore*>(&station.core);
        EXPECT_FALSE(station.core.translator.HasData(core)) << "a side that may not act restarts nothing";
    }
}

// Centre's commands waiting at the output's owner (a field device's master)
// when the active side yields. Each command gets one answer, and it says
// what the device did: a command the device has gets the device's own
// answer, whenever it comes while the side still holds the connection (its
// refusal or time-out a negative one); a command no device has taken yet is
// withdrawn after the 2 s the side waits, answered negatively, and never
// carried out, neither while the side is standby nor once it acts again.
// Two commands to one output are two answers. Then the side ends the data
// transfer.
TEST_F(ControlCentreEndToEnd, ACommandAwaitingItsDeviceIsAnsweredOnceWhenItsSideYields)
{
    PairSide side;
    enum Taken { Nothing, TheSelect, TheExecute };
    const struct {
        const char* what;
        int type;
        int ioa;
        int commands;  // to the one output, one behind the other
        Taken taken;  // what the owner took of the first before the yield
        int answerMs;  // the device's answer to what it took, after the yield (0: none)
        bool positive;  // that answer
        std::vector<bool> negatives;  // the confirmations the centre gets, negative ones last
        size_t terminations;  // positive ones
    } cases[] = {
        {"single command the device has not taken", C_SC_NA_1, 2000, 1, Nothing, 0, false, {true}, 0},
        {"single command, the device answers after the 2 s", C_SC_NA_1, 2000, 1, TheExecute, 2500, true, {false}, 1},
        {"single command, the device confirms its select after the 2 s", C_SC_NA_1, 2000, 1, TheSelect, 2500, true,
         {true}, 0},
        {"set-point, the device answers within the 2 s", C_SE_NC_1, 3000, 1, TheExecute, 300, true, {false}, 0},
        {"set-point, the device's time runs out after the 2 s", C_SE_NC_1, 3000, 1, TheExecute, 2500, false, {true}, 0},
        {"two single commands, the device answers the first after the 2 s", C_SC_NA_1, 2000, 2, TheExecute, 2500, true,
         {false, true}, 1},
        {"two set-points alike the device has not taken", C_SE_NC_1, 3000, 2, Nothing, 0, false, {true, true}, 0},
    };
    bool yielded = false;
    const auto pump = [&] {
        CS104_Connection_run(client, 1);
        station.Pump();
        // The device's master polls on: a side that may not act hands it
        // nothing.
        if (yielded)
            owner.Serve();
    };
    const auto pumpFor = [&](int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end)
            pump();
    };
    const auto ended = [&] {
        size_t n = 0;
        for (const auto& m : log.Messages())
            n += m.find("Request disconnect, this gateway became the standby of its pair") != std::string::npos;
        return n;
    };
    const auto reachedOwner = [&] { return owner.commands.size() + owner.setpoints.size(); };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t endedBefore = ended();
        if (!first) {
            ASSERT_NO_FATAL_FAILURE(ReconnectToTheActingSide());
        }
        first = false;
        yielded = false;
        const bool digital = c.type == C_SC_NA_1;
        const uint32_t ownerBuffer = owner.protocol.getEventBufferId();
        // A set-point is stored in the database as it arrives (one INFO
        // line each); a single command reaches the owner's queue through
        // the core, and is waited for there.
        const auto setpointsStored = [&] {
            size_t n = 0;
            for (const auto& m : log.Messages())
                n += m.rfind("AO cmd id: ", 0) == 0;
            return n;
        };
        const size_t storedBefore = setpointsStored();
        for (int n = 0; n < c.commands; ++n) {
            const auto queued = [&] {
                return digital ? station.core.database->hasDigitalOutputCommands(ownerBuffer)
                               : station.core.database->hasAnalogOutputCommands(ownerBuffer) &&
                                     setpointsStored() > storedBefore + n;
            };
            InformationObject io =
                digital ? reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, c.ioa, true, false, 0))
                        : reinterpret_cast<InformationObject>(SetpointCommandShort_create(nullptr, c.ioa, 5.0f, false, 0));
            CS104_Connection_sendProcessCommandEx(client, CS101_COT_ACTIVATION, 1, io);
            InformationObject_destroy(io);
            // The command waits at the output's owner.
            ASSERT_TRUE(RunUntil(pump, queued, 3));
            if (n == 0 && c.taken != Nothing) {
                ASSERT_TRUE(owner.Take(digital, c.taken == TheSelect));
            }
        }
        const size_t takenByOwner = reachedOwner();
        PairSide::Yield();
        yielded = true;
        const auto yieldedAt = std::chrono::steady_clock::now();
        if (c.answerMs != 0) {
            pumpFor(c.answerMs - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - yieldedAt)
                                                     .count()));
            owner.Answer(c.positive);
        }
        const auto confirmations = [&] { return record.Of(c.type, CS101_COT_ACTIVATION_CON); };
        ASSERT_TRUE(RunUntil(pump, [&] {
            return confirmations().size() >= c.negatives.size() &&
                   record.Of(c.type, CS101_COT_ACTIVATION_TERMINATION).size() >= c.terminations;
        }, 5));
        // The side ends the data transfer once nothing more is owed, and
        // nothing more comes.
        ASSERT_TRUE(RunUntil(pump, [&] { return ended() > endedBefore; }, 3));
        pumpFor(200);
        std::vector<bool> negatives;
        for (const auto& r : confirmations()) {
            negatives.push_back(r.negative);
            EXPECT_EQ(r.ioas, std::vector<int>{c.ioa});
        }
        std::stable_partition(negatives.begin(), negatives.end(), [](bool negative) { return !negative; });
        EXPECT_EQ(negatives, c.negatives);
        EXPECT_EQ(record.Of(c.type, CS101_COT_ACTIVATION_TERMINATION).size(), c.terminations);
        for (const auto& t : record.Of(c.type, CS101_COT_ACTIVATION_TERMINATION))
            EXPECT_FALSE(t.negative);
        // What the device had not taken reached it neither while the side
        // was standby nor once it acts again.
        EXPECT_EQ(reachedOwner(), takenByOwner);
        Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
        for (int i = 0; i < 50; ++i) {
            station.Pump();
            owner.Serve();
        }
        EXPECT_EQ(reachedOwner(), takenByOwner) << "a command given up was carried out later";
    }
}

// Two commands of the centre for one output before its device answered the
// first: an execute, whose internal select the device has, and the centre's
// select behind it. The device's link is lost before it answers: the execute
// ends with its own negative confirmation (S/E 0), and the select is not
// taken as answered: it waits for its device, whose answer, once the link is
// back, is its own, and the execute that follows takes it.
TEST_F(ControlCentreEndToEnd, ACommandEndedAtALostDeviceLinkIsAnsweredAsItselfNotAsTheCommandBehindIt)
{
    for (const int type : {C_SC_NA_1, C_SE_NC_1}) {
        const bool digital = type == C_SC_NA_1;
        SCOPED_TRACE(digital ? "single command" : "set-point");
        const int ioa = digital ? 2000 : 3000;
        const size_t answersBefore = record.asdus.size();
        const auto send = [&](bool select) {
            InformationObject io =
                digital ? reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, ioa, true, select, 0))
                        : reinterpret_cast<InformationObject>(
                              SetpointCommandShort_create(nullptr, ioa, 5.0f, select, 0));
            CS104_Connection_sendProcessCommandEx(client, CS101_COT_ACTIVATION, 1, io);
            InformationObject_destroy(io);
        };
        // The centre's confirmations of the output since the case began:
        // "7-" negative, "S" a select's.
        const auto confirmations = [&] {
            std::vector<std::string> out;
            for (size_t i = answersBefore; i < record.asdus.size(); ++i) {
                const Received& r = record.asdus[i];
                if (r.type == type && r.cot == CS101_COT_ACTIVATION_CON)
                    out.push_back(std::string(r.negative ? "7-" : "7+") + (r.selects.at(0) ? " S" : ""));
            }
            return out;
        };
        const auto pump = [&] {
            CS104_Connection_run(client, 1);
            station.Pump();
        };
        const auto lastCommandIsASelect = [&] {
            if (digital) {
                Database::SDigitalOutputCommand last;
                station.core.database->getDigitalOutputCommandValue(0, last);
                return last.commandType == Database::CommandSelect;
            }
            Database::SAnalogOutputCommand last;
            station.core.database->getAnalogOutputCommandValue(0, last);
            return last.commandType == Database::CommandSelect;
        };

        send(false);
        // The device has the execute's internal select and does not answer;
        // its master consumes the select with the answer.
        ASSERT_TRUE(RunUntil(pump, [&] { return owner.Take(digital, true, false); }, 3));
        ASSERT_EQ(owner.taken.type, Database::CommandInternalSelect);
        send(true);
        ASSERT_TRUE(RunUntil(pump, lastCommandIsASelect, 3));
        // The device's link is lost.
        owner.protocol.ReleasePendingReads();
        ASSERT_TRUE(RunUntil(pump, [&] { return !confirmations().empty(); }, 3));
        for (int i = 0; i < 100; ++i)
            pump();
        EXPECT_EQ(confirmations(), std::vector<std::string>{"7-"});
        // The link is back: the device confirms the select, and the
        // execute takes it.
        ASSERT_TRUE(Run([&] { return confirmations().size() >= 2; }));
        send(false);
        ASSERT_TRUE(Run([&] { return confirmations().size() >= 3; }));
        for (int i = 0; i < 100; ++i) {
            pump();
            owner.Serve();
        }
        EXPECT_EQ(confirmations(), (std::vector<std::string>{"7-", "7+ S", "7+"}));
        EXPECT_EQ(digital ? owner.commands.back().commandType : owner.setpoints.back().commandType,
                  Database::CommandExecute)
            << "the execute took the select";
    }
}

// The order that makes this side yield reaches it while its window holds k
// frames the centre has not acknowledged (the centre confirms late): the
// order's confirmation and termination go out all the same, and the side
// ends the data transfer long before T (20 s) or the centre's
// acknowledgement (30 s).
TEST_F(ControlCentreLateAcknowledging, TheOrderThatMakesThisSideYieldIsAnsweredThoughTheWindowIsFull)
{
    PairSide side;
    Gateway::System::PairForceObjects objects;
    objects.address[0] = 4001;
    objects.address[1] = 4002;
    objects.centres = {station.protocol->getPortName()};
    int orders = 0;
    Gateway::System::SetPairOrders(objects, [&](const Gateway::System::PairOrder&) {
        ++orders;
        PairSide::Yield();
        return Gateway::System::PairOrderAnswer{Gateway::System::PairOrderVerdict::Done, ""};
    });
    auto iFrames = [&] {
        size_t n = 0;
        for (const auto& apdu : station.SentApdus())
            n += apdu.size() > 6 && (apdu[2] & 1) == 0;
        return n;
    };
    // One event a frame until the window is full: the centre confirms
    // nothing.
    for (uint32_t i = 0; i < 14; ++i) {
        const size_t before = iFrames();
        SetDi(i, true);
        Run([&] { return iFrames() > before || iFrames() >= 12; }, 2);
    }
    Run([] { return false; }, 1);
    const size_t full = iFrames();
    ASSERT_EQ(full, 12u) << "k frames unconfirmed";
    InformationObject force = reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 4002, true, false, 0));
    CS104_Connection_sendProcessCommandEx(client, CS101_COT_ACTIVATION, 1, force);
    InformationObject_destroy(force);
    const auto answers = [&](int cot) {
        size_t n = 0;
        for (const auto& r : record.Of(C_SC_NA_1, cot))
            n += r.ioas == std::vector<int>{4002} && !r.negative;
        return n;
    };
    const auto ended = [&] {
        for (const auto& m : log.Messages())
            if (m.find("Request disconnect, this gateway became the standby of its pair") != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(Run([&] { return answers(CS101_COT_ACTIVATION_TERMINATION) > 0 && ended(); }, 5))
        << "orders " << orders << ", confirmations " << answers(CS101_COT_ACTIVATION_CON) << ", terminations "
        << answers(CS101_COT_ACTIVATION_TERMINATION) << ", ended " << ended() << ", I frames " << iFrames();
    EXPECT_EQ(answers(CS101_COT_ACTIVATION_CON), 1u);
    EXPECT_EQ(answers(CS101_COT_ACTIVATION_TERMINATION), 1u);
    // Nothing but the two answers went out after the window was full.
    EXPECT_EQ(iFrames(), full + 2);
}

// A centre that acknowledges late loses its connection after its command's
// confirmation and before the device's termination: neither answer goes to
// its next connection (they are the lost connection's), as the frames of
// changes it never confirmed do. Judged with the device's answer given
// before the loss (the confirmation, sent on the lost connection) and
// after it (the termination).
TEST_F(ControlCentreLateAcknowledging, ACommandsAnswersGoToNoLaterConnection)
{
    // The centre and the station, the owner answering only when told.
    auto run = [&](const std::function<bool()>& done) {
        return RunUntil(
            [&] {
                CS104_Connection_run(client, 1);
                station.Pump();
            },
            done, 5);
    };
    InformationObject command = reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 2000, true, false, 0));
    CS104_Connection_sendProcessCommandEx(client, CS101_COT_ACTIVATION, 1, command);
    InformationObject_destroy(command);
    ASSERT_TRUE(run([&] { return owner.Take(true); }));
    ASSERT_EQ(owner.taken.type, Database::CommandExecute);
    owner.protocol.AddDigitalOutputResponse(owner.taken.number, 2, Database::ResponseExecOk, true);
    ASSERT_TRUE(run([&] { return !record.Of(C_SC_NA_1, CS101_COT_ACTIVATION_CON).empty(); }));

    // The connection ends unacknowledged; the centre connects again.
    CS104_Connection_stopThreadless(client);
    CS104_Connection_destroy(client);
    ASSERT_TRUE(RunUntil([&] { station.Pump(); }, [&] { return !station.port->socket.Open(); }, 3));
    for (int i = 0; i < 20; ++i)
        station.Pump();
    owner.protocol.AddDigitalOutputResponse(owner.taken.number, 2, Database::ResponseExecDoneOk, true);
    record = CentreRecord{};
    client = CS104_Connection_create("127.0.0.1", listener.port);
    sCS104_APCIParameters apci = *CS104_Connection_getAPCIParameters(client);
    apci.w = 100;
    apci.t2 = 30;
    CS104_Connection_setAPCIParameters(client, &apci);
    StartCentre();
    // A change after them: once it has come, nothing of the order is on
    // its way any more.
    SetDi(0, true);
    ASSERT_TRUE(run([&] {
        for (const Received& r : record.asdus)
            if (r.cot == CS101_COT_SPONTANEOUS && std::find(r.ioas.begin(), r.ioas.end(), 100) != r.ioas.end())
                return true;
        return false;
    }));
    EXPECT_TRUE(record.Of(C_SC_NA_1, CS101_COT_ACTIVATION_CON).empty());
    EXPECT_TRUE(record.Of(C_SC_NA_1, CS101_COT_ACTIVATION_TERMINATION).empty());
}

} // namespace control_centre_end_to_end_test

#endif
