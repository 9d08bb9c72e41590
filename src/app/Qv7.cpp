/*
 * Ties the board's pins to the gateway core: polled methods read the inputs and the command
 * directory and turn what they find into calls on the core, such as ScheduleRestart with a
 * RestartCode. SetCore has to come first, since the polls work through m_core. The button and the
 * clear_setup file share m_clearSetupRequested, so a gesture made after either has asked for a
 * clear schedules nothing more. m_i2cBusError decides what the error LED goes back to after a
 * gesture, while the flag file switches the gesture off altogether.
 */
#include "app/Qv7.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <boost/io/quoted.hpp>
#include <log4cxx/logger.h>

#include "app/GatewayApplicationCore.h"
#include "object/settings/Settings.h"
#include "system/SysCall.h"
#include "system/SystemPaths.h"
#include "system/hardware/HalBase.h"
#include "system/thread/Thread.h"

namespace fs = std::filesystem;

namespace {

// Zero must stay unused here: CheckCommandFiles takes it to mean that no restart is wanted.
enum RestartCode : uint32_t { Restart = 1, ClearSetupAndRestart = 3, Reboot = 100 };

libcpp::Hardware::DigitalOutput* Output(libcpp::Hardware::HalBase& hal, int pin)
{
    return hal.GetIo<libcpp::Hardware::DigitalOutput>(pin);
}

std::string CommandDirectory()
{
    // Read once, by the constructor, so a later change of the setting does not move the directory
    // of an existing object.
    const auto& settings = Gateway::System::Settings::Instance();
    if (settings.count("cmd.path") == 0)
        return "/var/local/kavex";
    return settings["cmd.path"].as<fs::path>().string();
}

} // namespace

// The hardware layer is owned from the first member on, so a pin that cannot
// be had leaves the constructor with the layer deleted.
Qv7::Qv7(libcpp::Hardware::HalBase* hal)
    : m_hal(hal)
    , m_runLed(Output(*m_hal, 5), 500, OutputBlinker::State::On, OutputBlinker::State::Blink)
    , m_errorLed(Output(*m_hal, 6), 500, OutputBlinker::State::Off, OutputBlinker::State::Blink)
    , m_clearSetupButton(m_hal->GetIo<libcpp::Hardware::DigitalInput>(1))
    , m_comBoardsReset(Output(*m_hal, 4))
    , m_commandDirectory(CommandDirectory())
    , m_i2cBusErrorFlag(std::make_unique<FlagFile>(FlagFile::ErrorDirectory(), "i2c-bus"))
{
    // Only this pin may be missing: the exception stops here, m_lowPowerInput stays null and
    // CheckLowPowerInput then does nothing. The logger is fetched by name because there is no core
    // yet to ask for one.
    try {
        m_lowPowerInput = m_hal->GetIo<libcpp::Hardware::DigitalInput>(2);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(log4cxx::Logger::getLogger("Gateway"), "Failed to initialize LowPower pin, " << e.what());
    }
}

// Reverse member order alone would delete the core before m_hal, but only after the LEDs, the
// timer and the flag file object; the reset puts it ahead of those too.
Qv7::~Qv7()
{
    // The core goes first: its protocols still use the hardware layer.
    m_core.reset();
}

void Qv7::SetCore(CQv3Setup* setup, const SetupNode& hardware, const SetupNode& xmlSetup, bool newSetup,
                  boost::program_options::variables_map* options, Gateway::IoServiceThreads& pool)
{
    // The core gets a plain pointer to the hardware layer; m_hal keeps the ownership.
    SetCore(std::make_unique<Gateway::App::GatewayApplicationCore>(setup, m_hal.get(), hardware, xmlSetup, newSetup,
                                                                   options, pool),
            newSetup);
}

void Qv7::SetCore(std::unique_ptr<Gateway::App::ApplicationCore> core, bool newSetup)
{
    m_core = std::move(core);
    // This test comes before the button's, so while the flag file exists a held button clears
    // nothing at start.
    if (m_i2cBusErrorFlag->Exists()) {
        LOG4CXX_FATAL(m_core->GetLogger(), "I2C bus error");
        m_i2cBusError = true;
        return;
    }
    if (newSetup)
        return;
    // The input reads true while the button is released, so false means held. std::exit does not
    // unwind the stack: locals of the callers are not destroyed.
    if (!m_clearSetupButton->Get()) {
        m_core->ClearSetup();
        std::exit(0);
    }
}

CGateway* Qv7::GetCore()
{
    return m_core ? m_core->GetGateway() : nullptr;
}

void Qv7::RequestRestart(uint32_t code)
{
    m_core->ScheduleRestart(code);
}

bool Qv7::CommandFileExists(const std::string& path)
{
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // The type is tested, not the error code, because a missing file may set the code as well.
    // Missing gives not_found, which is the normal case and is not logged; none means the test
    // itself failed.
    if (status.type() == fs::file_type::none) {
        LOG4CXX_ERROR(m_core->GetLogger(),
                      "Failed to check command file " << boost::io::quoted(path, '&') << ", " << error.message());
        return false;
    }
    return fs::exists(status);
}

