#pragma once
// What a long test of running gateways keeps when one of its checks fails,
// so that a failure in a CI run can be read from that run's log: each text
// it is given (a box's log, the test's record of what it saw) is written
// whole to a file of its own in the working directory (the build tree under
// ctest), and the last lines of each are printed to the test's output with
// the files' paths. A passing run prints and writes nothing.
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kavex::test {

// The last `count` lines of a text (all of it when it has fewer).
inline std::string LastLines(const std::string& text, std::size_t count)
{
    std::size_t at = text.size();
    if (at != 0 && text[at - 1] == '\n')
        --at;
    for (std::size_t lines = 0; at != 0; --at)
        if (text[at - 1] == '\n' && ++lines == count)
            break;
    return text.substr(at);
}

class KeptOnFailure {
public:
    // A text to keep: its name (the file's suffix), the text, and how many
    // of its last lines the output shows (0: none, only the file).
    struct Text {
        std::string name;
        std::string text;
        std::size_t shownLines;
    };
    using Source = std::function<std::vector<Text>()>;

    // test: the files' prefix; source: asked once, when a check has failed.
    KeptOnFailure(std::string test, Source source) : m_test(std::move(test)), m_source(std::move(source)) {}
    ~KeptOnFailure()
    {
        if (!::testing::Test::HasFailure() || !m_source)
            return;
        try {
            Keep();
        } catch (const std::exception& e) {
            std::cout << "[ kept ] nothing kept: " << e.what() << "\n";
        }
    }
    KeptOnFailure(const KeptOnFailure&) = delete;
    KeptOnFailure& operator=(const KeptOnFailure&) = delete;

    // Where the texts go (named in failure messages before they are written).
    std::string Prefix() const
    {
        return (std::filesystem::current_path() / (m_test + "-failed-" + std::to_string(::getpid()))).string();
    }

private:
    void Keep()
    {
        const std::string prefix = Prefix();
        for (const Text& t : m_source()) {
            const std::string path = prefix + "." + t.name;
            std::ofstream(path) << t.text;
            std::cout << "[ kept ] " << t.name << ": " << path << "\n";
            if (t.shownLines == 0)
                continue;
            std::cout << "[ kept ] ---- " << t.name << ", its last " << t.shownLines << " lines ----\n"
                      << LastLines(t.text, t.shownLines);
            if (!t.text.empty() && t.text.back() != '\n')
                std::cout << "\n";
            std::cout << "[ kept ] ---- end of " << t.name << " ----\n";
        }
        std::cout.flush();
    }

    std::string m_test;
    Source m_source;
};

} // namespace kavex::test
