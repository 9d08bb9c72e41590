/*
 * Derives from a loaded setup the list of things the gateway would do to its machine, and renders
 * that list as text. MachineChanges goes through the interfaces, the GPS flag and then each
 * channel's protocols, and pairs every sentence with the machine action it needs. It reads the
 * filled setup model for nearly everything and turns to the XML Device element only for the client
 * masks. MachineChangesText then compares each entry's action with the grants, so an entry
 * carrying the wrong action would be shown with the wrong verdict.
 */
#include "setuptool/MachineChanges.h"

#include <bitset>
#include <cstring>
#include <stdexcept>

#include "core/CoreSupport.h"
#include "port/network/InterfaceSetup.h"
#include "setup/model/CSetupChannel.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/reader/CQv3Setup.h"
#include "setup/reader/SetupXmlElements.h"

namespace Gateway::SetupTool {

namespace {

using Gateway::System::MachineAction;

// The gateway refuses remote maintenance on a channel whose TCP server
// admits every client (client mask 0.0.0.0).
bool AdmitsEveryClient(const SetupNode& device, uint32_t number)
{
    // Without an XML device no mask can be looked up, so the answer is false and the caller lists
    // the reset changes.
    if (device.isEmpty())
        return false;
    // An exception during the lookup also ends in false, so an unreadable channel gets its reset
    // changes listed rather than left out.
    try {
        const SetupNode channel(
            device.getChildNodeWithAttribute("Channel", "id", ("chan_" + std::to_string(number)).c_str()));
        // One port with the open mask is enough. The comparison is on the exact text, and a port
        // without mask text is passed over.
        for (int i = 0; !channel.isEmpty() && i < channel.nChildNode("Port"); ++i) {
            const char* mask = channel.GetChild("Port", i).GetChild("ClientIpMask").GetText();
            if (mask != nullptr && std::strcmp(mask, "0.0.0.0") == 0)
                return true;
        }
    } catch (const std::exception&) {
    }
    return false;
}

// Decides two things in MachineChanges: whether a slave takes clock synchronisation by default,
// and whether its reset commands are listed.
bool TakesResets(uint32_t type)
{
    return type == CSetupProtocol::IEC101_UB_SLAVE || type == CSetupProtocol::IEC101_BALANCED ||
           type == CSetupProtocol::IEC104_SLAVE;
}

} // namespace

std::vector<MachineChange> MachineChanges(const CQv3Setup& board, const SetupNode& device)
{
    std::vector<MachineChange> changes;
    // A setup of version 3 or before manages the machine's interfaces.
    if (board.getVersion() <= Gateway::Core::kLastSelfManagedVersion)
        for (const auto& interface : board.getInterfaces()) {
            const uint32_t prefix =
                static_cast<uint32_t>(std::bitset<32>(interface->GetNetmask().ToUint32()).count());
            std::string text = "sets " + interface->GetName() + " to " + interface->GetIpAddress().ToDottedString() +
                               "/" + std::to_string(prefix);
            // A null gateway address means no default route, so the text ends after the prefix.
            if (!interface->GetGateway().IsNull())
                text += ", default route " + interface->GetGateway().ToDottedString();
            changes.push_back({MachineAction::Network, text});
        }
    if (board.isGpsSyncEnabled())
        changes.push_back({MachineAction::Clock, "takes the clock from the GPS time module"});
    for (uint32_t i = 0; i < board.getChannelCount(); ++i) {
        CSetupChannel* channel = board.getChannel(i);
        // The same number forms the name in the texts and the "chan_N" id AdmitsEveryClient
        // searches for, so both must keep coming from here.
        const uint32_t number = Gateway::Setup::Xml::ChannelNumber(*channel, i);
        const std::string name = "chan_" + std::to_string(number);
        for (uint32_t p = 0; p < channel->getProtocolCount(); ++p) {
            const CSetupProtocol* protocol = channel->getProtocol(p);
            const uint32_t type = protocol->getType();
            // Masters leave the loop here; the clock, web and reset checks below apply to the
            // other protocols only.
            if (protocol->isMaster()) {
                if (type == CSetupProtocol::GPRS_MODEM)
                    changes.push_back({MachineAction::Network, "starts the GPRS link (PPP) of " + name});
                continue;
            }
            // The cast gives null when the protocol has no general configuration, and then no
            // clock change is listed for it.
            const auto* general =
                dynamic_cast<const CSetupGeneralConf*>(protocol->getSetupByType(CSetupProtocolConfBase::GeneralConf));
            // A 101 or 104 slave takes its centre's clock synchronisation
            // unless its port refuses time (time-sync-receiving false).
            if (general != nullptr &&
                (general->isTimeSyncEnabled() || (TakesResets(type) && !general->isTimeSyncReceivingDisabled())))
                changes.push_back({MachineAction::Clock, "takes the clock from " + name +
                                                             " (the centre's clock synchronisation)"});
            if (type == CSetupProtocol::WEB_SERVER)
                changes.push_back({MachineAction::Network,
                                   "blocks a web client in the packet filter after failed logins (" + name + ")"});
            // A reset command can lead to two different actions, so it yields two entries, each
            // granted or refused separately.
            if (TakesResets(type) && !AdmitsEveryClient(device, number)) {
                changes.push_back({MachineAction::Reboot,
                                   "restarts the gateway (reset process 1 and 3), reboots or powers off on a reset "
                                   "command from " +
                                       name});
                changes.push_back({MachineAction::Network,
                                   "puts the service address 192.168.250.1 on eth0:2 on a reset command from " + name});
            }
        }
    }
    return changes;
}

std::string MachineChangesText(const std::vector<MachineChange>& changes,
                               const std::optional<Gateway::System::MachineGrants>& grants)
{
    std::string out = "Changes to the machine (machine-actions";
    // Without grants the heading names where they come from, and the lines below carry no verdict.
    out += grants ? " = " + Gateway::System::MachineActionsText(*grants)
                  : std::string(": granted by the option files the gateway starts with, machine.actions");
    out += "):\n";
    if (changes.empty())
        return out + "  none\n";
    for (const MachineChange& change : changes) {
        out += "  ";
        out += Gateway::System::MachineActionName(change.action);
        out += ": " + change.text;
        if (grants)
            out += grants->Has(change.action) ? " - granted" : " - not granted: nothing is done";
        out += "\n";
    }
    return out;
}

} // namespace Gateway::SetupTool
