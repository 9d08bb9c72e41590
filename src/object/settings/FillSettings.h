#pragma once
// Fills the program settings from the command line, the option file and the
// user option file, in that order of precedence.
#include <iosfwd>

#include <boost/program_options/errors.hpp>

namespace Gateway::System {

class Settings;

// An option file that cannot be used: it does not parse, or it is a
// directory. The text names the file ("option file \"<path>\": " and the
// option library's text, or that it is a directory);
// an error of the option library like those of the command line, told apart
// by its type (the program ends with another exit code for it).
class OptionFileError : public boost::program_options::error {
public:
    using boost::program_options::error::error;
};

enum class FillOutcome {
    Filled,     // the settings hold every source's values and the defaults
    HelpShown,  // --help was given: the help was printed and nothing was read
};

// argv is the process's argument vector (argv[0] the program name). Messages
// about missing option files and the help text go to out. A source that does
// not parse (an unknown key, a value of the wrong type, a key given twice in
// one source, a positional argument) throws the option library's exception
// (a std::exception): for an option file OptionFileError, naming the file
// before the library's text. An option file that is a directory throws OptionFileError too.
// Nothing but the two option files and the existence of the file of
// conf-path is looked at; a missing file of conf-path falls back to
// "config.txt" in the working directory.
FillOutcome FillSettings(int argc, const char* const argv[], std::ostream& out, Settings& settings);

} // namespace Gateway::System
