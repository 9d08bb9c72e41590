#pragma once
// A controlling station's watch over its own general interrogation. A device
// that confirms the interrogation and then sends nothing (neither values nor
// the termination) must not leave the station blind for as long as the link
// lives: when no answer has come within the bound, the interrogation ends
// with a warning, the objects that got no value since it went out are marked
// not topical, and the next refresh asks again.
//
// The bound is the protocol option "GiTimeout" (milliseconds), by default
// three polling timeouts; every answer of the interrogation starts it again.
// Runs on the protocol's polling step.
#include <cstdint>
#include <vector>

#include "system/time/Timer.h"

class CConfigurationEngine;
class CProtocol;

class InterrogationWatch {
public:
    explicit InterrogationWatch(CProtocol* protocol) : m_protocol(protocol) {}

    // The interrogation went out: the bound runs, no object has a value yet.
    void Started(const CConfigurationEngine& objects);
    // A value of the interrogation came: the bound runs afresh.
    void Answered();
    // An input got a value (any cause) while the interrogation runs; kind 0
    // DI, 1 AI, 2 counter, position in the master table.
    void Refreshed(uint32_t kind, int32_t position);
    // The interrogation ended (terminated, or lost with the link); the
    // protocol tells whoever awaits the end of its interrogation.
    void Ended();
    bool IsRunning() const { return m_running; }
    // True, once, when the bound has passed while the interrogation runs:
    // it is ended (as by Ended), logged and its objects without value marked
    // not topical.
    bool Expired(const CConfigurationEngine& objects);

    uint32_t BoundMs() const { return m_boundMs; }
    // Milliseconds until Expired answers true (one more than whole, 0 once
    // the bound has passed); only meaningful while the interrogation runs.
    int RemainingMs() { return m_timer.GetRemaining(); }

private:
    CProtocol* m_protocol;
    libcpp::Timer m_timer{1500};
    uint32_t m_boundMs = 1500;
    bool m_running = false;
    std::vector<uint8_t> m_refreshed[3];
};
