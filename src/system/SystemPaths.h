#pragma once
// Fixed absolute paths that no option names ("/etc/TZ", "/proc/cpuinfo",
// "/usr/local/etc/kavex/product" ...) are resolved below the option
// "path.root", so a test or the demo can point the program at a tree of its own.
#include <string>

namespace Gateway::System {

// The value of "path.root" ("/" when the settings hold none).
std::string RootPath();
// absolutePath resolved below RootPath(): "/etc/TZ" with root "/tmp/x" gives
// "/tmp/x/etc/TZ"; with root "/" the path is answered unchanged.
std::string ResolveRootPath(const std::string& absolutePath);
// The data directory: the option "var.kavex.path" ("/var/local/kavex" when the
// settings hold none).
std::string DataDirectory();

} // namespace Gateway::System
