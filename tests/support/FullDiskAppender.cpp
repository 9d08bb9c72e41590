#include "FullDiskAppender.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include <log4cxx/helpers/exception.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/helpers/transcoder.h>
#include <log4cxx/helpers/writer.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/writerappender.h>

namespace kavex::test {

namespace {

// The logging library's object macros name its namespaces unqualified.
namespace helpers = log4cxx::helpers;

class DiskWriter final : public log4cxx::helpers::Writer {
public:
    DECLARE_ABSTRACT_LOG4CXX_OBJECT(DiskWriter)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(log4cxx::helpers::Writer)
    END_LOG4CXX_CAST_MAP()

    void close(log4cxx::helpers::Pool&) override {}
    void flush(log4cxx::helpers::Pool&) override {}
    void write(const log4cxx::LogString& text, log4cxx::helpers::Pool&) override
    {
        if (full)
            throw log4cxx::helpers::IOException(ENOSPC);
        std::string bytes;
        log4cxx::helpers::Transcoder::encode(text, bytes);
        std::lock_guard<std::mutex> hold(lock);
        written += bytes;
    }

    std::atomic<bool> full{false};
    mutable std::mutex lock;
    std::string written;
};

const helpers::Class& DiskWriter::getClass() const { return getStaticClass(); }

const helpers::Class& DiskWriter::getStaticClass()
{
    static ClazzDiskWriter theClass;
    return theClass;
}

} // namespace

struct FullDiskAppender::Impl {
    std::shared_ptr<DiskWriter> writer = std::make_shared<DiskWriter>();
    std::shared_ptr<log4cxx::WriterAppender> appender = std::make_shared<log4cxx::WriterAppender>();
};

FullDiskAppender::FullDiskAppender() : m_impl(std::make_shared<Impl>())
{
    m_impl->appender->setName(LOG4CXX_STR("full-disk"));
    m_impl->appender->setLayout(std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%p %c - %m%n")));
    m_impl->appender->setWriter(m_impl->writer);
    log4cxx::helpers::Pool pool;
    m_impl->appender->activateOptions(pool);
}

FullDiskAppender::~FullDiskAppender() = default;

std::shared_ptr<log4cxx::Appender> FullDiskAppender::Appender() const { return m_impl->appender; }

void FullDiskAppender::SetFull(bool full) { m_impl->writer->full = full; }

std::string FullDiskAppender::Written() const
{
    std::lock_guard<std::mutex> hold(m_impl->writer->lock);
    return m_impl->writer->written;
}

} // namespace kavex::test
