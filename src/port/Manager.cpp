#include "port/Manager.h"

#include <stdexcept>
#include <vector>

#include <log4cxx/logger.h>

#include "port/PortFactory.h"
#include "port/network/Interfaces.h"
#include "port/network/SocketManagerImpl.h"
#include "port/serial/PortIoThread.h"

namespace Gateway::Port {

namespace {

// The XML text of the node, on one line.
std::string XmlText(const SetupNode& node)
{
    char* text = node.createXMLString(0);
    if (!text)
        return std::string();
    std::string copy(text);
    freeXMLString(text);
    return copy;
}

} // namespace

// Longest wait of one socket manager pass for socket activity.
constexpr uint32_t SocketSelectTimeoutMs = 30;

struct Manager::Parts {
    std::unique_ptr<Network::Interfaces> interfaces;
    std::unique_ptr<Network::SocketManagerImpl> socketManager;
    std::unique_ptr<Factory> factory;
    std::unique_ptr<libcpp::Communication::PortIoThread> ioThread;
    bool ioThreadStarted = false;
    // Stopped for good: neither a start nor a new port starts it again.
    bool ioThreadStopped = false;
    // Every port handed to the port I/O thread, so a new thread can take
    // them over.
    std::vector<PortPtr> automaticPorts;
};

namespace {

// Joins a thread without letting a failed join leave a destructor.
void JoinQuietly(libcpp::Thread& thread, const log4cxx::LoggerPtr& logger)
{
    try {
        thread.Join();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger, e.what());
    }
}

} // namespace

Manager::Manager(ObjectLocatorBase* registry, const SetupNode& hardwarePorts, IoServiceThreads*,
                 const SetupNode& interfaces)
    : m_logger(log4cxx::Logger::getLogger("Gateway.Port.Manager"))
    , m_parts(std::make_unique<Parts>())
{
    m_parts->interfaces = std::make_unique<Network::Interfaces>(interfaces);
    m_parts->socketManager = std::make_unique<Network::SocketManagerImpl>();
    m_parts->factory = std::make_unique<Factory>(m_parts->socketManager.get(), registry, hardwarePorts,
                                                 m_parts->interfaces.get());
    m_parts->ioThread = std::make_unique<libcpp::Communication::PortIoThread>();
    m_parts->socketManager->Start();
    m_parts->socketManager->SetSelectTimeout(SocketSelectTimeoutMs);
}

Manager::~Manager()
{
    // The threads stop before anything they use goes. A join that fails is
    // logged: an exception cannot leave a destructor without ending the
    // process.
    JoinQuietly(*m_parts->socketManager, m_logger);
    JoinQuietly(*m_parts->ioThread, m_logger);
    m_parts->ioThread.reset();
    m_parts->automaticPorts.clear();
    m_parts->factory.reset();
    m_parts->socketManager.reset();
    m_parts->interfaces.reset();
}

PortPtr Manager::Create(const SetupNode& node, bool automatic)
{
    LOG4CXX_DEBUG(m_logger, "Create: " << XmlText(node));
    bool isAutomatic = automatic;
    if (const char* mode = node.FindChild("ReadWriteMode").GetText())
        isAutomatic = std::string(mode) == "auto";
    PortPtr port = m_parts->factory->CreatePort(node, isAutomatic);
    if (isAutomatic && port)
        AddToIoThread(port);
    if (port)
        LOG4CXX_DEBUG(m_logger, "Created: " << *port);
    return port;
}

void Manager::SetInterfacesSetup(const SetupNode& node)
{
    m_parts->interfaces->SetSetup(node);
}

Network::SocketManager& Manager::GetSocketManager()
{
    return *m_parts->socketManager;
}

void Manager::SetListenAddress(const std::string& dottedAddress)
{
    m_parts->socketManager->SetListenAddress(dottedAddress);
}

void Manager::AddToIoThread(const PortPtr& port)
{
    m_parts->automaticPorts.push_back(port);
    if (!m_parts->ioThreadStarted) {
        m_parts->ioThread->Add(port);
        return;
    }
    // The thread reads its port list without a lock while it runs, so a
    // port made after the start goes to a new thread that takes over the
    // whole list.
    m_parts->ioThread->Join();
    m_parts->ioThread = std::make_unique<libcpp::Communication::PortIoThread>();
    for (const PortPtr& automatic : m_parts->automaticPorts)
        m_parts->ioThread->Add(automatic);
    m_parts->ioThread->Start();
}

void Manager::StartIoThread()
{
    if (m_parts->ioThreadStarted || m_parts->ioThreadStopped)
        return;
    m_parts->ioThread->Start();
    m_parts->ioThreadStarted = true;
}

void Manager::StopIoThread()
{
    JoinQuietly(*m_parts->ioThread, m_logger);
    m_parts->ioThreadStarted = false;
    m_parts->ioThreadStopped = true;
}

bool Manager::IsIoThreadRunning() const
{
    return m_parts->ioThread->IsRunning();
}

Factory& Manager::GetFactory()
{
    return *m_parts->factory;
}

Network::Interfaces& Manager::GetInterfaces()
{
    return *m_parts->interfaces;
}

} // namespace Gateway::Port
