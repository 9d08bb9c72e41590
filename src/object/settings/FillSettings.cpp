#include "object/settings/FillSettings.h"

#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>

#include "object/settings/ProgramOptions.h"
#include "object/settings/QuotedPath.h"
#include "object/settings/Settings.h"

namespace Gateway::System {

namespace po = boost::program_options;
namespace fs = std::filesystem;

namespace {

// Reads one option file into the settings. A file that cannot be opened is
// reported on out and skipped; a file that does not parse throws.
// The library builds an error's text by replacing "%name%" placeholders
// with the offending key or value until none is left: a key such as
// "%option%" would make that loop for ever. Each '%' of what came from the
// input is shown as '?' instead.
struct Substitutions : po::error_with_option_name {
    static void Defuse(po::error_with_option_name& e)
    {
        for (auto& entry : e.*(&Substitutions::m_substitutions))
            for (char& c : entry.second)
                if (c == '%')
                    c = '?';
    }
};

void StoreOptionFile(const fs::path& path, const char* cannotOpen,
                     const po::options_description& group, std::ostream& out, Settings& settings)
{
    // A directory opens like a file but reads as nothing: every option of it
    // would be lost without a word.
    if (fs::is_directory(path))
        throw OptionFileError("option file is a directory: " + QuotedPath(path));
    std::ifstream file(path.string());
    if (!file) {
        out << cannotOpen << QuotedPath(path) << "\n";
        return;
    }
    // The error names the file, so an operator knows which of the option
    // files to mend.
    try {
        po::store(po::parse_config_file(file, group), settings);
    } catch (po::error_with_option_name& e) {
        Substitutions::Defuse(e);
        throw OptionFileError("option file " + QuotedPath(path) + ": " + e.what());
    } catch (const po::error& e) {
        throw OptionFileError("option file " + QuotedPath(path) + ": " + e.what());
    }
}

} // namespace

FillOutcome FillSettings(int argc, const char* const argv[], std::ostream& out, Settings& settings)
{
    const ProgramOptions table;

    // Storing never replaces a value an earlier source gave, only defaults:
    // the command line wins over the option file, which wins over the user
    // option file. The first store also sets every default.
    // No positional arguments are taken: a stray word on the command line is
    // an error (the library's "too many positional options") rather than
    // ignored.
    try {
        po::store(po::command_line_parser(argc, argv)
                      .options(table.m_commandLine)
                      .positional(po::positional_options_description())
                      .run(),
                  settings);
    } catch (po::error_with_option_name& e) {
        Substitutions::Defuse(e);
        throw;
    }

    if (settings.count("help")) {
        out << table.m_help << std::endl;
        return FillOutcome::HelpShown;
    }

    fs::path optionFile = settings["conf-path"].as<fs::path>();
    if (!fs::exists(optionFile)) {
        out << "file doesn't exist --conf-path : " << QuotedPath(optionFile) << std::endl;
        optionFile = "config.txt";
    }
    StoreOptionFile(optionFile, "can not open config file: ", table.m_optionFile, out, settings);

    // The option file may itself name the user option file.
    StoreOptionFile(settings["conf.user.path"].as<fs::path>(), "can not open user config file: ",
                    table.m_optionFile, out, settings);

    // Last the grants file of the plant, which may hold machine.actions only:
    // a value an option file gives wins over the plant's.
    const fs::path grants = settings["conf.grants.path"].as<fs::path>();
    if (!grants.empty()) {
        if (fs::exists(grants))
            StoreOptionFile(grants, "can not open grants file: ", table.m_grants, out, settings);
        else
            out << "grants file doesn't exist, no machine action granted: " << QuotedPath(grants) << "\n";
    }

    return FillOutcome::Filled;
}

} // namespace Gateway::System
