#pragma once
// Requests a controlled station of ours cannot serve, sent by lib60870-C's
// master: each arrives in a frame received well, which our link confirms
// (ACK), and is refused by its mirror with the cause that says why.
#include <gtest/gtest.h>

#include "iec/serial101/LineChecks.h"
#include "iec/serial101/SerialPeers.h"

namespace kavex::test::iec {

struct UnservableRequest {
    const char* what;
    int type;
    int commonAddress;
    int cause; // of the mirror
};

// A command for another station's common address, a type our codec does
// not take.
inline const UnservableRequest kUnservableRequests[] = {
    {"unknown common address", C_SC_NA_1, 99, CS101_COT_UNKNOWN_CA},
    {"a type the codec rejects", C_BO_NA_1, 1, CS101_COT_UNKNOWN_TYPE_ID},
};

// Sends the request for an object address of the station.
inline void SendUnservable(CS101_Master master, const UnservableRequest& r, int ioa)
{
    InformationObject io =
        r.type == C_SC_NA_1 ? reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, ioa, true, false, 0))
                            : reinterpret_cast<InformationObject>(Bitstring32Command_create(nullptr, ioa, 0x55));
    CS101_Master_sendProcessCommand(master, CS101_COT_ACTIVATION, r.commonAddress, io);
    InformationObject_destroy(io);
}

// The master got the negative mirror, and our answer to the request's frame
// was an ACK.
inline void ExpectAckedAndMirrored(const PeerLog& received, const SerialLine& line, const UnservableRequest& r)
{
    const auto mirrors = received.Of(r.type, r.cause);
    ASSERT_FALSE(mirrors.empty());
    EXPECT_TRUE(mirrors.front().negative);
    const auto answer = AnswerToAsdu(line, r.type, r.commonAddress);
    ASSERT_FALSE(answer.empty());
    EXPECT_TRUE(IsAck(answer)) << Hex(answer);
}

} // namespace kavex::test::iec
