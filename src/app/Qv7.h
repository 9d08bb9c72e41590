#pragma once
// The application object between main and the gateway core: it owns the
// board's hardware layer and the core, claims the application's pins (run and
// error LEDs, clear-setup button, reset line of the extra communication
// boards, low-power input), clears the setup when the button is held at
// start, forwards restart requests and carries out maintenance command files.
#include <cstdint>
#include <memory>
#include <string>

#include "app/ApplicationCore.h"
#include "app/OutputBlinker.h"
#include "system/FlagFile.h"
#include "system/time/Timer.h"

namespace boost::program_options {
class variables_map;
}

namespace libcpp::Hardware {
class HalBase;
class DigitalInput;
class DigitalOutput;
} // namespace libcpp::Hardware

namespace Gateway {
class IoServiceThreads;
}

class CGateway;
class CQv3Setup;
class SetupNode;

class Qv7 {
public:
    // Takes over the hardware layer at once (also when a pin cannot be had:
    // the exception leaves with the layer deleted). Pins 5 and 6 are the run
    // and error LEDs, 1 the clear-setup button, 4 the extra-boards reset,
    // 2 the low-power input (optional).
    explicit Qv7(libcpp::Hardware::HalBase* hal);
    // Deletes the core, then the hardware layer.
    ~Qv7();
    Qv7(const Qv7&) = delete;
    Qv7& operator=(const Qv7&) = delete;

    // Creates the gateway core (it takes over the setup object). Unless
    // newSetup, a clear-setup button held now clears the setup and ends the
    // process with exit status 0.
    void SetCore(CQv3Setup* setup, const SetupNode& hardware, const SetupNode& xmlSetup, bool newSetup,
                 boost::program_options::variables_map* options, Gateway::IoServiceThreads& pool);
    // The same with a core made elsewhere.
    void SetCore(std::unique_ptr<Gateway::App::ApplicationCore> core, bool newSetup);
    CGateway* GetCore();

    void RequestRestart(uint32_t code);
    // One look at the command directory: at most one of reset_1, reset_2,
    // clear_setup, reboot, pack_logs (in that order), then generate_xml_setup.
    // A file is removed before its request is carried out; one that cannot be
    // tested or removed is logged and skipped, and the check goes on.
    void CheckCommandFiles();
    OutputBlinker& GetErrorLed() { return m_errorLed; }

    // The clear-setup gesture: held 5 s, then released within 2 s.
    void CheckIsClearSetup();
    void CheckLowPowerInput();
    // Pulses the extra-boards reset line for one second.
    void ResetComBoards();
    void TickBlinkers();
    void SetI2cBusError(bool error);
    bool IsClearSetupRequested() const { return m_clearSetupRequested; }
    bool HasI2cBusError() const { return m_i2cBusError; }

private:
    enum ButtonState { Watching = 3, ConfirmWindow = 4 };

    bool StepClearSetupButton();
    void ShowI2cBusError();
    // Removes a command file; false (logged) when it cannot be removed.
    bool RemoveCommandFile(const std::string& path);
    // Whether the command file exists; a file that cannot be tested is logged
    // and counts as absent.
    bool CommandFileExists(const std::string& path);

    std::unique_ptr<libcpp::Hardware::HalBase> m_hal;
    std::unique_ptr<Gateway::App::ApplicationCore> m_core;
    OutputBlinker m_runLed;
    OutputBlinker m_errorLed;
    libcpp::Hardware::DigitalInput* m_clearSetupButton;
    libcpp::Hardware::DigitalOutput* m_comBoardsReset;
    libcpp::Hardware::DigitalInput* m_lowPowerInput = nullptr;
    int m_buttonState = Watching;
    // Stopped: reads as expired until first started.
    libcpp::Timer m_buttonTimer;
    bool m_clearSetupRequested = false;
    uint32_t m_holdTimeMs = 5000;
    uint32_t m_confirmWindowMs = 2000;
    bool m_i2cBusError = false;
    std::string m_commandDirectory;
    std::unique_ptr<FlagFile> m_i2cBusErrorFlag;
};
