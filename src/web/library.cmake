# The web server runs libmicrohttpd (built with GnuTLS for HTTPS), loaded
# when the server first starts (dlopen): only its header is needed here.
# MD5 for the digest check comes from GnuTLS, which libmicrohttpd is built on.
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
target_include_directories(gw_web PUBLIC ${MICROHTTPD_INCLUDE_DIRS})
# The traffic view names the 101/104 types by the application layer's table.
target_link_libraries(gw_web PRIVATE gw_iec)
# Text documents and page files go out gzip-compressed to a client that
# asks for it.
find_package(ZLIB REQUIRED)
target_link_libraries(gw_web PRIVATE ZLIB::ZLIB)
