#!/usr/bin/env bash
# Builds the Windows libraries that Update.exe links statically -- OpenSSL, libcurl, Qt's
# qtbase and qtsvg, zstd -- from Debian's own source packages, with Debian's patches applied, for
# each Windows architecture asked for (default: i686, the one the programs ship for and
# the Windows tests run on; x86_64 on request):
#
#   scripts/windows-deps.sh [--print-prefix | --print-sources] [x86_64|i686 ...]
#
# Each library is cached on its own (VANTOR_WINDOWS_DEPS, default
# ~/.cache/vantor-windows-deps), in <arch>/<library>-<version>-<key>: the key is a digest of
# its source version, its options, its build steps, the cross compiler and the keys of the
# libraries it is built on. A change to curl's options rebuilds curl alone; one to OpenSSL
# rebuilds everything above it. A complete library is reused as it is.
#
# What the cross trees use is one folder per architecture that holds them all (hard links
# into the libraries' folders, made in a moment): --print-prefix prints it, and fails if a
# library is missing.
#
# The sources are fetched once into the cache (the newest version of each that the
# machine's own package sources serve) and kept: their versions are part of the keys.
# Remove the cache's sources folder to take newer ones.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

cache=${VANTOR_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/vantor-windows-deps}
jobs=${VANTOR_DEPS_JOBS:-$(nproc)}
print_only=0
print_sources=0
arches=()
for arg in "$@"; do
    case $arg in
    --print-prefix) print_only=1 ;;
    --print-sources) print_sources=1 ;;
    x86_64 | i686) arches+=("$arg") ;;
    *)
        echo "usage: $0 [--print-prefix | --print-sources] [x86_64|i686 ...]" >&2
        exit 2
        ;;
    esac
