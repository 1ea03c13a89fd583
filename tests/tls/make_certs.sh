#!/usr/bin/env bash
# Makes the test certificates of this folder (run once; the files are kept
# in the repository, so the suite needs no openssl at run time):
#   ca.pem               the test CA that the suite trusts (SSL_CERT_FILE)
#   localhost.pem        a certificate for localhost and 127.0.0.1, signed by it
#   other-host.pem       a certificate for other.test, signed by it
#   self-signed.pem      a certificate for localhost that no CA vouches for
# Each *.pem holds the certificate followed by its private key, as the
# fixture server loads it. Valid for a century.
set -euo pipefail
cd "$(dirname "$0")"
days=36500
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days $days -sha256 \
    -subj "/CN=Crawlspan test CA" -keyout "$work/ca.key" -out ca.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

signed() {  # name, subject CN, subjectAltName
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$2" \
        -keyout "$work/$1.key" -out "$work/$1.csr"
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" \
        > "$work/$1.ext"
    openssl x509 -req -in "$work/$1.csr" -CA ca.pem -CAkey "$work/ca.key" \
        -CAcreateserial -CAserial "$work/ca.srl" -days $days -sha256 \
        -extfile "$work/$1.ext" -out "$work/$1.crt"
    cat "$work/$1.crt" "$work/$1.key" > "$1.pem"
}
signed localhost localhost "DNS:localhost,IP:127.0.0.1"
signed other-host other.test "DNS:other.test"

openssl req -x509 -newkey rsa:2048 -nodes -days $days -sha256 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$work/self.key" -out "$work/self.crt"
cat "$work/self.crt" "$work/self.key" > self-signed.pem
