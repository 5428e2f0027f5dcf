#!/usr/bin/env bash
# Builds the Windows libraries that Update.exe links statically -- OpenSSL, libcurl, Qt's
# qtbase and qtsvg -- from Debian's own source packages, with Debian's patches applied, for
# each Windows architecture asked for (default: x86_64 i686):
#
#   scripts/windows-deps.sh [--print-prefix] [x86_64|i686 ...]
#
# Each architecture is installed into its own folder of the cache
# (VANTOR_WINDOWS_DEPS, default ~/.cache/vantor-windows-deps), named after the architecture,
# the source versions and a digest of the build options; a folder that is complete is reused
# as it is. --print-prefix only prints the folders (and fails if one is missing).
#
# The sources are fetched once into the cache (the newest version of each that Debian's
# archive serves) and kept: their versions are part of the key. Remove the cache to take
# newer ones.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

cache=${VANTOR_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/vantor-windows-deps}
jobs=${VANTOR_DEPS_JOBS:-$(nproc)}
print_only=0
arches=()
for arg in "$@"; do
    case $arg in
    --print-prefix) print_only=1 ;;
    x86_64 | i686) arches+=("$arg") ;;
    *)
        echo "usage: $0 [--print-prefix] [x86_64|i686 ...]" >&2
        exit 2
        ;;
    esac
