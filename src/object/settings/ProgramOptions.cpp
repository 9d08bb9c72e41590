#include "object/settings/ProgramOptions.h"

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/local_time/posix_time_zone.hpp>
#include <boost/io/quoted.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/value_semantic.hpp>

namespace Gateway::System {

namespace po = boost::program_options;
namespace fs = std::filesystem;

namespace {

// A path value is taken as written, blanks included. A value in double
// quotes is read as option files have always written it: the quotes
// removed, "&" escaping a quote or itself ("R&&D" is "R&D"), nothing after
// the closing quote.
class PathValue : public po::typed_value<fs::path> {
public:
    PathValue() : po::typed_value<fs::path>(nullptr) {}

    void xparse(boost::any& store, const std::vector<std::string>& tokens) const override
    {
        po::validators::check_first_occurrence(store);
        const std::string& token = po::validators::get_single_string(tokens);
        if (!token.empty() && token.front() != '"') {
            store = fs::path(token);
            return;
        }
        std::istringstream in(token);
        std::string text;
        if (!(in >> boost::io::quoted(text, '&')) || in.peek() != std::char_traits<char>::eof())
            throw po::invalid_option_value(token);
        store = fs::path(text);
    }
};

// An unsigned value is a plain decimal number within the option's range.
// The library's own conversion reads "-1" as 4294967295 and takes "+5" and
// values no setting can use (a thread count of 0 or of four billion); such
// values stop start-up with an error that names the range instead.
class UnsignedValue : public po::typed_value<std::uint32_t> {
public:
    UnsignedValue(std::uint32_t minimum, std::uint32_t maximum)
        : po::typed_value<std::uint32_t>(nullptr), m_minimum(minimum), m_maximum(maximum)
    {
    }

    void xparse(boost::any& store, const std::vector<std::string>& tokens) const override
    {
        po::validators::check_first_occurrence(store);
        const std::string& token = po::validators::get_single_string(tokens);
        std::uint64_t value = 0;
        bool valid = !token.empty() && token.size() <= 10;
        for (const char c : token) {
            if (c < '0' || c > '9') {
                valid = false;
                break;
            }
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (!valid || value < m_minimum || value > m_maximum) {
            po::invalid_option_value error(token);
            error.m_error_template = "the argument ('%value%') for option '%canonical_option%' is invalid: "
                                     "expected a whole number from " + std::to_string(m_minimum) + " to "
                                     + std::to_string(m_maximum);
            throw error;
        }
        store = static_cast<std::uint32_t>(value);
    }

private:
    std::uint32_t m_minimum;
    std::uint32_t m_maximum;
};

// A time zone is a POSIX TZ text the gateway can read ("UTC0",
// "EET-2EEST,M3.5.0/3,M10.5.0/4"); one it cannot stops start-up with an error
// that names the option, as any other bad value does.
class TimeZoneValue : public po::typed_value<std::string> {
public:
    TimeZoneValue() : po::typed_value<std::string>(nullptr) {}

