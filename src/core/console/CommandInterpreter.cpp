#include "core/console/CommandInterpreter.h"

#include <cstdio>
#include <ctime>
#include <istream>
#include <ostream>
#include <string>
#include <limits>
#include <vector>

#include <log4cxx/logger.h>

#include "protocol/CProtocol.h"
#include "protocol/IGatewayCore.h"
#include "system/time/Clock.h"

namespace {

constexpr uint32_t RestartCode = 1;
// The highest double-point command value (0 to 3).
constexpr uint32_t MaxControlPosition = 3;

// index and dbl of a control line; both must be there and dbl in range.
template <class Index>
void ReadControl(std::istream& in, Index& index, uint32_t& dbl)
{
    if (!(in >> index >> dbl))
        throw std::runtime_error("input conversion failed");
    if (dbl > MaxControlPosition)
        throw std::runtime_error("control position out of range 0...3");
}

} // namespace

CommandInterpreter::CommandInterpreter(IGatewayCore* core)
    : m_logger(log4cxx::Logger::getLogger("cmd")), m_core(core)
{
    struct Row {
        std::initializer_list<const char*> names;
        const char* help;
        void (CommandInterpreter::*handler)(std::istream&);
    };
    const Row rows[] = {
        {{"help"}, "Show help message", &CommandInterpreter::Help},
        {{"q", "quit", "exit"}, "Close application", &CommandInterpreter::Quit},
        {{"control", "do"}, "Control digital output. Example: \"do index dbl\"", &CommandInterpreter::ControlDo},
        {{"test"}, "Test stream output", &CommandInterpreter::Test},
        {{"timesync"}, "Try to synchronize time with target", &CommandInterpreter::TimeSync},
        {{"gi"}, "Send general interrogation request", &CommandInterpreter::GeneralInterrocation},
        {{"time"}, "Print current time on screen", &CommandInterpreter::TimeNow},
    };
    uint32_t id = 0;
    for (const Row& row : rows) {
        for (const char* name : row.names)
            AddName(id, name);
        AddCommand(id, row.help, [this, handler = row.handler](std::istream& in) { (this->*handler)(in); });
        ++id;
    }
}

void CommandInterpreter::Answer(const std::string& text)
{
    Output() << text << (!text.empty() && text.back() == '\n' ? "" : "\n") << std::flush;
    LOG4CXX_INFO(m_logger, text);
}

void CommandInterpreter::Help(std::istream&)
{
    Answer(HelpText());
}

void CommandInterpreter::Quit(std::istream&)
{
    Answer("Stop capturing");
    Gw().ScheduleRestart(RestartCode);
    throw StopCapture();
}

void CommandInterpreter::ControlDo(std::istream& in)
{
    in.ignore(256, ' ');
    bool select = false;
    if (in.peek() == '-') {
        const std::string option = Read<std::string>(in);
        for (std::string::size_type i = 1; i < option.size(); ++i) {
            if (option[i] != 's')
                throw std::runtime_error("unknown -option switch");
            select = true;
        }
    }
    if (select) {
        std::string index;
        uint32_t dbl = 0;
        ReadControl(in, index, dbl);
        Answer("Control digital output - index " + index + " - dbl: " + std::to_string(dbl) + " - select execute");
        return;
    }
    uint32_t index = 0;
    uint32_t dbl = 0;
    ReadControl(in, index, dbl);
    Answer("Control digital output - index " + std::to_string(index) + " - dbl: " + std::to_string(dbl));
    const std::vector<CProtocol*> protocols = Gw().Protocols();
    if (protocols.empty())
        throw std::runtime_error("Gw().Protocols().empty()");
    protocols.front()->AddDigitalOutputCommand(index, static_cast<uint8_t>(dbl), false, true, false, 0);
}

void CommandInterpreter::Test(std::istream& in)
{
    std::string rest;
    std::getline(in, rest);
    Answer("Test stream output... " + rest);
}

void CommandInterpreter::TimeSync(std::istream& in)
{
    const uint32_t device = Read<uint32_t>(in);
    Answer("Sending timesync to device ... " + std::to_string(device));
}

void CommandInterpreter::GeneralInterrocation(std::istream& in)
{
    const uint32_t device = Read<uint32_t>(in);
    Answer("Sending general interrocation to device ... " + std::to_string(device));
}

void CommandInterpreter::TimeNow(std::istream&)
{
    const time_t seconds = Gateway::System::Now().tv_sec;
    std::tm local{};
    localtime_r(&seconds, &local);
    const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d %s", hour12, local.tm_min, local.tm_hour < 12 ? "am" : "pm");
    Answer(std::string("Current time is: ") + text);
}
