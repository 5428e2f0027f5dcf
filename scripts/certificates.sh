#!/bin/sh
# The certificates of local test and demo servers and of test code signers, made with the
# openssl command. The build (a profile's CA), the demo, the benchmark and the signature
# fixtures all make theirs here. (The Qt tests make theirs in process, testcertificates.cpp:
# under Wine there is no openssl command.)
#
#   certificates.sh ca <folder> <common name> [rsa]
#       <folder>/ca.pem and ca.key: a CA for servers and signers (P-256, or RSA 2048 for
#       code signing), valid for ten years: a build tree compiles it in once
#   certificates.sh server <ca folder> <out> [<key>]
#       <out>.pem (and <out>.key, P-256, unless a key is given): a TLS server certificate for
#       127.0.0.1 from that CA
#   certificates.sh codesigner <ca folder> <out> <common name> [<key>] [<CRL address>]
#       <out>.pem (and <out>.key unless a key is given, or the key is ""): an RSA code-signing
#       certificate from that CA, and <out>-chain.pem, the certificate followed by the CA's;
#       with a CRL address, the certificate names it as its CRL distribution point
#   certificates.sh crl <ca folder> <out> [<certificate>...]
#       <out>: the CA's certificate revocation list (DER), valid for 30 days, revoking the
#       certificates given (PEM files issued by that CA)
#   certificates.sh selfsigned-codesigner <out> <common name>
#       <out>.pem and <out>.key: a code-signing certificate that signs itself
#
# Every leaf is valid for a year.
set -eu

rsa_key() {
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null
}

# <ca folder> <out> <subject> <key> <extensions>
issue() {
    printf '%s\n' "$5" >"$2.ext"
    openssl req -new -key "$4" -subj "$3" -out "$2.csr"
    openssl x509 -req -in "$2.csr" -CA "$1/ca.pem" -CAkey "$1/ca.key" -CAcreateserial \
        -CAserial "$2.srl" -days 365 -extfile "$2.ext" -out "$2.pem" 2>/dev/null
    rm -f "$2.csr" "$2.ext" "$2.srl"
}

command=${1:-}
[ $# -gt 0 ] && shift
case $command in
ca)
    [ $# -ge 2 ] || { echo "usage: $0 ca <folder> <common name> [rsa]" >&2; exit 2; }
    mkdir -p "$1"
    if [ "${3:-}" = rsa ]; then
        rsa_key "$1/ca.key"
        newkey="-key $1/ca.key"
    else
        newkey="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $1/ca.key"
    fi
    # shellcheck disable=SC2086 # the key options are words
    openssl req -x509 $newkey -days 3650 -subj "/CN=$2" -out "$1/ca.pem" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    ;;
server)
    [ $# -ge 2 ] || { echo "usage: $0 server <ca folder> <out> [<key>]" >&2; exit 2; }
    key=${3:-$2.key}
    [ -n "${3:-}" ] ||
        openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$key"
    issue "$1" "$2" "/CN=127.0.0.1" "$key" "basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
subjectAltName=IP:127.0.0.1
extendedKeyUsage=serverAuth"
    ;;
codesigner)
    [ $# -ge 3 ] || { echo "usage: $0 codesigner <ca folder> <out> <common name> [<key>] [<CRL address>]" >&2; exit 2; }
    key=${4:-$2.key}
    [ -n "${4:-}" ] || rsa_key "$key"
    crl=${5:+
crlDistributionPoints=URI:$5}
    issue "$1" "$2" "/CN=$3" "$key" "basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning$crl"
    cat "$2.pem" "$1/ca.pem" >"$2-chain.pem"
    ;;
crl)
    [ $# -ge 2 ] || { echo "usage: $0 crl <ca folder> <out> [<certificate>...]" >&2; exit 2; }
    ca=$(cd "$1" && pwd)
    out=$2
    shift 2
    db=$(mktemp -d)
    : >"$db/index.txt"
    echo 01 >"$db/crlnumber"
    printf '%s\n' "[ ca ]" "default_ca = test_ca" "[ test_ca ]" "database = $db/index.txt" \
        "crlnumber = $db/crlnumber" "certificate = $ca/ca.pem" "private_key = $ca/ca.key" \
        "default_md = sha256" "default_crl_days = 30" >"$db/ca.cnf"
    for certificate in "$@"; do
        openssl ca -config "$db/ca.cnf" -revoke "$certificate" 2>/dev/null
    done
    openssl ca -config "$db/ca.cnf" -gencrl -out "$db/crl.pem" 2>/dev/null
    openssl crl -in "$db/crl.pem" -outform DER -out "$out"
    rm -rf "$db"
    ;;
selfsigned-codesigner)
    [ $# -eq 2 ] || { echo "usage: $0 selfsigned-codesigner <out> <common name>" >&2; exit 2; }
    rsa_key "$1.key"
    openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 365 \
        -addext "keyUsage=critical,digitalSignature,keyCertSign" \
        -addext "extendedKeyUsage=codeSigning" -out "$1.pem"
    ;;
*)
    echo "usage: $0 ca|server|codesigner|crl|selfsigned-codesigner ..." >&2
    exit 2
    ;;
esac
