/*
 * Turns "Port" elements into ports. CreatePort first builds a setup from the element's class, then
 * picks the port kind from the setup's type code, the class and the hardware type, and, except for
 * class "VirtualPort", hands the port a pair of in and out buffers, either found in the registry
 * or made for it. Setups, buffers and pairs belong to the factory and the ports work on plain
 * pointers to them, while the factory keeps weak pointers to the ports for lookup by name. The
 * factory must therefore outlive its ports.
 */
#include "port/PortFactory.h"

#include <exception>
#include <sstream>
#include <stdexcept>

#include <log4cxx/logger.h>

#include "object/model/TypeCode.h"
#include "object/registry/TemplateLocator.h"
#include "port/FakePort.h"
#include "port/VirtualPort.h"
#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/MaskedBufferTemplate.h"
#include "port/buffer/ThreadSafeBuffer.h"
#include "port/network/Interfaces.h"
#include "port/network/TcpIpPort.h"
#include "port/network/TcpIpClientSetup.h"
#include "port/network/TcpIpServerSetup.h"
#include "port/serial/FixedSerialPortFinder.h"
#include "port/serial/LinuxGadgetSerialPort.h"
#include "port/serial/PosixSerialPort.h"
#include "port/serial/SerialPortConfTemplate.h"
#include "port/serial/VoipacSerialPortFinder.h"
#include "port/setup/NoPortSetup.h"
#include "port/setup/SerialPortSetup.h"
#include "port/setup/VirtualPortSetup.h"

