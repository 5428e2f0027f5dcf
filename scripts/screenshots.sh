#!/usr/bin/env bash
# Renders the updater's real window under Xvfb into the PNG pictures that the README shows:
# the window as it opens, in Chinese and in English (docs/window-zh.png, docs/window-en.png),
# and the gauge at 64 % on a screen of twice the pixel density (docs/gauge.png). The
# pictures are documentation: run this after changing the window's look and commit them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/native" --parallel "$(nproc)" --target windowshot
mkdir -p "$root/docs"
for language in zh en; do
    xvfb-run -a -s "-screen 0 1280x1024x24" \
        "$root/build/native/tools/windowshot/windowshot" --language "$language" \
        "$root/docs/window-$language.png"
    echo "docs/window-$language.png"
done
QT_SCALE_FACTOR=2 xvfb-run -a -s "-screen 0 1280x1024x24" \
    "$root/build/native/tools/windowshot/windowshot" --progress 64 --gauge-only \
    "$root/docs/gauge.png"
echo "docs/gauge.png"

# The same window as Update.exe draws it on Windows, with Windows' own font engine (under
# Wine's WOW64), from the i686 tree that ships: docs/window-zh-windows.png and
# docs/window-en-windows.png.
deps=$("$root/scripts/windows-deps.sh" --print-prefix) ||
    { echo "the Windows libraries are not built: scripts/windows-deps.sh"; exit 1; }
how=$("$root/scripts/wow64.sh" check) ||
    { echo "$how"; echo "(scripts/wow64.sh enable registers the emulator, as root)"; exit 1; }
cmake -S "$root" -B "$root/build/win32" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DVANTOR_WINDOWS_DEPS="$deps" >/dev/null
cmake --build "$root/build/win32" --parallel "$(nproc)" --target windowshot
for language in zh en; do
    WINEPREFIX="$root/build/win32/wineprefix" QT_QPA_PLATFORM=windows \
        xvfb-run -a -s "-screen 0 1280x1024x24" "$root/cmake/wine32-run.sh" \
        "$root/build/win32/tools/windowshot/windowshot.exe" --language "$language" \
        "Z:$root/docs/window-$language-windows.png"
    echo "docs/window-$language-windows.png"
done
