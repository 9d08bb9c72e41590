#include "object/log/LogWriteGuard.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <log4cxx/appender.h>
#include <log4cxx/helpers/transcoder.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/spi/hierarchyeventlistener.h>
#include <log4cxx/spi/loggerrepository.h>
#include <log4cxx/spi/loggingevent.h>
#include <log4cxx/writerappender.h>

namespace Gateway::Object::LogWriteGuard {

namespace {

// The logging library's object macros name its namespaces unqualified.
namespace helpers = log4cxx::helpers;

using log4cxx::AppenderPtr;
using log4cxx::LogString;

std::atomic<std::uint64_t> g_lost{0};

// An appender that hands every line to the appender it wraps and drops the
// line, counting it, when that appender throws. Everything else (name,
// layout, filters, options, closing) is the wrapped appender's.
class DroppingAppender final : public log4cxx::Appender {
public:
    DECLARE_ABSTRACT_LOG4CXX_OBJECT(DroppingAppender)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(DroppingAppender)
    LOG4CXX_CAST_ENTRY(log4cxx::Appender)
    LOG4CXX_CAST_ENTRY(log4cxx::spi::OptionHandler)
    END_LOG4CXX_CAST_MAP()

    explicit DroppingAppender(AppenderPtr inner) : m_inner(std::move(inner)) {}

    void doAppend(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool& pool) override
    {
        // One line at a time, so the lines lost are said once and before
        // the first line written again.
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_lost > 0) {
            if (const std::uint64_t lost = Write(Recovered(), pool)) {
                Lose(lost);
                return;
            }
        }
        m_lost = 0;
        if (const std::uint64_t lost = Write(event, pool))
            Lose(lost);
    }

    const AppenderPtr& Inner() const { return m_inner; }

    bool WriteAround(const std::function<std::uint64_t()>& write)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_lost > 0)
            return false;
        if (const std::uint64_t lost = write())
            Lose(lost);
        return true;
    }
    bool Losing() const { return m_lost.load() > 0; }

    void addFilter(const log4cxx::spi::FilterPtr filter) override { m_inner->addFilter(filter); }
    log4cxx::spi::FilterPtr getFilter() const override { return m_inner->getFilter(); }
    void clearFilters() override { m_inner->clearFilters(); }
    void close() override { m_inner->close(); }
    LogString getName() const override { return m_inner->getName(); }
    void setLayout(const log4cxx::LayoutPtr layout) override { m_inner->setLayout(layout); }
    log4cxx::LayoutPtr getLayout() const override { return m_inner->getLayout(); }
    void setName(const LogString& name) override { m_inner->setName(name); }
    bool requiresLayout() const override { return m_inner->requiresLayout(); }
    void activateOptions(log4cxx::helpers::Pool& pool) override { m_inner->activateOptions(pool); }
    void setOption(const LogString& option, const LogString& value) override { m_inner->setOption(option, value); }

private:
    // The lines lost: none when the line was written, one when its write
    // failed, more when a write of lines held back together failed.
    std::uint64_t Write(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool& pool) noexcept
    {
        try {
            m_inner->doAppend(event, pool);
            return 0;
        } catch (const LinesLost& lost) {
            return std::max<std::uint64_t>(lost.Lines(), 1);
        } catch (...) {
            return 1;
        }
    }

    void Lose(std::uint64_t lines)
    {
        m_lost += lines;
        g_lost += lines;
    }

    log4cxx::spi::LoggingEventPtr Recovered() const
    {
        LogString text;
        const std::uint64_t lost = m_lost.load();
        log4cxx::helpers::Transcoder::decode("Writing the log works again: " + std::to_string(lost) +
                                                 (lost == 1 ? " line was lost" : " lines were lost"),
                                             text);
        LogString logger;
        log4cxx::helpers::Transcoder::decode(RecoveredLogger, logger);
        return std::make_shared<log4cxx::spi::LoggingEvent>(logger, log4cxx::Level::getWarn(), text,
                                                            log4cxx::spi::LocationInfo::getLocationUnavailable());
    }

    AppenderPtr m_inner;
    std::mutex m_lock;
    // Changed under the lock; read without it by Losing.
    std::atomic<std::uint64_t> m_lost{0};
};

const helpers::Class& DroppingAppender::getClass() const { return getStaticClass(); }

const helpers::Class& DroppingAppender::getStaticClass()
{
    static ClazzDroppingAppender theClass;
    return theClass;
}

// Whether the appender writes a file or a stream (the file appenders, the
// console), the appenders whose writes throw when they fail.
bool Writes(const log4cxx::Appender* appender)
{
    return dynamic_cast<const log4cxx::WriterAppender*>(appender) != nullptr;
}

// Wraps each appender that writes as it is attached to a logger. Attaching
// the wrapper reports it here again; it is left as it is.
class Wrapper final : public log4cxx::spi::HierarchyEventListener {
public:
    DECLARE_ABSTRACT_LOG4CXX_OBJECT(Wrapper)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(log4cxx::spi::HierarchyEventListener)
    END_LOG4CXX_CAST_MAP()

    void addAppenderEvent(const log4cxx::Logger* logger, const log4cxx::Appender* appender) override
    {
        if (logger == nullptr || !Writes(appender))
            return;
        // The library hands the logger and the appender it has just joined.
        Wrap(*const_cast<log4cxx::Logger*>(logger), appender);
    }

    void removeAppenderEvent(const log4cxx::Logger*, const log4cxx::Appender*) override {}

    static void Wrap(log4cxx::Logger& logger, const log4cxx::Appender* appender)
    {
        for (const AppenderPtr& attached : logger.getAllAppenders()) {
            if (attached.get() != appender)
                continue;
            logger.removeAppender(attached);
            logger.addAppender(std::make_shared<DroppingAppender>(attached));
            return;
        }
    }

    // The appenders attached before the guard was installed.
    static void WrapAll(log4cxx::Logger& logger)
    {
        for (const AppenderPtr& attached : logger.getAllAppenders())
            if (Writes(attached.get()))
                Wrap(logger, attached.get());
    }
};

const helpers::Class& Wrapper::getClass() const { return getStaticClass(); }

const helpers::Class& Wrapper::getStaticClass()
{
    static ClazzWrapper theClass;
    return theClass;
}

} // namespace

void Install()
{
    static std::once_flag once;
    std::call_once(once, [] {
        log4cxx::spi::LoggerRepositoryPtr repository = log4cxx::LogManager::getLoggerRepository();
        repository->addHierarchyEventListener(std::make_shared<Wrapper>());
        Wrapper::WrapAll(*log4cxx::Logger::getRootLogger());
        for (const log4cxx::LoggerPtr& logger : log4cxx::LogManager::getCurrentLoggers())
            Wrapper::WrapAll(*logger);
    });
}

std::uint64_t LostLines() { return g_lost.load(); }

bool Losing(const AppenderPtr& appender)
{
    const auto* guard = dynamic_cast<const DroppingAppender*>(appender.get());
    return guard != nullptr && guard->Losing();
}

bool WriteAround(const AppenderPtr& appender, const std::function<std::uint64_t()>& write)
{
    auto* guard = dynamic_cast<DroppingAppender*>(appender.get());
    return guard != nullptr && guard->WriteAround(write);
}

AppenderPtr Guarded(const AppenderPtr& appender)
{
    if (const auto* guard = dynamic_cast<const DroppingAppender*>(appender.get()))
        return guard->Inner();
    return appender;
}

} // namespace Gateway::Object::LogWriteGuard
