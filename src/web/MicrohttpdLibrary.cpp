#include "web/MicrohttpdLibrary.h"

#include "system/SharedLibrary.h"

namespace Gateway::Web {

namespace {

System::LoadedOnce<MicrohttpdLibrary> g_microhttpd(&LoadMicrohttpd, kMicrohttpdFile);

} // namespace

MicrohttpdLibrary LoadMicrohttpd(const std::string& file)
{
    const System::SharedLibrary shared(file, "the web server's library", "libmicrohttpd12");
    MicrohttpdLibrary library;
#define KAVEX_MICROHTTPD_RESOLVE(name) shared.Resolve(library.name, #name);
    KAVEX_MICROHTTPD_FUNCTIONS(KAVEX_MICROHTTPD_RESOLVE)
#undef KAVEX_MICROHTTPD_RESOLVE
    return library;
}

const MicrohttpdLibrary& Microhttpd() { return g_microhttpd.Get(); }

std::string SetMicrohttpdFile(std::string file) { return g_microhttpd.SetFile(std::move(file)); }

} // namespace Gateway::Web
