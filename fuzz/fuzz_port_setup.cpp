// libFuzzer target for the meaning of the hardware description and of the
// port part of the XML setup. The input is XML text; its "Hardware" element
// gives the board's ports to the port factory (hardware ports by index, the
// port finders) and its "Setup" element gives "Interfaces" and "Port"
// elements (anywhere below it) to the port manager and to the port factory:
// port setups of every class, buffers and masks, interfaces and IP address
// texts. Every exception is a refusal the configuration logs; anything else
// (a crash, a read out of bounds, a broken promise checked here) is a fault.
//
// Nothing here acts on the machine: no port is opened, TCP ports made in
// automatic mode go to a socket service that only records them, the port
// manager is given only ports that are not automatic, path.root points into
// an empty temporary directory, and every shell command is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/program_options/variables_map.hpp>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "FuzzTempDir.h"
#include "object/model/TypeCode.h"
#include "object/registry/TemplateLocator.h"
#include "object/settings/Settings.h"
#include "object/setup/SetupNode.h"
#include "port/Manager.h"
#include "port/PortFactory.h"
#include "port/buffer/Buffer.h"
#include "port/buffer/IoBuffer.h"
#include "port/network/Interface.h"
#include "port/network/Interfaces.h"
#include "port/network/IpAddress.h"
#include "port/network/SocketManager.h"
#include "port/setup/PortSetup.h"
#include "system/SysCall.h"
#include "system/watchdog/Watchdog.h"

