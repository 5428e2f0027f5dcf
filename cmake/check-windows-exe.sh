#!/bin/sh
# Checks a Windows program without running it: it imports only Windows' own DLLs, and
# carries what it must carry inside (strings that only the named parts put there). Prints its
# size, which every installation downloads.
#
#   check-windows-exe.sh <program.exe> [--contains <text>]...
#
# --contains looks for the text in the file as ASCII and as UTF-16 (resource strings).
set -eu
exe=$1
shift
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
[ -f "$exe" ] || { echo "$exe: missing"; exit 1; }

# Windows' own DLLs, the only ones a program that ships alone may import.
system_dlls=" advapi32.dll bcrypt.dll comctl32.dll comdlg32.dll crypt32.dll d3d11.dll
 d3d9.dll dnsapi.dll dwmapi.dll dwrite.dll dxgi.dll gdi32.dll imm32.dll iphlpapi.dll
 kernel32.dll mpr.dll msvcrt.dll netapi32.dll newdev.dll ole32.dll oleaut32.dll secur32.dll
 setupapi.dll shcore.dll shell32.dll shlwapi.dll user32.dll userenv.dll uxtheme.dll
 version.dll winmm.dll wintrust.dll ws2_32.dll wtsapi32.dll "

system_dlls=" $(echo $system_dlls) "
status=0
dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
bytes=$(wc -c <"$exe")
echo "$exe: $bytes bytes ($(awk -v b="$bytes" 'BEGIN {printf "%.1f", b / 1048576}') MiB)"
echo "  imports: $(echo $dlls)"
for dll in $dlls; do
    case $system_dlls in
    *" $dll "*) ;;
    *) echo "  not a Windows DLL: $dll"; status=1 ;;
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
