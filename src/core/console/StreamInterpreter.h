#pragma once
// A line-oriented command registry: command names map to ids, ids to a help
// text and a handler. Executing a line looks its first word up and hands the
// rest of the line to the handler.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <stdexcept>
#include <string>

namespace libcpp {

class StreamInterpreter {
public:
    // A handler throws this to end the console's capture of input.
    class StopCapture : public std::runtime_error {
    public:
        StopCapture() : std::runtime_error("Stop Capture") {}
    };

    // A line whose first word names no command. what() is "command id not
    // found" or "command not found"; Word() is the word.
    class UnknownCommand : public std::runtime_error {
    public:
        UnknownCommand(const char* what, std::string word) : std::runtime_error(what), m_word(std::move(word)) {}
        const std::string& Word() const { return m_word; }

    private:
        std::string m_word;
    };

    // Receives the line's stream, standing right behind the command word.
    using Handler = std::function<void(std::istream&)>;

    struct Command {
        uint32_t id;
        std::string help;
        Handler handler;
    };

    StreamInterpreter();

    // The name leads to the id (a later call for the same name replaces it).
    void AddName(uint32_t id, const std::string& name);
    void AddCommand(uint32_t id, const std::string& help, Handler handler);
    // Throws UnknownCommand "command id not found" for an unknown name,
    // "command not found" for a name whose id has no command.
    const Command& FindCommand(const std::string& name) const;
    // Runs the command that the line's first word names.
    void Execute(const std::string& line);
    // Reads one line (without its line end) and executes it. Answers false,
    // executing nothing, when the stream holds no further line.
    bool ProcessLine(std::istream& in);
    // "Command help:" and, per name in byte order whose id has a command, a
    // tab, the name, a tab, the help text and a line end.
    std::string HelpText() const;

    // Where the console's answers are printed: standard output unless told
    // otherwise.
    void SetOutput(std::ostream& out) { m_out = &out; }
    std::ostream& Output() const { return *m_out; }

    // One value of type T from the stream; throws std::runtime_error "stream
    // conversion failed" when it cannot be read.
    template <class T>
    static T Read(std::istream& in);

private:
    std::map<std::string, uint32_t> m_names;
    std::map<uint32_t, Command> m_commands;
    std::ostream* m_out;
};

} // namespace libcpp
