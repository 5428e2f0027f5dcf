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
VANTOR_WINE=$WINELOADER exec "$here/wine-run.sh" "$@"