namespace Gateway::Port {

namespace TypeCode = ::Gateway::Object::TypeCode;

namespace {

// Capacity of a buffer named by a "Buffer" child and of each buffer of a
// default pair.
constexpr uint32_t NamedBufferSize = 131071;
constexpr uint32_t DefaultBufferSize = 65535;

using NamedRing = CircularBufferTemplate<NamedBufferSize>;
using DefaultRing = CircularBufferTemplate<DefaultBufferSize>;

// The low 8 bits of the unsigned decimal text of the node's first
// "DataMask"; fallback when it has none, or a text that is not a number.
uint32_t ReadMask(const SetupNode& node, uint32_t fallback)
{
    const char* text = node.FindChild("DataMask").GetText();
    if (text == nullptr)
        return fallback;
    try {
        // Bits above the low eight are cut off, not rejected: "383" gives 127 and "256" gives 0.
        // Whether the result is a usable mask is decided later, in CreateBufferMask.
        return Helper::FromString<unsigned int>(text) & 0xFFu;
    } catch (const std::exception&) {
        return fallback;
    }
}

} // namespace

Factory::Factory(Network::SocketManager* socketManager, ObjectLocatorBase* registry,
                 const SetupNode& hardwarePorts, Network::Interfaces* interfaces)
    : m_logger(log4cxx::Logger::getLogger("Gateway.Port.Factory"))
    , m_hardwarePorts(hardwarePorts)
    , m_socketManager(socketManager)
    , m_registry(registry)
    , m_interfaces(interfaces)
{
}

Factory::~Factory()
{
    // The port list holds weak pointers, so clearing it destroys no port. The pairs refer to the
    // buffers by plain pointer and therefore go before them.
    m_ports.clear();
    m_setups.clear();
    m_ioBuffers.clear();
    m_buffers.clear();
}

PortPtr Factory::CreatePort(const SetupNode& node, bool automatic)
{
    PortSetup* setup = CreateSetup(node);
    // The factory owns the setup from here on, before the port exists, because the port keeps a
    // plain pointer to it. If making the port throws, the setup stays in the list until the
    // factory goes.
    m_setups.emplace_back(setup);
    LOG4CXX_DEBUG(m_logger, "CreatePort() " << *setup);
    PortPtr port = CreatePort(setup, automatic);
    if (port) {
        std::lock_guard<std::mutex> hold(m_lock);
        // Stored as a weak pointer: the list does not keep the port alive once its users have
        // released it.
        m_ports.push_back(port);
    }
    return port;
}

// Builds the setup for the element's class; most kinds answer to a short name and to one ending in
// "Setup". The caller takes ownership of the raw pointer.
PortSetup* Factory::CreateSetup(const SetupNode& node)
{
    const std::string cls = node.GetAttribute("class");
    std::unique_ptr<PortSetup> setup;
    if (cls == "SerialPort" || cls == "SerialPortSetup") {
        // The flow control the element names is kept: a line wired for
        // hardware handshake must not silently run without it.
        setup = libcpp::Configuration::ReadSerialPortConf(node);
    } else if (cls == "TcpIpServer" || cls == "TcpIpServerSetup") {
        // The TCP setups are read against the interface list, so without one the exception leaves
        // CreatePort and no port is made.
        if (!m_interfaces)
            throw std::logic_error("no interface list");
        setup = Network::TcpIpServerSetup::FromXml(node, *m_interfaces);
    } else if (cls == "TcpIpClient" || cls == "TcpIpClientSetup") {
        if (!m_interfaces)
            throw std::logic_error("no interface list");
        setup = Network::TcpIpClientSetup::FromXml(node, *m_interfaces);
    } else if (cls == "VirtualPort") {
        setup = std::make_unique<VirtualPortSetup>(node);
    } else {
        LOG4CXX_ERROR(m_logger, "Unknown port type: " << cls);
        // An unknown class is logged and gets a placeholder setup instead of an exception, so the
        // steps after it still have a setup to work on.
        setup = std::make_unique<NoPortSetup>();
    }
    // Done for every kind: the second CreatePort reads class, name and buffer settings back from
    // this node, and FindPort reads the port's name through it.
    setup->SetSetup(node);
    return setup.release();
}

PortPtr Factory::CreatePort(PortSetup* setup, bool automatic)
{
    const SetupNode node = setup->GetSetup();
    const char* classText = node.FindAttribute("class");
    const std::string cls = classText ? classText : "";
    int32_t code = setup->GetType();
    if (code != TypeCode::VirtualPortSetup) {
        // The hardware type can turn another class into a virtual port. Class "SerialPort" with an
        // hw-type of "Virtual" ends in the VirtualPortSetup case, but as its class is not
        // "VirtualPort" it gets a buffer pair there.
        const char* hardware = node.SearchByAttribute("n", "hw-type", 1).FindAttribute("v");
        if (hardware != nullptr && std::string(hardware) == "Virtual")
            code = TypeCode::VirtualPortSetup;
    }
    // The class alone is enough for a virtual port, whatever type code the setup reports.
    if (cls == "VirtualPort")
        code = TypeCode::VirtualPortSetup;

    switch (code) {
    case TypeCode::SerialPortSetup: {
        // Filled in by MakeSerialPort, so the code after the catch can tell whether the pair was
        // made before the failure. Reusing it avoids a second CreateBuffers, which would register
        // the element's named buffers again under the same ids.
        IoBuffer* buffers = nullptr;
        try {
            return MakeSerialPort(setup, buffers);
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(m_logger, "CreatePort() " << e.what());
        }
        // The channel keeps a port that holds its buffers and reports
        // itself open, so its protocols run (and time out) instead of
        // working on an empty pointer.
        if (!buffers)
            buffers = CreateBuffers(node);
        return std::make_shared<FakePort>(setup, buffers);
    }
    case TypeCode::TcpIpServerSetup:
    case TypeCode::TcpIpClientSetup:
        // A TCP port that is not automatic gets no socket, just a FakePort with buffers. The
        // serial and virtual cases do not look at the flag.
        if (automatic)
            return MakeTcpIpPort(setup, CreateBuffers(node));
        return std::make_shared<FakePort>(setup, CreateBuffers(node));
    case TypeCode::VirtualPortSetup:
        // Class "VirtualPort" is built from the factory and the setup alone; a port made virtual
        // by its hardware type also gets buffers from its own element.
        if (cls == "VirtualPort")
            return std::make_shared<VirtualPort>(this, setup);
        return std::make_shared<VirtualPort>(this, setup, CreateBuffers(node));
    default:
        return std::make_shared<FakePort>(setup, CreateBuffers(node));
    }
}

// Makes the serial port without the fallback CreatePort has: a failure reaches the caller as an
// exception, and no FakePort takes the port's place.
PortPtr Factory::CreateSerialPort(PortSetup* setup)
{
    IoBuffer* buffers = nullptr;
    return MakeSerialPort(setup, buffers);
}

// Matches the setup's "Name" with an entry of the hardware description and lets that entry's type
// choose the port class. Sets buffers as soon as the pair exists, so the caller has it even when a
// later step throws.
PortPtr Factory::MakeSerialPort(PortSetup* setup, IoBuffer*& buffers)
{
    auto* serial = dynamic_cast<SerialPortSetup*>(setup);
    if (!serial)
        throw std::logic_error("not a serial port setup");
    const SetupNode node = setup->GetSetup();
    const char* nameText = node.GetChild("Name").GetText();
    const std::string name = nameText ? nameText : "";
    LOG4CXX_DEBUG(m_logger, "Create(SerialPortSetup) " << *setup);
    // Looked up before the buffers are made: an unknown name throws while buffers is still unset,
    // and nothing has been registered yet.
    const SetupNode hardwarePort = GetHardwarePort(name);
    buffers = CreateBuffers(node);
    const std::string type = hardwarePort.GetAttribute("type");
    if (type == "SerialPort")
        return MakePosixSerialPort(CreatePortFinder(hardwarePort), serial, buffers);
    if (type == "UsbHostSerialPort")
        return MakeGadgetSerialPort(CreatePortFinder(hardwarePort), serial, buffers);
    // Any other hardware type becomes a virtual port on the pair just made.
    return std::make_shared<VirtualPort>(this, setup, buffers);
}

PortPtr Factory::MakePosixSerialPort(std::unique_ptr<SerialPortFinder> finder, SerialPortSetup* setup,
                                     IoBuffer* buffers)
{
    return std::make_shared<libcpp::Communication::PosixSerialPort>(std::move(finder), setup, buffers);
}

PortPtr Factory::MakeGadgetSerialPort(std::unique_ptr<SerialPortFinder> finder, SerialPortSetup* setup,
                                      IoBuffer* buffers)
{
    return std::make_shared<libcpp::Communication::LinuxGadgetSerialPort>(std::move(finder), setup, buffers);
}

PortPtr Factory::MakeTcpIpPort(PortSetup* setup, IoBuffer* buffers)
{
    if (!m_socketManager)
        throw std::logic_error("no socket manager for a TCP/IP port");
    return std::make_shared<Network::TcpIpPort>(m_socketManager, setup, buffers);
}

// Makes and registers the buffers the element names, then answers the port's pair: the two
// registered buffers its "IoBuffer" refers to, or else a new pair. An element can thus define
// buffers that it does not use itself.
IoBuffer* Factory::CreateBuffers(const SetupNode& node)
{
    // The port's mask is the default for its named buffers. With a port mask of 127, a "Buffer"
    // without "DataMask" gets 127, while one that says 255 keeps all eight bits. Without any mask
    // 255 applies.
    const uint32_t portMask = ReadMask(node, 255);

    const int count = node.nChildNode("Buffer");
    for (int i = 0; i < count; ++i) {
        try {
            const SetupNode child = node.GetChild("Buffer", i);
            const uint32_t mask = ReadMask(child, portMask);
            const std::string id = child.GetAttribute("id");
            // The locking layer is outermost, around the mask and the ring, so that one lock
            // covers a whole operation on both.
            auto buffer = std::make_unique<libcpp::Communication::ThreadSafeBuffer>(
                CreateBufferMask(new NamedRing, mask));
            // Registered under the base type Buffer, the type the lookups below ask for. Through
            // the id another port's "IoBuffer" can use the same buffer, for instance as its in
            // where this port has its out.
            if (m_registry)
                m_registry->Register<Buffer>(buffer.get(), id);
            m_buffers.push_back(std::move(buffer));
        } catch (const std::exception&) {
            // An unreadable "Buffer" is skipped.
        }
    }

    // No usable "IoBuffer" (none, or naming buffers the registry has not):
    // the port gets a pair of its own.
    const SetupNode io = node.FindChild("IoBuffer");
    if (m_registry != nullptr && !io.isEmpty()) {
        try {
            // Both names are resolved before the pair is made, so one unknown name gives up both
            // and the port never gets one shared and one private buffer.
            Buffer* in = m_registry->Get<Buffer>(io.GetAttribute("in"));
            Buffer* out = m_registry->Get<Buffer>(io.GetAttribute("out"));
            return CreateIoBuffer(in, out);
        } catch (const std::exception&) {
        }
    }

    auto in = std::make_unique<libcpp::Communication::ThreadSafeBuffer>(
        CreateBufferMask(new DefaultRing, portMask));
    auto out = std::make_unique<libcpp::Communication::ThreadSafeBuffer>(
        CreateBufferMask(new DefaultRing, portMask));
    // Taken before the moves, which leave in and out empty. The addresses stay valid when the list
    // grows, since it moves the owning pointers and not the buffers.
    Buffer* inRaw = in.get();
    Buffer* outRaw = out.get();
    m_buffers.push_back(std::move(in));
    m_buffers.push_back(std::move(out));
    return CreateIoBuffer(inRaw, outRaw);
}

Buffer* Factory::CreateBufferMask(Buffer* buffer, uint32_t mask)
{
    // The mask is a template argument, so each supported value needs a case of its own: 31, 63 and
    // 127 keep 5, 6 and 7 data bits. 255 keeps all eight, so the ring is used without a masking
    // layer.
    switch (mask) {
    case 31:
        return new MaskedBufferTemplate<31>(buffer);
    case 63:
        return new MaskedBufferTemplate<63>(buffer);
    case 127:
        return new MaskedBufferTemplate<127>(buffer);
    case 255:
        return buffer;
    default:
        // Any other value, such as 15 or 0, is not applied: after the warning the buffer passes
        // bytes unmasked.
        LOG4CXX_WARN(m_logger, "CreateBuffer: unsupported data bit count");
        return buffer;
    }
}

IoBuffer* Factory::CreateIoBuffer(Buffer* in, Buffer* out)
{
    // The pair only refers to the two buffers, which stay owned elsewhere; a registered buffer may
    // be part of several pairs.
    auto pair = std::make_unique<IoBufferImpl>(in, out);
    IoBuffer* raw = pair.get();
    std::lock_guard<std::mutex> hold(m_lock);
    m_ioBuffers.push_back(std::move(pair));
    return raw;
}

// FindPort for callers that cannot go on without the port: it throws where FindPort answers null.
PortPtr Factory::GetPort(const std::string& name)
{
    if (PortPtr port = FindPort(name))
        return port;
    throw std::logic_error("port not found");
}

PortPtr Factory::FindPort(const std::string& name)
{
    std::vector<std::weak_ptr<Port>> ports;
    {
        // The list is copied so that names are read without the lock. If a port's last other owner
        // lets go meanwhile, the port is destroyed in the loop below, also outside the lock.
        std::lock_guard<std::mutex> hold(m_lock);
        ports = m_ports;
    }
    for (const auto& weak : ports) {
        PortPtr port = weak.lock();
        if (!port)
            continue;
        // The first word of "Name", as GetText<std::string> reads it; a port
        // without one is passed over.
        const XMLNode child = port->GetSetup().getChildNode("Name");
        const char* text = child.isEmpty() ? nullptr : child.getText();
        if (text == nullptr)
            continue;
        std::istringstream words(text);
        std::string word;
        // A "Name" of "COM1 spare" is found as "COM1", and a blank one matches nothing. Where
        // several living ports share a name, the one created first is answered.
        if (words >> word && word == name)
            return port;
    }
    return nullptr;
}

// Finds the hardware entry whose "index" equals the given text. The comparison is textual, so "01"
// does not match "1", and the first match wins. When none matches it throws, which CreatePort's
// serial case turns into a FakePort.
SetupNode Factory::GetHardwarePort(const std::string& index)
{
    const int count = m_hardwarePorts.nChildNode("Port");
    for (int i = 0; i < count; ++i) {
        const SetupNode port = m_hardwarePorts.GetChild("Port", i);
        if (index == port.GetAttribute("index"))
            return port;
    }
    throw std::runtime_error("hardware port not found");
}

// Chooses how the device of a hardware port is found. Any "portfinder" text other than
// "VoipacSerialPortFinder" gives the fixed finder; both finders start from the entry's "name".
std::unique_ptr<SerialPortFinder> Factory::CreatePortFinder(const SetupNode& hardwarePort)
{
    const std::string finder = hardwarePort.GetAttribute("portfinder");
    const std::string name = hardwarePort.GetAttribute("name");
    if (finder == "VoipacSerialPortFinder")
        return std::make_unique<VoipacSerialPortFinder>(name);
    return std::make_unique<FixedSerialPortFinder>(name);
}

} // namespace Gateway::Port
