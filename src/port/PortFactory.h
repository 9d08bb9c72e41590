#pragma once
// Turns a "Port" element into a port: reads its "class" into a port setup,
// decides from the setup's kind, the element's options, the board's hardware
// description and the automatic read/write flag which kind of port to make,
// and makes the port's buffers (or takes buffers an earlier element
// registered under an id). Setups, buffers and buffer pairs are owned by the
// factory for its whole life; the ports it made stay listed so a virtual port
// can find the port it borrows from by name.
//
// The factory is used by the configuration, one call at a time, and by
// virtual ports when they bind (GetPort, CreateIoBuffer), which may run on the
// port I/O thread meanwhile; those two lists are locked.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "object/model/LoggerFwd.h"
#include "object/setup/SetupNode.h"
#include "port/Port.h"
#include "port/serial/SerialPortFinder.h"

namespace Gateway {
class ObjectLocatorBase;
}

namespace Gateway::Port {

class Buffer;
class IoBuffer;
class PortSetup;
class SerialPortSetup;

namespace Network {
class Interfaces;
class SocketManager;
} // namespace Network

class Factory {
public:
    // socketManager, registry and interfaces are not owned. hardwarePorts is
    // the "Ports" element of the board's hardware description: one "Port"
    // child per physical port with the attributes "index", "type",
    // "portfinder" and "name".
    Factory(Network::SocketManager* socketManager, ObjectLocatorBase* registry,
            const SetupNode& hardwarePorts, Network::Interfaces* interfaces);
    // Forgets the ports (without touching them), then deletes every setup,
    // buffer pair and buffer it made. Ports still alive must not be used
    // afterwards.
    ~Factory();
    Factory(const Factory&) = delete;
    Factory& operator=(const Factory&) = delete;

    // The port of a "Port" element. The setup is kept from the moment it is
    // read; exceptions of reading the setup (no "class", a missing required
    // parameter, an unknown interface) and of making TCP, virtual or fake
    // ports reach the caller. Never answers an empty pointer.
    PortPtr CreatePort(const SetupNode& node, bool automatic);
    // The setup of a "Port" element, not yet kept. An unknown "class" logs
    // "Unknown port type: <class>" and gives a NoPortSetup.
    PortSetup* CreateSetup(const SetupNode& node);
    // The port for a setup (the decision table). A serial port that cannot be
    // made is logged as "CreatePort() <reason>" and replaced by a fake port.
    PortPtr CreatePort(PortSetup* setup, bool automatic);
    // The port for a serial setup; throws when it cannot be made.
    PortPtr CreateSerialPort(PortSetup* setup);
    // The buffer pair of a "Port" element: named buffers from its "Buffer"
    // children are made and registered; its "IoBuffer" picks the pair by id,
    // else a new default pair is made.
    IoBuffer* CreateBuffers(const SetupNode& node);
    // The buffer itself, or a masking wrapper around it for masks 31, 63 and
    // 127 (taking ownership of buffer).
    Buffer* CreateBufferMask(Buffer* buffer, uint32_t mask);
    // A new pair over two buffers made elsewhere, kept by the factory.
    IoBuffer* CreateIoBuffer(Buffer* in, Buffer* out);
    // The first port made, in creation order, still alive, whose setup node
    // has a "Name" whose first word equals name; throws std::logic_error
    // "port not found".
    PortPtr GetPort(const std::string& name);
    // The same port, or null when there is none (throws nothing: a virtual
    // port looks for the port it binds to every few milliseconds).
    PortPtr FindPort(const std::string& name);
    // The first "Port" child of the hardware ports node whose "index" equals
    // index exactly; throws std::runtime_error "hardware port not found".
    SetupNode GetHardwarePort(const std::string& index);
    // The device path source of a hardware port: a directory search for
    // "portfinder" "VoipacSerialPortFinder", else the fixed path "name".
    std::unique_ptr<SerialPortFinder> CreatePortFinder(const SetupNode& hardwarePort);

    log4cxx::LoggerPtr& GetLogger() { return m_logger; }
    void SetLogger(const log4cxx::LoggerPtr& logger) { m_logger = logger; }

    std::size_t GetSetupCount() const { return m_setups.size(); }
    std::size_t GetBufferCount() const { return m_buffers.size(); }
    std::size_t GetIoBufferCount() const { return m_ioBuffers.size(); }

private:
    // The serial port of a setup; buffers receives the pair as soon as it is
    // made, so a caller that replaces a failed port can reuse it.
    PortPtr MakeSerialPort(PortSetup* setup, IoBuffer*& buffers);
    PortPtr MakePosixSerialPort(std::unique_ptr<SerialPortFinder> finder, SerialPortSetup* setup,
                                IoBuffer* buffers);
    PortPtr MakeGadgetSerialPort(std::unique_ptr<SerialPortFinder> finder, SerialPortSetup* setup,
                                 IoBuffer* buffers);
    PortPtr MakeTcpIpPort(PortSetup* setup, IoBuffer* buffers);

    log4cxx::LoggerPtr m_logger;
    SetupNode m_hardwarePorts;
    Network::SocketManager* m_socketManager;
    std::vector<std::unique_ptr<Buffer>> m_buffers;
    std::vector<std::unique_ptr<IoBuffer>> m_ioBuffers;
    ObjectLocatorBase* m_registry;
    Network::Interfaces* m_interfaces;
    std::vector<std::unique_ptr<PortSetup>> m_setups;
    // Not owned: ports are held by shared pointers elsewhere, and a port that
    // was released is passed over by GetPort.
    std::vector<std::weak_ptr<Port>> m_ports;
    // Guards the port list and the pair list, which a virtual port reads and
    // extends from the thread that serves it while the configuration may
    // still make ports.
    std::mutex m_lock;
};

} // namespace Gateway::Port
