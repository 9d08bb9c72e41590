#!/usr/bin/env python3
# A web client that logs in to the gateway's web server with HTTP digest
# (RFC 2617, MD5, qop "auth"), as a browser does: one challenge, then each
# try on that same session (its opaque value) with the next nonce count.
# Prints one line per try: its HTTP status, or "refused" / "timeout" where
# no answer came (a connection the packet filter drops times out). Ends
# with 0 when the challenge came.
#
#   web-login-client.py HOST PORT USER PASSWORD TRIES [PATH]
import hashlib
import http.client
import re
import socket
import sys

host, port, user, password, tries = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
path = sys.argv[6] if len(sys.argv) > 6 else "/qv7event.xml"
REALM = "KAVEX-X(QV7, QVM, MDX-A, MDX-XA)"
WAIT = 5


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def get(headers):
    connection = http.client.HTTPConnection(host, port, timeout=WAIT)
    try:
        connection.request("GET", path, headers=headers)
        response = connection.getresponse()
        response.read()
        return response.status, response.getheader("WWW-Authenticate") or ""
    except socket.timeout:
        return "timeout", ""
    except ConnectionRefusedError:
        return "refused", ""
    finally:
        connection.close()


status, challenge = get({})
nonce = re.search(r'nonce="([^"]+)"', challenge)
opaque = re.search(r'opaque="([^"]+)"', challenge)
if status != 401 or not nonce or not opaque:
    print("challenge: %s" % status)
    sys.exit(1)
print("challenge: 401")
ha1 = md5("%s:%s:%s" % (user, REALM, password))
ha2 = md5("GET:%s" % path)
for count in range(1, tries + 1):
    nc = "%08x" % count
    cnonce = "c%d" % count
    response = md5("%s:%s:%s:%s:auth:%s" % (ha1, nonce.group(1), nc, cnonce, ha2))
    header = ('Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s", opaque="%s", qop=auth, '
              'nc=%s, cnonce="%s", algorithm=MD5' % (user, REALM, nonce.group(1), path, response, opaque.group(1),
                                                     nc, cnonce))
    print("try %d: %s" % (count, get({"Authorization": header})[0]))
sys.exit(0)
