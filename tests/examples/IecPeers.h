#pragma once
// lib60870-C (an independent IEC 60870-5-101/104 stack, a test peer only)
// in the roles around an example plant:
// - Relay101: a protection relay, an unbalanced 101 secondary station on a
//   serial line, with a table of objects; it answers an interrogation with
//   them, confirms and terminates commands, and reports changes as class 1
//   events with their time;
// - Centre101: a control centre as unbalanced 101 primary station polling
//   the gateway's 101 slave;
// - Centre104: a control centre as 104 client: it sends STARTDT the moment
//   it is connected and acknowledges only every w I frames (or after t2);
// - Substation104: a substation as 104 server on 127.0.0.1, with a table of
//   objects, as Relay101.
// Application layer: common address in two octets, object addresses in
// three; the cause of transmission in two octets on 104 and in one on 101
// (the gateway's 101 stations' default); link addresses in one octet.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include "cs101_master.h"
#include "cs101_slave.h"
#include "cs104_connection.h"
#include "cs104_slave.h"
#include "hal_serial.h"
}

#include "PeerImage.h"
#include "PeerLoop.h"
#include "iec/serial101/SerialPeers.h"  // iec::PeerPort: lib60870-C's serial port on a device

namespace kavex::test::examples {

// An object of a station's table: its address, type (without time) and
// value, and the quality it is sent with (for an integrated total its status
// octet, as MakeObject takes it).
struct TableObject {
    int ioa;
    int type;
    double value;
    int quality = 0;
};

// The table of a station and the commands it received, shared by the relay
// and the substation.
class StationTable {
public:
    explicit StationTable(std::vector<TableObject> objects) : m_objects(std::move(objects)) {}

    // The objects as interrogated, one ASDU each (the ASDUs are the caller's).
    std::vector<CS101_ASDU> Interrogated(CS101_AppLayerParameters parameters, int ca)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        std::vector<CS101_ASDU> out;
        for (const TableObject& o : m_objects)
            out.push_back(Asdu(parameters, ca, CS101_COT_INTERROGATED_BY_STATION,
                               MakeObject(o.type, o.ioa, o.value, 0, o.quality)));
        return out;
    }
    // The integrated totals as a counter interrogation answers them.
    std::vector<CS101_ASDU> Counters(CS101_AppLayerParameters parameters, int ca)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        std::vector<CS101_ASDU> out;
        for (const TableObject& o : m_objects)
            if (o.type == M_IT_NA_1)
                out.push_back(Asdu(parameters, ca, CS101_COT_REQUESTED_BY_GENERAL_COUNTER,
                                   MakeObject(o.type, o.ioa, o.value, 0, o.quality)));
        return out;
    }
    // The object takes the value; the spontaneous ASDU that reports it.
    CS101_ASDU Change(CS101_AppLayerParameters parameters, int ca, int ioa, double value)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        for (TableObject& o : m_objects)
            if (o.ioa == ioa) {
                o.value = value;
                return Asdu(parameters, ca, CS101_COT_SPONTANEOUS,
                            MakeObject(WithTime(o.type), ioa, value, NowMs(), o.quality));
            }
        return nullptr;
    }
    // The object's quality from now on (for an integrated total its status
    // octet), sent with its next change and interrogation.
    void SetQuality(int ioa, int quality)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        for (TableObject& o : m_objects)
            if (o.ioa == ioa)
                o.quality = quality;
    }
    // Records a command; the cause of the answers (confirmation, then
    // termination for an execute) is for the caller.
    Confirmation Record(CS101_ASDU asdu)
    {
        Confirmation c{CS101_ASDU_getTypeID(asdu), 0, CS101_ASDU_getCOT(asdu), CS101_ASDU_isNegative(asdu)};
        InformationObject io = CS101_ASDU_getElement(asdu, 0);
        if (io) {
            int quality = 0;
            c.ioa = InformationObject_getObjectAddress(io);
            c.value = ValueOf(c.type, io, quality);
            c.select = IsSelect(c.type, io);
            InformationObject_destroy(io);
        }
        std::lock_guard<std::mutex> hold(m_mutex);
        m_commands.push_back(c);
        return c;
    }
    std::vector<Confirmation> Commands()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_commands;
    }
    // Station interrogations whose answer was taken from the table (or that
    // were left silent).
    std::atomic<int> interrogations{0};
    // The next this many station interrogations are confirmed and never
    // answered (no value, no termination).
    std::atomic<int> silentInterrogations{0};

