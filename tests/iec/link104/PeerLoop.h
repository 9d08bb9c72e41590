#pragma once
// What the tests that let lib60870-C judge our link procedures share: the
// loop that runs both ends until a condition holds, and the record of the
// ASDUs the peer received.
#include <chrono>
#include <functional>
#include <vector>

extern "C" {
#include "iec60870_common.h"
}

namespace kavex::test::iec {

// Runs the loop until the condition holds or the seconds pass.
inline bool RunUntil(const std::function<void()>& once, const std::function<bool()>& done, int seconds = 3)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        once();
        if (done())
            return true;
    }
    return false;
}

struct PeerRecord {
    std::vector<int> ioas;
    std::vector<int> types;
};

// An ASDU handler of the peer: records the type and the object addresses.
inline bool RecordAsdu(void* record, int, CS101_ASDU asdu)
{
    auto* r = static_cast<PeerRecord*>(record);
    r->types.push_back(CS101_ASDU_getTypeID(asdu));
    for (int i = 0; i < CS101_ASDU_getNumberOfElements(asdu); ++i) {
        InformationObject io = CS101_ASDU_getElement(asdu, i);
        r->ioas.push_back(InformationObject_getObjectAddress(io));
        InformationObject_destroy(io);
    }
    return true;
}

} // namespace kavex::test::iec
