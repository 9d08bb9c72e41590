# The web server runs libmicrohttpd (built with GnuTLS for HTTPS).
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
target_link_libraries(gw_web PUBLIC PkgConfig::MICROHTTPD)
# MD5 for the digest check comes from GnuTLS, which libmicrohttpd is built on.
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
target_link_libraries(gw_web PRIVATE PkgConfig::GNUTLS)
# The traffic view names the 101/104 types by the application layer's table.
target_link_libraries(gw_web PRIVATE gw_iec)