private:
    static CS101_ASDU Asdu(CS101_AppLayerParameters parameters, int ca, int cot, InformationObject io)
    {
        CS101_ASDU asdu = CS101_ASDU_create(parameters, false, static_cast<CS101_CauseOfTransmission>(cot), 0, ca,
                                            false, false);
        CS101_ASDU_addInformationObject(asdu, io);
        InformationObject_destroy(io);
        return asdu;
    }

    std::mutex m_mutex;
    std::vector<TableObject> m_objects;
    std::vector<Confirmation> m_commands;
};

// The answers of a station to an interrogation and to a command, through
// lib60870-C's connection to its master.
inline bool AnswerInterrogation(StationTable& table, IMasterConnection connection, CS101_ASDU asdu,
                                CS101_AppLayerParameters parameters)
{
    IMasterConnection_sendACT_CON(connection, asdu, false);
    if (table.silentInterrogations > 0) {
        --table.silentInterrogations;
        ++table.interrogations;
        return true;
    }
    const std::vector<CS101_ASDU> answer = table.Interrogated(parameters, CS101_ASDU_getCA(asdu));
    // Counted once the answer's values are taken from the table: a test that
    // waits for the count and then changes a value does not change what the
    // answer carries.
    ++table.interrogations;
    for (CS101_ASDU values : answer) {
        IMasterConnection_sendASDU(connection, values);
        CS101_ASDU_destroy(values);
    }
    IMasterConnection_sendACT_TERM(connection, asdu);
    return true;
}
// A counter interrogation: the integrated totals, as requested counters.
inline bool AnswerCounterInterrogation(StationTable& table, IMasterConnection connection, CS101_ASDU asdu,
                                       CS101_AppLayerParameters parameters)
{
    IMasterConnection_sendACT_CON(connection, asdu, false);
    for (CS101_ASDU values : table.Counters(parameters, CS101_ASDU_getCA(asdu))) {
        IMasterConnection_sendASDU(connection, values);
        CS101_ASDU_destroy(values);
    }
    IMasterConnection_sendACT_TERM(connection, asdu);
    return true;
}
inline bool AnswerCommand(StationTable& table, IMasterConnection connection, CS101_ASDU asdu)
{
    const int type = CS101_ASDU_getTypeID(asdu);
    if (type != C_SC_NA_1 && type != C_DC_NA_1 && type != C_SE_NA_1 && type != C_SE_NB_1 && type != C_SE_NC_1) {
        table.Record(asdu);  // kept, and refused as an unknown type by lib60870-C
        return false;
    }
    const Confirmation c = table.Record(asdu);
    CS101_ASDU_setCOT(asdu, CS101_COT_ACTIVATION_CON);
    IMasterConnection_sendASDU(connection, asdu);
    if (!c.select) {
        CS101_ASDU_setCOT(asdu, CS101_COT_ACTIVATION_TERMINATION);
        IMasterConnection_sendASDU(connection, asdu);
    }
    return true;
}

