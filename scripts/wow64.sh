#!/usr/bin/env bash
# 32-bit Windows programs on this machine: Wine's 32-bit half (wine32:i386) runs them under
# WOW64 beside its 64-bit half. Where the kernel cannot run 32-bit programs itself, QEMU's
# user-mode emulator runs Wine's 32-bit half, registered for 32-bit x86 programs through
# binfmt_misc for as long as the tests run (a registration outlives its user and would route
# every later start of Wine's 32-bit half on the machine through the emulator).
#
#   scripts/wow64.sh check           can 32-bit programs run now? Prints how (natively, or
#                                    which emulator), or why not
#   scripts/wow64.sh enable          makes them run: natively, or by registering the emulator
#   scripts/wow64.sh disable         removes the registration that enable made, if any
#   scripts/wow64.sh prefix DIR      makes DIR a Wine prefix with both halves (copied from a
#                                    cache outside the checkout, made once); the 64-bit half
#                                    alone where 32-bit programs cannot run
#
# VANTOR_WOW64_EMULATE=1 registers the emulator even where the kernel runs 32-bit programs,
# to see what emulated Wine does. The cache is VANTOR_WOW64_CACHE (default
# ~/.cache/vantor-wow64).
set -euo pipefail

loader=/usr/lib/wine/wine
# QEMU 10's static emulator (package qemu-user from the backports, scripts/setup.sh): older
# ones crash as soon as an emulated program starts a second thread.
emulator=/usr/bin/qemu-i386
emulator_version=10
binfmt=/proc/sys/fs/binfmt_misc
entry=$binfmt/vantor-i386
cache=${VANTOR_WOW64_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantor-wow64}

# Wine's 32-bit loader under QEMU fails to map the shared user data ("c0000018") unless the
# emulator keeps the whole 32-bit address space for it.
export QEMU_RESERVED_VA=0xffff0000

# Wine's 32-bit loader runs: the plainest 32-bit program there is to try.
runs_32bit() {
    [[ -x $loader ]] && "$loader" --version >/dev/null 2>&1
}

registered() {
    [[ -f $entry ]] && head -1 "$entry" | grep -qx enabled
}

# Any enabled registration for 32-bit x86 ELF programs (ours, or one a package made): the
# kernel consults binfmt_misc before running them itself. Prints its emulator.
i386_emulator() {
    local f magic
    for f in "$binfmt"/*; do
        [[ -f $f && ${f##*/} != register && ${f##*/} != status ]] || continue
        head -1 "$f" | grep -qx enabled || continue
        magic=$(sed -n 's/^magic //p' "$f")
        [[ $magic == 7f454c460101* && ${magic:36:4} == 0300 ]] || continue
        sed -n 's/^interpreter //p' "$f"
        return 0
    done
    return 1
}

# Whether an emulator is too old for threaded programs; says so.
emulator_too_old() { # emulator
    local major
    major=$("$1" --version 2>/dev/null | sed -n '1s/.* version \([0-9]*\)\..*/\1/p')
    ((${major:-0} < emulator_version)) || return 1
    echo "$1 is QEMU ${major:-of unknown version}, which crashes in programs that start threads:" \
        "QEMU $emulator_version or newer is needed (scripts/setup.sh installs it from the backports)"
}

how() {
    local emu
    if emu=$(i386_emulator); then
        echo "32-bit programs run under QEMU's user-mode emulator ($("$emu" --version | head -1); $emu)"
    else
        echo "32-bit programs run natively (the kernel's 32-bit support)"
    fi
}

check() {
    if [[ ! -x $loader ]]; then
        echo "Wine's 32-bit half is not installed (wine32:i386; scripts/setup.sh installs it)"
        return 1
    fi
    local emu
    if emu=$(i386_emulator) && emulator_too_old "$emu"; then
        return 1
    fi
    if runs_32bit; then
        how
        return 0
    fi
    echo "this kernel cannot run 32-bit programs and no emulator is registered for them" \
        "(scripts/wow64.sh enable, as root)"
    return 1
}

