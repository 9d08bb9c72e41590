#!/usr/bin/env bash
# Builds lib60870-C with its TLS layer on the system's mbedTLS (Debian's
# libmbedtls-dev) into DEST, from a copy of its sources (SOURCE, the copy in
# the build tree): the peer's own mbedTLS configuration is replaced by the
# system's, so the headers agree with the library they are linked with.
# Afterwards DEST/lib60870-C/build/liblib60870.a. Usage: build.sh DEST SOURCE
set -euo pipefail
dest=${1:?usage: build-lib60870-tls.sh DEST SOURCE}
source=${2:?usage: build-lib60870-tls.sh DEST SOURCE}
if [ ! -f "$dest/lib60870-C/build/liblib60870.a" ]; then
  rm -rf "$dest/lib60870-C"
  mkdir -p "$dest/no-mbedtls-sources/library"
  cp -R "$source" "$dest/lib60870-C"
  chmod -R u+w "$dest/lib60870-C"
  rm -rf "$dest/lib60870-C/build"
  printf '%s\n' '/* The system mbedTLS configuration, as the system library was built with. */' \
    '#include <mbedtls/config.h>' >"$dest/lib60870-C/src/hal/tls/mbedtls/mbedtls_config.h"
  make -C "$dest/lib60870-C" -j4 lib WITH_MBEDTLS=1 MBEDTLS_DIR="$dest/no-mbedtls-sources" \
    >"$dest/lib60870-tls-build.log" 2>&1 || { tail -n 20 "$dest/lib60870-tls-build.log" >&2; exit 1; }
fi
echo "$dest/lib60870-C"
