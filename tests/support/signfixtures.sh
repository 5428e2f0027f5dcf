#!/bin/sh
# Signs executables for the signature tests, with certificates made for this run only.
#
#   signfixtures.sh <folder> <64-bit exe> [<32-bit exe> or "" [<an older build of the 64-bit exe>]]
#
# Leaves in <folder>:
#   ca.pem, ca.key   a test CA that nothing trusts unless a test says so
#   signed.exe       the 64-bit program signed with a code-signing certificate from the test CA;
#                    the signature carries that certificate and the CA's
#   signed32.exe     the same for the 32-bit program (when one is given)
#   older.exe        the older build signed the same way (when one is given)
#   tampered.exe     signed.exe with one byte of its code changed after signing
#   selfsigned.exe   signed with a self-signed code-signing certificate
#   wrongusage.exe   signed with a certificate from the test CA that is for TLS servers only
#   unsigned.exe     the 64-bit program as it is
#   notpe.exe        a text file
# and, for the publisher checks, the 64-bit program signed by
#   renewed.exe      a renewed certificate of the signer: a new key, the same subject and CA
#   otherpublisher.exe  another publisher's certificate from the test CA
#   otherca.exe      a certificate of the signer's subject from another CA (otherca/ca.pem)
#   revoked.exe      a certificate of the signer's subject that ca.crl (its CRL distribution
#                    point, a file:// address) revokes
#   offline.exe      the same, with a CRL distribution point where there is no list
# (what the stand-in can check; Windows would need the addresses to be reachable).
set -eu
out=$1
pe64=$(realpath "$2")
pe32=${3:+$(realpath "$3")}
older=${4:+$(realpath "$4")}
certificates=$(dirname "$(realpath "$0")")/../../scripts/certificates.sh
mkdir -p "$out"
cd "$out"

# <input> <output> <certificates> <key>
sign() {
    rm -f "$2" # osslsigncode does not overwrite, and earlier runs leave their files
    osslsigncode sign -certs "$3" -key "$4" -h sha256 -in "$1" -out "$2" >/dev/null
}

sh "$certificates" ca . "Vantor Test Code Signing CA" rsa
sh "$certificates" codesigner . signer "Vantor Test signer"
sh "$certificates" server . server signer.key
sh "$certificates" selfsigned-codesigner self "Vantor Test Self Signer"
cat server.pem ca.pem >server-chain.pem
sh "$certificates" codesigner . renewed "Vantor Test signer"
sh "$certificates" codesigner . otherpublisher "Vantor Test Other Publisher"
sh "$certificates" ca otherca "Vantor Test Other Code Signing CA" rsa
sh "$certificates" codesigner otherca otherca-signer "Vantor Test signer"
sh "$certificates" codesigner . revoked "Vantor Test signer" "" "file://$PWD/ca.crl"
sh "$certificates" codesigner . offline "Vantor Test signer" "" "file://$PWD/no-such.crl"
sh "$certificates" crl . ca.crl revoked.pem

cp "$pe64" unsigned.exe
sign unsigned.exe signed.exe signer-chain.pem signer.key
if [ -n "$pe32" ]; then
    sign "$pe32" signed32.exe signer-chain.pem signer.key
fi
if [ -n "$older" ]; then
    sign "$older" older.exe signer-chain.pem signer.key
fi
sign unsigned.exe selfsigned.exe self.pem self.key
sign unsigned.exe wrongusage.exe server-chain.pem signer.key
for name in renewed otherpublisher revoked offline; do
    sign unsigned.exe $name.exe $name-chain.pem $name.key
done
sign unsigned.exe otherca.exe otherca-signer-chain.pem otherca-signer.key

# One byte of code, well past the headers (mingw's end at 0x400) and before the signature.
cp signed.exe tampered.exe
offset=1040
byte=$(od -An -tu1 -j "$offset" -N1 signed.exe | tr -d ' ')
printf "\\$(printf '%03o' $(((byte + 1) % 256)))" |
    dd of=tampered.exe bs=1 seek="$offset" conv=notrunc 2>/dev/null

printf 'This is not a program.\n' >notpe.exe
