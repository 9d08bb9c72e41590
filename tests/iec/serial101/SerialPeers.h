#pragma once
// lib60870-C (an independent IEC 60870-5-101 stack, a test peer only) as the
// other station on a serial line: its slave (unbalanced secondary station or
// balanced station) and its unbalanced master, each on the peer's device of
// a SerialLine, link address 3, the application-layer layout of our
// stations. Both run threadless in the test's own loop. What the peer
// received and answered is recorded.
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include "cs101_master.h"
#include "cs101_slave.h"
#include "hal_serial.h"
}

namespace kavex::test::iec {

struct PeerAsdu {
    int type;
    int cot;
    bool negative;
    int oa;
    std::vector<int> ioas;
    std::vector<int> values;  // single points and single commands: the state
};

inline PeerAsdu Record(CS101_ASDU asdu)
{
    PeerAsdu r{CS101_ASDU_getTypeID(asdu), CS101_ASDU_getCOT(asdu), CS101_ASDU_isNegative(asdu),
               CS101_ASDU_getOA(asdu), {}, {}};
    for (int i = 0; i < CS101_ASDU_getNumberOfElements(asdu); ++i) {
        InformationObject io = CS101_ASDU_getElement(asdu, i);
        if (!io)
            continue;
        r.ioas.push_back(InformationObject_getObjectAddress(io));
        if (r.type == M_SP_NA_1 || r.type == M_SP_TB_1)
            r.values.push_back(SinglePointInformation_getValue(reinterpret_cast<SinglePointInformation>(io)));
        if (r.type == C_SC_NA_1)
            r.values.push_back(SingleCommand_getState(reinterpret_cast<SingleCommand>(io)));
        InformationObject_destroy(io);
    }
    return r;
}

struct PeerLog {
    std::vector<PeerAsdu> asdus;

    std::vector<PeerAsdu> Of(int type, int cot) const
    {
        std::vector<PeerAsdu> out;
        for (const auto& r : asdus)
            if (r.type == type && r.cot == cot)
                out.push_back(r);
        return out;
    }
    // The object addresses of every ASDU of a type and cause, in order.
    std::vector<int> Ioas(int type, int cot) const
    {
        std::vector<int> out;
        for (const auto& r : Of(type, cot))
            out.insert(out.end(), r.ioas.begin(), r.ioas.end());
        return out;
    }
};

// The peer's serial port on a device path, 9600 8E1 as the stations use.
struct PeerPort {
    explicit PeerPort(const std::string& path) : port(SerialPort_create(path.c_str(), 9600, 8, 'E', 1))
    {
        SerialPort_open(port);
    }
    ~PeerPort()
    {
        SerialPort_close(port);
        SerialPort_destroy(port);
    }
    PeerPort(const PeerPort&) = delete;
    PeerPort& operator=(const PeerPort&) = delete;
    SerialPort port;
};

// A single-point ASDU of the peer: spontaneous with time tags (CP56Time2a
// of ms since 1970) or interrogated without.
inline CS101_ASDU SinglePoints(CS101_AppLayerParameters parameters, int cot, int firstIoa, int count, bool on,
                               uint64_t ms)
{
    CS101_ASDU asdu = CS101_ASDU_create(parameters, false, static_cast<CS101_CauseOfTransmission>(cot), 0, 1,
                                        false, false);
    for (int i = 0; i < count; ++i) {
        sCP56Time2a time;
        CP56Time2a_createFromMsTimestamp(&time, ms);
        InformationObject io =
            cot == CS101_COT_SPONTANEOUS
                ? reinterpret_cast<InformationObject>(
                      SinglePointWithCP56Time2a_create(nullptr, firstIoa + i, on, IEC60870_QUALITY_GOOD, &time))
                : reinterpret_cast<InformationObject>(
                      SinglePointInformation_create(nullptr, firstIoa + i, on, IEC60870_QUALITY_GOOD));
        const bool added = CS101_ASDU_addInformationObject(asdu, io);
        InformationObject_destroy(io);
        if (!added)
            break;
    }
    return asdu;
}

// lib60870-C's slave: it answers an interrogation with eight single points
// at 100.. (even ones on) between the confirmation and the termination, and
// a single command with its confirmation and, for an execute, its
// termination.
class PeerSlave {
public:
    // singleCharAck: a plain acknowledgement is the single character, else
    // the fixed frame.
    // address and addressLength: the link address and its octets.
    PeerSlave(const std::string& path, IEC60870_LinkLayerMode mode, int queueSize = 100, bool singleCharAck = true,
              int address = 3, int addressLength = 1)
        : link{addressLength, 400, 2000, singleCharAck, 1000}, serial(path), slave(nullptr, CS101_Slave_destroy),
          mode(mode), queueSize(queueSize), address(address)
    {
        Restart();
    }
    // The station starts anew on the same port: link state and queues are
    // gone.
    void Restart()
    {
        slave.reset();
        slave.reset(CS101_Slave_createEx(serial.port, &link, nullptr, mode, queueSize, queueSize));
        CS101_Slave_setLinkLayerAddress(slave.get(), address);
        CS101_Slave_setLinkLayerAddressOtherStation(slave.get(), address);
        CS101_Slave_setInterrogationHandler(slave.get(), OnInterrogation, this);
        CS101_Slave_setASDUHandler(slave.get(), OnAsdu, this);
        CS101_Slave_setClockSyncHandler(slave.get(), OnClockSync, this);
    }
    CS101_AppLayerParameters Parameters() { return CS101_Slave_getAppLayerParameters(slave.get()); }
    void Run() { CS101_Slave_run(slave.get()); }
    // A spontaneous event with its time as class 1 data.
    void Event(int ioa, bool on, uint64_t ms)
    {
        CS101_ASDU asdu = SinglePoints(Parameters(), CS101_COT_SPONTANEOUS, ioa, 1, on, ms);
        CS101_Slave_enqueueUserDataClass1(slave.get(), asdu);
        CS101_ASDU_destroy(asdu);
    }