namespace {

namespace fs = std::filesystem;
using Gateway::Port::PortPtr;
using Gateway::Port::Network::IpAddress;

// The socket service of TCP ports made in automatic mode: it starts nothing.
class RecordingSocketManager : public Gateway::Port::Network::SocketManager {
public:
    void Register(Gateway::Port::Port*) override { ++registered; }
    void UnRegister(Gateway::Port::Port*) override {}
    void CloseConnection(Gateway::Port::Port*, const std::string&) override {}
    void SetSelectTimeout(uint32_t) override {}
    bool IsConnected(Gateway::Port::Port*) override { return false; }
    void* GetIoService() override { return nullptr; }
    void SetWatchdog(std::unique_ptr<Gateway::System::Watchdog>) override {}
    void KickWatchdog() override {}
    void CloseSocket(int) override {}
    int registered = 0;
};

std::string g_root;

// The "Port" elements below node, depth first, at most limit of them.
void CollectPorts(const XMLNode& node, std::vector<XMLNode>& ports, std::size_t limit, int depth = 0)
{
    if (depth > 8)
        return;
    for (int i = 0; i < node.nChildNode() && ports.size() < limit; ++i) {
        const XMLNode child = node.getChildNode(i);
        const char* name = child.getTagName();
        if (name != nullptr && std::string(name) == "Port")
            ports.push_back(child);
        else
            CollectPorts(child, ports, limit, depth + 1);
    }
}

// Texts of elements that hold addresses: read leniently and strictly.
void ReadAddresses(const XMLNode& node, int depth = 0)
{
    if (depth > 8)
        return;
    for (int i = 0; i < node.nChildNode(); ++i) {
        const XMLNode child = node.getChildNode(i);
        const char* text = child.getText();
        if (text != nullptr) {
            const IpAddress lenient(text);
            const IpAddress copy(lenient);
            if (copy.ToString() != lenient.ToString() || copy.ToUint32() != lenient.ToUint32())
                std::abort();
            // The dotted form of any parse is a dotted quad that reads back the same.
            const std::string dotted = lenient.ToDottedString();
            if (!IpAddress::IsDottedQuad(dotted) || IpAddress(dotted).ToUint32() != lenient.ToUint32())
                std::abort();
            try {
                // A dotted quad is kept as written and reads as the lenient parse.
                const IpAddress strict = IpAddress::ParseSetupText(text, "IpAddress");
                if (strict.ToString() != text || strict.ToUint32() != lenient.ToUint32())
                    std::abort();
            } catch (const std::exception&) {
            }
        }
        ReadAddresses(child, depth + 1);
    }
}

std::string Print(const Gateway::Port::Port& port)
{
    std::ostringstream out;
    out << port;
    if (const Gateway::Port::PortSetup* setup = port.GetPortSetup())
        out << *setup;
    return out.str();
}

// One port element through the factory, in both modes.
void MakePorts(Gateway::Port::Factory& factory, const SetupNode& node)
{
    for (const bool automatic : {false, true}) {
        try {
            const PortPtr port = factory.CreatePort(node, automatic);
            if (!port)
                std::abort();  // never an empty pointer
            Print(*port);
            port->GetType();
            Gateway::Port::IoBuffer* buffers = port->GetIoBuffer();
            if (buffers != nullptr && buffers->GetIn() != nullptr) {
                buffers->GetIn()->Push(0xFF);
                buffers->GetIn()->Clear();
            }
            // A TCP port in automatic mode registers with the socket service
            // only; no other kind is opened here.
            if (port->GetType() == Gateway::Object::TypeCode::TcpIpPort)
                port->Configure();
        } catch (const std::exception&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    g_root = MakeFuzzTempDir("root");
    auto& settings = Gateway::System::Settings::Instance();
    settings.erase("path.root");
    settings.insert(std::make_pair("path.root", boost::program_options::variable_value(fs::path(g_root), false)));
    Gateway::System::SetCommandRunner([](const std::string&) -> int { std::abort(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    XMLResults hardwareResult, setupResult;
    const XMLNode hardware = XMLNode::parseString(text, static_cast<int>(size), "Hardware", &hardwareResult);
    const XMLNode setup = XMLNode::parseString(text, static_cast<int>(size), "Setup", &setupResult);
    if (hardware.isEmpty() && setup.isEmpty())
        return 0;

    const SetupNode hardwarePorts(hardware.isEmpty() ? XMLNode() : hardware.getChildNode("Ports"));
    const SetupNode interfacesNode(setup.isEmpty() ? XMLNode() : setup.getChildNode("Interfaces"));
    Gateway::TemplateLocator<Gateway::IdImpl> registry;
    Gateway::Port::Network::Interfaces interfaces(interfacesNode);
    RecordingSocketManager sockets;
    {
        Gateway::Port::Factory factory(&sockets, &registry, hardwarePorts, &interfaces);

        // The hardware ports: each found by its own index, with its finder.
        for (int i = 0; i < hardwarePorts.nChildNode("Port") && i < 64; ++i) {
            try {
                const SetupNode port = hardwarePorts.GetChild("Port", i);
                const std::string index = port.GetAttribute("index");
                if (std::string(factory.GetHardwarePort(index).GetAttribute("index")) != index)
                    std::abort();
                std::unique_ptr<Gateway::Port::SerialPortFinder> finder = factory.CreatePortFinder(port);
                finder->Find();
            } catch (const std::exception&) {
            }
        }

        if (!setup.isEmpty()) {
            ReadAddresses(setup);
            // The interfaces by name; names that a shell command would get
            // must pass the name check.
            for (int i = 0; i < interfacesNode.nChildNode("Interface") && i < 16; ++i) {
                try {
                    const char* name = interfacesNode.getChildNode("Interface", i).getAttribute("name");
                    if (name == nullptr)
                        continue;
                    Gateway::Port::Network::Interface& built = interfaces.Get(name);
                    if (&interfaces.Find(name) != &built)
                        std::abort();
                    std::ostringstream out;
                    out << built;
                } catch (const std::exception&) {
                }
            }
            std::vector<XMLNode> ports;
            CollectPorts(setup, ports, 32);
            for (const XMLNode& port : ports)
                MakePorts(factory, SetupNode(port));
            // Virtual ports find the ports they borrow from by name.
            for (const XMLNode& port : ports) {
                try {
                    const char* name = port.getChildNode("Name").getText();
                    if (name != nullptr)
                        factory.GetPort(name);
                } catch (const std::exception&) {
                }
            }
        }
    }

    // The port manager with the same hardware ports and interfaces, given
    // only ports that are not automatic: nothing reaches its socket thread.
    if (!setup.isEmpty()) {
        std::vector<XMLNode> ports;
        CollectPorts(setup, ports, 8);
        bool automatic = false;
        for (const XMLNode& port : ports)
            automatic = automatic || !port.getChildNode("ReadWriteMode").isEmpty();
        if (!ports.empty() && !automatic) {
            Gateway::TemplateLocator<Gateway::IdImpl> managerRegistry;
            Gateway::Port::Manager manager(&managerRegistry, hardwarePorts, nullptr, interfacesNode);
            manager.SetInterfacesSetup(interfacesNode);
            std::vector<PortPtr> made;
            for (const XMLNode& port : ports) {
                try {
                    made.push_back(manager.Create(SetupNode(port), false));
                } catch (const std::exception&) {
                }
            }
        }
    }
    return 0;
}
