/*
 * Places a component's logger below its parent in the library's dotted hierarchy, where it
 * inherits level and appenders.
 */
#include "object/model/Logging.h"

#include <log4cxx/logger.h>

namespace Gateway::Object {

log4cxx::LoggerPtr GetChildLogger(const log4cxx::LoggerPtr& parent, const std::string& name)
{
    if (!parent)
        return log4cxx::Logger::getLogger(name);
    // Declares parentName as a std::string, whatever character type the library uses for names.
    LOG4CXX_ENCODE_CHAR(parentName, parent->getName());
    return log4cxx::Logger::getLogger(parentName + "." + name);
}

} // namespace Gateway::Object
