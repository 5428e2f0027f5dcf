#!/bin/sh
# Checks a Windows program without running it: it imports only Windows' own DLLs, has the
# loader take those from the system folder (its load configuration), and carries what it must
# carry inside (strings that only the named parts put there). Prints its size, which every
# installation downloads.
#
#   check-windows-exe.sh <program.exe> [--contains <text>]...
#
# --contains looks for the text in the file as ASCII and as UTF-16 (resource strings).
#
# It refuses what an elevated program must not carry: a path of the build machine (Windows
# reads a rooted path such as /root/... against the current drive, a folder any user may
# create), folders compiled into OpenSSL other than the one below System32 that only
# administrators can create, and OpenSSL's means of loading a library by name.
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

# The load configuration of cmake/loadconfig.c, as cmake/set-load-config.py points the data
# directory at it: Size up to SecurityCookie (64 bytes in a PE32, 96 in a PE32+), the
# dependent-load flags LOAD_LIBRARY_SEARCH_SYSTEM32, and all of it in a section that the file
# holds and the loader maps. Wine (8) ignores the flags, so no test can see them work here: this
# checks that the structure is what Windows 10 1607 and later act on.
headers=$("$objdump" -p "$exe")
magic=$(echo "$headers" | awk '$1 == "Magic" {print $2}')
base=$(echo "$headers" | awk '$1 == "ImageBase" {print $2}')
config=$(echo "$headers" | awk '/Load Configuration Directory/ {print $3, $4}')
config_rva=$((0x${config% *}))
config_size=$((0x${config#* }))
case $magic in
010b) want_size=64 flags_at=54 ;;
020b) want_size=96 flags_at=78 ;;
*) want_size=unknown flags_at=0 ;;
esac
config_offset=$("$objdump" -h "$exe" | while read -r index name size address rest; do
    case $index in [0-9]*) ;; *) continue ;; esac
    start=$((0x$address - 0x$base))
    # Sections without file data (.bss) list file offset 0; they hold nothing to read.
    offset=$((0x$(echo "$rest" | awk '{print $2}')))
    if [ "$offset" -ne 0 ] && [ "$config_rva" -ge "$start" ] &&
        [ $((config_rva + config_size)) -le $((start + 0x$size)) ]; then
        echo $((offset + config_rva - start))
    fi
done)
if [ "$config_rva" -eq 0 ]; then
    echo "  no load configuration: start-up imports are searched for beside the program"
    status=1
elif [ -z "$config_offset" ]; then
    echo "  load configuration at $(printf %#x "$config_rva") ($config_size bytes) lies in no section"
    status=1
else
    field_size=$(od -An -tu4 -j "$config_offset" -N 4 "$exe" | tr -d ' ')
    flags=$(od -An -tx2 -j $((config_offset + flags_at)) -N 2 "$exe" | tr -d ' ')
    if [ "$config_size" = "$want_size" ] && [ "$field_size" = "$want_size" ] &&
        [ "$flags" = 0800 ]; then
        echo "  load configuration: $config_size bytes, dependent-load flags 0x$flags"
    else
        echo "  load configuration: $config_size bytes (Size field $field_size," \
            "expected $want_size), dependent-load flags 0x$flags (expected 0x0800)"
        status=1
    fi
fi

# Paths of this machine among the strings, ASCII and UTF-16: a rooted path into a folder that a
# Debian machine has and a Windows drive may be given by any user.
# One list is let through: the folders of CA certificates that Qt's OpenSSL back end knows
# (QSslSocketPrivate::unixRootCertDirectories). On Windows Qt reads them only for a TLS
# configuration whose CA list was never set (initSslContext, on-demand loading), and every
# request of the updater sets its own (uncachedHttpsRequest). Taking them out of the program
# would take a change to Qt's source.
qt_certificate_folders='^(/etc/ssl/certs/|/usr/lib/ssl/certs/|/usr/local/ssl/|/usr/local/ssl/certs/|/usr/share/ssl/|/var/ssl/certs/|/etc/ssl/|/etc/openssl/certs/|/opt/openssl/certs/)$'
unix_paths=$( (strings -a -n 6 "$exe"; strings -a -n 6 -e l "$exe") |
    grep -E '(^|[^A-Za-z0-9_.:/-])/(root|home|usr|etc|var|opt|tmp|srv|mnt|media|work|build|nix)/[A-Za-z0-9_.+-]' |
    grep -vE "$qt_certificate_folders" | sort -u | head -n 5)
if [ -n "$unix_paths" ]; then
    echo "  carries paths of the build machine:"
    echo "$unix_paths" | sed 's/^/    /'
    status=1
fi

# OpenSSL's compiled-in folders (its version text: OPENSSLDIR: "<folder>"), where linked.
protected_dir='C:/Windows/System32/'
openssl_dirs=$(strings -a "$exe" | grep -E '^(OPENSSLDIR|ENGINESDIR|MODULESDIR): "' || true)
if [ -n "$openssl_dirs" ]; then
    outside=$(echo "$openssl_dirs" | grep -vF ": \"$protected_dir" || true)
    if [ -n "$outside" ]; then
        echo "  OpenSSL's folders outside $protected_dir:"
        echo "$outside" | sed 's/^/    /'
        status=1
    else
        echo "  OpenSSL's folders: below $protected_dir"
    fi
fi
# A DSO method is what lets OpenSSL load a library that a configuration names ("OpenSSL
# 'win32' shared library method"); without one it has only its "NULL shared library method".
dso_method=$(strings -a "$exe" | grep -E "^OpenSSL '[A-Za-z0-9]+' shared library method" | head -n 1)
if [ -n "$dso_method" ]; then
    echo "  OpenSSL can load libraries: $dso_method"
    status=1
fi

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
