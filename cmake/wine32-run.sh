#!/bin/sh
# Runs a 32-bit Windows program under WOW64 for CTest in the i686 tree: Wine's 32-bit loader,
# in the tree's prefix with both halves, otherwise as cmake/wine-run.sh runs one. Where 32-bit
# programs cannot run (scripts/wow64.sh check says why), the test is skipped with code 77,
# never passed.
set -e
here=$(cd "$(dirname "$0")" && pwd)
if ! reason=$("$here/../scripts/wow64.sh" check); then
    echo "skipped: $reason"
    exit 77
fi
echo "wine32-run: $reason"
# The emulated 32-bit loader needs the whole 32-bit address space (scripts/wow64.sh), and a
# 32-bit process that starts a 64-bit one finds Wine's 64-bit loader by appending "64".
export QEMU_RESERVED_VA=0xffff0000
export WINELOADER=/usr/lib/wine/wine
export VANTOR_WINE=$WINELOADER
case $reason in
*QEMU*) ;;
*) exec "$here/wine-run.sh" "$@" ;;
esac

# Under QEMU the program's output goes through a file, not straight to CTest: programs that a
# test starts (an updater it runs detached, a client) inherit its output, and one that outlives
# a crashed test would hold CTest's pipe, and the whole run, until it ends by itself.
#
# QEMU's user-mode emulator now and then raises an illegal instruction on a valid one in
# Wine's thread-pool callbacks; the program then dies (Wine reports it unhandled, or Qt Test's
# crash handler prints its code, 0xc000001d). Such a run is tried once more and says so; a
# program that really executes an invalid instruction fails twice.
output=$(mktemp "${TMPDIR:-/tmp}/wine32-run.XXXXXX")
program=
follower=
stop() {
    [ -n "$program" ] && kill "$program" 2>/dev/null
    [ -n "$follower" ] && kill "$follower" 2>/dev/null
    rm -f "$output"
    exit 143
}
trap stop TERM INT HUP
attempt=1
while :; do
    : >"$output"
    "$here/wine-run.sh" "$@" >"$output" 2>&1 &
    program=$!
    tail -n +1 -f --pid="$program" "$output" &
    follower=$!
    status=0
    wait "$program" || status=$?
    wait "$follower" || true
    if [ "$status" -ne 0 ] && [ "$attempt" -eq 1 ] &&
        grep -Eq "Unhandled illegal instruction|Exception code *: 0xc000001d" "$output"; then
        echo "wine32-run: the emulator raised an illegal instruction; running the program once more"
        attempt=2
        continue
    fi
    break
done
rm -f "$output"
exit "$status"
