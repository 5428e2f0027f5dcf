#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need. Idempotent:
# when everything is present already it changes nothing.
set -euo pipefail

packages=(
    # build; ccache keeps compiled objects between runs, outside the checkout
    cmake ninja-build g++ pkg-config python3 openssl ccache
    # the updater: Qt 5.15 (Core, Gui, Widgets, Network, Svg), its tools, libcurl with OpenSSL
    qtbase5-dev qtbase5-dev-tools libqt5svg5-dev qttools5-dev qttools5-dev-tools
    libcurl4-openssl-dev libssl-dev
    # patches: zstd with the old file as its prefix (the command line makes the large ones of
    # the 32-bit test)
    libzstd-dev zstd
    # executable-class patches: the publisher tool's suffix arrays
    libdivsufsort-dev
    # tests
    libgtest-dev googletest xvfb xauth
    # signing the sample programs of the signature tests
    osslsigncode
    # Windows cross builds, and Wine to run their tests
    g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64 mingw-w64-tools wine wine64
    # the shipped 32-bit programs under WOW64: Wine's 32-bit half (QEMU's user-mode emulator
    # for kernels that cannot run 32-bit programs comes from the backports, below)
    wine32:i386
    # resources of the window: the icon font, and a CJK font for the Chinese texts here
    fonts-font-awesome fonts-wqy-microhei
    # fuzzing (clang with libFuzzer and its sanitizer runtime), and the peers of the benchmarks
    clang libclang-rt-14-dev aria2
    # the demo and the benchmarks: a real web server, the curl command, GNU time, and the
    # keys pressed on the boxes of a virtual display
    nginx curl time xdotool
    # the Windows dependencies, built from Debian's own sources
    dpkg-dev make perl
)

# QEMU's user-mode emulator runs Wine's 32-bit half where the kernel cannot run 32-bit
# programs (scripts/wow64.sh). Bookworm's QEMU 7.2 crashes as soon as an emulated program
# starts a second thread; the backports' QEMU 10 runs them. Its package qemu-user holds static
# emulators (qemu-i386).
backports_package=qemu-user
backports_version=10

# The machine's own package entries for the backports suite: the same archive, whatever mirror
# it is, and a pin that takes only the emulator from there.
add_backports() {
    local codename list=/etc/apt/sources.list.d/vantor-backports tmp f
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    tmp=$(mktemp)
    for f in /etc/apt/sources.list.d/*.sources; do
        [[ -f $f && $f != "$list.sources" ]] || continue
        # The entries (paragraphs) that serve the release itself.
        awk -v RS= -v ORS='\n\n' -v c="$codename" '
            $0 ~ "(^|\n)Types:[^\n]*deb( |\n|$)" && $0 ~ "(^|\n)Suites:([^\n]* )?" c "( |\n|$)" {
                sub("(^|\n)Suites:[^\n]*", "\nSuites: " c "-backports"); sub("^\n", ""); print
            }' "$f" >>"$tmp"
    done
    [[ -s $tmp ]] && $SUDO install -m 644 "$tmp" "$list.sources"
    sed -n "s/^deb\([[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?[^[:space:]]\+[[:space:]]\+\)$codename\([[:space:]]\)/deb\1$codename-backports\3/p" \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        grep -v vantor >"$tmp" || true
    [[ -s $tmp ]] && $SUDO install -m 644 "$tmp" "$list.list"
    printf '%s\n' "Package: qemu-user qemu-user-static" "Pin: release n=$codename-backports" \
        "Pin-Priority: 500" "" "Package: *" "Pin: release n=$codename-backports" \
        "Pin-Priority: -1" >"$tmp"
    $SUDO install -m 644 "$tmp" /etc/apt/preferences.d/vantor-backports
    rm -f "$tmp"
}

backports_missing() {
    local v
    v=$(dpkg-query -W -f='${Status} ${Version}' "$backports_package" 2>/dev/null) || return 0
    [[ $v == "install ok installed "* ]] || return 0
    v=${v##* }
    v=${v#*:}
    ((${v%%.*} < backports_version))
}

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
backports=0
backports_missing && backports=1

if ((${#missing[@]} == 0 && !backports)); then
    exit 0
fi

SUDO=
if [[ $(id -u) != 0 ]]; then
    SUDO=sudo
fi
echo "setup: installing ${missing[*]}$( ((backports)) && echo " $backports_package (backports)")"
# wine32 comes from the i386 half of the archive.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
fi
((backports)) && add_backports
$SUDO apt-get update -q
export DEBIAN_FRONTEND=noninteractive
if ((${#missing[@]})); then
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if ((backports)); then
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    # Bookworm's qemu-user-static holds the same files: it goes.
    $SUDO apt-get install -y -q --no-install-recommends "$backports_package/$codename-backports" \
        qemu-user-static- qemu-user-binfmt-
    backports_missing && { echo "setup: $backports_package $backports_version or newer could not be installed" >&2; exit 1; }
fi
exit 0
