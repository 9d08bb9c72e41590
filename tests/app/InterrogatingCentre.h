#pragma once
// A lib60870-C control centre on the demo gateway's 104 slave port that
// sends station interrogations and counts how the gateway answers them:
// ended by their termination, or refused (a negative confirmation, as
// until the gateway has initialised).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

extern "C" {
#include "cs104_connection.h"
}

namespace kavex::test {

class InterrogatingCentre {
public:
    // Connects to the port on 127.0.0.1 and starts data transfer; false
    // when no connection was made within 5 s.
    bool Connect(uint16_t port)
    {
        connection.reset(CS104_Connection_create("127.0.0.1", port));
        CS104_Connection_setConnectTimeout(connection.get(), 5000);
        CS104_Connection_setASDUReceivedHandler(connection.get(), &InterrogatingCentre::OnAsdu, this);
        if (!CS104_Connection_connect(connection.get()))
            return false;
        CS104_Connection_sendStartDT(connection.get());
        return true;
    }

    // A station interrogation: true when the gateway ended it within the
    // bound, false when it refused it or did not end it in time.
    bool Interrogate(std::chrono::seconds bound)
    {
        std::unique_lock<std::mutex> hold(mutex);
        const int wasTerminated = terminated, wasRefused = refused;
        hold.unlock();
        CS104_Connection_sendInterrogationCommand(connection.get(), CS101_COT_ACTIVATION, 1, IEC60870_QOI_STATION);
        hold.lock();
        changed.wait_for(hold, bound, [&] { return terminated > wasTerminated || refused > wasRefused; });
        return terminated > wasTerminated;
    }

    void Disconnect() { connection.reset(); }

private:
    static bool OnAsdu(void* self, int, CS101_ASDU asdu)
    {
        auto& r = *static_cast<InterrogatingCentre*>(self);
        if (CS101_ASDU_getTypeID(asdu) != C_IC_NA_1)
            return true;
        std::lock_guard<std::mutex> hold(r.mutex);
        if (CS101_ASDU_isNegative(asdu))
            ++r.refused;
        else if (CS101_ASDU_getCOT(asdu) == CS101_COT_ACTIVATION_TERMINATION)
            ++r.terminated;
        r.changed.notify_all();
        return true;
    }

    std::mutex mutex;
    std::condition_variable changed;
    int terminated = 0;
    int refused = 0;
    std::unique_ptr<sCS104_Connection, void (*)(CS104_Connection)> connection{nullptr, CS104_Connection_destroy};
};

} // namespace kavex::test
