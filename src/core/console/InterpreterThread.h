#pragma once
// The console thread: prompts and answers on the interpreter's output and
// reads command lines from its input (both the standard streams unless told
// otherwise), and runs them with an interpreter of type tINTERPRETER. It waits for input in short slices, so a
// stop request ends it promptly, and it ends by itself at the end of input.
#include "core/console/StreamInterpreter.h"
#include "object/model/LoggerFwd.h"
#include "system/thread/Thread.h"

namespace libcpp {

// The body of a console thread, shared by every interpreter type: banner,
// then prompt, read and execute until a stop request, a StopCapture or the
// end of input.
void RunConsole(Thread& thread, StreamInterpreter& interpreter, const log4cxx::LoggerPtr& logger, int inputFd);

} // namespace libcpp

template <class tINTERPRETER>
class InterpreterThread : public libcpp::Thread {
public:
    template <class Core>
    explicit InterpreterThread(Core* core) : m_interpreter(core)
    {
    }

    void SetLogger(const log4cxx::LoggerPtr& logger) { m_interpreter.SetLogger(logger); }
    tINTERPRETER& GetInterpreter() { return m_interpreter; }
    // Reads from this descriptor instead of standard input (before Start).
    void SetInput(int fd) { m_inputFd = fd; }

protected:
    void main() override { libcpp::RunConsole(*this, m_interpreter, m_interpreter.GetLogger(), m_inputFd); }

private:
    tINTERPRETER m_interpreter;
    int m_inputFd = 0;
};
