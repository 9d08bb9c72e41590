# The web server runs libmicrohttpd (built with GnuTLS for HTTPS).
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
target_link_libraries(gw_web PUBLIC PkgConfig::MICROHTTPD)
