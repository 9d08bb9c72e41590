#include "port/serial/PosixSerialPort.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <log4cxx/logger.h>

#include "port/buffer/Buffer.h"
#include "port/buffer/IoBuffer.h"
#include "port/TrafficRecorder.h"
#include "port/serial/PortError.h"
#include "port/serial/TermiosBuilder.h"
#include "port/setup/SerialPortSetup.h"
#include "system/ActingGate.h"

namespace libcpp::Communication {

namespace {

// Largest piece moved each way by one service step.
constexpr uint32_t StepBytes = 2048;
constexpr uint32_t SupervisionPeriodMs = 5000;
// The longest wait of an open line's service for output pushed into its out
// ring without a signal.
constexpr int32_t QueuedOutputLookMs = 10;

std::string SystemText(int number)
{
    return std::strerror(number);
}

// " 0A FF ...": a blank and two upper-case hex digits per byte.
std::string HexDump(const uint8_t* data, uint32_t length)
{
    std::string text;
    text.reserve(length * 3);
    char digits[4];
    for (uint32_t i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof digits, " %02X", data[i]);
        text += digits;
    }
    return text;
}

void TraceDump(const log4cxx::LoggerPtr& logger, const uint8_t* data, uint32_t length)
{
    if (logger && logger->isTraceEnabled())
        LOG4CXX_TRACE(logger, HexDump(data, length));
}

// EAGAIN (and an error number of 0) mean the device has nothing for us now.
bool IsNothingNow(int number)
{
    return number == EAGAIN || number == EWOULDBLOCK || number == 0;
}

} // namespace

PosixSerialPort::PosixSerialPort(std::unique_ptr<Gateway::Port::SerialPortFinder> finder,
                                 Gateway::Port::SerialPortSetup* setup,
                                 Gateway::Port::IoBuffer* buffers)
    : SerialPort(setup, buffers)
    , m_supervisionTimer(SupervisionPeriodMs)
    , m_finder(std::move(finder))
{
}

PosixSerialPort::~PosixSerialPort()
{
    // Logging or restoring must not throw out of a destructor.
    try {
        PosixSerialPort::Close("");
    } catch (...) {
    }
}

std::string PosixSerialPort::GetDevicePath() const
{
    std::lock_guard<std::recursive_mutex> hold(m_portLock);
    return m_devicePath;
}

void PosixSerialPort::Configure()
{
    std::string path;
    {
        std::lock_guard<std::recursive_mutex> hold(m_portLock);
        // A descriptor still open from an earlier open is closed first
        // rather than lost.
        if (m_descriptor >= 0)
            Close("");
        path = m_finder->Find();
        if (path.empty())
            throw PortError("get port name", "port doesn't exist");
        m_devicePath = path;
        m_echoCount = 0;
        m_haveSavedSettings = false;

        const int descriptor = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (descriptor < 0)
            throw PortError("open", SystemText(errno));
        m_descriptor = descriptor;

        try {
            if (::tcgetattr(m_descriptor, &m_savedSettings) != 0)
                throw PortError("get old settings", SystemText(errno));
            m_haveSavedSettings = true;
            const termios settings = BuildLineSettings(*GetSerialSetup());
            if (::tcsetattr(m_descriptor, TCSANOW, &settings) != 0)
                throw PortError("set new settings", SystemText(errno));
            m_suppressEcho = GetSerialSetup()->GetSuppressEcho();
        } catch (const PortError&) {
            Close("");
            throw;
        }
        ClearBuffers();
    }
    LOG4CXX_INFO(GetLogger(), "Opening " << *GetSerialSetup() << " - " << path << " - Successful");
}

void PosixSerialPort::Close(const std::string& reason)
{
    std::lock_guard<std::recursive_mutex> hold(m_portLock);
    if (m_descriptor >= 0) {
        if (m_haveSavedSettings)
            ::tcsetattr(m_descriptor, TCSANOW, &m_savedSettings);  // best effort
        ::close(m_descriptor);
        m_descriptor = -1;
        m_haveSavedSettings = false;
        if (reason.empty())
            LOG4CXX_INFO(GetLogger(), "Close");
        else
            LOG4CXX_INFO(GetLogger(), "Close, " << reason);
    }
    m_echoCount = 0;
    GetConnectionState().SetRetry();
}

void PosixSerialPort::ClearBuffers()
{
    std::lock_guard<std::recursive_mutex> hold(m_portLock);
    if (::tcflush(m_descriptor, TCIOFLUSH) != 0)
        throw PortError("flush i/o buffers", SystemText(errno));
}

void PosixSerialPort::Supervise()
{
    if (!m_supervisionTimer.IsExpired())
        return;
    m_supervisionTimer.Restart();
    std::lock_guard<std::recursive_mutex> hold(m_portLock);
    if (m_finder->Find() != m_devicePath)
        throw PortError("read/write", "device location has changed");
}

uint32_t PosixSerialPort::WriteToDevice(const uint8_t* data, uint32_t length)
{
    // A master's line of a pair carries requests only while this side may
    // act, looked at the moment the bytes would leave: a request whose
    // writer was held up past the side's lease would meet the other side's
    // on the shared line. Such bytes are dropped, as if written.
    if (WritesOnlyWhileActing() && !Gateway::System::MayAct()) {
        CountOutputDropped();
        if (const log4cxx::LoggerPtr& logger = GetLogger())
            LOG4CXX_INFO(logger, length << " byte(s) to the device not sent: this gateway may no longer act");
        return length;
    }
    const ssize_t written = ::write(m_descriptor, data, length);
    if (written < 0) {
        const int number = errno;
        if (IsNothingNow(number))
            return 0;
        throw PortError("write", SystemText(number));
    }
    if (written > 0) {
        CountBytesOut(static_cast<uint64_t>(written));
        Gateway::Port::TrafficRecorder::Instance().Record(this, false, data, static_cast<std::size_t>(written));
        TraceDump(GetWriteLogger(), data, static_cast<uint32_t>(written));
        if (m_suppressEcho)
            m_echoCount += static_cast<uint32_t>(written);
    }
    return static_cast<uint32_t>(written);
}

