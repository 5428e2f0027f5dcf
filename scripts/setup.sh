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
    # patches: zstd with the old file as its prefix
    libzstd-dev
    # tests
    libgtest-dev googletest xvfb xauth
    # signing the sample programs of the signature tests
    osslsigncode
    # Windows cross builds, and Wine to run their tests
    g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64 mingw-w64-tools wine wine64
    # the shipped 32-bit programs under WOW64: Wine's 32-bit half, and QEMU's user-mode
    # emulator for kernels that cannot run 32-bit programs (scripts/wow64.sh)
    wine32:i386 qemu-user-static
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

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

SUDO=
if [[ $(id -u) != 0 ]]; then
    SUDO=sudo
fi
echo "setup: installing ${missing[*]}"
# wine32 comes from the i386 half of the archive.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
