// libFuzzer target for the IEC link procedures driven by a peer's octets and
// the time: the three FT1.2 procedures (unbalanced secondary and master,
// balanced) and the 104 APCI procedure (controlled and controlling). The
// first input byte picks the procedure and the link-address length; the
// rest is a list of steps: octets from the peer, a step of the clock, a link
// step with or without an ASDU offered, the application layer's verdict.
//
// Whatever arrives, every step answers a known result, hands up no more
// than the receive area holds, and everything the procedure sends is whole
// frames: FT1.2 frames the frame search takes without dropping an octet, or
// APDUs of at most 255 octets with a length octet of 4 to 253.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../tests/iec/link104/TestLink.h"
#include "FuzzSteps.h"
#include "SteppedClock.h"
#include "iec/ft12/Ft12Stream.h"
#include "iec/ft12/Iec101BalancedLink.h"
#include "iec/ft12/Iec101UnbalancedMaster.h"
#include "iec/ft12/Iec101UnbalancedSlave.h"
#include "iec/link104/Iec104Link.h"
#include "system/time/Clock.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

struct Host : kavex::test::iec::RecordingHost {
    void RequestData(uint32_t dataClass) override
    {
        if (!IsData(dataClass))
            throw std::runtime_error("no data");
    }
};

void CheckFt12(const std::vector<uint8_t>& sent, uint32_t addressLength)
{
    Iec::Ft12::StreamScanner scanner(addressLength);
    std::vector<Iec::Ft12::FoundFrame> frames;
    Check(scanner.Feed(sent.data(), sent.size(), frames) == 0);
    Check(scanner.Pending().empty());
}

void CheckApdus(const std::vector<uint8_t>& sent)
{
    std::size_t at = 0;
    while (at < sent.size()) {
        Check(at + 2 <= sent.size() && sent[at] == 0x68 && sent[at + 1] >= 4 && sent[at + 1] <= 253);
        at += sent[at + 1] + 2u;
    }
    Check(at == sent.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static kavex::fuzz::SteppedClock clock;
    static bool installed = (Gateway::System::SetClock(&clock), true);
    (void)installed;
    clock.SetSeconds(1767225600);

    FuzzSteps in{data, size};
    const uint8_t pick = in.Byte();
    const int kind = pick % 5;
    const uint32_t addressLength = (pick & 0x80) ? 2 : 1;

    Host host;
    kavex::test::iec::RingConnection connection(500, 20);
    connection.network = (pick & 0x40) != 0;
    std::unique_ptr<Iec::Iec101UnbalancedSlave> slave;
    std::unique_ptr<Iec::Iec101UnbalancedMaster> master;
    std::unique_ptr<Iec::Iec101BalancedLink> balanced;
    std::unique_ptr<Iec::Iec104Link> apci;
    switch (kind) {
    case 0: slave = std::make_unique<Iec::Iec101UnbalancedSlave>(host, connection, Iec::UnbalancedSlaveConfig{7, addressLength, 0}); break;
    case 1: master = std::make_unique<Iec::Iec101UnbalancedMaster>(host, connection, Iec::UnbalancedMasterConfig{7, addressLength, 0, false}); break;
    case 2: {
        Iec::BalancedLinkConfig c;
        c.linkAddress = 7;
        c.linkAddressLength = addressLength;
        c.repetitionCount = 2;
        balanced = std::make_unique<Iec::Iec101BalancedLink>(host, connection, c);
        break;
    }
    default:
        apci = std::make_unique<Iec::Iec104Link>(host, kind == 4, Iec::Apci::Parameters{3, 2, 5});
        apci->AddConnection(connection);
        break;
    }

    uint8_t asdu[300] = {};
    uint8_t rx[256];
    const uint32_t capacity = 252;
    while (in.More()) {
        const uint8_t op = in.Byte();
        if (op < 64) {
            const auto bytes = in.Bytes(op + 1u);
            connection.rx.insert(connection.rx.end(), bytes.first, bytes.first + bytes.second);
            continue;
        }
        if (op < 128) {
            clock.AdvanceMs((op - 64) * 50);
            continue;
        }
        host.class1 = (op & 1) != 0;
        host.class2 = (op & 2) != 0;
        host.communicationOk = true;
        const uint32_t offer = op < 192 ? static_cast<uint32_t>(op - 128) * 4 + 1 : 0;
        uint32_t rxLength = 0;
        Iec::LinkResult r = Iec::LinkResult::NoEvent;
        if (slave) {
            r = slave->Step(rx, &rxLength, capacity, asdu, offer);
            if (r == Iec::LinkResult::AsduReceived)
                slave->AsduProcessed(op & 4);
        } else if (master) {
            r = master->Step(0, rx, &rxLength, capacity, asdu, offer);
        } else if (balanced) {
            r = balanced->Step(op & 8, rx, &rxLength, capacity, asdu, offer);
            if (r == Iec::LinkResult::AsduReceived)
                balanced->AsduProcessed(op & 4);
        } else {
            r = apci->Step(rx, &rxLength, capacity, asdu, offer, op & 4);
            if (r == Iec::LinkResult::ConnectionClosed) {
                connection.connected = true;
                connection.PortConnected();
            }
        }
        Check(static_cast<int>(r) >= 0 && static_cast<int>(r) <= 7);
        Check(rxLength <= capacity);
    }
    if (apci)
        CheckApdus(connection.tx);
    else
        CheckFt12(connection.tx, addressLength);
    return 0;
}