done
((${#arches[@]})) || arches=(x86_64 i686)

SUDO=
[[ $(id -u) == 0 ]] || SUDO=sudo

step_start=0
step() {
    step_start=$SECONDS
    echo "windows-deps: $(date +%H:%M:%S) $*"
}
step_done() {
    echo "windows-deps: $(date +%H:%M:%S) done in $((SECONDS - step_start)) s"
}

sources=$cache/sources
packages=(openssl curl qtbase-opensource-src qtsvg-opensource-src)

# Debian's source packages, with their patch series applied by dpkg-source.
fetch_sources() {
    [[ -f $sources/versions ]] && return 0
    step "fetching Debian's sources: ${packages[*]}"
    if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ &&
        ! grep -qs '^deb-src' /etc/apt/sources.list; then
        # The same suites the machine already installs from, security included, as sources.
        local list=/etc/apt/sources.list.d/vantor-deb-src.sources
        local tmp
        tmp=$(mktemp)
        for f in /etc/apt/sources.list.d/*.sources; do
            [[ $f == "$list" ]] && continue
            grep -q 'deb.debian.org\|debian-security' "$f" || continue
            sed -e 's/^Types:.*/Types: deb-src/' "$f" >>"$tmp"
            echo >>"$tmp"
        done
        $SUDO install -m 644 "$tmp" "$list"
        rm -f "$tmp"
    fi
    $SUDO apt-get update -q >/dev/null
    rm -rf "$sources"
    mkdir -p "$sources/tmp"
    local pkg v got versions=()
    for pkg in "${packages[@]}"; do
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
    printf '%s\n' "${versions[@]}" >"$sources/versions"
    step_done
}

version_of() {
    sed -n "s/^$1=//p" "$sources/versions"
}

# What goes into the libraries: only what the updater uses, nothing loaded from a folder at
# run time (OpenSSL reads no configuration file and loads no module; Qt's plugins are linked
# in), TLS verification left to the callers.
openssl_options=(no-shared no-tests no-module no-autoload-config)
# OpenSSL's 32-bit assembler comes out with GOT relocations, which 32-bit Windows objects
# cannot hold (as Debian configures it, with or without position independence): C only.
openssl_options_i686=(no-asm)
curl_options=(--disable-shared --enable-static --with-openssl --without-ca-bundle --without-ca-path
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp
    --disable-gopher --disable-mqtt --disable-manual --disable-ntlm --disable-alt-svc
    --without-zlib --without-brotli --without-zstd --without-libpsl --without-libidn2
    --without-nghttp2 --without-librtmp --without-libssh2 --without-libgsasl)
qt_options=(-opensource -confirm-license -release -static -optimize-size -pch
    -nomake examples -nomake tests -no-opengl -no-dbus -no-icu -no-feature-sql
    -no-feature-concurrent -no-feature-printer -no-feature-tabletevent -no-direct2d
    -no-vulkan -no-feature-sessionmanager
    -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -qt-harfbuzz -qt-freetype
    -openssl-linked)
# Qt's Windows build files name these system libraries in mixed case; mingw-w64's import
# libraries are lower-case, and the file system here tells the two apart.
mixed_case_libraries=(Secur32 Crypt32 Ws2_32 Advapi32 User32 Gdi32 Ole32 Shell32 Uuid
    Winmm Imm32 Dwmapi Version Netapi32 Userenv Iphlpapi Dnsapi Wtsapi32 Shlwapi Bcrypt)

mkdir -p "$cache"
if ((!print_only)); then
    # The cross compilers and the tools of the build come from Debian's packages.
    "$root/scripts/setup.sh"
    # One build at a time: a second run waits, then finds the first one's result.
    exec 9>"$cache/.lock"
    if ! flock -n 9; then
        echo "windows-deps: another build is running; waiting for it"
        flock 9
    fi
    fetch_sources
fi
[[ -f $sources/versions ]] || { echo "windows-deps: no sources in $sources" >&2; exit 1; }
openssl_version=$(version_of openssl)
curl_version=$(version_of curl)
qtbase_version=$(version_of qtbase-opensource-src)
qtsvg_version=$(version_of qtsvg-opensource-src)

recipe() { # arch
    printf '%s\n' "$openssl_version" "$curl_version" "$qtbase_version" "$qtsvg_version" \
        "${openssl_options[*]}" "${curl_options[*]}" "${qt_options[*]}"
    [[ $1 == i686 ]] && printf '%s\n' "${openssl_options_i686[*]}"
    return 0
}
prefix_of() {
    local digest
    digest=$(recipe "$1" | sha256sum | cut -c1-12)
    echo "$cache/$1-qt${qtbase_version%%+*}-curl${curl_version%%-*}-openssl${openssl_version%%-*}-$digest"
}

if ((print_only)); then
    for arch in "${arches[@]}"; do
        p=$(prefix_of "$arch")
        [[ -f $p/.complete ]] || { echo "windows-deps: no complete build in $p" >&2; exit 1; }
        echo "$p"
    done
    exit 0
fi

source_dir() {
    local d
    d=$(find "$sources" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -1)
    [[ -n $d ]] || { echo "windows-deps: no unpacked source for $1" >&2; exit 1; }
    echo "$d"
}

build_arch() {
    local arch=$1
    local triple=$arch-w64-mingw32
    local prefix
    prefix=$(prefix_of "$arch")
    if [[ -f $prefix/.complete ]]; then
        echo "windows-deps: $arch: using the cached build in $prefix"
        return 0
    fi
    local arch_start=$SECONDS
    local work=$cache/work-$arch
    rm -rf "$work" "$prefix"
    mkdir -p "$work/bin" "$prefix/lib"
    # The posix thread variant of the compilers, under the plain names that the build systems
    # derive from the triple.
    ln -s "/usr/bin/$triple-gcc-posix" "$work/bin/$triple-gcc"
    ln -s "/usr/bin/$triple-g++-posix" "$work/bin/$triple-g++"
    local PATH=$work/bin:$PATH

    step "$arch: OpenSSL $openssl_version"
    cp -a "$(source_dir openssl)" "$work/openssl"
    local openssl_target=mingw64 arch_options=()
    [[ $arch == i686 ]] && openssl_target=mingw arch_options=("${openssl_options_i686[@]}")
    (cd "$work/openssl" &&
        ./Configure "$openssl_target" --cross-compile-prefix="$triple-" --prefix="$prefix" \
            --libdir=lib "${openssl_options[@]}" "${arch_options[@]}" &&
        make -j"$jobs" build_libs && make install_dev) >"$work/openssl.log" 2>&1 ||
        { tail -40 "$work/openssl.log"; exit 1; }
    step_done

    step "$arch: libcurl $curl_version"
    cp -a "$(source_dir curl)" "$work/curl"
    (cd "$work/curl" &&
        CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" LIBS="-lws2_32 -lcrypt32 -lbcrypt" \
            ./configure --host="$triple" --prefix="$prefix" "${curl_options[@]/--with-openssl/--with-openssl=$prefix}" &&
        make -j"$jobs" -C lib && make -C lib install && make -C include install) >"$work/curl.log" 2>&1 ||
        { tail -40 "$work/curl.log"; exit 1; }
    step_done

    for name in "${mixed_case_libraries[@]}"; do
        local lower=/usr/$triple/lib/lib${name,,}.a
        [[ -f $lower ]] && ln -sf "$lower" "$prefix/lib/lib$name.a"
    done

    step "$arch: Qt qtbase $qtbase_version (the longest step)"
    cp -a "$(source_dir qtbase-opensource-src)" "$work/qtbase"
    (cd "$work/qtbase" &&
        OPENSSL_LIBS="-lssl -lcrypto -lws2_32 -lcrypt32 -lbcrypt" ./configure \
            -xplatform win32-g++ -device-option CROSS_COMPILE="$triple-" \
            -prefix "$prefix" "${qt_options[@]}" -I "$prefix/include" -L "$prefix/lib" &&
        make -j"$jobs" && make install) >"$work/qtbase.log" 2>&1 ||
        { tail -60 "$work/qtbase.log"; exit 1; }
    step_done

    step "$arch: Qt qtsvg $qtsvg_version"
    cp -a "$(source_dir qtsvg-opensource-src)" "$work/qtsvg"
    (cd "$work/qtsvg" && "$prefix/bin/qmake" && make -j"$jobs" && make install) \
        >"$work/qtsvg.log" 2>&1 || { tail -40 "$work/qtsvg.log"; exit 1; }
    step_done

    touch "$prefix/.complete"
    # Thousands of files: removed in the background, out of the next step's way.
    mv "$work" "$work.done.$$" && (rm -rf "$work.done.$$" &)
    echo "windows-deps: $arch: complete in $((SECONDS - arch_start)) s: $prefix"
}

for arch in "${arches[@]}"; do
    build_arch "$arch"
done
