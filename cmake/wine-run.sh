#!/bin/sh
# Runs one Windows program under Wine for CTest. The prefix lives in the build tree (the
# tests set WINEPREFIX; the wine_prefix test makes it first); made here when missing.
set -e
here=$(cd "$(dirname "$0")" && pwd)
# Wine's 64-bit loader, whatever Debian's wine command would prefer (cmake/wine64/wine);
# cmake/wine32-run.sh names the 32-bit one.
wine=${VANTOR_WINE:-$here/wine64/wine}
: "${WINEPREFIX:=${TMPDIR:-/tmp}/vantor-wineprefix}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$here/../scripts/wow64.sh" prefix "$WINEPREFIX"
fi
# Wine keeps this machine's QT_ variables from Windows programs (they would steer a Windows Qt
# wrongly) and hands WINEQT_<name> on as QT_<name> instead: the tests' settings are meant for
# the program under test.
for variable in $(env | sed -n 's/^\(QT_[A-Za-z0-9_]*\)=.*/\1/p'); do
    eval "export WINE$variable=\"\$$variable\""
done
exec "$wine" "$@"
