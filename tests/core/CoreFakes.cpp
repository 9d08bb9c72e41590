/*
 * Supplies the protocols and the setup model that the core tests run on. Both protocol classes
 * pass their steps, configuration and destruction to shared helpers, which call the hook a test
 * has installed and, for steps and destructions, write the trace first. Trace and hooks are
 * static, so they outlast the protocols and keep their contents until reset. The setup object
 * holds its module channel itself and lets the Fill callback describe the other channels.
 */
#include "CoreFakes.h"

#include <filesystem>
#include <mutex>

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>

#include "object/settings/ProgramOptions.h"
#include "port/network/IpAddress.h"
#include "setup/model/CSetupChannel.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupProtocol.h"

namespace kavex::test {

namespace po = boost::program_options;

DefaultSettings::DefaultSettings()
{
    Gateway::System::ProgramOptions table;
    const char* argv[] = {"kavex-gw"};
    po::variables_map defaults;
    // With an argument count of 1 the parser sees only the program name, so the map receives
    // nothing but the options' declared defaults; an option without one gets no override here.
    po::store(po::parse_command_line(1, argv, table.m_commandLine), defaults);
    for (const auto& entry : defaults)
        m_override.SetValue(entry.first, entry.second.value());
}

void DefaultSettings::UseTree(const std::string& dir)
{
    m_override.SetPath("path.root", dir);
    m_override.SetPath("var.kavex.path", dir + "/var");
    m_override.SetPath("conf.bin.path", dir + "/gwSetup.bin");
    m_override.SetPath("conf.xml.path", dir + "/config.xml");
    m_override.SetPath("conf.xml.custom.path", dir + "/custom.xml");
    m_override.SetPath("db.backup.path", dir + "/var/object_backup.xml");
    m_override.SetPath("log.kavex.path", dir + "/var/log");
    m_override.SetPath("watchdog.dev", dir + "/watchdog");
    m_override.SetPath("ordercode.batterypowered.path", dir + "/var/ordercode/battery_powered");
    // Missing parents are created too, so dir need not exist yet; the files named above are not
    // created.
    for (const char* sub : {"var/errors", "var/stats", "var/log", "etc"})
        std::filesystem::create_directories(dir + "/" + sub);
}

// ---- Fake protocols ----

std::vector<std::string>& FakeHooks::Trace()
{
    static std::vector<std::string> trace;
    return trace;
}

std::function<void(CProtocol&)>& FakeHooks::OnConfigure()
{
    static std::function<void(CProtocol&)> hook;
    return hook;
}

std::function<void(CProtocol&)>& FakeHooks::OnDestroy()
{
    static std::function<void(CProtocol&)> hook;
    return hook;
}

std::function<void(CProtocol&)>& FakeHooks::OnProcess()
{
    static std::function<void(CProtocol&)> hook;
    return hook;
}

std::function<std::chrono::milliseconds(CProtocol&)>& FakeHooks::Deadline()
{
    static std::function<std::chrono::milliseconds(CProtocol&)> hook;
    return hook;
}

namespace {

// Channels step on several pool threads at once in the tests that run the
// pool: the trace takes one entry at a time.
void Record(const std::string& entry)
{
    static std::mutex lock;
    // Covers this push only: a test that reads or clears the trace directly does so without the
    // lock, so no channel may be stepping then.
    std::lock_guard<std::mutex> hold(lock);
    FakeHooks::Trace().push_back(entry);
}

// Runs from the destructor bodies, while the CProtocol base is still whole, so getId and the hook
// can use it. For a link, the FakeLink part is already gone by then, and a hook must not cast to
// it.
void Destroying(CProtocol& protocol)
{
    Record("~" + protocol.getId());
    if (FakeHooks::OnDestroy())
        FakeHooks::OnDestroy()(protocol);
}

void Processing(CProtocol& protocol)
{
    Record(protocol.getId());
    if (FakeHooks::OnProcess())
        FakeHooks::OnProcess()(protocol);
}

void Configuring(CProtocol& protocol)
{
    if (FakeHooks::OnConfigure())
        FakeHooks::OnConfigure()(protocol);
}

} // namespace

FakeProtocol::FakeProtocol(CChannel* channel, CSetupProtocol* setup, const SetupNode& node, uint32_t kind)
    : CProtocol(channel, setup, node), m_kind(kind)
{
}

FakeProtocol::~FakeProtocol() { Destroying(*this); }

std::chrono::milliseconds FakeProtocol::NextDeadline()
{
    if (FakeHooks::Deadline())
        return FakeHooks::Deadline()(*this);
    return CProtocol::NextDeadline();
}

int FakeProtocol::ProcessData(const uint8_t*, uint32_t, uint8_t*, uint32_t& txLength, uint32_t)
{
    txLength = 0;
    Processing(*this);
    return 0;
}

void FakeProtocol::Configure(const SetupNode& node)
{
    CProtocol::Configure(node);
    Configuring(*this);
}

FakeOwnProtocol::FakeOwnProtocol(CChannel* channel, CSetupProtocol* setup, const SetupNode& node, uint32_t kind)
    : Channel2Protocol(channel, setup, node), m_kind(kind)
{
}

FakeOwnProtocol::~FakeOwnProtocol() { Destroying(*this); }

CProtocol::ProcessReturnValue FakeOwnProtocol::Process()
{
    Processing(*this);
    return PROCESS_NOTHING_COMPLETED;
}

void FakeOwnProtocol::Configure(const SetupNode& node)
{
    CProtocol::Configure(node);
    Configuring(*this);
}

void FakeLink::ConfigureSecond(const SetupNode& protocolNode)
{
    ++second;
    secondNodeTag = protocolNode.isEmpty() ? "" : protocolNode.getTagName();
}

// ---- Fake setup ----

FakeSetup::FakeSetup()
{
    setExtractXml(false);
    createModuleChannel();
}

// The flag is static, so a test can read it after the setup's owner has deleted the object.
FakeSetup::~FakeSetup() { Destroyed() = true; }

bool& FakeSetup::Destroyed()
{
    static bool destroyed = false;
    return destroyed;
}

void FakeSetup::fillGatewaySetupStructures()
{
    // Clearing before Fill makes a repeated call rebuild the model rather than add the same
    // channels again.
    clearModel();
    setObjects(std::make_unique<CSetupObjects>());
    if (Fill)
        Fill(*this);
}

std::unique_ptr<CSetupProtocol> FakeSetup::createModuleProtocol()
{
    return std::make_unique<CSetupProtocol>(static_cast<CSetupProtocol::EProtocol>(300), 0, true, 0);
}

CSetupChannel* FakeSetup::createModuleChannel()
{
    m_module = std::make_unique<CSetupChannel>(3, 5, 20, true, -1, false);
    m_module->setComment("Module");
    m_module->addProtocol(createModuleProtocol());
    return m_module.get();
}

void FakeSetup::SetModuleTypes(std::vector<uint32_t> types)
{
    // Replacing the channel destroys the former one, so pointers taken from getModuleChannel
    // before this call dangle. Types {300, 200} give two protocols with device indexes 0 and 1; an
    // empty list gives a channel without protocols.
    m_module = std::make_unique<CSetupChannel>(3, 5, 20, true, -1, false);
    m_module->setComment("Module");
    int32_t index = 0;
    for (uint32_t type : types) {
        auto protocol = std::make_unique<CSetupProtocol>(static_cast<CSetupProtocol::EProtocol>(type), 0, true, 0);
        protocol->setDeviceIndex(index++);
        m_module->addProtocol(std::move(protocol));
    }
}

CSetupChannel* FakeSetup::AddChannel(std::vector<uint32_t> types, bool master, bool priority,
                                     int32_t redundancyGroup)
{
    auto channel = std::make_unique<CSetupChannel>(3, 5, 20, priority, redundancyGroup, false);
    int32_t index = 0;
    for (uint32_t type : types) {
        // The count is read before the channel is added, so all protocols of one channel share the
        // same number: with two channels present they get 3.
        auto protocol = std::make_unique<CSetupProtocol>(static_cast<CSetupProtocol::EProtocol>(type),
                                                         static_cast<int32_t>(getChannelCount() + 1), master, 0);
        protocol->setDeviceIndex(index++);
        channel->addProtocol(std::move(protocol));
    }
    return addChannel(std::move(channel));
}

void FakeSetup::AddInterface(const std::string& name, const std::string& address, uint32_t prefix,
                             const std::string& gateway)
{
    m_interfaces.push_back(std::make_unique<Gateway::Port::Network::InterfaceSetup>(
        name, Gateway::Port::Network::IpAddress(address), prefix, Gateway::Port::Network::IpAddress(gateway)));
}

void FakeSetup::SetConfigurationVersion(uint16_t version)
{
    // The version goes in low byte first: 0x0102 puts 2 at offset 14 and 1 at offset 15. The other
    // bytes handed to the reader are zero.
    std::vector<uint8_t> block(CQv3SetupGeneral::getSize(), 0);
    block[14] = static_cast<uint8_t>(version);
    block[15] = static_cast<uint8_t>(version >> 8);
    m_setupGeneral.readFromBuffer(block.data(), block.size());
}

std::string SetupXml(const std::string& channels, const std::string& deviceExtra)
{
    // Both texts go in unescaped, the extra elements ahead of the channels, so they must already
    // be well-formed XML.
    return "<Setup device=\"gw\"><Device id=\"gw\">" + deviceExtra + channels + "</Device></Setup>";
}

} // namespace kavex::test
