/*
 * Writes what the gateway needs to run a built plant: a state folder with setup, hardware
 * description and data, and a run folder with option file and log configuration.
 * ParseRunTreeOption fills RunTreeOptions from the command line, ResolveRunTree turns them into
 * checked absolute paths, and the text functions build file contents without touching the disk.
 * WriteRunTree ties these together and checks plant and options before it makes the first folder.
 * Setup files and the option file are replaced by each build, while counters, the user option file
 * and the default log configuration are kept once they exist.
 */
#include "setuptool/RunTree.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "setup/reader/ReplacingFileWriter.h"
#include "setuptool/PageFiles.h"
#include "setuptool/XmlSetupWriter.h"

namespace Gateway::SetupTool {

namespace fs = std::filesystem;

namespace {

// Makes path absolute against the current folder and resolves "." and ".." in the text alone, so
// links are not followed and the path need not exist. Trailing slashes go because callers append
// "/name": from /srv, gw/./run/ becomes /srv/gw/run. The root "/" stays as it is.
std::string Absolute(const std::string& path)
{
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error)
        throw RunTreeError(path + ": " + error.message());
    std::string text = absolute.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// A path goes into an option file line and an XML attribute as it stands:
// a control character would end the line or the value early.
void CheckPath(const std::string& path, const char* what)
{
    // The cast keeps bytes of 0x80 and above, as in UTF-8 names, from turning negative and so
    // counting as below 0x20 where char is signed.
    if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        throw RunTreeError(std::string(what) + ": a path with a control character cannot go into the option file");
}

// A folder that already exists is no error, as create_directories sets the error code only on
// failure. Builds can therefore be repeated over the same tree.
void MakeFolder(const std::string& path)
{
    std::error_code error;
    fs::create_directories(path, error);
    if (error)
        throw RunTreeError(path + ": cannot make the folder: " + error.message());
}

// Makes the parent folder, then replaces the file. The conditions run left to right, so commit is
// reached only after fwrite took every byte; a short write throws without it. Empty data passes,
// since 0 bytes written equals its size.
void WriteFile(const std::string& path, const std::string& data)
{
    MakeFolder(fs::path(path).parent_path().string());
    ReplacingFileWriter writer(path);
    if (writer.file() == nullptr || std::fwrite(data.data(), 1, data.size(), writer.file()) != data.size() ||
        !writer.commit())
        throw RunTreeError(path + ": cannot write the file");
}

// For files that belong to the operator or the running gateway once they exist. A failed lookup
// counts as missing, and WriteFile is then tried.
void WriteFileIfMissing(const std::string& path, const std::string& data)
{
    std::error_code error;
    if (!fs::exists(path, error))
        WriteFile(path, data);
}

// The folders of the state folder the gateway writes into or looks up its
// fixed system files in.
const char* const kStateFolders[] = {"root/etc", "root/usr/local/etc/kavex", "root/sys/bus/w1/devices", "var/errors",
                                     "var/stats", "var/sms", "log", "tmp", "www/svg/screens", "ssl/private",
                                     "ssl/certs", "pinger"};

} // namespace

// Tries args[i] as one run tree option; i must be a valid index. For an option with a value, i is
// left on that value, so a loop that steps i afterwards goes on with the next argument. False
// means nothing was taken: the option is unknown, or its value is absent or empty. A repeated
// option overwrites the earlier value.
bool ParseRunTreeOption(const std::vector<std::string>& args, std::size_t& i, RunTreeOptions& options)
{
    if (args[i] == "--log-only") {
        options.logOnly = true;
        return true;
    }
    // Pairs each option with the member it sets, so parsing another option with a value takes only
    // one more entry here.
    const std::pair<const char*, std::string RunTreeOptions::*> valued[] = {
        {"--run-dir", &RunTreeOptions::runDir},   {"--state-dir", &RunTreeOptions::stateDir},
        {"--log-dir", &RunTreeOptions::logDir},   {"--log-conf", &RunTreeOptions::logConf},
        {"--listen", &RunTreeOptions::listen},    {"--dest-dir", &RunTreeOptions::destDir},
        {"--pair-side", &RunTreeOptions::pairSide}};
    for (const auto& [name, member] : valued)
        if (args[i] == name && i + 1 < args.size() && !args[i + 1].empty()) {
            options.*member = args[++i];
            return true;
        }
    return false;
}

// Fills in defaults and checks the values without touching a file. With --run-dir /srv/gw alone,
// the state folder is /srv/gw too, logs go to /srv/gw/var/log and the log configuration is
// /srv/gw/log-conf.xml. With --state-dir alone, runDir and logConf stay empty, and the empty
// runDir tells WriteRunTree that there is no run folder to write.
RunTreeLayout ResolveRunTree(const RunTreeOptions& options)
{
    RunTreeLayout layout;
    if (options.runDir.empty() && options.stateDir.empty())
        throw RunTreeError("a run tree needs its run folder or its state folder");
    layout.runDir = options.runDir.empty() ? std::string() : Absolute(options.runDir);
    layout.stateDir = Absolute(options.stateDir.empty() ? options.runDir : options.stateDir);
    // The default builds on layout.stateDir, which therefore has to be resolved first.
    layout.logDir = options.logDir.empty() ? layout.stateDir + "/var/log" : Absolute(options.logDir);
    if (!layout.runDir.empty())
        layout.logConf = options.logConf.empty() ? layout.runDir + "/log-conf.xml" : Absolute(options.logConf);
    // The paths are checked after Absolute, so a control character that came in with the current
    // folder is caught too. An empty path passes, so an unused run folder needs no special case.
    for (const auto& [path, what] : {std::pair{layout.runDir, "--run-dir"}, {layout.stateDir, "--state-dir"},
                                     {layout.logDir, "--log-dir"}, {layout.logConf, "--log-conf"}})
        CheckPath(path, what);
    if (!options.listen.empty()) {
        in_addr address{};
        // inet_pton returns 1 only for a full dotted address, so host names and IPv6 addresses are
        // refused. Text that passes also fits on one option file line.
        if (inet_pton(AF_INET, options.listen.c_str(), &address) != 1)
            throw RunTreeError("--listen: \"" + options.listen + "\" is no IPv4 address (e.g. 127.0.0.1)");
    }
    layout.listen = options.listen;
    layout.logOnly = options.logOnly;
    if (!options.pairSide.empty() && options.pairSide != "a" && options.pairSide != "b")
        throw RunTreeError("--pair-side: \"" + options.pairSide + "\" is no side of a pair (a or b)");
    layout.pairSide = options.pairSide;
    return layout;
}

// Gives the text of kavex-gw.conf. Its paths come from the layout and carry no --dest-dir prefix,
// so they hold where the files finally lie. The names below the state folder must match those
// WriteRunTree writes, such as gwSetup.bin, hardware.xml and machine-actions.conf. Expects a
// layout with a run folder, since the user option file is named below it.
std::string RunTreeOptionFile(const RunTreeLayout& l, const std::map<std::string, std::string>& journal)
{
    const std::string& s = l.stateDir;
    std::string out =
        "# Option file of kavex-gw, written by kavex-setup build --run-dir with the\n"
        "# plant's setup; build again rather than edit it. Options of your own go into\n"
        "# the user option file named below.\n"
        "\n"
        "# Setup, hardware description, user option file and log configuration\n"
        "conf.xml.path = " + s + "/config.xml\n"
        "hw-conf = " + s + "/hardware.xml\n"
        "conf.bin.path = " + s + "/gwSetup.bin\n"
        "conf.log.path = " + l.logConf + "\n"
        "conf.xml.custom.path = " + s + "/custom.xml\n"
        "conf.user.path = " + l.runDir + "/kavex-gw.user.conf\n"
        "# The machine actions the plant grants (written by each build into the\n"
        "# state folder; machine.actions in this or the user option file wins).\n"
        "conf.grants.path = " + s + "/machine-actions.conf\n" +
        (l.pairSide.empty() ? std::string()
                            : "# The plant's pair and the side this box is (--pair-side " + l.pairSide + ").\n"
                              "conf.pair.path = " + s + "/pair.conf\n") +
        "\n"
        "# The board's fixed system files (\"/etc/TZ\", the product files ...) are\n"
        "# looked up below this folder instead of \"/\".\n"
        "path.root = " + s + "/root\n"
        "path.sys.bus.w1 = " + s + "/root/sys/bus/w1/devices\n"
        "\n"
        "# Data folder: markers, start counters, command files, object backup\n"
        "var.kavex.path = " + s + "/var\n"
        "cmd.path = " + s + "/var\n"
        "db.backup.path = " + s + "/var/object_backup.xml\n"
        "feature.list.path = " + s + "/var/enabled_features\n"
        "ordercode.batterypowered.path = " + s + "/var/ordercode/battery_powered\n"
        "sms.local.path = " + s + "/var/sms\n"
        "sms.temp.path = " + s + "/tmp/sms\n"
        "\n"
        "# Logs\n"
        "log.kavex.path = " + l.logDir + "\n"
        "log.var.path = " + s + "/log\n"
        "\n"
        "# Web interface\n"
        "www.path = " + s + "/www\n"
        "svg.screens.path = " + s + "/www/svg/screens\n"
        "www.custom.path = " + s + "/www/custom.xml\n"
        "www.port.debug.path = " + s + "/var/www-port\n"
        "ssl.server.keys.path = " + s + "/ssl/private\n"
        "ssl.server.cert.path = " + s + "/ssl/certs\n"
        "\n"
        "# A plain file stands in for the board's watchdog device; under systemd the\n"
        "# service manager's watchdog watches the main tick.\n"
        "watchdog.dev = " + s + "/watchdog\n"
        "watchdog.vpath = " + s + "/tmp/kavex_watchdog\n"
        "\n"
        "protocol.icmp.config-path = " + s + "/pinger/\n"
        "protocol.icmp.procfs = " + s + "/tmp/pingers\n";
    // The map hands out its keys in sorted order, so the same table gives the same text in each
    // build.
    if (!journal.empty()) {
        out += "\n# The event journal: the plant's [journal] table.\n";
        for (const auto& [key, value] : journal)
            out += key + " = " + value + "\n";
    }
    // Without --listen the key is left out altogether rather than written with an empty value.
    if (!l.listen.empty())
        out += "\n# TCP servers listen on this address only.\ntcp.listen.address = " + l.listen + "\n";
    if (l.logOnly)
        out += "\n# Machine-changing actions (reboot, power-off, interface and route changes,\n"
               "# setting the clock) are only logged.\nmachine.log-only = 1\n";
    return out;
}

// This text goes into the state folder, so a build with --state-dir alone renews the grants too.
// RunTreeOptionFile points to the file through conf.grants.path.
std::string RunTreeGrantsFile(const Gateway::System::MachineGrants& grants)
{
    return "# The machine actions the plant grants kavex-gw ([general] machine-actions),\n"
           "# written by kavex-setup build with the setup: clock, network, reboot or none.\n"
           "machine.actions = " + Gateway::System::MachineActionsText(grants) + "\n";
}

// logDir is escaped once for both File attributes, since a folder name may hold an ampersand or a
// quote.
std::string RunTreeLogConfiguration(const std::string& logDir)
{
    const std::string dir = XmlEscaped(logDir);
    // name, file and pattern go into the XML as they stand, so they must hold no character that
    // needs escaping. With the current file and two backups of 2 MB, each log takes about 6 MB.
    auto rolling = [&](const char* name, const char* file, const char* pattern) {
        return std::string("  <appender name=\"") + name +
               "\" class=\"org.apache.log4j.RollingFileAppender\">\n"
               "    <param name=\"File\" value=\"" + dir + "/" + file + "\"/>\n"
               "    <param name=\"Append\" value=\"true\"/>\n"
               "    <param name=\"MaxFileSize\" value=\"2MB\"/>\n"
               "    <param name=\"MaxBackupIndex\" value=\"2\"/>\n"
               "    <layout class=\"org.apache.log4j.PatternLayout\">\n"
               "      <param name=\"ConversionPattern\" value=\"" + pattern + "\"/>\n"
               "    </layout>\n"
               "  </appender>\n";
    };
    // The root logger passes INFO and up to both its appenders, and the console's own Threshold
    // cuts that down to WARN. additivity="false" keeps events_csv lines away from the root's
    // appenders, so they land in events.csv alone.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
           "<!-- Logging of kavex-gw, written by kavex-setup into a run folder that had\n"
           "     none (yours to change: a new build keeps it). The console\n"
           "     shows warnings and errors only; everything from INFO up goes to\n"
           "     kavex-gw.log and every database event to events.csv in the log folder.\n"
           "     Each file rolls over at 2 MB and keeps the two before it (.1, .2).\n"
           "     The gateway re-reads this file every 30 seconds. -->\n"
           "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
           "  <appender name=\"console\" class=\"org.apache.log4j.ConsoleAppender\">\n"
           "    <param name=\"Threshold\" value=\"WARN\"/>\n"
           "    <layout class=\"org.apache.log4j.PatternLayout\">\n"
           "      <param name=\"ConversionPattern\" value=\"%d{yyyy-MM-dd HH:mm:ss.SSS} %-5p %c - %m%n\"/>\n"
           "    </layout>\n"
           "  </appender>\n" +
           rolling("file", "kavex-gw.log", "%d{yyyy-MM-dd HH:mm:ss.SSS} %-5p %c - %m%n") +
           rolling("events", "events.csv", "%m%n") +
           "  <logger name=\"events_csv\" additivity=\"false\">\n"
           "    <level value=\"info\"/>\n"
           "    <appender-ref ref=\"events\"/>\n"
           "  </logger>\n"
           "  <root>\n"
           "    <priority value=\"info\"/>\n"
           "    <appender-ref ref=\"console\"/>\n"
           "    <appender-ref ref=\"file\"/>\n"
           "  </root>\n"
           "</log4j:configuration>\n";
}

std::string RunTreeHardware(const std::map<uint32_t, std::string>& serialDevices)
{
    // Ports 1 to 4 are the board's own, 14 the time-module link and 15 its USB
    // serial line; a plant's line beyond them gets a port of its own.
    uint32_t count = 4;
    std::vector<uint32_t> ports = {1, 2, 3, 4, 14, 15};
    for (const auto& [line, device] : serialDevices) {
        // A line that is one of the fixed ports is not added again, or its index would appear
        // twice in the file.
        if (std::find(ports.begin(), ports.end(), line) == ports.end())
            ports.push_back(line);
        if (line < 14)
            count = std::max(count, line);
    }
    // Added lines stand behind 15 until now; sorting puts 7 between 4 and 14.
    std::sort(ports.begin(), ports.end());
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!-- Hardware description of a PC board, written by kavex-setup with the setup:\n"
        "     each serial line of the plant is the device its port names, every other\n"
        "     port is virtual. A PC has no I/O co-processor and no RTC/GPS time module,\n"
        "     so the system channel to them is off. -->\n"
        "<Hardware device=\"PC\">\n"
        "  <Ports defaultcount=\"" + std::to_string(count) + "\">\n";
    for (const uint32_t port : ports) {
        const auto device = serialDevices.find(port);
        xml += "    <Port index=\"" + std::to_string(port) + "\" " +
               (device == serialDevices.end()
                    ? std::string("type=\"VirtualPort\"")
                    : "type=\"SerialPort\" name=\"" + XmlEscaped(device->second) +
                          "\" portfinder=\"FixedSerialPortFinder\"") +
               " timeSyncCorrectionMs=\"0\"/>\n";
    }
    return xml + "  </Ports>\n  <Channels enableSystemChannel=\"0\"/>\n</Hardware>\n";
}

// Collects every serial line without a device instead of stopping at the first, so the user sees
// them all in one error. An empty result means that each line has its device.
std::vector<std::string> SerialLineFaults(const BuiltPlant& plant)
{
    std::vector<std::string> missing;
    for (const auto& [line, serial] : plant.serialLines)
        if (serial.device.empty())
            missing.push_back(serial.where + ": device: port \"" + serial.port + "\" opens serial line " +
                              std::to_string(line) + ": expected its device, e.g. device = \"/dev/ttyUSB0\"");
    return missing;
}

// Writes the state folder unless --dest-dir is given, then the run folder if there is one. An
// exception partway leaves the files written so far in place.
void WriteRunTree(const BuiltPlant& plant, const RunTreeOptions& options)
{
    const std::vector<std::string> missing = SerialLineFaults(plant);
    // Without this check RunTreeHardware would describe a SerialPort with an empty name.
    if (!missing.empty())
        throw DescriptionError(missing);
    std::map<uint32_t, std::string> devices;
    for (const auto& [line, serial] : plant.serialLines)
        devices[line] = serial.device;

    const RunTreeLayout layout = ResolveRunTree(options);
    // The side and the [pair] table have to come together: pair.conf is written only for a plant
    // with a pair, while RunTreeOptionFile names that file whenever a side is set.
    if (plant.pair && layout.pairSide.empty())
        throw RunTreeError("the plant runs on a pair ([pair]): --pair-side a or b names the box this run tree is for");
    if (!plant.pair && !layout.pairSide.empty())
        throw RunTreeError("--pair-side: the plant has no [pair] table");
    const std::string dest = options.destDir.empty() ? std::string() : Absolute(options.destDir);
    if (!dest.empty() && layout.runDir.empty())
        throw RunTreeError("--dest-dir writes the run folder's files: it needs --run-dir");

    // With --dest-dir only the run folder's files are written; the state folder, its data and the
    // log folder are left untouched.
    if (dest.empty()) {
        const std::string& s = layout.stateDir;
        for (const char* folder : kStateFolders)
            MakeFolder(s + "/" + folder);
        // The log folder is not among kStateFolders, as --log-dir may put it anywhere.
        MakeFolder(layout.logDir);
        // The setup first: the gateway reads the setup files together, and
        // the hardware description names the serial lines this setup uses.
        WriteFile(s + "/gwSetup.bin", std::string(plant.setup.begin(), plant.setup.end()));
        WriteFile(s + "/config.xml", plant.xml);
        WriteFile(s + "/hardware.xml", RunTreeHardware(devices));
        WriteFile(s + "/machine-actions.conf", RunTreeGrantsFile(plant.machineActions));
        if (plant.pair) {
            // A copy, since plant is const and the side is set per box. ResolveRunTree lets only
            // a, b or an empty side through, and an empty one was refused above for a pair, so
            // whatever is not b is a.
            Gateway::Pair::PairSettings pair = *plant.pair;
            pair.side = layout.pairSide == "b" ? Gateway::Pair::Side::B : Gateway::Pair::Side::A;
            WriteFile(s + "/pair.conf", pair.FileText());
        } else {
            // A plant that ran on a pair before: its pair file goes.
            std::error_code ignored;
            fs::remove(s + "/pair.conf", ignored);
        }
        // The empty file is what watchdog.dev in the option file names; one that exists is not
        // replaced.
        WriteFileIfMissing(s + "/watchdog", "");
        // The operator's page, as this kavex-setup was built with it (the
        // web server's www.path); written anew, so a newer one arrives.
        for (const EmbeddedFile& page : PageFiles())
            WriteFile(s + "/www/" + page.name, page.bytes);
        // The counters live on with the data; a device is delivered with them.
        for (const char* counter : {"app_start_count", "app_start_count_total", "boot_count"})
            WriteFileIfMissing(s + "/var/stats/" + counter, "0\n");
    }
    if (!layout.runDir.empty()) {
        // dest goes in front of the absolute run folder: /tmp/pkg and /srv/gw give
        // /tmp/pkg/srv/gw, while the texts inside the files still say /srv/gw. Without --dest-dir
        // dest is empty and the run folder itself is written.
        const std::string run = dest + layout.runDir;
        WriteFile(run + "/kavex-gw.conf", RunTreeOptionFile(layout, plant.journal));
        WriteFileIfMissing(run + "/kavex-gw.user.conf",
                           "# User option file of kavex-gw: keys here apply where the command line and\n"
                           "# kavex-gw.conf give none, for example:\n"
                           "# thread.count = 4\n");
        // A configuration named with --log-conf is the user's own: the option file points to it,
        // and it is not created here.
        if (options.logConf.empty())
            WriteFileIfMissing(run + "/log-conf.xml", RunTreeLogConfiguration(layout.logDir));
    }
}

} // namespace Gateway::SetupTool
