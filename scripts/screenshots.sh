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
