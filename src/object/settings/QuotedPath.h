#pragma once
// A path as the gateway's lines show it: in double quotes, with "&" before
// each quote and each "&" of the path ("hw&1.xml" is shown "hw&&1.xml"),
// the form a quoted path option is read back in.
#include <string>

namespace Gateway::System {

std::string QuotedPath(const std::string& path);

} // namespace Gateway::System
