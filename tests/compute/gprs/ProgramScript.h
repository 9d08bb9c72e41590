/*
 * Replaces the installed program runner for as long as a ProgramScript object lives, so code that
 * starts programs gets prepared replies. A test sets replies with Answer, runs the code, then
 * reads the recorded calls; one mutex guards both. Scripts that overlap must end in reverse order,
 * or the wrong runner is put back.
 */
#pragma once
// A program runner for the tests: records every call, runs nothing, and
// answers each program (by argv[0]) with a scripted exit status and output.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "system/SysCall.h"

namespace kavex::test {

class ProgramScript {
public:
    struct Reply {
        int status = 0;
        std::string output;
    };

    ProgramScript()
    {
        m_previous = Gateway::System::SetProgramRunner(
            [this](const Gateway::System::ProgramCall& call, std::string* output) {
                std::lock_guard<std::mutex> hold(m_mutex);
                m_calls.push_back(call);
                // A program without an Answer gets -1 and empty output; an empty argv makes at(0)
                // throw after the call is recorded.
                const Reply answer = m_answers.count(call.argv.at(0)) ? m_answers[call.argv[0]] : Reply{-1, ""};
                if (output != nullptr)
                    *output = answer.output;
                return answer.status;
            });
    }
    ~ProgramScript() { Gateway::System::SetProgramRunner(m_previous); }
    // The installed runner holds this object's address, so a copy would receive no calls.
    ProgramScript(const ProgramScript&) = delete;
    ProgramScript& operator=(const ProgramScript&) = delete;

    void Answer(const std::string& program, int status, const std::string& output = "")
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_answers[program] = {status, output};
    }
    std::vector<Gateway::System::ProgramCall> Calls() const
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_calls;
    }
    // The calls of one program.
    std::vector<Gateway::System::ProgramCall> CallsOf(const std::string& program) const
    {
        std::vector<Gateway::System::ProgramCall> out;
        // Calls() locks and returns a copy; m_mutex must not be held here, as std::mutex cannot be
        // locked twice.
        for (const auto& call : Calls())
            if (call.argv.at(0) == program)
                out.push_back(call);
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Reply> m_answers;
    std::vector<Gateway::System::ProgramCall> m_calls;
    Gateway::System::ProgramRunner m_previous;
};

} // namespace kavex::test
