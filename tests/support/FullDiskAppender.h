#pragma once
// An appender of the kind that writes files (a log4cxx WriterAppender) whose
// writes fail like a full disk while the test says so: the write throws the
// library's IOException for "No space left on device", as a file appender
// on a full file system does. Otherwise it keeps what it wrote.
#include <memory>
#include <string>

#include "object/model/LoggerFwd.h"

namespace log4cxx {
class Appender;
} // namespace log4cxx

namespace kavex::test {

class FullDiskAppender {
public:
    // Layout "%p %c - %m%n".
    FullDiskAppender();
    ~FullDiskAppender();
    FullDiskAppender(const FullDiskAppender&) = delete;
    FullDiskAppender& operator=(const FullDiskAppender&) = delete;

    // The appender, to attach to loggers (its name is "full-disk").
    std::shared_ptr<log4cxx::Appender> Appender() const;
    void SetFull(bool full);
    // The text written so far.
    std::string Written() const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

} // namespace kavex::test
