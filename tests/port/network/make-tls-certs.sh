#!/usr/bin/env bash
# Makes the certificates the TLS tests use, into the folder given: a CA with
# a gateway, a centre and a substation certificate, an expired and a
# revoked centre certificate with the CA's revocation list, a gateway
# certificate that ends in 10 days, a centre certificate that ends in an
# hour, and a second CA with a centre certificate of its own. Past and future dates are written into the
# certificates; the clock is never touched.
set -euo pipefail
cd "$1"
cat > ca.cnf <<'CNF'
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
crlnumber = crlnumber
default_md = sha256
default_crl_days = 30
policy = any_name
unique_subject = no
[ any_name ]
commonName = supplied
organizationName = optional
[ leaf ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth, clientAuth
subjectAltName = DNS:$ENV::SAN
CNF
: > index.txt
echo 01 > serial
echo 01 > crlnumber
umask 077
# The leaf section names the subject alternative name through SAN.
export SAN=unused
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
authority() { # key certificate name
    key "$1"
    openssl req -x509 -new -key "$1" -subj "/CN=$3" -days 3650 -out "$2" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
sign() { # name common-name start end
    key "$1.key"
    openssl req -new -key "$1.key" -subj "/O=Test Grid/CN=$2" -out "$1.csr" 2>/dev/null
    SAN="$2" openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in "$1.csr" -out "$1.pem" \
        -extensions leaf -startdate "$3" -enddate "$4" -notext 2>/dev/null
}
stamp() { date -u -d "$1" +%Y%m%d%H%M%SZ; }
authority ca.key ca.pem "Test CA"
sign gateway gateway.test "$(stamp '-1 day')" 20991231000000Z
sign centre centre.test "$(stamp '-1 day')" 20991231000000Z
sign substation substation.test "$(stamp '-1 day')" 20991231000000Z
sign expired centre.test 20200101000000Z 20210101000000Z
sign revoked centre.test "$(stamp '-1 day')" 20991231000000Z
sign soon gateway.test "$(stamp '-1 day')" "$(stamp '+10 days')"
sign ending centre.test "$(stamp '-1 day')" "$(stamp '+1 hour')"
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem 2>/dev/null
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -out crl.pem 2>/dev/null
authority other-ca.key other-ca.pem "Other CA"
key stranger.key
openssl req -new -key stranger.key -subj "/O=Test Grid/CN=centre.test" 2>/dev/null |
    openssl x509 -req -CA other-ca.pem -CAkey other-ca.key -set_serial 7 -days 365 -out stranger.pem 2>/dev/null
