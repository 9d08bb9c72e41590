#pragma once
// The pair key of the process-level pair tests: a file of its owner's alone
// in the test's folder, and the pair file's (or plant's) line that names it.
#include <sys/stat.h>

#include <string>

#include "TempDir.h"

namespace kavex::test {

// Writes the key file below tmp; answers its path.
inline std::string WritePairKey(const TempDir& tmp)
{
    const std::string file = tmp.Write("pair.key", "test-pair-key-0123456789abcdef0123456789abcdef\n");
    ::chmod(file.c_str(), 0600);
    return file;
}

} // namespace kavex::test
