#pragma once
// The table of every program option: its group, value type, default and help
// text. main builds it once to read the command line and the two option files
// and to print the help; the values live on in Settings afterwards.
#include <boost/program_options/options_description.hpp>

namespace Gateway::System {

class ProgramOptions {
public:
    ProgramOptions();

    // The generic options: help and conf-path.
    boost::program_options::options_description m_generic;
    // "Configuration file": the setup, hardware, binary setup and logging files.
    boost::program_options::options_description m_configuration;
    // "Hidden options": accepted from every source, never listed by the help.
    boost::program_options::options_description m_hidden;
    // What the command line accepts: all of the above plus the command-line
    // switches no-watchdog, xml and new-setup.
    boost::program_options::options_description m_commandLine;
    // The plant's grants of machine actions (machine.actions): the one key
    // the grants file kavex-setup writes may hold, also taken from the
    // command line and the option files.
    boost::program_options::options_description m_grants;
    // What an option file accepts: the "Configuration file", hidden and grant options.
    boost::program_options::options_description m_optionFile;
    // "Allowed options": the generic and "Configuration file" options, printed by --help.
    boost::program_options::options_description m_help;
};

} // namespace Gateway::System