// lib60870-C's handlers of a station that answers from its table; Station
// has the table and its application layer parameters (Parameters()).
template <class Station>
struct TableHandlers {
    static bool OnInterrogation(void* self, IMasterConnection connection, CS101_ASDU asdu, uint8_t)
    {
        auto* station = static_cast<Station*>(self);
        return AnswerInterrogation(station->table, connection, asdu, station->Parameters());
    }
    static bool OnCounterInterrogation(void* self, IMasterConnection connection, CS101_ASDU asdu, uint8_t)
    {
        auto* station = static_cast<Station*>(self);
        return AnswerCounterInterrogation(station->table, connection, asdu, station->Parameters());
    }
    // The station takes the gateway's time.
    static bool OnClockSync(void*, IMasterConnection, CS101_ASDU, CP56Time2a) { return true; }
    static bool OnAsdu(void* self, IMasterConnection connection, CS101_ASDU asdu)
    {
        return AnswerCommand(static_cast<Station*>(self)->table, connection, asdu);
    }
};

// The 101 application layer: cause of transmission in one octet.
inline sCS101_AppLayerParameters Iec101Layer()
{
    return sCS101_AppLayerParameters{1, 1, 1, 0, 2, 3, 249};
}

class Relay101 {
public:
    // linkAddressLength, causeLength: the octets of the link address and of
    // the cause of transmission in the relay's frames.
    Relay101(const std::string& device, int linkAddress, std::vector<TableObject> objects, int ca = 1,
             int linkAddressLength = 1, int causeLength = 1)
        : table(std::move(objects)), m_link{linkAddressLength, 400, 2000, true, 1000},
          m_layer(WithCauseLength(Iec101Layer(), causeLength)), m_port(device), m_ca(ca),
          m_slave(CS101_Slave_create(m_port.port, &m_link, &m_layer, IEC60870_LINK_LAYER_UNBALANCED),
                  CS101_Slave_destroy)
    {
        CS101_Slave_setLinkLayerAddress(m_slave.get(), linkAddress);
        using Handlers = TableHandlers<Relay101>;
        CS101_Slave_setInterrogationHandler(m_slave.get(), Handlers::OnInterrogation, this);
        CS101_Slave_setASDUHandler(m_slave.get(), Handlers::OnAsdu, this);
        CS101_Slave_setCounterInterrogationHandler(m_slave.get(), Handlers::OnCounterInterrogation, this);
        CS101_Slave_setClockSyncHandler(m_slave.get(), Handlers::OnClockSync, this);
        m_loop.Start([this] { CS101_Slave_run(m_slave.get()); });
    }
    ~Relay101() { m_loop.Stop(); }

    // The object changes: a class 1 event with the time of now.
    void Change(int ioa, double value)
    {
        m_loop.Do([&] {
            CS101_ASDU asdu = table.Change(Parameters(), m_ca, ioa, value);
            if (asdu) {
                CS101_Slave_enqueueUserDataClass1(m_slave.get(), asdu);
                CS101_ASDU_destroy(asdu);
            }
        });
    }

    CS101_AppLayerParameters Parameters() { return CS101_Slave_getAppLayerParameters(m_slave.get()); }

    StationTable table;

    static sCS101_AppLayerParameters WithCauseLength(sCS101_AppLayerParameters layer, int causeLength)
    {
        layer.sizeOfCOT = causeLength;
        return layer;
    }

private:

    // Answers within 400 ms, repetitions after 2 s.
    sLinkLayerParameters m_link;
    sCS101_AppLayerParameters m_layer;
    iec::PeerPort m_port;
    int m_ca;
    std::unique_ptr<sCS101_Slave, void (*)(CS101_Slave)> m_slave;
    PeerLoop m_loop;
};

