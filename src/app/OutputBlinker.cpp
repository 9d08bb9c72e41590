/*
 * Drives one digital output as steadily on, steadily off or blinking. The setters act on the
 * output at once, while Tick, which has to be called regularly, applies the state again whenever
 * the period has run out.
 */
#include "app/OutputBlinker.h"

#include <stdexcept>

#include "system/hardware/IoBase.h"

OutputBlinker::OutputBlinker(libcpp::Hardware::DigitalOutput* output, uint32_t periodMs, State initialState,
                             State nextState)
    : m_output(output), m_timer(periodMs), m_state(initialState)
{
    // Only the initial state is applied now; the next one waits for the first expired Tick. With
    // On followed by Blink, an output that was off lights up first and goes dark at that Tick.
    Apply();
    m_state = nextState;
}

void OutputBlinker::On()
{
    m_state = State::On;
    Apply();
}

void OutputBlinker::Off()
{
    m_state = State::Off;
    Apply();
}

void OutputBlinker::SetBlink()
{
    m_state = State::Blink;
    Apply();
}

void OutputBlinker::Blink(uint32_t periodMs)
{
    m_timer.Start(periodMs);
    SetBlink();
}

void OutputBlinker::StartTimer(uint32_t periodMs)
{
    m_timer.Start(periodMs);
}

void OutputBlinker::Tick()
{
    if (!m_timer.IsExpired())
        return;
    Apply();
    m_timer.Restart();
}

void OutputBlinker::Apply()
{
    try {
        // Blinking toggles what the output reports, so no phase is stored.
        const bool set = m_output->Get();
        if (m_state == State::Off) {
            if (set)
                m_output->Clear();
        } else if (m_state == State::Blink) {
            if (set)
                m_output->Clear();
            else
                m_output->Set();
        } else if (!set) {
            m_output->Set();
        }
    } catch (const std::exception&) {
        // A LED that cannot be driven must not disturb the program.
    }
}
