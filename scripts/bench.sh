#!/usr/bin/env bash
# Builds the native tree and runs the benchmarks (scripts/bench.py; --help lists the options,
# e.g. --runs 5 --scale 4 --only a,b). Results: docs/benchmarks.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"
# The peers of the real-file patches (g), wanted by the benchmarks alone: bsdiff 4.3 and xdelta3.
missing=()
for p in bsdiff xdelta3; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if ((${#missing[@]})); then
    SUDO=
    [[ $(id -u) != 0 ]] && SUDO=sudo
    echo "bench: installing ${missing[*]}"
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        "${missing[@]}"
fi
cmake -S "$root" -B "$root/build/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/native" --parallel 2 --target benchpass benchcompare benchgauge benchflush benchdigest benchswitch \
    benchbsdpatch update-manifest
exec python3 "$root/scripts/bench.py" --build "$root/build/native" "$@"
