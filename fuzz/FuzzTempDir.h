#pragma once
// The directory a fuzz target writes its files to: made once, below $TMPDIR
// (or /tmp), and removed with everything in it when the process exits.
#include <cstdlib>
#include <filesystem>
#include <stdlib.h>
#include <string>

// Makes "<tmp>/kavex-fuzz-<name>-XXXXXX" and answers its path; aborts when it
// cannot be made. Called once per process, from LLVMFuzzerInitialize.
inline std::string MakeFuzzTempDir(const char* name)
{
    static std::string made;
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kavex-fuzz-" + name + "-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        std::abort();
    made = templ;
    std::atexit([] { std::filesystem::remove_all(made); });
    return made;
}
