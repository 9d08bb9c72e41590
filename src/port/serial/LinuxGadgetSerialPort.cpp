#include "port/serial/LinuxGadgetSerialPort.h"

#include <log4cxx/logger.h>

#include "port/buffer/Buffer.h"
#include "port/buffer/IoBuffer.h"
#include "port/serial/PortError.h"

namespace libcpp::Communication {

LinuxGadgetSerialPort::LinuxGadgetSerialPort(std::unique_ptr<Gateway::Port::SerialPortFinder> finder,
                                             Gateway::Port::SerialPortSetup* setup,
                                             Gateway::Port::IoBuffer* buffers)
    : PosixSerialPort(std::move(finder), setup, buffers)
{
    LOG4CXX_DEBUG(GetLogger(), "LinuxGadgetSerialPort()");
}

LinuxGadgetSerialPort::~LinuxGadgetSerialPort() = default;

void LinuxGadgetSerialPort::Configure()
{
    PosixSerialPort::Configure();
    // Shows the host that the line is up; a full ring drops its oldest byte
    // and the open still counts.
    GetIoBuffer()->PushOut(0x00);
}

void LinuxGadgetSerialPort::Supervise()
{
    Gateway::Port::IoBuffer* buffers = GetIoBuffer();
    if (!buffers->GetIn()->IsEmpty() || !buffers->GetOut()->IsEmpty())
        GetSupervisionTimer().Restart();
    if (GetSupervisionTimer().IsExpired())
        throw PortError("read/write", "no data detected");
}

} // namespace libcpp::Communication
