/*
 * Reports an unusable setup value in the log before throwing, so the text is recorded even if a
 * caller swallows the exception.
 */
#include "port/setup/PortSetupError.h"

#include <log4cxx/logger.h>

namespace Gateway::Port {

void RaiseSetupError(const std::string& text)
{
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Port.Setup");
    LOG4CXX_ERROR(logger, text);
    throw PortSetupError(text);
}

} // namespace Gateway::Port
