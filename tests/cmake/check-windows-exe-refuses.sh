#!/bin/sh
# The check of the shipped programs (cmake/check-windows-exe.sh) refuses what an elevated
# program must not carry. A small Windows program carries, each case in turn, one of those
# things among its strings; the check must fail naming it, and pass the program as built
# (for these checks: the program's load configuration is not the case here).
#
#   check-windows-exe-refuses.sh <check-windows-exe.sh> <program.exe> <work folder>
set -u
check=$1
program=$2
work=$3
mkdir -p "$work"
failures=0

# case name, the bytes appended, what the check must say
run_case() {
    name=$1 bytes=$2 refusal=$3
    fixture=$work/$name.exe
    cp "$program" "$fixture"
    printf "$bytes" >>"$fixture"
    output=$(OBJDUMP=x86_64-w64-mingw32-objdump sh "$check" "$fixture" 2>&1)
    rc=$?
    if [ -z "$refusal" ]; then
        if echo "$output" | grep -qE 'carries paths of the build machine|OpenSSL.s folders outside|OpenSSL can load libraries'; then
            echo "$name: refused, though it carries nothing of the kind:"
            echo "$output"
            failures=$((failures + 1))
        else
            echo "$name: passed, as it should"
        fi
    elif [ "$rc" -eq 0 ] || ! echo "$output" | grep -qF "$refusal"; then
        echo "$name: not refused with \"$refusal\" (exit $rc):"
        echo "$output"
        failures=$((failures + 1))
    else
        echo "$name: refused, as it should"
    fi
}

run_case as-built '' ''
run_case openssl-in-system32 '\0OPENSSLDIR: "C:/Windows/System32/OpenSSL-unused"\0' ''
run_case build-machine-path '\0/root/.cache/vantor-windows-deps/i686/openssl-3/ssl\0' \
    'carries paths of the build machine'
run_case build-machine-path-utf16 '\0\0/\0h\0o\0m\0e\0/\0b\0u\0i\0l\0d\0/\0q\0t\0\0\0' \
    'carries paths of the build machine'
run_case openssl-folder-outside '\0OPENSSLDIR: "C:/OpenSSL/ssl"\0' \
    "OpenSSL's folders outside C:/Windows/System32/"
run_case openssl-engines-outside '\0ENGINESDIR: "D:/lib/engines-3"\0' \
    "OpenSSL's folders outside C:/Windows/System32/"
run_case openssl-dso-method "\\0OpenSSL 'win32' shared library method\\0" \
    'OpenSSL can load libraries'
[ "$failures" -eq 0 ]