    void xparse(boost::any& store, const std::vector<std::string>& tokens) const override
    {
        po::validators::check_first_occurrence(store);
        const std::string& token = po::validators::get_single_string(tokens);
        try {
            boost::local_time::posix_time_zone zone(token);
        } catch (const std::exception&) {
            po::invalid_option_value error(token);
            error.m_error_template = "the argument ('%value%') for option '%canonical_option%' is invalid: "
                                     "expected a POSIX time zone such as UTC0 or EET-2EEST,M3.5.0/3,M10.5.0/4";
            throw error;
        }
        store = token;
    }
};

po::typed_value<fs::path>* PathOption() { return new PathValue(); }

// A path option with a default; the help shows the default without the quotes
// that the path's own text form would add.
po::typed_value<fs::path>* PathOption(const char* defaultPath)
{
    return PathOption()->default_value(fs::path(defaultPath), defaultPath);
}

po::typed_value<std::string>* TextOption(const char* defaultText)
{
    return po::value<std::string>()->default_value(defaultText);
}

po::typed_value<std::uint32_t>* UnsignedOption(std::uint32_t defaultValue, std::uint32_t minimum,
                                              std::uint32_t maximum)
{
    return (new UnsignedValue(minimum, maximum))->default_value(defaultValue);
}

// The pool needs one thread; more than this many only cost memory on a board
// with one or two cores.
constexpr std::uint32_t MaxThreadCount = 64;
// The pause of the data flow control of the balanced IEC 60870-5-101 link,
// in milliseconds (0: the polling timeout); more than an hour stalls a link.
constexpr std::uint32_t MaxDfcDelayMs = 3600000;

} // namespace

ProgramOptions::ProgramOptions()
    : m_generic()
    , m_configuration("Configuration file")
    , m_hidden("Hidden options")
    , m_commandLine()
    , m_grants()
    , m_optionFile()
    , m_help("Allowed options")
{
    m_generic.add_options()
        ("help", "Show help message")
        ("conf-path,c", PathOption("/etc/kavex-gw.conf"), "Configuration file");

    po::options_description commandLineSwitches;
    commandLineSwitches.add_options()
        ("no-watchdog", "Disable watchdog");

    m_configuration.add_options()
        ("conf.xml.path", PathOption("/usr/local/etc/kavex/config.xml"), "Path to XML setup file")
        ("hw-conf", PathOption(), "Hardware configuration file")
        ("conf.bin.path", PathOption("/usr/local/etc/kavex/gwSetup.bin"), "Binary setup file")
        ("conf.log.path", PathOption("/usr/local/etc/kavex/log-conf.xml"), "Logging configuration file");

    m_hidden.add_options()
        ("path.root", PathOption("/"), "Path to virtual system /")
        ("path.sys.bus.w1", PathOption("/sys/bus/w1/devices"), "Path to /sys/bus/w1/devices")
        ("www.path", PathOption("/var/www"), "Path to WWW dir")
        ("svg.screens.path", PathOption("/var/www/svg/screens"), "Path to SVG screens dir")
        ("db.backup.path", PathOption("/var/local/kavex/object_backup.xml"), "Path to object backup XML file")
        ("db.sync.interval", TextOption("00:00:20"), "Database symc interval")
        ("conf.user.path", PathOption("/etc/kavex-gw.user.conf"), "Configuration file provided by user")
        ("conf.grants.path", PathOption(""),
         "File of the plant's machine grants, read after the user option file (empty: none)")
        ("conf.pair.path", PathOption(""),
         "File of the plant's pair of gateways and this box's side in it (empty: the gateway runs alone)")
        ("dsp.timesync.receiving", po::value<bool>(), "Allow receiving of timesync from DSP")
        // A test seam (tests/app): the channels' handlers of a port's opened
        // and closed notifications run this many milliseconds late.
        // A test seam (tests/app): the event generator's period in
        // milliseconds instead of its 2 s (0: the 2 s).
        ("test.generator-period-ms", UnsignedOption(0, 0, 60000),
         "Period of the event generator in milliseconds (tests only; 0: 2 s)")
        ("test.port-handler-delay", UnsignedOption(0, 0, MaxDfcDelayMs),
         "Delay of the channels' port opened and closed handlers, in milliseconds (tests only)")
        ("ssl.server.keys.path", PathOption("/etc/ssl/private"), "Path to SSL server key directory")
        ("ssl.server.cert.path", PathOption("/etc/ssl/certs"), "Path to SSL server directory")
        ("ssl.bin", PathOption("/usr/bin/openssl"), "Path to openssl binary")
        ("log.var.path", PathOption("/var/log"), "Path to var log")
        ("log.kavex.path", PathOption("/var/local/kavex/log"), "Path to log kavex")
        ("sms.local.path", PathOption("/var/local/kavex/sms"), "Path to local sms directory")
        ("var.kavex.path", PathOption("/var/local/kavex"), "Path to temporary /var/local/kavex directory")
        ("sms.temp.path", PathOption("/tmp/sms"), "Path to temporary sms directory")
        ("journal.enabled", po::value<bool>()->default_value(true),
         "Keep the events not yet confirmed by the centres in the event journal of the data directory")
        ("journal.capacity-events", UnsignedOption(100000, 1000, 100000000),
         "Events the event journal keeps at least before it drops the oldest")
        ("journal.capacity-mb", UnsignedOption(64, 1, 65536), "Disk space of the event journal, in MiB")
        ("journal.sync-ms", UnsignedOption(500, 0, 3600000),
         "Longest time an event stays in the event journal unsynced, in milliseconds")
        ("journal.sync-events", UnsignedOption(1000, 1, 100000000),
         "Most events the event journal keeps unsynced")
        ("cmd.path", PathOption("/var/local/kavex"), "Path to cmd file directory")
        ("log.root", TextOption("Gateway"), "Root logger name")
        ("tcp.listen.address", TextOption(""), "Local address every TCP server port listens on (empty: each port's own)")
        ("conf.xml.custom.path", PathOption("/usr/local/etc/kavex/custom.xml"), "Path to custom XML setup file")
        ("timezone.default", (new TimeZoneValue())->default_value("EET+2EEST+1,M3.5.0/03:00:00,M10.5.0/04:00:00"),
         "Default timezone for application")
        ("www.custom.path", PathOption(), "Path to XML setup file")
        ("www.port.debug.path", PathOption(), "Path to file where webserver port number will be put")
        ("thread.count", UnsignedOption(2, 1, MaxThreadCount), "Thread count for io-service thread group")
        ("feature.list.path", PathOption("/var/local/kavex/enabled_features"),
         "ZDT check for available features via this file")
        ("machine.log-only", po::value<bool>()->default_value(false),
         "Log reboot, power-off, interface changes and clock setting instead of doing them")
        ("watchdog", po::value<bool>()->default_value(true), "Is Watchdog enabled")
        ("watchdog.util", po::value<bool>()->default_value(true), "Use external watchdog utility")
        ("watchdog.interval", TextOption("00:00:45"), "System watchdog kick interval")
        ("watchdog.vpath", PathOption("/tmp/.kavex_watchdog"), "Virtual watchdog path")
        ("watchdog.dev", PathOption("/dev/watchdog"), "Watchdog device path")
        ("protocol.icmp.config-path", PathOption("/etc/pinger/"), "Pinger configuration path")
        ("protocol.icmp.procfs", PathOption("/tmp/pingers"), "procfs directory for pingers")
        ("ordercode.batterypowered.path", PathOption("/var/local/kavex/ordercode/battery_powered"),
         "If file exists, device will be in battery powered mode")
        ("protocol.session.max-length", TextOption("00:30:00"), "Maximum session length")
        ("protocol.session.retry-period", TextOption("00:15:00"), "Session retry period")
        ("protocol.session.keep-alive", TextOption("00:00:30"), "Session keep-alive")
        ("protocol.session.connect-timeout", TextOption("00:05:00"), "Connect timeout")
        ("protocol.session.period", TextOption("24:00:00"), "Next retry after successful session")
        ("protocol.iec101b.tdc-workaround", po::value<bool>()->default_value(true), "IEC101-balanced TDC workaround")
        ("protocol.iec101b.dfc-delay", UnsignedOption(0, 0, MaxDfcDelayMs),
         "IEC101-balanced DataFlowControl delay")
        ("protocol.periodical-gi.offset", TextOption("00:05:00"), "Maximum session length");

    m_grants.add_options()
        ("machine.actions", TextOption(""),
         "Machine actions the plant grants: clock, network, reboot (empty or none: nothing)");

    m_commandLine.add(m_generic).add(m_configuration).add(m_hidden).add(m_grants).add(commandLineSwitches);
    m_commandLine.add_options()
        ("xml", "XML enabled")
        ("new-setup", "Use new setup");

    m_optionFile.add(m_configuration).add(m_hidden).add(m_grants);

    m_help.add(m_generic).add(m_configuration);
}

} // namespace Gateway::System
