#include "LogCapture.h"

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

namespace kavex::test {

namespace {

class CaptureAppender : public log4cxx::AppenderSkeleton {
public:
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override
    {
        CapturedLine line;
        line.logger = event->getLoggerName();
        line.level = event->getLevel()->toString();
        line.message = event->getRenderedMessage();
        std::lock_guard<std::mutex> g(m_mutex);
        m_lines.push_back(std::move(line));
    }
    void close() override {}
    bool requiresLayout() const override { return false; }

    std::vector<CapturedLine> Lines() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_lines;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<CapturedLine> m_lines;
};

} // namespace

struct LogCapture::Impl {
    log4cxx::LoggerPtr logger;
    std::shared_ptr<CaptureAppender> appender;
    log4cxx::LevelPtr oldLevel;
};

LogCapture::LogCapture(const std::string& loggerName) : m_impl(std::make_shared<Impl>())
{
    m_impl->logger = loggerName.empty() ? log4cxx::Logger::getRootLogger()
                                        : log4cxx::Logger::getLogger(loggerName);
    m_impl->appender = std::make_shared<CaptureAppender>();
    m_impl->oldLevel = m_impl->logger->getLevel();
    m_impl->logger->setLevel(log4cxx::Level::getAll());
    m_impl->logger->addAppender(m_impl->appender);
}

LogCapture::~LogCapture()
{
    m_impl->logger->removeAppender(m_impl->appender);
    m_impl->logger->setLevel(m_impl->oldLevel);
}

std::vector<CapturedLine> LogCapture::Lines() const { return m_impl->appender->Lines(); }

std::vector<std::string> LogCapture::Messages() const
{
    std::vector<std::string> out;
    for (const auto& l : Lines())
        out.push_back(l.message);
    return out;
}

bool LogCapture::Contains(const std::string& text) const
{
    for (const auto& l : Lines())
        if (l.message == text)
            return true;
    return false;
}

bool LogCapture::ContainsFragment(const std::string& fragment) const
{
    for (const auto& l : Lines())
        if (l.message.find(fragment) != std::string::npos)
            return true;
    return false;
}

std::size_t LogCapture::Count(const std::string& text, const char* level) const
{
    std::size_t n = 0;
    for (const auto& l : Lines())
        n += l.message == text && (level == nullptr || l.level == level);
    return n;
}

std::string LogCapture::WarningsAndErrors() const
{
    std::string text;
    for (const auto& l : Lines())
        if (l.level == "WARN" || l.level == "ERROR")
            text += l.level + " " + l.message + "\n";
    return text;
}

void LogCapture::Clear() { m_impl->appender->Clear(); }

} // namespace kavex::test
