#!/usr/bin/env bash
# Sets up the machine, builds the updater and starts it. Without a display it runs under
# Xvfb. Close the window (or press Ctrl+C) to end it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/native" --parallel "$(nproc)" --target Update
if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
    exec "$root/build/native/updater/Update" "$@"
else
    exec xvfb-run -a "$root/build/native/updater/Update" "$@"
fi
