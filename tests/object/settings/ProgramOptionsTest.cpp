/*
 * Holds a table of each option the program accepts and compares the ProgramOptions groups with it.
 * One test checks which keys belong to which group, another fills a Settings map from an empty
 * command line and checks type, default and help text key by key. The helpers turn both sides into
 * comparable sets or strings. Adding, removing or moving an option therefore means changing the
 * table and the expected counts together. A last test covers small unrelated definitions: the
 * build number, the millisecond part of a duration and the ObjectNotFound exception.
 */
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <boost/any.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>
#include <gtest/gtest.h>

#include "object/FractionalMilliseconds.h"
#include "object/ObjectNotFound.h"
#include "object/settings/BuildNumber.h"
#include "object/settings/ProgramOptions.h"
#include "object/settings/Settings.h"

namespace {

namespace po = boost::program_options;
namespace fs = std::filesystem;
using Gateway::System::ProgramOptions;
using Gateway::System::Settings;

// Names the C++ type a value is stored as: Path is std::filesystem::path, Text is std::string,
// Bool is bool and Unsigned is std::uint32_t. A Switch takes no value. ValueText holds the
// mapping, so a new kind needs a case there.
enum class Type { Switch, Path, Text, Bool, Unsigned };

// One expected option. Durations count as Text, because the map keeps them as written, such as
// "00:00:20", and leaves parsing to the reader.
struct Key {
    const char* name;
    // The letter is matched by KeysOf, which takes a string of such letters to describe a combined
    // group.
    char group;          // g generic, c "Configuration file", h hidden, a the plant's grants, l command line only
    Type type;
    // An empty string and nullptr differ: "" is a default that is present but empty, while nullptr
    // means the key is absent from the map until a source gives it. Bool defaults are written as 1
    // or 0, the form ValueText produces.
    const char* value;   // the default as text; nullptr: no default
    const char* help;
};

// Every key the program accepts, with the defaults users and option files rely on.
const Key kKeys[] = {
    {"help", 'g', Type::Switch, nullptr, "Show help message"},
    {"conf-path", 'g', Type::Path, "/etc/kavex-gw.conf", "Configuration file"},
    {"no-watchdog", 'l', Type::Switch, nullptr, "Disable watchdog"},
    {"conf.xml.path", 'c', Type::Path, "/usr/local/etc/kavex/config.xml", "Path to XML setup file"},
    {"hw-conf", 'c', Type::Path, nullptr, "Hardware configuration file"},
    {"conf.bin.path", 'c', Type::Path, "/usr/local/etc/kavex/gwSetup.bin", "Binary setup file"},
    {"conf.log.path", 'c', Type::Path, "/usr/local/etc/kavex/log-conf.xml", "Logging configuration file"},
    {"path.root", 'h', Type::Path, "/", "Path to virtual system /"},
    {"path.sys.bus.w1", 'h', Type::Path, "/sys/bus/w1/devices", "Path to /sys/bus/w1/devices"},
    {"www.path", 'h', Type::Path, "/var/www", "Path to WWW dir"},
    {"svg.screens.path", 'h', Type::Path, "/var/www/svg/screens", "Path to SVG screens dir"},
    {"db.backup.path", 'h', Type::Path, "/var/local/kavex/object_backup.xml", "Path to object backup XML file"},
    {"db.sync.interval", 'h', Type::Text, "00:00:20", "Database symc interval"},
    {"conf.user.path", 'h', Type::Path, "/etc/kavex-gw.user.conf", "Configuration file provided by user"},
    {"conf.grants.path", 'h', Type::Path, "",
     "File of the plant's machine grants, read after the user option file (empty: none)"},
    {"conf.pair.path", 'h', Type::Path, "",
     "File of the plant's pair of gateways and this box's side in it (empty: the gateway runs alone)"},
    {"journal.enabled", 'h', Type::Bool, "1",
     "Keep the events not yet confirmed by the centres in the event journal of the data directory"},
    {"journal.capacity-events", 'h', Type::Unsigned, "100000",
     "Events the event journal keeps at least before it drops the oldest"},
    {"journal.capacity-mb", 'h', Type::Unsigned, "64", "Disk space of the event journal, in MiB"},
    {"journal.sync-ms", 'h', Type::Unsigned, "500",
     "Longest time an event stays in the event journal unsynced, in milliseconds"},
    {"journal.sync-events", 'h', Type::Unsigned, "1000", "Most events the event journal keeps unsynced"},
    {"machine.actions", 'a', Type::Text, "",
     "Machine actions the plant grants: clock, network, reboot (empty or none: nothing)"},
    {"dsp.timesync.receiving", 'h', Type::Bool, nullptr, "Allow receiving of timesync from DSP"},
    {"test.generator-period-ms", 'h', Type::Unsigned, "0",
     "Period of the event generator in milliseconds (tests only; 0: 2 s)"},
    {"test.port-handler-delay", 'h', Type::Unsigned, "0",
     "Delay of the channels' port opened and closed handlers, in milliseconds (tests only)"},
    {"ssl.server.keys.path", 'h', Type::Path, "/etc/ssl/private", "Path to SSL server key directory"},
    {"ssl.server.cert.path", 'h', Type::Path, "/etc/ssl/certs", "Path to SSL server directory"},
    {"ssl.bin", 'h', Type::Path, "/usr/bin/openssl", "Path to openssl binary"},
    {"log.var.path", 'h', Type::Path, "/var/log", "Path to var log"},
    {"log.kavex.path", 'h', Type::Path, "/var/local/kavex/log", "Path to log kavex"},
    {"sms.local.path", 'h', Type::Path, "/var/local/kavex/sms", "Path to local sms directory"},
    {"var.kavex.path", 'h', Type::Path, "/var/local/kavex", "Path to temporary /var/local/kavex directory"},
    {"sms.temp.path", 'h', Type::Path, "/tmp/sms", "Path to temporary sms directory"},
    {"cmd.path", 'h', Type::Path, "/var/local/kavex", "Path to cmd file directory"},
    {"log.root", 'h', Type::Text, "Gateway", "Root logger name"},
    {"tcp.listen.address", 'h', Type::Text, "", "Local address every TCP server port listens on (empty: each port's own)"},
    {"conf.xml.custom.path", 'h', Type::Path, "/usr/local/etc/kavex/custom.xml", "Path to custom XML setup file"},
    {"timezone.default", 'h', Type::Text, "EET+2EEST+1,M3.5.0/03:00:00,M10.5.0/04:00:00",
     "Default timezone for application"},
    {"www.custom.path", 'h', Type::Path, nullptr, "Path to XML setup file"},
    {"www.port.debug.path", 'h', Type::Path, nullptr, "Path to file where webserver port number will be put"},
    {"thread.count", 'h', Type::Unsigned, "2", "Thread count for io-service thread group"},
    {"feature.list.path", 'h', Type::Path, "/var/local/kavex/enabled_features",
     "ZDT check for available features via this file"},
    {"machine.log-only", 'h', Type::Bool, "0",
     "Log reboot, power-off, interface changes and clock setting instead of doing them"},
    {"watchdog", 'h', Type::Bool, "1", "Is Watchdog enabled"},
    {"watchdog.util", 'h', Type::Bool, "1", "Use external watchdog utility"},
    {"watchdog.interval", 'h', Type::Text, "00:00:45", "System watchdog kick interval"},
    {"watchdog.vpath", 'h', Type::Path, "/tmp/.kavex_watchdog", "Virtual watchdog path"},
    {"watchdog.dev", 'h', Type::Path, "/dev/watchdog", "Watchdog device path"},
    {"protocol.icmp.config-path", 'h', Type::Path, "/etc/pinger/", "Pinger configuration path"},
    {"protocol.icmp.procfs", 'h', Type::Path, "/tmp/pingers", "procfs directory for pingers"},
    {"ordercode.batterypowered.path", 'h', Type::Path, "/var/local/kavex/ordercode/battery_powered",
     "If file exists, device will be in battery powered mode"},
    {"protocol.session.max-length", 'h', Type::Text, "00:30:00", "Maximum session length"},
    {"protocol.session.retry-period", 'h', Type::Text, "00:15:00", "Session retry period"},
    {"protocol.session.keep-alive", 'h', Type::Text, "00:00:30", "Session keep-alive"},
    {"protocol.session.connect-timeout", 'h', Type::Text, "00:05:00", "Connect timeout"},
    {"protocol.session.period", 'h', Type::Text, "24:00:00", "Next retry after successful session"},
    {"protocol.iec101b.tdc-workaround", 'h', Type::Bool, "1", "IEC101-balanced TDC workaround"},
    {"protocol.iec101b.dfc-delay", 'h', Type::Unsigned, "0", "IEC101-balanced DataFlowControl delay"},
    {"protocol.periodical-gi.offset", 'h', Type::Text, "00:05:00", "Maximum session length"},
    {"xml", 'l', Type::Switch, nullptr, "XML enabled"},
    {"new-setup", 'l', Type::Switch, nullptr, "Use new setup"},
};

// Collects the long names only. A set hides duplicates, which is why the test below also compares
// the number of options.
std::set<std::string> Names(const po::options_description& group)
{
    std::set<std::string> names;
    for (const auto& option : group.options())
        names.insert(option->long_name());
    return names;
}

// Returns the table's names for each group letter in the argument: "gc" gives the two generic and
// the four configuration keys, six in all.
std::set<std::string> KeysOf(const std::string& groups)
{
    std::set<std::string> names;
    for (const Key& key : kKeys)
        if (groups.find(key.group) != std::string::npos)
            names.insert(key.name);
    return names;
}

// The stored value as text, checking that it has the table's type.
std::string ValueText(const boost::any& value, Type type)
{
    // The casts demand the exact stored type and throw bad_any_cast otherwise, so a wrong type
    // fails the test even where the text would look the same. There is no default branch, which
    // lets the compiler warn when an enumerator is not handled.
    switch (type) {
    case Type::Path: return boost::any_cast<fs::path>(value).string();
    case Type::Text: return boost::any_cast<std::string>(value);
    case Type::Bool: return boost::any_cast<bool>(value) ? "1" : "0";
    case Type::Unsigned: return std::to_string(boost::any_cast<std::uint32_t>(value));
    case Type::Switch: break;
    }
    return "<switch>";
}

// Checks both the simple groups and the ones built from them. The combined groups decide where a
// key may be used: anything missing from m_optionFile is refused in an option file.
TEST(ProgramOptions, GroupsHoldTheirKeys)
{
    const ProgramOptions table;
    // The total is 2 generic, 4 configuration, 51 hidden, 1 grants and 3 command-line keys. An
    // ASSERT is used because the comparisons below mean little if the table itself is incomplete.
    ASSERT_EQ(std::size(kKeys), 61u);
    EXPECT_EQ(Names(table.m_generic), KeysOf("g"));
    EXPECT_EQ(Names(table.m_configuration), KeysOf("c"));
    EXPECT_EQ(Names(table.m_hidden), KeysOf("h"));
    EXPECT_EQ(Names(table.m_grants), KeysOf("a"));
    EXPECT_EQ(Names(table.m_commandLine), KeysOf("gclha"));
    // Leaves out the letters g and l, so help, conf-path and the three switches cannot be set from
    // a file.
    EXPECT_EQ(Names(table.m_optionFile), KeysOf("cha"));
    EXPECT_EQ(Names(table.m_help), KeysOf("gc"));
    // The sizes catch a key registered twice, which the set comparisons above would miss. The
    // option file group has 4 + 51 + 1 = 56 keys.
    EXPECT_EQ(table.m_hidden.options().size(), 51u);
    EXPECT_EQ(table.m_optionFile.options().size(), 56u);
    EXPECT_EQ(table.m_commandLine.options().size(), 61u);
    EXPECT_EQ(table.m_help.options().size(), 6u);
}

// Walks through the table against one map that holds nothing but defaults, so whatever is found
// there was registered as a default.
TEST(ProgramOptions, EveryKeyHasItsTypeDefaultAndHelpText)
{
    const ProgramOptions table;
    // Only the program name is passed, with a count of 1, so no option is given and storing the
    // result adds the defaults alone.
    const char* argv[] = {"kavex-gw"};
    Settings settings;
    po::store(po::parse_command_line(1, argv, table.m_commandLine), settings);

    for (const Key& key : kKeys) {
        SCOPED_TRACE(key.name);
        // The false turns off matching by prefix, so a key must be registered under its full name.
        // An unknown name throws and ends the test.
        const po::option_description& option = table.m_commandLine.find(key.name, false);
        EXPECT_EQ(option.description(), key.help);
        if (key.type == Type::Switch) {
            // Zero tokens means that the switch takes no value. It must not have a default of
            // false either, or count would be 1 and readers that test for presence would see it as
            // given.
            EXPECT_EQ(option.semantic()->max_tokens(), 0u);
            EXPECT_EQ(settings.count(key.name), 0u);
            continue;
        }
        // Exactly one token: an option with a value may neither collect several words nor work as
        // a bare flag.
        EXPECT_EQ(option.semantic()->max_tokens(), 1u);
        if (key.value == nullptr) {
            EXPECT_EQ(settings.count(key.name), 0u);
            continue;
        }
        // Checked with ASSERT because the lookups below would otherwise work on an empty value,
        // and the cast would throw without a useful message.
        ASSERT_EQ(settings.count(key.name), 1u);
        EXPECT_TRUE(settings[key.name].defaulted());
        // Compares through text so that one column can hold defaults of all types; for example, a
        // stored true becomes "1" and a stored 100000 becomes "100000".
        EXPECT_EQ(ValueText(settings[key.name].value(), key.type), key.value);
    }

    // Readers that ask for an absent key or the wrong type get the bad cast.
    EXPECT_THROW(settings["hw-conf"].as<fs::path>(), boost::bad_any_cast);
    // A path is not converted to a string by the cast, so readers have to ask for fs::path and
    // call string() themselves.
    EXPECT_THROW(settings["conf.bin.path"].as<std::string>(), boost::bad_any_cast);
    EXPECT_EQ(settings["db.sync.interval"].as<std::string>(), "00:00:20");
}

TEST(ProgramOptions, ProgramWideDefinitions)
{
    // The number is written out here, so raising the build number requires changing this line as
    // well.
    EXPECT_EQ(GetBuildNumber(), 19062u);

    using boost::posix_time::time_duration;
    using boost::posix_time::milliseconds;
    using boost::posix_time::seconds;
    // Only the part below one second counts: 1500 ms leaves 500, whole seconds leave 0, and
    // 12:34:56.789 leaves 789 whatever the hours and minutes are.
    const struct {
        time_duration duration;
        std::int64_t ms;
    } cases[] = {
        {milliseconds(1500), 500},
        {seconds(59), 0},
        {time_duration(12, 34, 56) + milliseconds(789), 789},
        {time_duration(0, 0, 0, 999999), 999},  // microseconds round down
    };
    for (const auto& c : cases)
        EXPECT_EQ(FractionalMilliseconds(c.duration), c.ms) << c.ms;

    // Catching by the base class shows that existing handlers for std::runtime_error also receive
    // this exception. If it did not derive from it, the exception would escape and fail the test.
    try {
        throw Gateway::Database::ObjectNotFound("Object not found");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Object not found");
    }
}

} // namespace