    // Link: 400 ms for an answer, 2 s for the repetitions.
    sLinkLayerParameters link;
    PeerPort serial;
    std::unique_ptr<sCS101_Slave, void (*)(CS101_Slave)> slave;
    PeerLog received;
    int interrogations = 0;
    int clockSyncs = 0;

private:
    IEC60870_LinkLayerMode mode;
    int queueSize;
    int address;

    static bool OnInterrogation(void* parameter, IMasterConnection connection, CS101_ASDU asdu, uint8_t qoi)
    {
        auto* self = static_cast<PeerSlave*>(parameter);
        self->received.asdus.push_back(Record(asdu));
        ++self->interrogations;
        IMasterConnection_sendACT_CON(connection, asdu, qoi != IEC60870_QOI_STATION);
        for (int i = 0; i < 8; ++i) {
            CS101_ASDU values = SinglePoints(self->Parameters(), CS101_COT_INTERROGATED_BY_STATION, 100 + i, 1,
                                             i % 2 == 0, 0);
            IMasterConnection_sendASDU(connection, values);
            CS101_ASDU_destroy(values);
        }
        IMasterConnection_sendACT_TERM(connection, asdu);
        return true;
    }
    static bool OnClockSync(void* parameter, IMasterConnection, CS101_ASDU asdu, CP56Time2a)
    {
        auto* self = static_cast<PeerSlave*>(parameter);
        self->received.asdus.push_back(Record(asdu));
        ++self->clockSyncs;
        return true;
    }
    static bool OnAsdu(void* parameter, IMasterConnection connection, CS101_ASDU asdu)
    {
        auto* self = static_cast<PeerSlave*>(parameter);
        self->received.asdus.push_back(Record(asdu));
        if (CS101_ASDU_getTypeID(asdu) != C_SC_NA_1)
            return false;
        InformationObject io = CS101_ASDU_getElement(asdu, 0);
        const bool select = io && SingleCommand_isSelect(reinterpret_cast<SingleCommand>(io));
        if (io)
            InformationObject_destroy(io);
        CS101_ASDU_setCOT(asdu, CS101_COT_ACTIVATION_CON);
        IMasterConnection_sendASDU(connection, asdu);
        if (!select) {
            CS101_ASDU_setCOT(asdu, CS101_COT_ACTIVATION_TERMINATION);
            IMasterConnection_sendASDU(connection, asdu);
        }
        return true;
    }
};

// lib60870-C's master (unbalanced: it polls our slave at address 3;
// balanced: the other station of our balanced link).
class PeerMaster {
public:
    PeerMaster(const std::string& path, IEC60870_LinkLayerMode mode)
        : serial(path), master(nullptr, CS101_Master_destroy), unbalanced(mode == IEC60870_LINK_LAYER_UNBALANCED)
    {
        Restart();
    }
    // The station starts anew on the same port: its link starts with the
    // status request and the reset again.
    void Restart()
    {
        master.reset();
        master.reset(CS101_Master_create(serial.port, &link, nullptr,
                                         unbalanced ? IEC60870_LINK_LAYER_UNBALANCED : IEC60870_LINK_LAYER_BALANCED));
        CS101_Master_setASDUReceivedHandler(master.get(), OnAsdu, this);
        if (unbalanced)
            CS101_Master_addSlave(master.get(), 3);
        else
            CS101_Master_setOwnAddress(master.get(), 3);
        CS101_Master_useSlaveAddress(master.get(), 3);
    }
    // One step: the unbalanced master polls our slave for its data.
    void Run()
    {
        if (unbalanced)
            CS101_Master_pollSingleSlave(master.get(), 3);
        CS101_Master_run(master.get());
    }
    CS101_Master Get() { return master.get(); }

    sLinkLayerParameters link{1, 400, 2000, true, 1000};
    PeerPort serial;
    std::unique_ptr<sCS101_Master, void (*)(CS101_Master)> master;
    bool unbalanced;
    PeerLog received;

private:
    static bool OnAsdu(void* parameter, int, CS101_ASDU asdu)
    {
        static_cast<PeerMaster*>(parameter)->received.asdus.push_back(Record(asdu));
        return true;
    }
};

} // namespace kavex::test::iec
