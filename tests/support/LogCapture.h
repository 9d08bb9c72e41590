#pragma once
// Captures what a named log4cxx logger (and its children) writes, so a test can
// assert exact log lines. The capture is attached on construction and removed
// on destruction; the logger's level is opened to ALL meanwhile.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kavex::test {

struct CapturedLine {
    std::string logger;
    std::string level;   // "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"
    std::string message;
};

class LogCapture {
public:
    explicit LogCapture(const std::string& loggerName = "");  // "" = root logger
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> Lines() const;
    std::vector<std::string> Messages() const;
    // True when some line's message equals text exactly.
    bool Contains(const std::string& text) const;
    // True when some line's message contains the fragment.
    bool ContainsFragment(const std::string& fragment) const;
    // The lines whose message equals text exactly (of that level, when one
    // is given).
    std::size_t Count(const std::string& text, const char* level = nullptr) const;
    // The WARN and ERROR lines, one a line: "WARN message\n".
    std::string WarningsAndErrors() const;
    void Clear();

    struct Impl;
private:
    std::shared_ptr<Impl> m_impl;
};

} // namespace kavex::test