class Centre101 {
public:
    // linkAddressLength, causeLength: as the relay's. ackTimeoutMs: how long
    // it waits for an answer before it repeats (a loaded machine's gateway
    // may answer later than a line's 400 ms).
    Centre101(const std::string& device, int slaveAddress, int linkAddressLength = 1, int causeLength = 1,
              int ackTimeoutMs = 400)
        : m_link{linkAddressLength, ackTimeoutMs, std::max(2000, 2 * ackTimeoutMs), true, 1000},
          m_layer(Relay101::WithCauseLength(Iec101Layer(), causeLength)), m_port(device), m_address(slaveAddress),
          m_master(CS101_Master_create(m_port.port, &m_link, &m_layer, IEC60870_LINK_LAYER_UNBALANCED),
                   CS101_Master_destroy)
    {
        CS101_Master_setASDUReceivedHandler(m_master.get(), OnAsdu, this);
        CS101_Master_addSlave(m_master.get(), slaveAddress);
        CS101_Master_useSlaveAddress(m_master.get(), slaveAddress);
        m_loop.Start([this] {
            CS101_Master_pollSingleSlave(m_master.get(), m_address);
            CS101_Master_run(m_master.get());
        });
    }
    ~Centre101() { m_loop.Stop(); }

    void Interrogate(int ca = 1)
    {
        m_loop.Do([&] { CS101_Master_sendInterrogationCommand(m_master.get(), CS101_COT_ACTIVATION, ca, IEC60870_QOI_STATION); });
    }
    // Sends the command object (and destroys it).
    void Command(InformationObject io, int ca = 1)
    {
        m_loop.Do([&] { CS101_Master_sendProcessCommand(m_master.get(), CS101_COT_ACTIVATION, ca, io); });
        InformationObject_destroy(io);
    }
    // Sends the command object as a deactivation (a cancel; and destroys it).
    void Deactivate(InformationObject io, int ca = 1)
    {
        m_loop.Do([&] { CS101_Master_sendProcessCommand(m_master.get(), CS101_COT_DEACTIVATION, ca, io); });
        InformationObject_destroy(io);
    }
    bool Ready()
    {
        return m_loop.Do([&] { return CS101_Master_isChannelReady(m_master.get(), m_address); });
    }

    Image image;

private:
    static bool OnAsdu(void* self, int, CS101_ASDU asdu)
    {
        static_cast<Centre101*>(self)->image.Take(asdu);
        return true;
    }

    sLinkLayerParameters m_link;
    sCS101_AppLayerParameters m_layer;
    iec::PeerPort m_port;
    int m_address;
    std::unique_ptr<sCS101_Master, void (*)(CS101_Master)> m_master;
    PeerLoop m_loop;
};

class Centre104 {
public:
    // w: the I frames received before the centre acknowledges them (or t2
    // has run out).
    Centre104(uint16_t port, int w = 8)
        : m_connection(CS104_Connection_create("127.0.0.1", port), CS104_Connection_destroy)
    {
        Prepare(w);
    }
#ifdef KAVEX_PEER_TLS
    // Over TLS (the configuration is the caller's and outlives the centre).
    Centre104(uint16_t port, TLSConfiguration tls, int w = 8)
        : m_connection(CS104_Connection_createSecure("127.0.0.1", port, tls), CS104_Connection_destroy)
    {
        Prepare(w);
    }
#endif
    void Prepare(int w)
    {
        CS104_APCIParameters apci = CS104_Connection_getAPCIParameters(m_connection.get());
        sCS104_APCIParameters impolite = *apci;
        impolite.w = w;
        CS104_Connection_setAPCIParameters(m_connection.get(), &impolite);
        CS104_Connection_setConnectTimeout(m_connection.get(), 5000);
        CS104_Connection_setASDUReceivedHandler(m_connection.get(), OnAsdu, this);
    }
    // Connects and sends STARTDT at once.
    bool Connect()
    {
        if (!CS104_Connection_connect(m_connection.get()))
            return false;
        CS104_Connection_sendStartDT(m_connection.get());
        return true;
    }
    // Connects without starting data transfer: a standby front-end.
    bool Open() { return CS104_Connection_connect(m_connection.get()); }
    void StartDataTransfer() { CS104_Connection_sendStartDT(m_connection.get()); }
    // Closes the connection (the front-end goes away).
    void Close() { CS104_Connection_close(m_connection.get()); }
    void Interrogate(int ca = 1)
    {
        CS104_Connection_sendInterrogationCommand(m_connection.get(), CS101_COT_ACTIVATION, ca, IEC60870_QOI_STATION);
    }
    // Sends the command object (and destroys it). Whether lib60870-C took it:
    // not while k of its frames wait for the gateway's acknowledgement.
    bool Command(InformationObject io, int ca = 1)
    {
        const bool sent = CS104_Connection_sendProcessCommandEx(m_connection.get(), CS101_COT_ACTIVATION, ca, io);
        InformationObject_destroy(io);
        return sent;
    }
    // Sends the command object as a deactivation (a cancel; and destroys it).
    void Deactivate(InformationObject io, int ca = 1)
    {
        CS104_Connection_sendProcessCommandEx(m_connection.get(), CS101_COT_DEACTIVATION, ca, io);
        InformationObject_destroy(io);
    }

