// lib60870-C, an independent IEC 60870-5-101 stack, judges our three FT1.2
// link procedures on a pseudo-terminal pair: its serial station opens one
// side, our procedure works on the other. Both run in the test's own loop
// (lib60870 threadless).
#ifdef KAVEX_HAVE_LIB60870

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "cs101_master.h"
#include "cs101_slave.h"
#include "hal_serial.h"
}

#include "iec/ft12/Iec101BalancedLink.h"
#include "iec/ft12/Iec101UnbalancedMaster.h"
#include "iec/ft12/Iec101UnbalancedSlave.h"
#include "iec/link104/PeerLoop.h"
#include "iec/link104/TestLink.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace lib60870_ft12_test {

using Iec::LinkResult;
using namespace kavex::test::iec;

namespace {

// Our end of the line: the pty's master side, pumped to and from the rings.
struct PtyConnection : RingConnection {
    PtyConnection() : RingConnection(1000, 30)
    {
        char name[256] = {};
        if (::openpty(&fd, &peerFd, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        path = name;
        termios raw{};
        ::tcgetattr(peerFd, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(peerFd, TCSANOW, &raw);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        network = false;
    }
    ~PtyConnection() override
    {
        ::close(fd);
        ::close(peerFd);
    }
    void Pump()
    {
        uint8_t buf[1024];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            rx.insert(rx.end(), buf, buf + n);
            if (line.size() < 2000)
                line += "< " + Hex(std::vector<uint8_t>(buf, buf + n)) + "\n";
        }
        if (!tx.empty() && ::write(fd, tx.data(), tx.size()) == static_cast<ssize_t>(tx.size())) {
            if (line.size() < 2000)
                line += "> " + Hex(tx) + "\n";
            tx.clear();
        }
    }
    int fd = -1;
    int peerFd = -1;
    std::string path;
    std::string line;  // the first octets each way, for a failure's message
};

// ASDUs of the peer's default layout: cause of two octets, common address
// of two, object address of three.
CS101_ASDU SinglePointAsdu(CS101_AppLayerParameters alp, int ioa)
{
    CS101_ASDU asdu = CS101_ASDU_create(alp, false, CS101_COT_SPONTANEOUS, 0, 1, false, false);
    InformationObject io =
        reinterpret_cast<InformationObject>(SinglePointInformation_create(nullptr, ioa, true, IEC60870_QUALITY_GOOD));
    CS101_ASDU_addInformationObject(asdu, io);
    InformationObject_destroy(io);
    return asdu;
}

// The first object address of each ASDU received.
std::vector<int> IoasOf(const std::vector<std::string>& asdus)
{
    std::vector<int> ioas;
    for (const auto& hex : asdus) {
        const auto b = Bytes(hex);
        ioas.push_back(b.size() >= 9 ? b[6] | (b[7] << 8) | (b[8] << 16) : -1);
    }
    return ioas;
}

bool OnSlaveAsdu(void* record, IMasterConnection, CS101_ASDU asdu) { return RecordAsdu(record, 0, asdu); }

struct SerialPeer {
    explicit SerialPeer(const std::string& path) : port(SerialPort_create(path.c_str(), 9600, 8, 'N', 1))
    {
        SerialPort_open(port);
    }
    ~SerialPeer()
    {
        SerialPort_close(port);
        SerialPort_destroy(port);
    }
    SerialPort port;
};

// lib60870's serial station as secondary (unbalanced) or as the other
// balanced station, link address 3, with the ASDUs it receives recorded.
struct SlavePeer {
    SlavePeer(const std::string& path, IEC60870_LinkLayerMode mode)
        : serial(path), peer(CS101_Slave_create(serial.port, &llp, nullptr, mode), CS101_Slave_destroy)
    {
        CS101_Slave_setLinkLayerAddress(peer.get(), 3);
        CS101_Slave_setLinkLayerAddressOtherStation(peer.get(), 3);
        CS101_Slave_setASDUHandler(peer.get(), OnSlaveAsdu, &record);
    }
    void Enqueue(int dataClass, int ioa)
    {
        CS101_ASDU a = SinglePointAsdu(CS101_Slave_getAppLayerParameters(peer.get()), ioa);
        if (dataClass == 1)
            CS101_Slave_enqueueUserDataClass1(peer.get(), a);
        else
            CS101_Slave_enqueueUserDataClass2(peer.get(), a);
        CS101_ASDU_destroy(a);
    }
    SerialPeer serial;
    sLinkLayerParameters llp{1, 200, 1000, false, 1000};
    std::unique_ptr<sCS101_Slave, void (*)(CS101_Slave)> peer;
    PeerRecord record;
};

const char* kInterrogation = "64 01 06 00 01 00 00 00 00 14";

TEST(Lib60870Ft12, OurMasterPollsItsUnbalancedSlave)
{
    PtyConnection line;
    SlavePeer peer(line.path, IEC60870_LINK_LAYER_UNBALANCED);
    for (int ioa = 1; ioa <= 5; ++ioa)
        peer.Enqueue(2, ioa);
    peer.Enqueue(1, 100);

    RecordingHost host;
    Iec::Iec101UnbalancedMaster ours(host, line, {3, 1, 0, false});
    std::vector<std::string> received;
    std::string offer;
    uint8_t rx[256];
    auto once = [&] {
        CS101_Slave_run(peer.peer.get());
        line.Pump();
        uint32_t n = 0;
        const auto tx = Bytes(offer);
        const LinkResult r = ours.Step(0, rx, &n, 252, tx.data(), static_cast<uint32_t>(tx.size()));
        if (r == LinkResult::AsduReceived)
            received.push_back(Hex(std::vector<uint8_t>(rx, rx + n)));
        if (r == LinkResult::ConfirmedPositive && !ours.IsTransmitPending())
            offer.clear();
        line.Pump();
    };
    ASSERT_TRUE(RunUntil(once, [&] { return received.size() >= 6; })) << line.line;
    // Class 1 first (the first poll asks for it), then class 2 in order.
    EXPECT_EQ(IoasOf(received), (std::vector<int>{100, 1, 2, 3, 4, 5}));

    offer = kInterrogation;
    ASSERT_TRUE(RunUntil(once, [&] { return !peer.record.types.empty(); })) << line.line;
    EXPECT_EQ(peer.record.types[0], C_IC_NA_1);
    EXPECT_TRUE(host.communicationOk);
}

TEST(Lib60870Ft12, ItsMasterPollsOurUnbalancedSlave)
{
    PtyConnection line;
    SerialPeer serial(line.path);
    sLinkLayerParameters llp{1, 200, 1000, false, 1000};
    std::unique_ptr<sCS101_Master, void (*)(CS101_Master)> peer(
        CS101_Master_create(serial.port, &llp, nullptr, IEC60870_LINK_LAYER_UNBALANCED), CS101_Master_destroy);
    PeerRecord peerRecord;
    CS101_Master_setASDUReceivedHandler(peer.get(), RecordAsdu, &peerRecord);
    CS101_Master_addSlave(peer.get(), 3);
    CS101_Master_useSlaveAddress(peer.get(), 3);

    // Our slave's application layer: class 2 data in order.
    struct App : RecordingHost {
        bool IsData(uint32_t c) override { return c == 2 && !queue.empty(); }
        void RequestData(uint32_t c) override
        {
            if (c != 2 || queue.empty())
                throw std::runtime_error("no data");
            offer = queue.front();
            queue.pop_front();
        }
        std::deque<std::string> queue;
        std::string offer;
    } app;
    for (int ioa = 1; ioa <= 5; ++ioa)
        app.queue.push_back("01 01 03 00 01 00 " + Hex(std::vector<uint8_t>{static_cast<uint8_t>(ioa), 0, 0}) + " 01");
    Iec::Iec101UnbalancedSlave ours(app, line, {3, 1, 0});
    std::vector<std::string> received;
    uint8_t rx[256];
    auto once = [&] {
        CS101_Master_pollSingleSlave(peer.get(), 3);
        CS101_Master_run(peer.get());
        line.Pump();
        uint32_t n = 0;
        const auto tx = Bytes(app.offer);
        const LinkResult r = ours.Step(rx, &n, 252, tx.data(), static_cast<uint32_t>(tx.size()));
        if (r == LinkResult::ConfirmedPositive)
            app.offer.clear();
        if (r == LinkResult::AsduReceived) {
            received.push_back(Hex(std::vector<uint8_t>(rx, rx + n)));
            ours.AsduProcessed(true);
        }
        line.Pump();
    };
    ASSERT_TRUE(RunUntil(once, [&] { return peerRecord.ioas.size() >= 5; })) << line.line;
    EXPECT_EQ(peerRecord.ioas, (std::vector<int>{1, 2, 3, 4, 5}));

    CS101_Master_sendInterrogationCommand(peer.get(), CS101_COT_ACTIVATION, 1, IEC60870_QOI_STATION);
    ASSERT_TRUE(RunUntil(once, [&] { return !received.empty(); })) << line.line;
    EXPECT_EQ(received[0], kInterrogation);
}

TEST(Lib60870Ft12, BalancedStationsExchangeUserData)
{
    PtyConnection line;
    SlavePeer peer(line.path, IEC60870_LINK_LAYER_BALANCED);
    for (int ioa = 1; ioa <= 4; ++ioa)
        peer.Enqueue(2, ioa);

    RecordingHost host;
    Iec::BalancedLinkConfig config;
    config.linkAddress = 3;
    config.pollingTimeoutMs = 500;
    config.repetitionCount = 3;
    config.isMaster = true;
    Iec::Iec101BalancedLink ours(host, line, config);
    std::vector<std::string> received;
    std::string offer;
    uint8_t rx[256];
    auto once = [&] {
        CS101_Slave_run(peer.peer.get());
        line.Pump();
        uint32_t n = 0;
        // Offered while nothing waits for its confirmation, as the
        // application layer does.
        const auto tx = Bytes(ours.IsTransmitPending() ? std::string() : offer);
        const LinkResult r = ours.Step(0, rx, &n, 252, tx.data(), static_cast<uint32_t>(tx.size()));
        if (r == LinkResult::AsduReceived) {
            received.push_back(Hex(std::vector<uint8_t>(rx, rx + n)));
            ours.AsduProcessed(true);
        }
        if (r == LinkResult::ConfirmedPositive && !ours.IsTransmitPending())
            offer.clear();
        line.Pump();
    };
    ASSERT_TRUE(RunUntil(once, [&] { return received.size() >= 4; })) << line.line;
    EXPECT_EQ(IoasOf(received), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(ours.IsConnected());

    offer = kInterrogation;
    ASSERT_TRUE(RunUntil(once, [&] { return !peer.record.types.empty() && offer.empty(); })) << line.line;
    EXPECT_EQ(peer.record.types[0], C_IC_NA_1);
}

} // namespace

} // namespace lib60870_ft12_test

#endif
