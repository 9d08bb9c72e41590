#pragma once
// What a shell command wrote to its standard output (an outside peer's
// answer: curl, a decoder), whole; empty when it could not run.
#include <cstdio>
#include <string>

namespace kavex::test {

inline std::string CommandOutput(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

} // namespace kavex::test