done
((${#arches[@]})) || arches=(i686)

SUDO=
[[ $(id -u) == 0 ]] || SUDO=sudo

say() {
    echo "windows-deps: $(date +%H:%M:%S) $*"
}

sources=$cache/sources
# The folder of the libraries' unpacked sources, at the versions built (for the table of the
# environment variables they read).
if ((print_sources)); then
    [[ -f $sources/versions ]] || { echo "windows-deps: no sources in $sources" >&2; exit 1; }
    echo "$sources"
    exit 0
fi
packages=(openssl curl qtbase-opensource-src qtsvg-opensource-src libzstd)

# The machine's own package sources, as source entries: the same archives and suites,
# security updates included, whatever mirror the machine uses.
add_source_entries() {
    local list=/etc/apt/sources.list.d/vantor-deb-src
    local tmp
    tmp=$(mktemp)
    for f in /etc/apt/sources.list.d/*.sources; do
        # Not the backports that scripts/setup.sh adds for one package: the libraries are
        # the release's own.
        [[ -f $f && $f != "$list.sources" && $f != */vantor-backports.sources ]] || continue
        grep -q '^Types:.*\bdeb\b' "$f" || continue
        sed -e 's/^Types:.*/Types: deb-src/' "$f" >>"$tmp"
        echo >>"$tmp"
    done
    [[ -s $tmp ]] && $SUDO install -m 644 "$tmp" "$list.sources"
    sed -n 's/^deb\([[:space:]]\)/deb-src\1/p' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
        2>/dev/null | grep -v -e '^deb-src.*vantor' -e '-backports[[:space:]]' >"$tmp" || true
    [[ -s $tmp ]] && $SUDO install -m 644 "$tmp" "$list.list"
    rm -f "$tmp"
}

# Debian's source packages, with their patch series applied by dpkg-source. A package added
# later is fetched alone; those already here keep their versions.
fetch_sources() {
    local pkg missing=()
    for pkg in "${packages[@]}"; do
        grep -qs "^$pkg=" "$sources/versions" || missing+=("$pkg")
    done
    ((${#missing[@]})) || return 0
    say "fetching Debian's sources: ${missing[*]}"
    local start=$SECONDS
    if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ &&
        ! grep -qs '^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/*.list; then
        add_source_entries
    fi
    $SUDO apt-get update -q >/dev/null
    [[ -f $sources/versions ]] || rm -rf "$sources"
    mkdir -p "$sources/tmp"
    local v got versions=()
    for pkg in "${missing[@]}"; do
        got=
        # An index can name a version that the archive no longer serves: take the newest
        # one that downloads.
        for v in $(apt-cache showsrc "$pkg" | awk '/^Version:/ {print $2}' | sort -u -V -r); do
            if (cd "$sources/tmp" && apt-get source -q "$pkg=$v" >"$sources/fetch.log" 2>&1); then
                mv "$sources"/tmp/* "$sources"/
                got=$v
                break
            fi
            rm -rf "${sources:?}"/tmp/*
        done
        [[ -n $got ]] || { cat "$sources/fetch.log"; echo "windows-deps: no source of $pkg" >&2; exit 1; }
        versions+=("$pkg=$got")
    done
    rmdir "$sources/tmp"
    printf '%s\n' "${versions[@]}" >>"$sources/versions"
    say "sources fetched in $((SECONDS - start)) s"
}

version_of() {
    sed -n "s/^$1=//p" "$sources/versions"
}

# What goes into the libraries: only what the updater and its tests use, nothing loaded
# from a folder at run time (OpenSSL reads no configuration file and loads no module; Qt's
# plugins are linked in), TLS verification left to the callers. Every object in its own
# section, so that the programs' links keep only what they call.
sections=(-ffunction-sections -fdata-sections)
# The connections are TLS 1.2 and 1.3 with the default suites; the digests MD5 and SHA-256;
# the signatures Ed25519 and those of the certificates in use (RSA, ECDSA). DES, RC2, DSA and
# DH stay: Qt's key and Diffie-Hellman classes link them.
openssl_options=(no-shared no-tests no-module no-dso no-autoload-config no-legacy no-engine no-comp
    no-ssl3 no-tls1 no-tls1_1 no-dtls no-srp no-weak-ssl-ciphers no-aria no-bf no-blake2
    no-camellia no-cast no-cmp no-cms no-ct no-ec2m no-gost no-idea no-md4 no-mdc2 no-ocb
    no-rc4 no-rc5 no-rfc3779 no-rmd160 no-scrypt no-seed no-siphash no-siv no-sm2 no-sm3
    no-sm4 no-srtp no-ts no-whirlpool no-ui-console "${sections[@]}")
# The folders OpenSSL compiles in, for its configuration file, certificates, engines and
# modules. Windows reads a rooted path such as the build's own prefix against the current
# drive (C:\root\..., a folder any user may create), so they name a folder below System32,
# which only administrators can create. Nothing reads them: the updater loads no
# configuration and OpenSSL can load no code, but a path compiled into an elevated program
# must not be one that a user can fill.
openssl_windows_dir=C:/Windows/System32/OpenSSL-unused
openssl_dirs=(OPENSSLDIR=$openssl_windows_dir ENGINESDIR=$openssl_windows_dir/engines
    MODULESDIR=$openssl_windows_dir/modules)
# OpenSSL's 32-bit assembler comes out with GOT relocations, which 32-bit Windows objects
# cannot hold (as Debian configures it, with or without position independence): C only.
openssl_options_i686=(no-asm)
# HTTP(S) with the proxies and their authentication that a user's network may need.
# libcurl initialises OpenSSL without its configuration file (whose modules load DLLs).
curl_options=(--disable-shared --enable-static --without-ca-bundle --without-ca-path
    --disable-openssl-auto-load-config
    --disable-dependency-tracking --disable-ftp --disable-file --disable-ldap --disable-ldaps
    --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3
    --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt
    --disable-manual --disable-ntlm --disable-alt-svc --disable-hsts --disable-doh
    --disable-cookies --disable-mime --disable-netrc --disable-unix-sockets
    --disable-headers-api --disable-libcurl-option
    --without-zlib --without-brotli --without-zstd --without-libpsl --without-libidn2
    --without-nghttp2 --without-librtmp --without-libssh2 --without-libgsasl)
curl_cflags="-Os ${sections[*]}"
# The prefix QtCore compiles in, for the programs that link it (see build_qtbase).
qt_windows_prefix=C:/Windows/System32/Qt-unused
# Qt: the modules and features that the updater, its plugins and its tests call (the Windows
# Vista style needs the dock widget, the tree and table views, the input dialog and the
# command link button, whatever the program shows; the gauge's drop shadow needs the
# graphics view's effects). FreeType
# and HarfBuzz are left out: the windows platform draws with the system's font engine and
# Qt's built-in shaper, which Chinese and English need no more of. Nothing is loaded at run
# time (no QLibrary): every plugin is linked in, and an elevated program must not be asked,
# by its command line or otherwise, to load a library from a folder a user could write.
qt_options=(-opensource -confirm-license -release -static -optimize-size -pch -no-feature-library
    -nomake examples -nomake tests -no-opengl -no-dbus -no-icu -no-direct2d -no-vulkan
    -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -no-freetype -no-harfbuzz -openssl-linked
    -no-feature-sql -no-feature-xml -no-feature-concurrent -no-feature-printer
    -no-feature-codecs -no-feature-big_codecs -no-feature-timezone -no-feature-hijricalendar
    -no-feature-islamiccivilcalendar -no-feature-jalalicalendar -no-feature-statemachine
    -no-feature-topleveldomain -no-feature-mimetype-database -no-feature-sha3-fast
    -no-feature-tabletevent -no-feature-sessionmanager -no-feature-textodfwriter
    -no-feature-textmarkdownreader -no-feature-textmarkdownwriter -no-feature-pdf
    -no-feature-movie -no-feature-systemtrayicon -no-feature-imageformat_ppm
    -no-feature-imageformat_xbm -no-feature-whatsthis
    -no-feature-calendarwidget -no-feature-colordialog -no-feature-columnview
    -no-feature-datawidgetmapper -no-feature-datetimeedit -no-feature-dial
    -no-feature-errormessage -no-feature-filedialog -no-feature-fontcombobox
    -no-feature-fontdialog -no-feature-keysequenceedit
    -no-feature-lcdnumber -no-feature-mdiarea -no-feature-progressdialog
    -no-feature-splashscreen -no-feature-syntaxhighlighter -no-feature-tablewidget
    -no-feature-toolbox -no-feature-treewidget -no-feature-undocommand -no-feature-undogroup
    -no-feature-undostack -no-feature-undoview -no-feature-wizard
    -no-feature-ftp -no-feature-dnslookup -no-feature-dtls -no-feature-sctp
    -no-feature-networkdiskcache -no-feature-localserver -no-feature-udpsocket)
# 32-bit Windows unwinds with DWARF tables: code built without exceptions (most of Qt, the C
# libraries) needs none.
unwind_i686=(-fno-asynchronous-unwind-tables)
# Qt's Windows build files name these system libraries in mixed case; mingw-w64's import
# libraries are lower-case, and the file system here tells the two apart.
mixed_case_libraries=(Secur32 Crypt32 Ws2_32 Advapi32 User32 Gdi32 Ole32 Shell32 Uuid
    Winmm Imm32 Dwmapi Version Netapi32 Userenv Iphlpapi Dnsapi Wtsapi32 Shlwapi Bcrypt)
# Rough times on two idle cores, for the estimate before a library's first build here;
# later builds estimate from the last one.
declare -A typical_seconds=([openssl]=240 [curl]=120 [qtbase]=1500 [qtsvg]=90 [zstd]=60
    [openssl_dso]=240)

mkdir -p "$cache"
if ((!print_only)); then
    # The cross compilers and the tools of the build come from Debian's packages.
    "$root/scripts/setup.sh"
    # One build at a time: a second run waits, then finds the first one's result.
    exec 9>"$cache/.lock"
    if ! flock -n 9; then
        say "another build is running; waiting for it"
        flock 9
    fi
    fetch_sources
fi
[[ -f $sources/versions ]] || { echo "windows-deps: no sources in $sources" >&2; exit 1; }

source_dir() {
    local d
    d=$(find "$sources" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -1)
    [[ -n $d ]] || { echo "windows-deps: no unpacked source for $1" >&2; exit 1; }
    echo "$d"
}

# --- the build of each library, into $out, for $arch/$triple; $dep_<name> are the folders
# of the libraries it builds on. Their text is part of each library's key.

build_openssl() {
    configure_and_make_openssl "${openssl_options[@]}"
}

# The same OpenSSL but able to load code as a default build can (no no-dso): the tests' control
# program, which shows that the configuration they plant would load a DLL where OpenSSL can.
# Never linked into a program that ships.
build_openssl_dso() {
    local option options=()
    for option in "${openssl_options[@]}"; do
        [[ $option == no-dso ]] || options+=("$option")
    done
    configure_and_make_openssl "${options[@]}"
}

configure_and_make_openssl() { # options...
    local target=mingw64 extra=()
    [[ $arch == i686 ]] && target=mingw extra=("${openssl_options_i686[@]}" "${unwind_i686[@]}")
    ./Configure "$target" --cross-compile-prefix="$triple-" --prefix="$out" --libdir=lib \
        "$@" "${extra[@]}" -Os
    make -j"$jobs" build_libs "${openssl_dirs[@]}"
    make install_dev "${openssl_dirs[@]}"
    # The folders went in as make's variables: prove that the library carries them.
    grep -aq "OPENSSLDIR: \"$openssl_windows_dir\"" "$out/lib/libcrypto.a"
}

build_curl() {
    local cflags=$curl_cflags
    [[ $arch == i686 ]] && cflags+=" ${unwind_i686[*]}"
    CPPFLAGS="-I$dep_openssl/include" LDFLAGS="-L$dep_openssl/lib" CFLAGS="$cflags" \
        LIBS="-lws2_32 -lcrypt32 -lbcrypt" \
        ./configure --host="$triple" --prefix="$out" --with-openssl="$dep_openssl" \
        "${curl_options[@]}"
    make -j"$jobs" -C lib
    make -C lib install
    make -C include install
}

# Fixes to a library's source that only let a build succeed: a build that succeeded without
# them comes out the same with them, so they are not part of the library's key.
# Qt's OpenSSL back end includes qlibrary.h whether or not QLibrary is built, and uses it
# only where it is.
fix_qtbase() {
    sed -i 's|^#include <QtCore/qlibrary.h>$|#if QT_CONFIG(library)\n&\n#endif|' \
        src/network/ssl/qsslsocket_openssl.cpp
}

build_qtbase() {
    mkdir -p "$out/lib"
    local name lower extra=()
    [[ $arch == i686 ]] && extra=("QMAKE_CFLAGS+=${unwind_i686[*]}" "QMAKE_CXXFLAGS+=${unwind_i686[*]}")
    for name in "${mixed_case_libraries[@]}"; do
        lower=/usr/$triple/lib/lib${name,,}.a
        [[ -f $lower ]] && ln -sf "$lower" "$out/lib/lib$name.a"
    done
    OPENSSL_LIBS="-lssl -lcrypto -lws2_32 -lcrypt32 -lbcrypt" ./configure \
        -xplatform win32-g++ -device-option CROSS_COMPILE="$triple-" \
        -prefix "$out" "${qt_options[@]}" -I "$dep_openssl/include" -L "$dep_openssl/lib" \
        -L "$out/lib" "${extra[@]}"
    make -j"$jobs"
    make install
    # QtCore compiles in its prefix (where QLibraryInfo says Qt's data, settings and logging
    # rules lie), which here is the build machine's folder: a rooted path that Windows reads
    # against drive C:. Qt keeps it in a slot of fixed length so that an installation can be
    # moved; in the library the programs link it names a folder below System32 instead, as
    # OpenSSL's do. The host's qmake keeps the real one.
    python3 - "$out/lib/libQt5Core.a" "qt_prfxpath=$out" "qt_prfxpath=$qt_windows_prefix" <<'EOF'
import sys
path, old, new = sys.argv[1], sys.argv[2].encode() + b'\0', sys.argv[3].encode()
with open(path, 'rb') as f:
    data = f.read()
if data.count(old) != 1 or len(new) >= len(old):
    sys.exit('%s: %d prefix slots, expected 1' % (path, data.count(old)))
with open(path, 'wb') as f:
    f.write(data.replace(old, new + b'\0' * (len(old) - len(new))))
EOF
}

# zstd's library without its legacy formats: the updater decodes patches, the tests and tools
# make them. Its own makefile; the programs' links keep only what they call.
build_zstd() {
    local cflags="-Os ${sections[*]}"
    [[ $arch == i686 ]] && cflags+=" ${unwind_i686[*]}"
    make -j"$jobs" -C lib libzstd.a CC="$triple-gcc" AR="$triple-ar" CFLAGS="$cflags" \
        ZSTD_LEGACY_SUPPORT=0 ZSTD_LIB_DEPRECATED=0 ZSTD_LIB_DICTBUILDER=0 ZSTD_NO_ASM=1
    mkdir -p "$out/lib" "$out/include"
    cp lib/libzstd.a "$out/lib/"
    cp lib/zstd.h lib/zstd_errors.h "$out/include/"
}

build_qtsvg() {
    # The module installs into Qt's own prefix: staged, then moved into its own folder.
    "$dep_qtbase/bin/qmake"
    make -j"$jobs"
    make install INSTALL_ROOT="$PWD/staged"
    mv "$PWD/staged$dep_qtbase" "$out"
}

# name, source package, libraries it builds on; options (in the build function's text and
# the arrays it reads)
libraries=(openssl curl qtbase qtsvg zstd openssl_dso)
declare -A package_of=([openssl]=openssl [curl]=curl [qtbase]=qtbase-opensource-src
    [qtsvg]=qtsvg-opensource-src [zstd]=libzstd [openssl_dso]=openssl)
declare -A deps_of=([openssl]="" [curl]="openssl" [qtbase]="openssl" [qtsvg]="qtbase" [zstd]=""
    [openssl_dso]="")
# Libraries that stay in a folder of their own inside the set: the control OpenSSL would
# clash with the real one.
declare -A subfolder_of=([openssl_dso]=openssl-dso)

declare -A dir_of
toolchain_of() {
    # The cross compiler's exact version: a new one rebuilds everything.
    dpkg-query -W -f='${Version}' "gcc-mingw-w64-${1/_/-}-posix" 2>/dev/null || echo none
}

# Sets dir_of[<lib>] for every library of an architecture.
resolve_folders() { # arch
    local arch=$1 lib dep version recipe digest toolchain
    toolchain=$(toolchain_of "$arch")
    for lib in "${libraries[@]}"; do
        version=$(version_of "${package_of[$lib]}")
        recipe=$(
            echo "$lib $version $arch $toolchain"
            declare -f "build_$lib"
            case $lib in
            openssl | openssl_dso)
                declare -f configure_and_make_openssl
                echo "${openssl_options[*]} ${openssl_dirs[*]}"
                ;;
            curl) echo "${curl_options[*]} $curl_cflags" ;;
            qtbase) echo "${qt_options[*]} ${mixed_case_libraries[*]} $qt_windows_prefix" ;;
            esac
            case $arch in
            i686) echo "${openssl_options_i686[*]} ${unwind_i686[*]}" ;;
            esac
            for dep in ${deps_of[$lib]}; do echo "${dir_of[$dep]}"; done
        )
        digest=$(sha256sum <<<"$recipe" | cut -c1-12)
        dir_of[$lib]=$cache/$arch/$lib-${version%%[-+]*}-$digest
    done
}

# The folder of an architecture's whole set, named after the versions and its libraries.
set_folder() { # arch
    local digest
    digest=$(for lib in "${libraries[@]}"; do echo "${dir_of[$lib]}"; done | sha256sum | cut -c1-12)
    echo "$cache/$1-qt$(version_of qtbase-opensource-src | sed 's/[-+].*//')-curl$(version_of curl |
        sed 's/-.*//')-openssl$(version_of openssl | sed 's/-.*//')-$digest"
}

if ((print_only)); then
    for arch in "${arches[@]}"; do
        resolve_folders "$arch"
        p=$(set_folder "$arch")
        [[ -f $p/.complete ]] || { echo "windows-deps: no complete build in $p" >&2; exit 1; }
        echo "$p"
    done
    exit 0
fi

timings=$cache/timings
expected_seconds() { # arch lib
    local last
    last=$(awk -v k="$1 $2" '$1 " " $2 == k {s = $3} END {print s}' "$timings" 2>/dev/null)
    echo "${last:-${typical_seconds[$2]}}"
}

build_library() { # arch lib
    local arch=$1 lib=$2
    local out=${dir_of[$lib]}
    if [[ -f $out/.complete ]]; then
        say "$arch $lib: cached in $out"
        return 0
    fi
    local triple=$arch-w64-mingw32 dep
    for dep in ${deps_of[$lib]}; do
        local "dep_$dep=${dir_of[$dep]}"
    done
    local expected start=$SECONDS
    expected=$(expected_seconds "$arch" "$lib")
    say "$arch $lib $(version_of "${package_of[$lib]}"): building, about $(((expected + 59) / 60)) min"
    local work=$cache/work-$arch-$lib
    rm -rf "$work" "$out"
    mkdir -p "$work/bin"
    # The posix thread variant of the compilers, under the plain names that the build systems
    # derive from the triple.
    ln -s "/usr/bin/$triple-gcc-posix" "$work/bin/$triple-gcc"
    ln -s "/usr/bin/$triple-g++-posix" "$work/bin/$triple-g++"
    cp -a "$(source_dir "${package_of[$lib]}")" "$work/src"
    if [[ $(type -t "fix_$lib") == function ]]; then
        (cd "$work/src" && "fix_$lib")
    fi
    # A line a minute while it builds, so that a long step shows it is alive.
    (
        while sleep 60 >/dev/null 2>&1; do
            say "$arch $lib: $(((SECONDS - start) / 60)) of about $(((expected + 59) / 60)) min"
        done
    ) &
    local ticker=$!
    local rc=0
    # Started apart and waited for: in a subshell whose status is tested, "set -e" would
    # not stop the build at its first failing command.
    (cd "$work/src" && PATH=$work/bin:$PATH "build_$lib") >"$work/build.log" 2>&1 &
    wait $! || rc=$?
    kill "$ticker" 2>/dev/null
    wait "$ticker" 2>/dev/null || true
    if ((rc)); then
        tail -60 "$work/build.log"
        say "$arch $lib: FAILED (the whole log: $work/build.log)"
        exit 1
    fi
    touch "$out/.complete"
    echo "$arch $lib $((SECONDS - start))" >>"$timings"
    # Thousands of files: removed in the background, out of the next step's way.
    mv "$work" "$work.done.$$" && (rm -rf "$work.done.$$" &)
    say "$arch $lib: built in $((SECONDS - start)) s"
}

for arch in "${arches[@]}"; do
    arch_start=$SECONDS
    resolve_folders "$arch"
    for lib in "${libraries[@]}"; do
        build_library "$arch" "$lib"
    done
    set=$(set_folder "$arch")
    if [[ ! -f $set/.complete ]]; then
        rm -rf "$set"
        mkdir -p "$set"
        for lib in "${libraries[@]}"; do
            mkdir -p "$set/${subfolder_of[$lib]:-}"
            cp -al "${dir_of[$lib]}/." "$set/${subfolder_of[$lib]:-}"
        done
        rm -f "$set/.complete"
        touch "$set/.complete"
    fi
    say "$arch: complete in $((SECONDS - arch_start)) s: $set"
done
