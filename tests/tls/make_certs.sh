#!/usr/bin/env bash
# Makes the test certificates of this folder (run once; the files are kept
# in the repository, so the suite needs no openssl at run time):
#   ca.pem                 the test CA that the suite trusts (SSL_CERT_FILE)
#   localhost.pem          a certificate for localhost and 127.0.0.1, signed by it
#   other-host.pem         a certificate for other.test, signed by it
#   self-signed.pem        a certificate for localhost that no CA vouches for
#   private-ca.pem         a second CA, which the suite does not trust: a
#                          client is given it by SetCertificates(cafile=...)
#   private-capath/        the same in a folder named by its hash, as OpenSSL
#                          reads a folder of CAs (capath)
#   private-localhost.pem  a certificate for localhost and 127.0.0.1 signed by
#                          the second CA
#   client.pem             a client certificate signed by the second CA, for
#                          servers that demand one (they trust private-ca.pem)
# Each *.pem but the CAs' holds the certificate followed by its private key,
# as the fixture server loads it. Valid for a century.
set -euo pipefail
cd "$(dirname "$0")"
days=36500
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ca() {  # file, subject CN
    openssl req -x509 -newkey rsa:2048 -nodes -days $days -sha256 \
        -subj "/CN=$2" -keyout "$work/$1.key" -out "$1.pem" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}

signed() {  # CA file, name, subject CN, extensions
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$3" \
        -keyout "$work/$2.key" -out "$work/$2.csr"
    printf '%s\n' "$4" > "$work/$2.ext"
    openssl x509 -req -in "$work/$2.csr" -CA "$1.pem" -CAkey "$work/$1.key" \
        -CAcreateserial -CAserial "$work/$1.srl" -days $days -sha256 \
        -extfile "$work/$2.ext" -out "$work/$2.crt"
    cat "$work/$2.crt" "$work/$2.key" > "$2.pem"
}
server="basicConstraints=CA:FALSE
extendedKeyUsage=serverAuth"

ca ca "Crawlspan test CA"
signed ca localhost localhost "subjectAltName=DNS:localhost,IP:127.0.0.1
$server"
signed ca other-host other.test "subjectAltName=DNS:other.test
$server"

openssl req -x509 -newkey rsa:2048 -nodes -days $days -sha256 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$work/self.key" -out "$work/self.crt"
cat "$work/self.crt" "$work/self.key" > self-signed.pem

ca private-ca "Crawlspan private test CA"
rm -rf private-capath
mkdir private-capath
cp private-ca.pem "private-capath/$(openssl x509 -hash -noout -in private-ca.pem).0"
signed private-ca private-localhost localhost "subjectAltName=DNS:localhost,IP:127.0.0.1
$server"
signed private-ca client "Crawlspan test client" "basicConstraints=CA:FALSE
extendedKeyUsage=clientAuth"
