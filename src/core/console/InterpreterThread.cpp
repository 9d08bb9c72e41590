#include "core/console/InterpreterThread.h"

#include <cerrno>
#include <ostream>
#include <string>

#include <poll.h>
#include <unistd.h>

#include <log4cxx/logger.h>

namespace libcpp {
namespace {

// How long one wait for input lasts before the stop flag is looked at again.
constexpr int InputSliceMs = 100;

// Splits what arrives on a descriptor into lines.
class LineReader {
public:
    enum class Result { Line, NothingYet, End };

    explicit LineReader(int fd) : m_fd(fd) {}

    // A whole line (without its line end) when one has arrived; at the end of
    // input an unfinished last line still counts as a line, then End.
    Result Next(std::string& line)
    {
        for (;;) {
            const auto end = m_pending.find('\n');
            if (end != std::string::npos) {
                line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                return Result::Line;
            }
            if (m_ended) {
                if (m_pending.empty())
                    return Result::End;
                line.swap(m_pending);
                m_pending.clear();
                return Result::Line;
            }
            pollfd ready{m_fd, POLLIN, 0};
            const int n = ::poll(&ready, 1, InputSliceMs);
            if (n < 0 && errno == EINTR)
                return Result::NothingYet;
            if (n == 0)
                return Result::NothingYet;
            char chunk[512];
            const ssize_t got = n < 0 ? -1 : ::read(m_fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                return Result::NothingYet;
            if (got <= 0)
                m_ended = true;  // end of input, or an input that cannot be read
            else
                m_pending.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    int m_fd;
    std::string m_pending;
    bool m_ended = false;
};

} // namespace

void RunConsole(Thread& thread, StreamInterpreter& interpreter, const log4cxx::LoggerPtr& logger, int inputFd)
{
    std::ostream& console = interpreter.Output();
    LOG4CXX_DEBUG(logger, "Starting capture from console.");
    console << "Qv7Hub console interpreter started. Type help for more information" << std::endl;
    LineReader reader(inputFd);
    bool prompt = true;
    while (!thread.IsStopRequested()) {
        if (prompt) {
            console << "> " << std::flush;
            prompt = false;
        }
        std::string line;
        const LineReader::Result result = reader.Next(line);
        if (result == LineReader::Result::NothingYet)
            continue;
        if (result == LineReader::Result::End) {
            LOG4CXX_DEBUG(logger, "End of console input.");
            break;
        }
        prompt = true;
        // An empty line only brings the next prompt.
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        // The operator's mistakes are answered on the console, one line
        // each, and logged at INFO: they are no fault of the gateway.
        try {
            interpreter.Execute(line);
        } catch (const StreamInterpreter::StopCapture& e) {
            LOG4CXX_INFO(logger, "StopCapture error: " << e.what());
            thread.RequestStop();
            break;
        } catch (const StreamInterpreter::UnknownCommand& e) {
            console << "Unknown command \"" << e.Word() << "\". Type help for more information" << std::endl;
            LOG4CXX_INFO(logger, "Interpreter error: " << e.what());
        } catch (const std::exception& e) {
            console << "Interpreter error: " << e.what() << std::endl;
            LOG4CXX_INFO(logger, "Interpreter error: " << e.what());
        }
        Thread::Yield();
    }
    LOG4CXX_DEBUG(logger, "Capturing stopped.");
}

} // namespace libcpp
