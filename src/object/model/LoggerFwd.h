#pragma once
// Names the logger handle without pulling the logging library's headers into
// every header that only passes a logger along. A .cpp that logs includes
// <log4cxx/logger.h> itself.
#include <memory>

namespace log4cxx {
class Logger;
typedef std::shared_ptr<Logger> LoggerPtr;
} // namespace log4cxx
