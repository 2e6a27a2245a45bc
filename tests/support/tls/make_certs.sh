#!/bin/sh
# Makes the certificates of the https tests in directory $1: a CA (ca.pem),
# another CA that signed nothing the origin serves (other-ca.pem), and for
# 127.0.0.1 a current certificate (good.pem) and one that expired in 2020
# (expired.pem), and a current one for another host (wrongname.pem), all
# signed by the CA, with their keys.
set -e
d="$1"
mkdir -p "$d"
cd "$d"
q() { "$@" >/dev/null 2>&1; }

for ca in ca other-ca; do
    q openssl req -x509 -newkey rsa:2048 -nodes -keyout "$ca.key" -out "$ca.pem" -days 30 \
        -subj "/CN=mod_quendra test $ca" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
done

cat > ext.cnf <<'X'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
X

q openssl req -newkey rsa:2048 -nodes -keyout good.key -out good.csr -subj "/CN=127.0.0.1"
q openssl x509 -req -in good.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
    -extfile ext.cnf -out good.pem

# Signed by the CA, current, for another host only: a client that does not
# check the name against the URL's host would take it.
cat > wrongname.cnf <<'X'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:other.invalid
X
q openssl req -newkey rsa:2048 -nodes -keyout wrongname.key -out wrongname.csr -subj "/CN=other.invalid"
q openssl x509 -req -in wrongname.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
    -extfile wrongname.cnf -out wrongname.pem

# openssl x509 cannot back-date; openssl ca can.
mkdir -p ca.db
: > ca.db/index.txt
echo 1000 > ca.db/serial
cat > ca.cnf <<'X'
[ca]
default_ca = test
[test]
dir = ca.db
database = ca.db/index.txt
serial = ca.db/serial
new_certs_dir = ca.db
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
X
q openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr -subj "/CN=127.0.0.1"
q openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr \
    -startdate 20200101000000Z -enddate 20200201000000Z -extfile ext.cnf -out expired.pem
test -s good.pem && test -s expired.pem && test -s wrongname.pem
