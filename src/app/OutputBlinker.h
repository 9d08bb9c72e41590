#pragma once
// Drives one LED output: steady on, steady off, or blinking with a period.
// The level is applied at once by On, Off and SetBlink, and reasserted (or
// toggled when blinking) by each Tick after the period has run out.
#include <cstdint>

#include "system/time/Timer.h"

namespace libcpp::Hardware {
class DigitalOutput;
}

class OutputBlinker {
public:
    enum class State : int { Off = 15, On = 16, Blink = 17 };

    // Starts the period, applies the initial state, then takes the next state
    // without applying it. The output is not owned.
    OutputBlinker(libcpp::Hardware::DigitalOutput* output, uint32_t periodMs, State initialState, State nextState);

    void On();
    void Off();
    void SetBlink();
    // A new period, then SetBlink.
    void Blink(uint32_t periodMs);
    // Restarts the period; the state stays.
    void StartTimer(uint32_t periodMs);
    // After the period: apply the state and start the next period.
    void Tick();
    State GetState() const { return m_state; }

private:
    // Off clears a set output, Blink toggles it, any other state sets a clear
    // one; a failing output is ignored.
    void Apply();

    libcpp::Hardware::DigitalOutput* m_output;
    libcpp::Timer m_timer;
    State m_state;
};