void PosixSerialPort::Write(const uint8_t* data, uint32_t length)
{
    if (length == 0)
        return;
    Gateway::Port::Buffer* out = GetIoBuffer()->GetOut();
    uint32_t written = 0;
    {
        std::lock_guard<Gateway::Port::Buffer::Mutex> holdOut(out->GetMutex());
        std::lock_guard<std::recursive_mutex> hold(m_portLock);
        if (out->IsEmpty()) {
            try {
                written = WriteToDevice(data, length);
            } catch (const PortError&) {
                Close("");
                throw;
            }
        }
        if (written < length)
            out->PushBlock(data + written, length - written);
    }
    // The rest waits in the out buffer: the thread that serves the port is
    // told, so it does not wait for its line first.
    if (written < length)
        NotifyDataToSend();
}

Gateway::Port::Port::ServiceWait PosixSerialPort::GetServiceWait()
{
    // The out ring is looked at before the port's lock is taken: its lock
    // always comes first (as in Write).
    const bool outputWaiting = !GetIoBuffer()->GetOut()->IsEmpty();
    std::lock_guard<std::recursive_mutex> hold(m_portLock);
    if (!IsOpen() || m_descriptor < 0)
        return SerialPort::GetServiceWait();
    // Output waiting: the next step follows after the short pause.
    if (outputWaiting)
        return ServiceWait{};
    // Otherwise input on the line, bytes queued through Write, or a short
    // time: a protocol that pushes into the out ring itself (without Write)
    // finds its bytes sent within that time, as it did when the thread
    // passed every millisecond.
    const int32_t supervision = std::max(1, m_supervisionTimer.GetRemaining());
    return ServiceWait{m_descriptor, std::min(supervision, QueuedOutputLookMs)};
}

bool PosixSerialPort::IsInputOnItsWay()
{
    std::lock_guard<std::recursive_mutex> hold(m_portLock);
    int count = 0;
    if (m_descriptor >= 0 && ::ioctl(m_descriptor, FIONREAD, &count) == 0 && count > 0)
        return true;
    return m_inFlight.load();
}

bool PosixSerialPort::IsInputWaiting()
{
    // The device first, then the bytes read and not yet pushed, then the
    // in buffer: bytes on their way from one to the next are seen in one of
    // them.
    {
        std::lock_guard<std::recursive_mutex> hold(m_portLock);
        int count = 0;
        if (m_descriptor >= 0 && ::ioctl(m_descriptor, FIONREAD, &count) == 0 && count > 0)
            return true;
        if (m_inFlight.load())
            return true;
    }
    return !GetIoBuffer()->GetIn()->IsEmpty();
}

void PosixSerialPort::ReadWriteImpl()
{
    Supervise();

    uint8_t data[StepBytes];
    uint32_t received = 0;
    uint32_t echo = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(m_portLock);
        // Closed from outside since the step read the state: nothing to do
        // until the next step reopens.
        if (m_descriptor < 0)
            return;
        const ssize_t n = ::read(m_descriptor, data, sizeof data);
        if (n < 0) {
            const int number = errno;
            if (!IsNothingNow(number))
                throw PortError("read", SystemText(number));
        } else {
            received = static_cast<uint32_t>(n);
        }
        if (received > 0 && m_suppressEcho) {
            echo = std::min(m_echoCount, received);
            m_echoCount -= echo;
        }
        // Read from the device and not yet in the in buffer: still waiting
        // input for IsInputWaiting, which looks under the same lock.
        m_inFlight.store(received > echo);
    }
    struct Landed {
        std::atomic<bool>& inFlight;
        ~Landed() { inFlight.store(false); }
    } landed{m_inFlight};
    uint32_t dropped = 0;
    if (received > 0) {
        if (received > echo) {
            CountBytesIn(received - echo);
            Gateway::Port::TrafficRecorder::Instance().Record(this, true, data + echo, received - echo);
            TraceDump(GetReadLogger(), data + echo, received - echo);
            dropped = PushUnheld(data + echo, received - echo);
        }
        NotifyDataReceived();
    }
    // A step that loses nothing ends a burst of losses (one line for it).
    ReportReceiveLoss(dropped);

    WriteQueued();
}

void PosixSerialPort::WriteQueued()
{
    Gateway::Port::Buffer* out = GetIoBuffer()->GetOut();
    if (out->IsEmpty())
        return;
    std::lock_guard<Gateway::Port::Buffer::Mutex> holdOut(out->GetMutex());
    std::lock_guard<std::recursive_mutex> hold(m_portLock);
    if (m_descriptor < 0)
        return;
    uint8_t chunk[StepBytes];
    const uint32_t size = std::min(out->Size(), StepBytes);
    for (uint32_t i = 0; i < size; ++i)
        chunk[i] = static_cast<uint8_t>(out->at(i));
    const uint32_t written = WriteToDevice(chunk, size);
    if (written > 0)
        out->Erase(written);
}

} // namespace libcpp::Communication
