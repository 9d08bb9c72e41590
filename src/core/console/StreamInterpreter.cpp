/*
 * Resolves a command in two steps, name to id and id to handler, so several names can share one
 * handler. Execute takes the first word from a string stream and passes that same stream on, from
 * which the handler draws its arguments with Read. Exceptions from lookup or handler pass through
 * to the caller.
 */
#include "core/console/StreamInterpreter.h"

#include <iostream>
#include <sstream>

namespace libcpp {

StreamInterpreter::StreamInterpreter() : m_out(&std::cout) {}

void StreamInterpreter::AddName(uint32_t id, const std::string& name)
{
    m_names[name] = id;
}

void StreamInterpreter::AddCommand(uint32_t id, const std::string& help, Handler handler)
{
    m_commands[id] = Command{id, help, std::move(handler)};
}

const StreamInterpreter::Command& StreamInterpreter::FindCommand(const std::string& name) const
{
    const auto id = m_names.find(name);
    if (id == m_names.end())
        throw UnknownCommand("command id not found", name);
    const auto command = m_commands.find(id->second);
    if (command == m_commands.end())
        throw UnknownCommand("command not found", name);
    return command->second;
}

void StreamInterpreter::Execute(const std::string& line)
{
    std::istringstream in(line);
    // Stays empty for a blank line, which ProcessLine does not filter out.
    std::string word;
    in >> word;
    FindCommand(word).handler(in);
}

bool StreamInterpreter::ProcessLine(std::istream& in)
{
    std::string line;
    if (!std::getline(in, line))
        return false;
    Execute(line);
    return true;
}

std::string StreamInterpreter::HelpText() const
{
    std::string text = "Command help:\n";
    for (const auto& [name, id] : m_names) {
        // Names sharing an id each get a line.
        const auto command = m_commands.find(id);
        if (command != m_commands.end())
            text += "\t" + name + "\t" + command->second.help + "\n";
    }
    return text;
}

template <class T>
T StreamInterpreter::Read(std::istream& in)
{
    T value{};
    // From "12 abc", a first Read<uint32_t> gives 12 and a second one throws.
    if (!(in >> value))
        throw std::runtime_error("stream conversion failed");
    return value;
}

// The template body is visible only here, so another value type needs its own instantiation line.
template std::string StreamInterpreter::Read<std::string>(std::istream&);
template uint32_t StreamInterpreter::Read<uint32_t>(std::istream&);

} // namespace libcpp