bool Qv7::RemoveCommandFile(const std::string& path)
{
    std::error_code error;
    // A file that is already gone is no error for remove, so the request is still carried out.
    fs::remove(path, error);
    if (error) {
        // Carrying out a request whose file stays would repeat it every second
        // (a restart would never end).
        LOG4CXX_ERROR(m_core->GetLogger(),
                      "Failed to remove command file " << boost::io::quoted(path, '&') << ", " << error.message()
                                                       << "; ignored");
        return false;
    }
    return true;
}

void Qv7::CheckCommandFiles()
{
    // The core's logger is read only when there is something to log: the
    // core replaces it while it configures itself.
    const fs::path directory(m_commandDirectory);
    uint32_t restartCode = 0;

    // The order of the rows is the priority. Code 0 marks the one command that runs a script
    // instead of restarting.
    static const struct {
        const char* name;
        uint32_t code;
    } group[] = {
        {"reset_1", Restart}, {"reset_2", Restart}, {"clear_setup", ClearSetupAndRestart},
        {"reboot", Reboot},   {"pack_logs", 0},
    };
    for (const auto& command : group) {
        const std::string path = (directory / command.name).string();
        if (!CommandFileExists(path))
            continue;
        LOG4CXX_INFO(m_core->GetLogger(), "Command file, " << command.name << ", found");
        if (!RemoveCommandFile(path))
            continue;
        restartCode = command.code;
        if (restartCode == ClearSetupAndRestart)
            m_clearSetupRequested = true;
        if (command.code == 0) {
            // In the background, so the check does not wait for the script.
            libcpp::SysCall(Gateway::System::ShellQuote(
                                Gateway::System::ResolveRootPath("/usr/local/bin/kavex/pack_logs")) +
                            " &");
        }
        // One command per call: with reset_2 and reboot both present, this call schedules code 1
        // and the reboot file waits for the next. A file that could not be removed does not get
        // here, so a later row still has its turn.
        break;
    }
    if (restartCode != 0)
        m_core->ScheduleRestart(restartCode);

    const std::string xmlRequest = (directory / "generate_xml_setup").string();
    if (CommandFileExists(xmlRequest)) {
        LOG4CXX_INFO(m_core->GetLogger(), "Command file, generate_xml_setup, found");
        if (RemoveCommandFile(xmlRequest)) {
            try {
                // The file is gone by now, so a failed generation is not retried until the file is
                // created again.
                m_core->XmlSetupToFile();
            } catch (const std::exception& e) {
                LOG4CXX_ERROR(m_core->GetLogger(), "Failed to generate XML setup, " << e.what());
            }
        }
    }
}

// Advances the gesture by one poll and returns true when it completes. Each poll that sees the
// button released restarts the 5000 ms hold, so a press just after such a poll at 0 opens the
// window at the first poll from 5000 on; a release seen less than 2000 ms after that completes it.
bool Qv7::StepClearSetupButton()
{
    const bool released = m_clearSetupButton->Get();
    bool complete = false;
    if (m_buttonState == Watching) {
        if (released)
            m_buttonTimer.Start(m_holdTimeMs);
        if (m_buttonTimer.IsExpired()) {
            m_buttonState = ConfirmWindow;
            m_errorLed.Blink(50);
            m_buttonTimer.Start(m_confirmWindowMs);
        }
    } else if (m_buttonTimer.IsExpired()) {
        m_buttonState = Watching;
        m_buttonTimer.Start(m_holdTimeMs);
        ShowI2cBusError();
    } else if (released) {
        ShowI2cBusError();
        complete = true;
    }
    // After a completed gesture the state stays ConfirmWindow until the timer runs out, so further
    // polls complete again; the flag keeps them from scheduling another restart.
    return complete && !m_clearSetupRequested;
}

void Qv7::ShowI2cBusError()
{
    if (m_i2cBusError)
        m_errorLed.On();
    else
        m_errorLed.Off();
}

void Qv7::CheckIsClearSetup()
{
    if (m_i2cBusErrorFlag->Exists())
        return;
    if (StepClearSetupButton()) {
        m_core->ScheduleRestart(ClearSetupAndRestart);
        LOG4CXX_INFO(m_core->GetLogger(), "Clear setup button pressed!");
        m_clearSetupRequested = true;
    }
}

void Qv7::CheckLowPowerInput()
{
    // The level is passed on at every call, not only when it changes.
    if (m_lowPowerInput == nullptr)
        return;
    if (m_lowPowerInput->Get())
        m_core->SetLowPower();
    else
        m_core->ClearLowPower();
}

void Qv7::ResetComBoards()
{
    if (m_comBoardsReset == nullptr)
        return;
    // Blocks the calling thread for the whole second. An exception from the pin is logged and does
    // not reach the caller.
    try {
        m_comBoardsReset->Set();
        libcpp::Thread::Sleep(1000);
        m_comBoardsReset->Clear();
    } catch (const std::exception&) {
        LOG4CXX_ERROR(m_core->GetLogger(), "Failed to unreset extra boards");
    }
}

void Qv7::TickBlinkers()
{
    m_runLed.Tick();
    m_errorLed.Tick();
}

void Qv7::SetI2cBusError(bool error)
{
    // The error latches: passing false leaves an earlier one standing. The LED is not touched
    // here.
    if (error)
        m_i2cBusError = true;
}
