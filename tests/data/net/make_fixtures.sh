#!/usr/bin/env bash
# Makes the certificate fixtures of the network tests (run once; the outputs are committed). All
# keys are test-only keys for loopback servers.
#   pinned_expired.{pem,key}  RSA-2048 leaf for another host name, expired in 2021 (the tests pin it)
#   unpinned.{pem,key}        EC P-256 leaf for 127.0.0.1, valid, never pinned
#   issuer.{pem,key}          EC P-256 CA that signs leaf_by_issuer (the tests pin the issuer only)
#   leaf_by_issuer.{pem,key}  EC P-256 leaf for 127.0.0.1 signed by issuer
#   chain.pem                 leaf_by_issuer followed by issuer, as a server presents them
set -euo pipefail
out=$(cd "${1:-$(dirname "$0")}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# An expired certificate needs explicit dates, which only "openssl ca" sets in OpenSSL 3.0.
mkdir -p ca/new && touch ca/index.txt && echo 01 > ca/serial
cat > ca.cnf <<CNF
[ca]
default_ca = fixture
[fixture]
dir = ./ca
database = ./ca/index.txt
new_certs_dir = ./ca/new
serial = ./ca/serial
default_md = sha256
policy = anything
copy_extensions = copy
unique_subject = no
[anything]
commonName = supplied
CNF
openssl req -new -newkey rsa:2048 -nodes -keyout pinned_expired.key -out pinned_expired.csr \
  -subj "/CN=other.invalid" -addext "subjectAltName=DNS:other.invalid"
openssl ca -batch -config ca.cnf -selfsign -keyfile pinned_expired.key -in pinned_expired.csr \
  -startdate 20200101000000Z -enddate 20210101000000Z -notext -out pinned_expired.pem

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout unpinned.key \
  -out unpinned.pem -days 36500 -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout issuer.key \
  -out issuer.pem -days 36500 -subj "/CN=quarvel test issuer" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign"
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout leaf_by_issuer.key \
  -out leaf.csr -subj "/CN=127.0.0.1"
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > leaf.ext
openssl x509 -req -in leaf.csr -CA issuer.pem -CAkey issuer.key -CAcreateserial -days 36500 \
  -extfile leaf.ext -out leaf_by_issuer.pem
cat leaf_by_issuer.pem issuer.pem > chain.pem

for f in pinned_expired unpinned issuer leaf_by_issuer; do
  cp "$f.pem" "$f.key" "$out/"
done
cp chain.pem "$out/"
