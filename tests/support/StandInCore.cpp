#include "StandInCore.h"

#include <boost/asio/io_context.hpp>

namespace kavex::test {

StandInCore::StandInCore(const char* loggerName)
    : logger(log4cxx::Logger::getLogger(loggerName)), m_io(std::make_unique<boost::asio::io_context>())
{
}

StandInCore::~StandInCore() = default;

void StandInCore::RunReady()
{
    m_io->restart();
    m_io->poll();
}

} // namespace kavex::test
