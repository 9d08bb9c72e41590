#pragma once
// A whole IEC 104 station of the gateway in the test's process: the protocol
// adapter with its stack (104 link layer, 101/104 application layer) on a
// channel of a core with a real database, its port's buffers bridged to a TCP
// socket on 127.0.0.1. Pump() is one pass of the gateway's main tick for it:
// octets in, the channel's polling step (with the event traffic to the
// database), octets out, the strand's handlers, the database's event refill.
// Every APDU the station sends is recorded for tshark.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "LayerRig.h"
#include "TempDir.h"
#include "iec/CProtocolIec.h"
#include "iec/app/Iec101Registration.h"
#include "iec/link104/LinkLayerMakers.h"
#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/ThreadSafeBuffer.h"
#include "setup/model/CSetupGeneralConf.h"

namespace kavex::test::iec {

// A listening or connected TCP socket on 127.0.0.1 (non-blocking once
// connected).
class Tcp {
public:
    // Listens on a free port of 127.0.0.1. Its connections send at once
    // (TCP_NODELAY, inherited by every accepted socket), as the gateway's
    // listeners do: with Nagle's algorithm a small frame written while an
    // earlier one is unacknowledged waits for the peer's delayed
    // acknowledgement (about 40 ms of real time), which a test on fake time
    // may never wait for.
    static Tcp Listen()
    {
        Tcp t(::socket(AF_INET, SOCK_STREAM, 0));
        const int on = 1;
        ::setsockopt(t.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(t.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(t.fd, 2);
        socklen_t length = sizeof address;
        ::getsockname(t.fd, reinterpret_cast<sockaddr*>(&address), &length);
        t.port = ntohs(address.sin_port);
        return t;
    }
    // Connects to a port of 127.0.0.1 (blocking until done).
    static Tcp Connect(uint16_t port)
    {
        Tcp t(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(t.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            t.Close();
        else
            t.NonBlocking();
        return t;
    }
    // The next connection, when one is waiting.
    Tcp Accept()
    {
        Tcp t(::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK));
        return t;
    }
    explicit Tcp(int descriptor = -1) : fd(descriptor) {}
    Tcp(Tcp&& other) noexcept : fd(other.fd), port(other.port) { other.fd = -1; }
    Tcp& operator=(Tcp&& other) noexcept
    {
        Close();
        fd = other.fd;
        port = other.port;
        other.fd = -1;
        return *this;
    }
    ~Tcp() { Close(); }
    void NonBlocking() { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
    void Close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    bool Open() const { return fd >= 0; }

    int fd = -1;
    uint16_t port = 0;
};

// A port whose in and out buffers the test moves to and from a socket.
class BridgePort : public Gateway::Port::Port {
public:
    explicit BridgePort(const std::string& mask)
        : m_in(new Gateway::Port::CircularBufferTemplate<65536>()),
          m_out(new Gateway::Port::CircularBufferTemplate<65536>()),
          m_buffers(&m_in, &m_out),
          m_setup(nullptr, 2404, 1, Gateway::Port::Network::IpAddress(mask))
    {
    }
    Gateway::Port::PortSetup* GetPortSetup() override { return &m_setup; }
    const Gateway::Port::PortSetup* GetPortSetup() const override { return &m_setup; }
    Gateway::Port::IoBuffer* GetIoBuffer() override { return &m_buffers; }
    bool IsOpen() override { return socket.Open(); }
    void ClearBuffers() override
    {
        m_in.Clear();
        m_out.Clear();
    }
    void Close(const std::string&) override
    {
        socket.Close();
        closed = true;
    }
    void ReadWrite() override {}
    void Print(std::ostream& out) const override { out << "bridge " << m_setup.GetClientIpMask(); }

    // Moves what the socket received in and what the station wrote out; the
    // octets sent go to sent.
    void Pump()
    {
        if (!socket.Open())
            return;
        uint8_t block[4096];
        for (;;) {
            const ssize_t n = ::recv(socket.fd, block, sizeof block, 0);
            if (n == 0) {
                socket.Close();
                NotifyClosed();
                return;
            }
            if (n < 0)
                break;
            m_in.PushBlock(block, static_cast<uint32_t>(n));
        }
        const uint32_t n = m_out.PopBlock(block, sizeof block);
        if (n > 0) {
            sent.insert(sent.end(), block, block + n);
            ::send(socket.fd, block, n, MSG_NOSIGNAL);
        }
    }

    Tcp socket;
    ByteVector sent;
    bool closed = false;

private:
    libcpp::Communication::ThreadSafeBuffer m_in;
    libcpp::Communication::ThreadSafeBuffer m_out;
    Gateway::Port::IoBufferImpl m_buffers;
    Gateway::Port::Network::TcpIpServerSetup m_setup;
};

// The whole station: master = our controlling station (104 type 9),
// otherwise our controlled station (type 4).
class Station104 {
public:
    explicit Station104(bool master, const std::string& mask = "10.0.0.1", RigCore* sharedCore = nullptr,
                        const std::string& id = "station")
        : ownCore(sharedCore ? nullptr : std::make_unique<RigCore>()),
          core(sharedCore ? *sharedCore : *ownCore),
          id(id),
          port(std::make_shared<BridgePort>(mask)),
          setup(master ? CSetupProtocol::IEC104_MASTER : CSetupProtocol::IEC104_SLAVE, 1, master, 0)
    {
        ::Iec::RegisterLinkLayers();
        Gateway::Iec::RegisterIec101DataLayer();
        setup.addSetup(std::make_unique<CSetupGeneralConf>(1, 2, 1, 3, true, false, 0, false, 500));
        slaveObjects = setup.addSetup(std::make_unique<CSetupSlaveObjects>(&core.objects));
        masterObjects = setup.addSetup(std::make_unique<CSetupMasterObjects>());
        channel.AddPort(port);
        // A controlled station carries its type as the generated setup does
        // (it decides its timeout remove count); the controlling station's
        // tests reconnect it within the remove time and keep the default.
        // It goes by its port's name, as a centre's station of a pair does.
        const std::string device = std::string("<Device><Protocol><Type isMaster=\"") + (master ? "1" : "0") +
                                   (master ? "\"/>" : "\">IEC104</Type><PortName>scada</PortName>") +
                                   "<TimeSync isEnabled=\"1\"/><k>12</k><w>8</w></Protocol></Device>";
        deviceNode = SetupNode(XMLNode::parseString(device.c_str(), "Device"));
    }

    // Builds the protocol once the object links are in the setup.
    CProtocolIec& Start()
    {
        protocol = std::make_unique<CProtocolIec>(&channel, &setup, deviceNode);
        protocol->SetSetupNode(deviceNode);
        protocol->Configure(deviceNode.GetChild("Protocol"));
        protocol->setId(id);
        protocol->setEventBufferId(core.database->registerNewEventBuffer());
        core.protocols.push_back(protocol.get());
        return *protocol;
    }
    void Initialise() { channel.sendGatewayInitializationToProtocols(); }
    // A connection was made: the port begins it and reports itself open,
    // and its handler (on the channel's strand) runs before the next step.
    bool Connected(Tcp socket)
    {
        if (!socket.Open())
            return false;
        port->socket = std::move(socket);
        // As the socket manager does: a new connection starts with empty
        // port buffers, so nothing written for the last one reaches it.
        port->ClearBuffers();
        port->PortIsOpen();
        RunHandlers();
        return true;
    }

    // One pass of the main tick for the station.
    void Pump()
    {
        port->Pump();
        channel.channelMain();
        port->Pump();
        RunHandlers();
        core.database->scanActiveEvents();
    }

    // The handlers posted to the core's I/O service (the channel's strand).
    void RunHandlers()
    {
        core.RunReady();
    }

    // The APDUs the station sent, split at their start octets.
    std::vector<ByteVector> SentApdus() const
    {
        std::vector<ByteVector> out;
        const ByteVector& s = port->sent;
        for (std::size_t i = 0; i + 1 < s.size() && s[i] == 0x68;) {
            const std::size_t n = s[i + 1] + 2u;
            if (i + n > s.size())
                break;
            out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(i + n));
            i += n;
        }
        return out;
    }

    std::unique_ptr<RigCore> ownCore;
    RigCore& core;
    std::string id;
    std::shared_ptr<BridgePort> port;
    CChannel channel{&core, nullptr, SetupNode()};
    CSetupProtocol setup;
    CSetupSlaveObjects* slaveObjects = nullptr;
    CSetupMasterObjects* masterObjects = nullptr;
    SetupNode deviceNode;
    std::unique_ptr<CProtocolIec> protocol;
};

} // namespace kavex::test::iec
