#pragma once
// Owner of the port layer: the list of network interfaces, the socket manager
// with its thread, the port factory (and through it every port setup and
// buffer) and the port I/O thread that serves the ports made in automatic
// read/write mode. The gateway core holds one for its whole life and makes
// every port through Create.
#include <memory>
#include <string>

#include "object/model/LoggerFwd.h"
#include "object/model/Object.h"
#include "object/setup/SetupNode.h"
#include "port/Port.h"

namespace Gateway {
class IoServiceThreads;
class ObjectLocatorBase;
} // namespace Gateway

namespace Gateway::Port {

class Factory;

namespace Network {
class Interfaces;
class SocketManager;
} // namespace Network

class Manager : public Object::Object {
public:
    // registry: where buffers are registered under their ids (not owned).
    // hardwarePorts: the "Ports" element of the hardware description.
    // threads: not used. interfaces: the "Interfaces" element the interface
    // list starts with. Starts the socket manager thread (select timeout
    // 30 ms); the port I/O thread is built but not started.
    Manager(ObjectLocatorBase* registry, const SetupNode& hardwarePorts, IoServiceThreads* threads,
            const SetupNode& interfaces);
    // Joins the socket manager thread and, when it runs, the port I/O thread,
    // then destroys the port I/O thread (releasing the automatic ports), the
    // factory (every setup and buffer), the socket manager and the
    // interfaces. Ports held elsewhere must be released before.
    ~Manager() override;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // The port of one "Port" element. A child "ReadWriteMode" with the text
    // "auto" makes the port automatic, any other text not automatic; without
    // it the flag decides. Automatic ports are handed to the port I/O thread.
    // The factory's exceptions reach the caller.
    PortPtr Create(const SetupNode& node, bool automatic);
    // Hands the setup's "Interfaces" element to the interface list.
    void SetInterfacesSetup(const SetupNode& node);
    Network::SocketManager& GetSocketManager();
    // The local address every TCP server port listens on, for listeners
    // made from now on; empty (the default): each port's own address.
    void SetListenAddress(const std::string& dottedAddress);
    // Starts the port I/O thread; called once by the core at the end of its
    // first configuration. A second call does nothing. Automatic ports made
    // afterwards are served too.
    void StartIoThread();
    bool IsIoThreadRunning() const;
    // Stops and joins the port I/O thread for good, so no port is served
    // any more, also none made later (the core's clean-up, before the setup
    // the ports read goes).
    void StopIoThread();

    Factory& GetFactory();
    Network::Interfaces& GetInterfaces();

private:
    // The owned parts, built and destroyed in their order (interfaces, socket
    // manager, factory, port I/O thread); kept out of this header so that
    // its users do not compile the thread and socket classes.
    struct Parts;
    // Hands an automatic port to the port I/O thread.
    void AddToIoThread(const PortPtr& port);

    log4cxx::LoggerPtr m_logger;
    std::unique_ptr<Parts> m_parts;
};

} // namespace Gateway::Port
