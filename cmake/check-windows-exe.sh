#!/bin/sh
# Checks a Windows program without running it: it imports at start-up only KnownDLLs, the
# Windows DLLs that are always loaded from the system folder (the others are loaded on first
# use, after the program has restricted the DLL search: WindowsDllSearch.cmake), and carries
# what it must carry inside (strings that only the named parts put there). Prints its size,
# which every installation downloads.
#
#   check-windows-exe.sh <program.exe> [--contains <text>]...
#
# --contains looks for the text in the file as ASCII and as UTF-16 (resource strings).
set -eu
exe=$1
shift
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
[ -f "$exe" ] || { echo "$exe: missing"; exit 1; }

# The KnownDLLs of Windows 7 that the programs import: a DLL planted beside the program
# cannot stand in for one of them. Any other goes to VANTOR_DELAY_LOADED_DLLS.
known_dlls=" advapi32.dll comdlg32.dll gdi32.dll imm32.dll kernel32.dll msvcrt.dll ole32.dll
 oleaut32.dll setupapi.dll shell32.dll shlwapi.dll user32.dll ws2_32.dll "

known_dlls=" $(echo $known_dlls) "
status=0
dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
bytes=$(wc -c <"$exe")
echo "$exe: $bytes bytes ($(awk -v b="$bytes" 'BEGIN {printf "%.1f", b / 1048576}') MiB)"
echo "  imports: $(echo $dlls)"
for dll in $dlls; do
    case $known_dlls in
    *" $dll "*) ;;
    *) echo "  imported at start-up, but not a KnownDLL: $dll"; status=1 ;;
    esac
done

while [ $# -gt 0 ]; do
    [ "$1" = --contains ] || { echo "unknown option $1"; exit 2; }
    text=$2
    shift 2
    wide=$(printf '%s' "$text" | iconv -f UTF-8 -t UTF-16LE | od -An -tx1 | tr -d ' \n')
    if grep -aqF -- "$text" "$exe" ||
        od -An -tx1 -v "$exe" | tr -d ' \n' | grep -q "$wide"; then
        echo "  has: $text"
    else
        echo "  lacks: $text"
        status=1
    fi
done
exit $status
