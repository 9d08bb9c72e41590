#pragma once
// The run tree of a plant: everything kavex-gw needs beside its setup to run
// it, written by "kavex-setup build PLANT --run-dir DIR". The option file
// names every other file and folder by its absolute path, so
// "kavex-gw -c DIR/kavex-gw.conf" runs the plant from any working directory.
//
//   run folder   kavex-gw.conf, kavex-gw.user.conf, log-conf.xml
//   state folder gwSetup.bin, config.xml, hardware.xml, machine-actions.conf
//                (the plant's grants), pair.conf (the plant's [pair] table
//                and the box's side), the data folder var/
//                with its start counters, root/ (the board's fixed system
//                files), www/, ssl/, tmp/, the watchdog file
//   log folder   the log files
//
// The run folder holds the state and the logs unless they are put elsewhere
// (a package: /etc/kavex-gw, /var/lib/kavex-gw, /var/log/kavex-gw).
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "setuptool/PlantDescription.h"

namespace Gateway::SetupTool {

// A run tree that cannot be written; the text says what and where.
class RunTreeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RunTreeOptions {
    std::string runDir;    // option files and log configuration; empty: the state only
    std::string stateDir;  // empty: runDir
    std::string logDir;    // empty: runDir/var/log
    std::string logConf;   // an existing log configuration to name; empty: write runDir/log-conf.xml
    std::string listen;    // the address TCP servers listen on; empty: every address
    bool logOnly = false;  // machine actions only logged
    // The side of the plant's pair this box is ("a" or "b"); required when
    // the plant has a [pair] table, refused when it has none.
    std::string pairSide;
    // Files are written below this folder while the option file names them
    // without it, as a package is built; only the run folder's files are
    // written then (the state is made where the package runs).
    std::string destDir;
};

// Takes the run tree option at args[i] (--run-dir DIR, --state-dir DIR,
// --log-dir DIR, --log-conf FILE, --listen ADDRESS, --log-only,
// --dest-dir DIR, --pair-side a|b) with its value, moving i onto the value; false when
// args[i] is none of them or its value is missing.
bool ParseRunTreeOption(const std::vector<std::string>& args, std::size_t& i, RunTreeOptions& options);

// The folders of a run tree, absolute and normalised.
struct RunTreeLayout {
    std::string runDir, stateDir, logDir, logConf, listen;
    bool logOnly = false;
    std::string pairSide;  // empty: no pair
};

// The folders the options give, made absolute against the working
// directory. Throws RunTreeError for a path or address an option file
// cannot carry (a line break, a listen address that is no IPv4 address).
RunTreeLayout ResolveRunTree(const RunTreeOptions& options);

// The option file of a run tree; journal: the plant's event journal lines
// (BuiltPlant::journal).
std::string RunTreeOptionFile(const RunTreeLayout& layout, const std::map<std::string, std::string>& journal = {});
// The grants file of the state folder: the plant's machine-actions as the
// option machine.actions, the one key the gateway reads from it.
std::string RunTreeGrantsFile(const Gateway::System::MachineGrants& grants);
// The log configuration written when none is named: warnings and errors on
// standard error, everything from INFO up in logDir/kavex-gw.log and every
// event in logDir/events.csv, each rolling over at 2 MB.
std::string RunTreeLogConfiguration(const std::string& logDir);
// The hardware description of a PC board whose serial lines (by number) are
// the devices given; the board's other ports are virtual.
std::string RunTreeHardware(const std::map<uint32_t, std::string>& serialDevices);

// Writes the run tree of a built plant. Every file is written to a temporary
// name and renamed when complete, so a reader sees the old file or the new
// one; the data folder, the counters, the user option file and a log
// configuration already there are kept. Throws RunTreeError, or
// DescriptionError for a serial line without its device.
void WriteRunTree(const BuiltPlant& plant, const RunTreeOptions& options);

// The faults of a plant that a run tree (and so the service, which builds
// one) cannot take: a serial line whose port names no device. `check` of a
// plant description reports them too, so check and the service agree.
std::vector<std::string> SerialLineFaults(const BuiltPlant& plant);

} // namespace Gateway::SetupTool
