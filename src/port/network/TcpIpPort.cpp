#include "port/network/TcpIpPort.h"

#include <sys/ioctl.h>

#include <cstring>
#include <exception>
#include <ostream>

#include <log4cxx/logger.h>

#include "object/model/TypeCode.h"
#include "port/buffer/Buffer.h"
#include "port/buffer/IoBuffer.h"
#include "port/network/SocketManager.h"
#include "port/network/TcpIpClientSetup.h"
#include "port/setup/PortSetup.h"
#include "system/ServiceStateWatch.h"

namespace Gateway::Port::Network {

TcpIpPort::TcpIpPort(SocketManager* socketManager, PortSetup* setup, IoBuffer* buffers)
    : m_socketManager(socketManager),
      m_setup(setup),
      m_makesConnection(dynamic_cast<const TcpIpClientSetup*>(setup) != nullptr),
      m_buffers(buffers)
{
    if (m_socketManager)
        m_socketManagerLife = m_socketManager->LifeToken();
    closed.connect([this] { SetClosed(); });
    connectFailed.connect([this] { SetClosed(); });
}

TcpIpPort::~TcpIpPort()
{
    // A port released while the socket thread still runs is withdrawn first,
    // so the thread never serves a destroyed port.
    if (m_socketManager && !m_socketManagerLife.expired()) {
        try {
            m_socketManager->UnRegister(this);
        } catch (const std::exception&) {
        }
    }
}

int32_t TcpIpPort::GetType() const { return Gateway::Object::TypeCode::TcpIpPort; }

bool TcpIpPort::IsOpen()
{
    std::lock_guard<std::recursive_mutex> hold(m_openLock);
    return m_open;
}

// A change of the open state is a change of what the gateway serves
// (system/ServiceStateWatch.h), reported once the state reads new.
void TcpIpPort::SetOpen()
{
    SetOpenState(true);
}

void TcpIpPort::SetClosed()
{
    SetOpenState(false);
}

void TcpIpPort::SetOpenState(bool open)
{
    bool changed;
    {
        std::lock_guard<std::recursive_mutex> hold(m_openLock);
        changed = m_open != open;
        m_open = open;
    }
    if (changed)
        Gateway::System::ServiceStateChanged();
}

bool TcpIpPort::IsInputOnItsWay()
{
    // The socket may be closed (and its number taken again) meanwhile: the
    // answer is then a moment's wrong guess, never a read.
    const int descriptor = m_descriptor.load();
    int count = 0;
    return descriptor >= 0 && ::ioctl(descriptor, FIONREAD, &count) == 0 && count > 0;
}

void TcpIpPort::ClearBuffers()
{
    m_buffers->GetIn()->Clear();
    m_buffers->GetOut()->Clear();
}

void TcpIpPort::Close(const std::string& reason) { m_socketManager->CloseConnection(this, reason); }

void TcpIpPort::CloseConnection(uint64_t connection, const std::string& reason)
{
    m_socketManager->CloseConnectionIfCurrent(this, connection, reason);
}

void TcpIpPort::Configure() { m_socketManager->Register(this); }

void TcpIpPort::HoldConnection(bool held)
{
    // Asked on every step of the channel: only a change reaches the socket
    // manager (whose lock the answer to IsConnectionHeld is set under).
    if (!m_makesConnection || IsConnectionHeld() == held || !m_socketManager || m_socketManagerLife.expired())
        return;
    m_socketManager->HoldConnection(this, held);
}

void TcpIpPort::ReadWrite() {}

Gateway::Port::Port::ServiceWait TcpIpPort::GetServiceWait()
{
    return ServiceWait{-1, WaitForever};
}

void TcpIpPort::SendIdentification()
{
    // Without the element, or with its "inUse" left out or not true, there
    // is nothing to send (the usual case: asked at every connection).
    const SetupNode identification = GetSetup().FindChild("GprsDeviceIdentification");
    if (!SetupNode::StringToBool(identification.FindAttribute("inUse")))
        return;
    LOG4CXX_INFO(GetLogger(), "Send GPRS TDC connect ID");
    if (identification.clearCount() < 1)
        return;
    const char* text = identification.getClear(0).value;
    if (text == nullptr)
        return;
    ClearBuffers();
    Write(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)));
}

void TcpIpPort::PortIsOpen()
{
    // The open state and the new identity change together: whoever reads
    // the identity of the new connection finds it open (until it closes),
    // and no one finds the earlier connection open again in between.
    {
        std::lock_guard<std::recursive_mutex> hold(ConnectionLock());
        SetOpen();
        BeginConnection(true);
    }
    try {
        SendIdentification();
    } catch (const std::exception&) {
        // No identification to send, or it could not be read: the connection
        // opens all the same.
    }
    NotifyOpened();
}

void TcpIpPort::Print(std::ostream& out) const
{
    if (m_setup != nullptr)
        out << *m_setup;
}

} // namespace Gateway::Port::Network
