// Network interfaces and the XML setup file.
#include "core/CGateway.h"

#include <log4cxx/logger.h>

#include "core/CoreSupport.h"
#include "setup/reader/CQv3Setup.h"
#include "system/grants/MachineGrants.h"

namespace {

// Brings one interface up; the interface checks its name and the setup's
// addresses are printed from their parsed form, so only validated values
// reach the commands.
void ConfigureInterface(Gateway::Port::Network::Interface& interface)
{
    LOG4CXX_INFO(log4cxx::Logger::getLogger("Gateway"), "interface - " << interface << " - UP");
    interface.Up();
}

} // namespace

void CGateway::configureInterfaces()
{
    const CSetupBase::InterfaceList& setups = m_setup->getInterfaces();
    if (setups.empty())
        return;
    // Each interface owns a copy: the setup object keeps its own for the
    // TCP/IP port setups and may rebuild them.
    for (const auto& setup : setups)
        m_interfaces.push_back(std::make_unique<libcpp::Net::Interface>(
            new Gateway::Port::Network::InterfaceSetup(*setup)));
    // A setup of version 3 or before manages the machine's interfaces and
    // default route, when the plant grants network changes.
    if (m_setup->getVersion() <= Gateway::Core::kLastSelfManagedVersion &&
        Gateway::System::RequireGrant(Gateway::System::MachineAction::Network, "Configuring the network interfaces"))
        for (auto& interface : m_interfaces)
            ConfigureInterface(*interface);
}

void CGateway::XmlSetupToFile()
{
    LOG4CXX_DEBUG(m_setupLogger, "Generating file: " << m_xmlSetupPath);
    int size = 0;
    char* text = m_xmlSetup.createXMLString(0, &size);
    if (text == nullptr || size <= 0) {
        freeXMLString(text);
        LOG4CXX_ERROR(m_setupLogger, "XML setup is empty, " << m_xmlSetupPath << " not written");
        return;
    }
    const std::string xml(text, static_cast<std::size_t>(size));
    freeXMLString(text);
    // Written whole under a temporary name, so a failure never leaves a
    // truncated setup file behind.
    if (!Gateway::Core::ReplaceFile(m_xmlSetupPath, xml))
        LOG4CXX_ERROR(m_setupLogger, "Failed to write " << m_xmlSetupPath);
}
