#pragma once
// Keeps the gateway's GPRS connection up (protocol type 12). The modem is
// driven by an outside PPP start script and the system's PPP daemon; the
// supervisor writes the modem's chat script from the setup, watches the PPP
// interface "ppp0" from a thread of its own, reports the link in the
// protocol's status DI, closes the gateway's TCP client ports when the PPP
// link-down hook left its command file, and starts the script again when it
// is no longer running. It sends nothing on its port.
//
// Every outside program runs without a shell, as an argument vector through
// the program runner (libcpp::RunProgram): the modem's device path is one
// argument and must be a /dev/tty device, and the checks read the programs'
// exit status and output themselves.
//
// Threads: Configure and Process run on the I/O service pool; the thread
// body and the checks on the supervisor's own thread. The destructor stops
// and joins the thread before anything it uses goes.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "protocol/Channel2Protocol.h"
#include "system/thread/Thread.h"
#include "system/time/Timer.h"

namespace Gateway::Protocol {

class GprsModem : public Channel2Protocol, public libcpp::Thread {
public:
    static constexpr uint32_t DefaultCheckPeriodSeconds = 20;
    static constexpr const char* StartScript = "/usr/local/bin/ppp/StartPPP";
    static constexpr const char* PeersDirectory = "/etc/ppp/peers/";
    static constexpr const char* ChatFileName = "sim1_chat";
    static constexpr const char* CommandFileName = "ppp-ip-down";

    GprsModem(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode);
    // Stops the thread and waits for it.
    ~GprsModem() override;

    uint32_t GetProtocolKind() const override { return KIND_GPRS_MODEM; }
    // Reads the channel port's setup, writes the chat script and starts the
    // thread; a failure leaves the supervisor idle for good (logged).
    void Configure(const SetupNode& protocolNode) override;
    // The status value, which stays 0 (nothing completed).
    ProcessReturnValue Process() override;
    // Never due on its own: the checks, the restarts of the PPP script and
    // the status DI are the supervisor thread's, and a step only reports
    // the status value, which they do not change.
    std::chrono::milliseconds NextDeadline() override;

    // Modem power control: nothing sets it on, so these do nothing.
    virtual void InitializeGpio();
    virtual void ModemPowerOn();
    virtual void ModemPowerOff();

    // One check of the link (see the .cpp).
    void CheckConnection();
    void StartPPP();
    void RestartModem();
    // The device path of the channel's serial port; a port of another kind
    // throws PortError ("get modem address", "unknown"), a path that is no
    // /dev/tty device a runtime_error.
    std::string GetModemAddress();

    // The paths in use (resolved under path.root and the data directory).
    static std::string StartScriptPath();
    static std::string ChatFilePath();
    static std::string CommandFilePath();
    // A device path of the form /dev/ttyX... (below path.root), without ".."
    // and without blanks or control characters.
    static bool IsTtyDevicePath(const std::string& path);

    uint32_t CheckPeriodSeconds() const { return m_checkPeriodSeconds; }

protected:
    // The thread body: a check at once, then one per period.
    void main() override;

private:
    libcpp::Timer m_checkTimer{DefaultCheckPeriodSeconds * 1000};
    uint32_t m_checkPeriodSeconds = DefaultCheckPeriodSeconds;
    int m_status = 0;
    std::mutex m_lock;
};

} // namespace Gateway::Protocol