enable() {
    # A registration of ours left behind by a run that was killed: whether the kernel runs
    # 32-bit programs itself shows only without it.
    [[ ${VANTOR_WOW64_EMULATE:-0} == 1 ]] || disable >/dev/null
    if [[ ${VANTOR_WOW64_EMULATE:-0} != 1 ]] && runs_32bit; then
        check
        return
    fi
    [[ -x $loader ]] || { check; return 1; }
    if [[ ! -x $emulator ]]; then
        echo "QEMU's user-mode emulator is not installed ($emulator; scripts/setup.sh installs" \
            "qemu-user $emulator_version from the backports)"
        return 1
    fi
    emulator_too_old "$emulator" && return 1
    if [[ $(id -u) != 0 ]]; then
        echo "registering an emulator for 32-bit programs needs root"
        return 1
    fi
    if [[ ! -w $binfmt/register ]]; then
        mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || true
    fi
    if [[ ! -w $binfmt/register ]]; then
        echo "binfmt_misc cannot be mounted or written here (a container without that right?)"
        return 1
    fi
    if ! registered; then
        [[ -f $entry ]] && echo -1 >"$entry"
        # 32-bit little-endian x86 ELF programs and shared objects (e_type 2 or 3). F: the
        # kernel opens the emulator now, so it serves every mount namespace.
        local magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
        local mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
        printf ':vantor-i386:M::%s:%s:%s:F\n' "$magic" "$mask" "$emulator" >"$binfmt/register" ||
            { echo "binfmt_misc refused the registration"; return 1; }
    fi
    runs_32bit || { echo "Wine's 32-bit loader does not start even under the emulator"; return 1; }
    check
}

disable() {
    if [[ -f $entry ]]; then
        echo -1 >"$entry"
        echo "the emulator for 32-bit programs is no longer registered"
    fi
}

# A prefix for the tests: both halves where 32-bit programs run, else the 64-bit half alone.
# A 32-bit half is set up by Wine's 32-bit loader, which takes half a minute or more under the
# emulator: made once into the cache and copied from there, so that no test pays for it.
prefix() {
    local dir=$1
    [[ -f $dir/system.reg ]] && return 0
    mkdir -p "$(dirname "$dir")"
    # Tests start in parallel: one makes the prefix, the others wait for it.
    exec 8>"$dir.lock"
    flock 8
    [[ -f $dir/system.reg ]] && return 0
    local boot=$loader kind=prefix what="the WOW64 prefix"
    if ! check >/dev/null; then
        boot=${loader}64 kind=prefix64 what="a prefix with Wine's 64-bit half only"
    fi
    local version
    version=$("$boot" --version | tr -c 'A-Za-z0-9.\n' '-')
    local cached=$cache/$kind-$version
    mkdir -p "$cache"
    (
        flock 9
        if [[ ! -f $cached/.complete ]]; then
            local start=$SECONDS
            rm -rf "$cached"
            WINEPREFIX=$cached WINELOADER=$boot WINEDEBUG=-all "$boot" wineboot --init \
                >/dev/null 2>&1 || true
            WINEPREFIX=$cached wineserver -w
            [[ -f $cached/system.reg ]] ||
                { echo "wow64: could not make a prefix in $cached" >&2; exit 1; }
            [[ $kind == prefix64 || -d $cached/drive_c/windows/syswow64 ]] ||
                { echo "wow64: could not make a prefix with both halves in $cached" >&2; exit 1; }
            touch "$cached/.complete"
            echo "wow64: made $what $cached in $((SECONDS - start)) s" >&2
        fi
    ) 9>"$cache/.lock"
    rm -rf "$dir" "$dir.partial"
    cp -a "$cached" "$dir.partial"
    rm -f "$dir.partial/.complete"
    # A program that crashes ends with winedbg's report on its output instead of a dialog that
    # waits, unseen, until the test's time runs out.
    printf '\n[Software\\\\Wine\\\\WineDbg]\n"ShowCrashDialog"=dword:00000000\n' \
        >>"$dir.partial/user.reg"
    mv "$dir.partial" "$dir"
}

case ${1:-} in
check | enable | disable) "$1" ;;
prefix)
    [[ $# == 2 ]] || { echo "usage: $0 prefix DIR" >&2; exit 2; }
    prefix "$2"
    ;;
*)
    echo "usage: $0 check|enable|disable|prefix DIR" >&2
    exit 2
    ;;
esac