    Image image;

private:
    static bool OnAsdu(void* self, int, CS101_ASDU asdu)
    {
        static_cast<Centre104*>(self)->image.Take(asdu);
        return true;
    }

    std::unique_ptr<sCS104_Connection, void (*)(CS104_Connection)> m_connection;
};

class Substation104 {
public:
    Substation104(uint16_t port, std::vector<TableObject> objects, int ca = 1)
        : table(std::move(objects)), m_ca(ca), m_server(CS104_Slave_create(100, 100), CS104_Slave_destroy)
    {
        Prepare(port);
    }
#ifdef KAVEX_PEER_TLS
    // Over TLS (the configuration is the caller's and outlives the station).
    Substation104(uint16_t port, std::vector<TableObject> objects, int ca, TLSConfiguration tls)
        : table(std::move(objects)), m_ca(ca), m_server(CS104_Slave_createSecure(100, 100, tls), CS104_Slave_destroy)
    {
        Prepare(port);
    }
#endif
    void Prepare(uint16_t port)
    {
        CS104_Slave_setLocalAddress(m_server.get(), "127.0.0.1");
        CS104_Slave_setLocalPort(m_server.get(), port);
        CS104_Slave_setServerMode(m_server.get(), CS104_MODE_SINGLE_REDUNDANCY_GROUP);
        using Handlers = TableHandlers<Substation104>;
        CS104_Slave_setInterrogationHandler(m_server.get(), Handlers::OnInterrogation, this);
        CS104_Slave_setASDUHandler(m_server.get(), Handlers::OnAsdu, this);
        CS104_Slave_setCounterInterrogationHandler(m_server.get(), Handlers::OnCounterInterrogation, this);
        CS104_Slave_setClockSyncHandler(m_server.get(), Handlers::OnClockSync, this);
        CS104_Slave_start(m_server.get());
    }
    ~Substation104() { CS104_Slave_stop(m_server.get()); }

    bool Running() { return CS104_Slave_isRunning(m_server.get()); }
    int Connections() { return CS104_Slave_getOpenConnections(m_server.get()); }
    // The object changes: a spontaneous ASDU with the time of now.
    void Change(int ioa, double value)
    {
        CS101_ASDU asdu = table.Change(Parameters(), m_ca, ioa, value);
        if (asdu) {
            CS104_Slave_enqueueASDU(m_server.get(), asdu);
            CS101_ASDU_destroy(asdu);
        }
    }

    // The object takes the value without an event: what the station's other
    // address, which keeps no events for a link without data transfer,
    // answers to an interrogation.
    void Set(int ioa, double value)
    {
        CS101_ASDU asdu = table.Change(Parameters(), m_ca, ioa, value);
        if (asdu)
            CS101_ASDU_destroy(asdu);
    }

    CS101_AppLayerParameters Parameters() { return CS104_Slave_getAppLayerParameters(m_server.get()); }

    StationTable table;

private:

    int m_ca;
    std::unique_ptr<sCS104_Slave, void (*)(CS104_Slave)> m_server;
};

} // namespace kavex::test::examples
