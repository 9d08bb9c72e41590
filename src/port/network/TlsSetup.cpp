/*
 * Converts between the "Tls" child of a port element and a TlsSetup. FromXml fetches single values
 * through Text, which raises a setup error when a required one is missing or empty, then checks
 * versions and rekey interval before handing out the result as read-only. ToXml writes the same
 * children back, with VersionsText producing a form that ParseVersions accepts. The certificate
 * files themselves are not opened here.
 */
#include "port/network/TlsSetup.h"

#include <sstream>

#include "port/setup/PortSetupError.h"

namespace Gateway::Port::Network {

namespace {

std::string Text(const SetupNode& parent, const char* name, bool required)
{
    if (parent.nChildNode(name) == 0) {
        if (required)
            RaiseSetupError(std::string("Missing ") + name + " in Tls");
        return {};
    }
    const char* text = parent.GetChild(name).GetText();
    if ((text == nullptr || *text == '\0') && required)
        RaiseSetupError(std::string("Empty ") + name + " in Tls");
    return text ? text : "";
}

} // namespace

// Splits at blanks, then at commas, so "1.2, 1.3" and "1.2,1.3" both give two versions. The
// outputs are written only on success; a rejected text leaves the caller's values untouched.
bool TlsSetup::ParseVersions(const std::string& text, bool& tls12, bool& tls13)
{
    std::istringstream words(text);
    std::string word;
    bool v12 = false, v13 = false;
    while (std::getline(words, word, ' ')) {
        std::istringstream parts(word);
        std::string part;
        while (std::getline(parts, part, ',')) {
            // Doubled separators, as in "1.2,,1.3", yield empty parts, which are no error.
            if (part.empty())
                continue;
            if (part == "1.2")
                v12 = true;
            else if (part == "1.3")
                v13 = true;
            else
                return false;
        }
    }
    if (!v12 && !v13)
        return false;
    tls12 = v12;
    tls13 = v13;
    return true;
}

std::string TlsSetup::VersionsText() const
{
    if (tls12 && tls13)
        return "1.2 1.3";
    return tls13 ? "1.3" : "1.2";
}

std::shared_ptr<const TlsSetup> TlsSetup::FromXml(const SetupNode& portNode)
{
    if (portNode.nChildNode("Tls") == 0)
        return nullptr;
    const SetupNode node = portNode.GetChild("Tls");
    auto setup = std::make_shared<TlsSetup>();
    setup->ca = Text(node, "Ca", true);
    setup->certificate = Text(node, "Certificate", true);
    setup->key = Text(node, "Key", true);
    setup->crl = Text(node, "Crl", false);
    for (int i = 0; i < node.nChildNode("PeerName"); ++i) {
        const char* name = node.GetChild("PeerName", i).GetText();
        if (name != nullptr && *name != '\0')
            setup->peerNames.emplace_back(name);
    }
    const std::string versions = Text(node, "Versions", false);
    // ParseVersions refuses an empty text, so an absent or empty child skips it and keeps the
    // defaults, both versions on.
    if (!versions.empty() && !ParseVersions(versions, setup->tls12, setup->tls13))
        RaiseSetupError("Invalid TLS versions in Versions: " + versions + " (1.2 and/or 1.3)");
    const std::string rekey = Text(node, "RekeyMinutes", false);
    if (!rekey.empty()) {
        std::size_t used = 0;
        unsigned long minutes = 0;
        try {
            minutes = std::stoul(rekey, &used);
        } catch (const std::exception&) {
            // Text that is no number or overflows ends in the error below, since rekey is not
            // empty here.
            used = 0;
        }
        // "60x" stops after 2 of 3 characters and is refused. std::stoul accepts a minus sign, so
        // "-0" would pass as 0 without the sign check.
        if (used != rekey.size() || rekey[0] == '-' || minutes > 10080)
            RaiseSetupError("Invalid TLS rekey interval in RekeyMinutes: " + rekey + " (0 to 10080 minutes)");
        setup->rekeyMinutes = static_cast<uint32_t>(minutes);
    }
    return setup;
}

void TlsSetup::ToXml(SetupNode& portNode) const
{
    SetupNode node = portNode.AddChild("Tls");
    node.AddChild("Ca").SetText(ca);
    node.AddChild("Certificate").SetText(certificate);
    node.AddChild("Key").SetText(key);
    if (!crl.empty())
        node.AddChild("Crl").SetText(crl);
    for (const std::string& name : peerNames)
        node.AddChild("PeerName").SetText(name);
    node.AddChild("Versions").SetText(VersionsText());
    node.AddChild("RekeyMinutes").SetText(rekeyMinutes);
}

} // namespace Gateway::Port::Network
