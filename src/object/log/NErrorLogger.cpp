#include "object/log/NErrorLogger.h"

#include <log4cxx/logger.h>

namespace NErrorLogger {

void logError(std::string text)
{
    // Looked up on every call: the logging configuration may be reloaded.
    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("NErrorLogger");
    LOG4CXX_ERROR(logger, text);
}

} // namespace NErrorLogger
