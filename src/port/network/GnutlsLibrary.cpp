#include "port/network/GnutlsLibrary.h"

#include "system/SharedLibrary.h"

namespace Gateway::Port::Network {

namespace {

System::LoadedOnce<GnutlsLibrary> g_gnutls(&LoadGnutls, kGnutlsFile);

} // namespace

GnutlsLibrary LoadGnutls(const std::string& file)
{
    const System::SharedLibrary shared(file, "the TLS library", "libgnutls30");
    GnutlsLibrary library;
#define KAVEX_GNUTLS_RESOLVE(name) shared.Resolve(library.name, #name);
    KAVEX_GNUTLS_FUNCTIONS(KAVEX_GNUTLS_RESOLVE)
#undef KAVEX_GNUTLS_RESOLVE
    gnutls_free_function* deallocator = nullptr;
    shared.Resolve(deallocator, "gnutls_free");
    library.gnutls_free = *deallocator;
    return library;
}

const GnutlsLibrary& Gnutls() { return g_gnutls.Get(); }

std::string SetGnutlsFile(std::string file) { return g_gnutls.SetFile(std::move(file)); }

} // namespace Gateway::Port::Network
