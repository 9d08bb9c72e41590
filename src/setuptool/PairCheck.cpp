/*
 * Reports how a plant built for two boxes is paired, and checks that the shared key file can be
 * used. CheckPair writes one line per side, then the witness, the key file, the effect of a
 * missing network grant and the forced addresses, all into one text. Only a key file problem
 * clears the faultless flag; the other remarks are information.
 */
#include "setuptool/PairCheck.h"

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <sstream>

#include "pair/PairAuth.h"
#include "port/network/SecretFile.h"
#include "setuptool/PlantDescription.h"

namespace Gateway::SetupTool {

namespace {

// Side is an index into the settings' per-side arrays: 0 is a, 1 is b.
std::string SideLine(const Gateway::Pair::PairSettings& pair, int side)
{
    std::ostringstream out;
    out << "pair: side " << (side == 0 ? 'a' : 'b') << ": pair link " << pair.link[side];
    // Side b listens, side a connects to it.
    if (side == 1)
        out << " port " << pair.port[1];
    if (!pair.station[side].empty())
        out << ", station network " << pair.station[side];
    out << "\n";
    return out.str();
}

} // namespace

PairCheckResult CheckPair(const BuiltPlant& built)
{
    PairCheckResult result;
    // A plant without a pair gets the result as constructed, with no lines added.
    if (!built.pair)
        return result;
    const Gateway::Pair::PairSettings& pair = *built.pair;
    std::ostringstream out;
    out << "pair: the plant runs on two boxes (build each with --pair-side a or b); the other side is its partner\n"
        << SideLine(pair, 0) << SideLine(pair, 1);
    if (!pair.witness.empty())
        out << "pair: witness " << pair.witness
            << (pair.SilentTakeover() ? "" : " (unused: it needs both sides' station addresses)") << "\n";
    else
        out << "pair: no witness: a standby never takes over a partner it hears on no path\n";

    // The key file as the gateway reads it at its start (run check on the
    // box): a file others may read, or a key too short, stops the pair.
    const std::string what = "pair key file";
    // Stays empty while the key is usable. Both a short key and an exception from the reader fill
    // it, so the one test below covers both.
    std::string fault;
    try {
        const std::string key = Gateway::Port::Network::ReadSecretLine(pair.keyFile, what);
        if (key.size() < Gateway::Pair::kMinKeyLength)
            fault = what + " " + pair.keyFile + ": the key is shorter than " +
                    std::to_string(Gateway::Pair::kMinKeyLength) + " characters";
    } catch (const std::exception& e) {
        fault = e.what();
    }
    if (fault.empty()) {
        // The mode is read separately from the key, so "?" stays if stat fails. The mask 07777
        // keeps the permission and special bits and drops the file type; owner read and write
        // prints as "0600", and four octal digits fit the buffer.
        struct stat st {};
        char mode[8] = "?";
        if (::stat(pair.keyFile.c_str(), &st) == 0)
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        out << "pair: key file " << pair.keyFile << ": present, mode " << mode << "\n";
    } else {
        result.faultless = false;
        out << "not configured: the pair does not start: " << fault << "\n";
    }

    if (!built.machineActions.Has(Gateway::System::MachineAction::Network))
        out << "pair: \"network\" not granted (machine-actions): a side that stops acting after its own link lost "
               "its carrier does not drop what its kernel still queues toward its centres and devices (frames of "
               "before, a request or a command), which go out if the link comes back within about 3 s, after the "
               "other side took over\n";
    // Printed only when both sides have a force address, since both are dereferenced here.
    if (pair.forceAddress[0] && pair.forceAddress[1]) {
        out << "pair: force side a at " << *pair.forceAddress[0] << ", side b at " << *pair.forceAddress[1]
            << (pair.forceCentres.empty() ? " (no centre granted it)" : ", granted to") ;
        for (std::size_t i = 0; i < pair.forceCentres.size(); ++i) {
            const std::string& name = pair.forceCentres[i];
            // A centre with no entry in the port map is still listed, by its name alone.
            const auto port = built.pairCentrePorts.find(name);
            out << (i == 0 ? " " : ", ") << "\"" << name << "\"";
            if (port != built.pairCentrePorts.end())
                out << " (port " << port->second << ")";
        }
        out << "\n";
    }
    result.text = out.str();
    return result;
}

} // namespace Gateway::SetupTool
