/*
 * Quotes a path through a string stream, escaping with "&" so backslashes stay single.
 */
#include "object/settings/QuotedPath.h"

#include <sstream>

#include <boost/io/quoted.hpp>

namespace Gateway::System {

std::string QuotedPath(const std::string& path)
{
    std::ostringstream out;
    out << boost::io::quoted(path, '&');
    return out.str();
}

} // namespace Gateway::System
